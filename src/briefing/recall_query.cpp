// Recall's question parser. Windows are built from a local-time midnight with
// fixed-length days and hours; the sums saturate so that absurd clock tokens
// give a window beyond every record instead of wrapping into the past.
#include "briefing/recall_query.h"
#include "util/ascii.h"

#include <algorithm>
#include <array>
#include <ctime>
#include <limits>
#include <map>
#include <string_view>

namespace velmor::briefing {
namespace {

// kWeekMs steps back a whole week when the named weekday is today.
constexpr std::uint64_t kHourMs = 3'600'000;
constexpr std::uint64_t kMinuteMs = 60'000;
constexpr std::uint64_t kDayMs = 86'400'000;
constexpr std::uint64_t kWeekMs = 7 * kDayMs;
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// These are the six characters std::isspace accepts in the C locale, tested without consulting any
// locale.
bool is_ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The four ranges are exactly the 32 printable ASCII characters that are neither letters, digits
// nor space.
bool is_ascii_punct(char c) {
    return (c >= '!' && c <= '/') || (c >= ':' && c <= '@') || (c >= '[' && c <= '`') || (c >= '{' && c <= '~');
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

using util::ascii_lower;

// Unsigned decimal value of a digit run; false when empty or beyond 64 bits.
bool read_u64(std::string_view digits, std::uint64_t& out) {
    // digits holds only '0' to '9'; both callers in parse_time_token pass only such runs.
    if (digits.empty()) return false;
    std::uint64_t v = 0;
    for (char c : digits) {
        const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        // The check runs before the multiply: "18446744073709551615" is accepted, while
        // "18446744073709551616" fails at its last digit.
        if (v > (kU64Max - d) / 10) return false;
        v = v * 10 + d;
    }
    out = v;
    return true;
}

// Clamps to the maximum instead of wrapping, and that maximum then reads as a time after every
// record.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > kU64Max - b ? kU64Max : a + b; }

std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
    if (a != 0 && b > kU64Max / a) return kU64Max;
    return a * b;
}

// base (signed, may lie before the epoch for a clock near 0) plus an offset,
// kept within the unsigned range.
std::uint64_t offset_from(std::int64_t base, std::uint64_t offset) {
    if (base >= 0) return sat_add(static_cast<std::uint64_t>(base), offset);
    // This computes -base without negating INT64_MIN. For example, base -5000 with offset 8000
    // gives 3000, and with offset 3000 gives 0.
    const std::uint64_t behind = static_cast<std::uint64_t>(-(base + 1)) + 1;
    return offset >= behind ? offset - behind : 0;
}

// from_hour and to_hour are the hours after local midnight that bound the window.
struct PartOfDay {
    std::string_view word;
    std::uint64_t from_hour;
    std::uint64_t to_hour;
};

constexpr std::array<PartOfDay, 5> kPartsOfDay = {{
    {"morning", 6, 12},
    {"afternoon", 12, 17},
    {"lunch", 12, 17},
    {"evening", 17, 22},
    {"night", 17, 22},
}};

// Consulted only when exactly one non-stopword remains; that word then becomes the app filter
// instead of a search term.
constexpr std::array<std::string_view, 29> kAppNames = {
    "chrome", "google chrome", "safari", "firefox", "edge", "vscode", "code", "cursor", "xcode", "terminal",
    "iterm", "slack", "discord", "docker", "notion", "figma", "spotify", "mail", "messages", "notes",
    "preview", "finder", "zoom", "teams", "outlook", "word", "excel", "powerpoint", "opencode",
};

constexpr std::array<std::string_view, 90> kStopwords = {
    "a", "an", "the", "and", "or", "of", "to", "for", "from", "with", "on", "at", "in", "into", "by",
    "about", "around", "during", "over", "under", "i", "me", "my", "mine", "we", "our", "you", "your",
    "was", "were", "am", "is", "are", "be", "been", "being", "did", "do", "does", "doing", "done", "what",
    "which", "when", "where", "who", "whom", "why", "how", "that", "this", "these", "those", "there",
    "here", "changed", "change", "happened", "happen", "working", "worked", "work", "app", "apps",
    "application", "applications", "session", "sessions", "file", "files", "activity", "record",
    "timeline", "recall", "please", "show", "tell", "me", "any", "some", "all", "earlier", "later",
    "moment", "time", "times", "hour", "hours", "day", "days",
};

// The numbers follow tm_wday, with Sunday as 0, so they compare directly with LocalDay::weekday.
const std::map<std::string, int, std::less<>>& weekday_table() {
    static const std::map<std::string, int, std::less<>> table = {
        {"monday", 1},   {"mon", 1},    {"tuesday", 2}, {"tue", 2},    {"tues", 2},   {"wednesday", 3},
        {"wed", 3},      {"thursday", 4}, {"thu", 4},   {"thur", 4},   {"thurs", 4},  {"friday", 5},
        {"fri", 5},      {"saturday", 6}, {"sat", 6},   {"sunday", 0}, {"sun", 0},
    };
    return table;
}

template <std::size_t N>
bool in_list(const std::array<std::string_view, N>& list, std::string_view word) {
    for (std::string_view entry : list) {
        if (entry == word) return true;
    }
    return false;
}

struct LocalDay {
    std::int64_t midnight_ms = 0;  // may be negative for times near the epoch
    int weekday = 0;
};

// Local midnight of the day holding now, from the C library's local time.
LocalDay local_day_of(std::uint64_t now_ms) {
    LocalDay day;
    const std::uint64_t now_s = now_ms / 1000;
    // Seconds beyond time_t's range skip the C library and take the UTC fallback below.
    if (now_s <= static_cast<std::uint64_t>(std::numeric_limits<std::time_t>::max())) {
        const std::time_t t = static_cast<std::time_t>(now_s);
        std::tm tm{};
        if (localtime_r(&t, &tm) != nullptr) {
            day.weekday = tm.tm_wday;
            tm.tm_hour = 0;
            tm.tm_min = 0;
            tm.tm_sec = 0;
            // A tm_isdst of -1 lets mktime decide whether daylight saving applies at midnight,
            // which may differ from the setting at now.
            tm.tm_isdst = -1;
            const std::time_t midnight = std::mktime(&tm);
            constexpr std::time_t kLatest = std::numeric_limits<std::int64_t>::max() / 1000;
            if (midnight != static_cast<std::time_t>(-1) && midnight <= kLatest) {
                day.midnight_ms = static_cast<std::int64_t>(midnight) * 1000;
                return day;
            }
        }
    }
    // A time the C library cannot place (far beyond any real clock): fall back
    // to a UTC day so the parser still answers with a bounded window.
    day.midnight_ms = static_cast<std::int64_t>(std::min<std::uint64_t>(now_ms - now_ms % kDayMs,
                                                                        std::numeric_limits<std::int64_t>::max()));
    day.weekday = static_cast<int>((now_ms / kDayMs + 4) % 7);  // 1970-01-01 was a Thursday
    return day;
}

}  // namespace

// Splits on runs of ASCII whitespace. Empty or all-space text gives no tokens, and no token is
// ever empty.
std::vector<std::string> split_tokens(const std::string& text) {
    std::vector<std::string> tokens;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && is_ascii_space(text[i])) ++i;
        const std::size_t start = i;
        while (i < text.size() && !is_ascii_space(text[i])) ++i;
        if (i > start) tokens.emplace_back(text, start, i - start);
    }
    return tokens;
}

// Trims only at both ends: "(notes.txt)," becomes "notes.txt", "don't" is unchanged and "..."
// becomes empty.
std::string strip_punct(const std::string& text) {
    std::size_t end = text.size();
    while (end > 0 && is_ascii_punct(text[end - 1])) --end;
    std::size_t start = 0;
    while (start < end && is_ascii_punct(text[start])) ++start;
    return text.substr(start, end - start);
}

// Case-blind, returning -1 for anything not in the table, so "Tues" gives 2 and "tu" gives -1.
int weekday_index(const std::string& word) {
    const auto& table = weekday_table();
    auto it = table.find(ascii_lower(word));
    return it == table.end() ? -1 : it->second;
}

// Any token holding a digit parses, because only digits and colons are kept: "3pm" gives 15:00 and
// "10:30am" gives 10:30. The outputs are written only on success.
bool parse_time_token(const std::string& token, std::uint64_t& hour, std::uint64_t& minute, bool& am, bool& pm) {
    const std::string lower = ascii_lower(token);
    const bool has_am = lower.find("am") != std::string::npos;
    const bool has_pm = lower.find("pm") != std::string::npos;

    std::string kept;
    for (char c : lower) {
        if (is_digit(c) || c == ':') kept.push_back(c);
    }
    if (kept.empty()) return false;

    std::uint64_t h = 0;
    std::uint64_t m = 0;
    if (const std::size_t colon = kept.find(':'); colon != std::string::npos) {
        if (!read_u64(std::string_view(kept).substr(0, colon), h)) return false;
        // Minutes are the digits right after the first colon, up to any second colon; "10:" keeps
        // minute 0.
        std::string_view after = std::string_view(kept).substr(colon + 1);
        std::size_t digits = 0;
        while (digits < after.size() && is_digit(after[digits])) ++digits;
        if (digits > 0 && !read_u64(after.substr(0, digits), m)) return false;
    } else if (!read_u64(kept, h)) {
        return false;
    }

    // am and pm are found anywhere in the token. "12pm" stays 12, "12am" becomes 0, and "15pm"
    // stays 15.
    if (has_pm && h <= 11) h += 12;
    if (has_am && h == 12) h = 0;
    hour = h;
    minute = m;
    am = has_am;
    pm = has_pm;
    return true;
}

bool is_recall_stopword(const std::string& word) { return in_list(kStopwords, ascii_lower(word)); }

// One left-to-right pass classifies each token, with later tokens overriding earlier ones of the
// same kind. A window is built only if some time word was seen, and the leftover words become an
// app filter or search terms.
RecallQuery parse_recall_query(const std::string& question, std::uint64_t now_ms) {
    RecallQuery q;
    q.tokens = split_tokens(question);

    bool day_word = false;
    bool yesterday = false;
    const PartOfDay* part = nullptr;
    int weekday = -1;
    bool clock = false;
    std::uint64_t clock_hour = 0;
    std::uint64_t clock_minute = 0;
    std::vector<std::string> candidates;

    const std::vector<std::string>& tokens = q.tokens;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        const std::string w = strip_punct(tokens[i]);
        if (w.empty()) continue;
        const std::string lw = ascii_lower(w);
        const bool has_next = i + 1 < tokens.size();

        // A later "today" clears an earlier "yesterday"; only the last day word counts.
        if (lw == "today" || lw == "yesterday") {
            day_word = true;
            yesterday = lw == "yesterday";
            continue;
        }
        const PartOfDay* named_part = nullptr;
        for (const PartOfDay& p : kPartsOfDay) {
            if (p.word == lw) named_part = &p;
        }
        if (named_part != nullptr) {
            part = named_part;
            continue;
        }
        // "last friday" consumes both tokens and yields the same weekday as "friday" alone.
        if (lw == "last" && has_next) {
            if (int wd = weekday_index(strip_punct(tokens[i + 1])); wd >= 0) {
                weekday = wd;
                ++i;
                continue;
            }
        }
        if (int wd = weekday_index(w); wd >= 0) {
            weekday = wd;
            continue;
        }
        std::uint64_t h = 0;
        std::uint64_t m = 0;
        bool am = false;
        bool pm = false;
        // This test runs before the "in" and file tests, so any remaining token with a digit is
        // taken as a clock time.
        if (parse_time_token(w, h, m, am, pm)) {
            clock = true;
            clock_hour = h;
            clock_minute = m;
            continue;
        }
        // The word after "in" becomes the app filter as typed, punctuation trimmed. An "in" at the
        // very end falls through to the stopword test.
        if (lw == "in" && has_next) {
            q.app_filter = strip_punct(tokens[i + 1]);
            ++i;
            continue;
        }
        // A dot or slash marks a file name ("main.cpp", "src/app"), and a later one replaces an
        // earlier one.
        if (lw == "readme" || lw.find('.') != std::string::npos || lw.find('/') != std::string::npos) {
            q.file_filter = w;
            continue;
        }
        if (!is_recall_stopword(w)) candidates.push_back(w);
    }

    if (clock || part != nullptr || day_word || weekday >= 0) {
        const LocalDay today = local_day_of(now_ms);
        std::int64_t base = today.midnight_ms;
        if (weekday >= 0) {
            // Counts the days back to the named weekday: on a Wednesday (3), "friday" (5) gives (3
            // - 5 + 7) % 7 = 5 days back.
            const int back = (today.weekday - weekday + 7) % 7;
            base -= static_cast<std::int64_t>(back) * static_cast<std::int64_t>(kDayMs);
            // The named weekday is today: without anything narrowing the day,
            // the previous one is meant.
            if (back == 0 && part == nullptr && !clock && !yesterday) base -= static_cast<std::int64_t>(kWeekMs);
        } else if (yesterday) {
            base -= static_cast<std::int64_t>(kDayMs);
        }

        if (clock) {
            // A clock time opens a one-hour window: "yesterday 3pm" starts 15 hours after
            // yesterday's midnight, ends an hour later and is not clamped to now.
            q.start_ms = offset_from(base, sat_add(sat_mul(clock_hour, kHourMs), sat_mul(clock_minute, kMinuteMs)));
            q.end_ms = sat_add(q.start_ms, kHourMs);
        } else {
            if (part != nullptr) {
                // For example, "this afternoon" spans 12:00 to 17:00 of the base day.
                q.start_ms = offset_from(base, part->from_hour * kHourMs);
                q.end_ms = offset_from(base, part->to_hour * kHourMs);
            } else {
                q.start_ms = offset_from(base, 0);
                q.end_ms = offset_from(base, kDayMs);
            }
            // Today's windows end just after now, so a question about this
            // morning does not reach into the future.
            if (!yesterday && weekday < 0 && q.end_ms > now_ms) q.end_ms = sat_add(now_ms, kMinuteMs);
        }
    }

    // An app filter taken from "in" drops every candidate word. Otherwise, "slack yesterday"
    // filters on slack with no terms, and any other mix of words becomes the terms.
    if (q.app_filter.empty()) {
        if (candidates.size() == 1 && in_list(kAppNames, ascii_lower(candidates.front()))) {
            q.app_filter = candidates.front();
        } else {
            q.terms.reserve(candidates.size());
            // Terms are lower-cased, while app_filter keeps the case as typed.
            for (const std::string& c : candidates) q.terms.push_back(ascii_lower(c));
        }
    }
    return q;
}

}  // namespace velmor::briefing
