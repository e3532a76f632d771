// Parser of the query language. Words are split at the six C-locale white-space
// bytes only; every other byte (NUL, controls, 0x80-0xFF) is an ordinary word
// byte. Work is linear in the length of the text.
#include "query/vql_parser.h"

#include <climits>
#include <ctime>
#include <limits>
#include <vector>

namespace velmor::query {

// Gives each kind its upper-case name; a value outside the listed cases falls out of the switch to
// the return below.
const char* query_kind_name(QueryKind kind) {
    switch (kind) {
        case QueryKind::WHY: return "WHY";
        case QueryKind::TRACE: return "TRACE";
        case QueryKind::SHOW_BLOCKERS: return "SHOW_BLOCKERS";
        case QueryKind::SHOW_INFO: return "SHOW_INFO";
        case QueryKind::REPLAY: return "REPLAY";
        case QueryKind::SNAPSHOT: return "SNAPSHOT";
        case QueryKind::PATTERNS: return "PATTERNS";
        case QueryKind::FEEDBACK: return "FEEDBACK";
        case QueryKind::FEEDBACK_RECOMMENDATION: return "FEEDBACK_RECOMMENDATION";
        case QueryKind::AGENT_ACTIVITY: return "AGENT_ACTIVITY";
        case QueryKind::SET_MODE: return "SET_MODE";
        case QueryKind::INVESTIGATE: return "INVESTIGATE";
        case QueryKind::ASK: return "ASK";
    }
    return "REPLAY";  // the unused value 6
}

namespace {

// Exactly the six C-locale white-space bytes, tested directly so that the current locale cannot
// change where words split.
bool is_space(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Returns views into text, so they stay valid only while the caller's text does. Runs of
// separators, and separators at either end, yield no empty words: "  WHY  x " gives two words.
std::vector<std::string_view> split_words(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n) {
        while (i < n && is_space(static_cast<unsigned char>(text[i]))) ++i;
        std::size_t start = i;
        while (i < n && !is_space(static_cast<unsigned char>(text[i]))) ++i;
        if (i > start) words.push_back(text.substr(start, i - start));
    }
    return words;
}

// Folds only ASCII a-z and leaves every other byte, including 0x80-0xFF, untouched, so the result
// never depends on the locale.
std::string upper(std::string_view word) {
    std::string out(word);
    for (char& c : out) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u >= 'a' && u <= 'z') c = static_cast<char>(u - ('a' - 'A'));
    }
    return out;
}

std::string lower(std::string_view word) {
    std::string out(word);
    for (char& c : out) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u >= 'A' && u <= 'Z') c = static_cast<char>(u + ('a' - 'A'));
    }
    return out;
}

// Byte-for-byte and case-sensitive, so "pid=" and "WINDOW=" must be typed in exactly that case to
// match.
bool starts_with(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

// Unsigned decimal conversion like strtoul: optional sign, leading digits count,
// the rest is ignored. No digit, or a value beyond 64 bits, fails (strtoul would
// silently saturate, which would turn a typo into a real number).
bool parse_unsigned(std::string_view s, std::uint64_t& out) {
    std::size_t i = 0;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        negative = s[i] == '-';
        ++i;
    }
    std::uint64_t value = 0;
    std::size_t digits = 0;
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        std::uint64_t d = static_cast<std::uint64_t>(s[i] - '0');
        // Stops before value * 10 + d can pass 2^64 - 1: with value 1844674407370955161, the next
        // digit may be at most 5.
        if (value > (kMax - d) / 10) return false;
        value = value * 10 + d;
        ++i;
        ++digits;
    }
    if (digits == 0) return false;
    // A leading '-' negates modulo 2^64, as strtoul does, so "-1" yields 18446744073709551615.
    out = negative ? (0 - value) : value;
    return true;
}

// One "%d" field: optional sign and digits, within int.
bool parse_int_field(std::string_view s, std::size_t& i, long& out) {
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        negative = s[i] == '-';
        ++i;
    }
    long value = 0;
    std::size_t digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        value = value * 10 + (s[i] - '0');
        // Checked after each digit so that value cannot grow without bound. The limit is INT_MAX +
        // 1 so that "-2147483648" still reaches the negation; the range check below then rejects
        // +2147483648.
        if (value > static_cast<long>(INT_MAX) + 1) return false;
        ++i;
        ++digits;
    }
    if (digits == 0) return false;
    value = negative ? -value : value;
    if (value > INT_MAX || value < INT_MIN) return false;
    out = value;
    return true;
}

[[noreturn]] void bad_time(std::string_view word) {
    throw QueryParseError("Time must be Unix epoch seconds or HH:MM:SS, got: " + std::string(word));
}

// Turns a REPLAY time word into nanoseconds since the epoch. A word of digits only is epoch
// seconds; anything else, including a signed number, must be three colon-separated fields.
std::uint64_t parse_time_ns(std::string_view word, std::int64_t now_seconds) {
    constexpr std::uint64_t kNsPerSec = 1'000'000'000ULL;
    bool all_digits = !word.empty();
    for (char c : word) {
        if (c < '0' || c > '9') {
            all_digits = false;
            break;
        }
    }
    if (all_digits) {
        std::uint64_t secs = 0;
        // Seconds above 18446744073 would overflow when multiplied into nanoseconds, so they are
        // refused rather than wrapped.
        if (!parse_unsigned(word, secs) || secs > std::numeric_limits<std::uint64_t>::max() / kNsPerSec) {
            bad_time(word);
        }
        return secs * kNsPerSec;
    }
    long h = 0, m = 0, s = 0;
    std::size_t i = 0;
    // Each field takes an optional sign and any number of digits, so "9:5:0" and "+09:05:00" both
    // parse; the range check below rejects negatives.
    if (!parse_int_field(word, i, h) || i >= word.size() || word[i] != ':') bad_time(word);
    ++i;
    if (!parse_int_field(word, i, m) || i >= word.size() || word[i] != ':') bad_time(word);
    ++i;
    if (!parse_int_field(word, i, s)) bad_time(word);
    if (h < 0 || h > 23 || m < 0 || m > 59 || s < 0 || s > 59) bad_time(word);

    // The date comes from now_seconds in the local time zone and only the clock fields are
    // replaced, so "23:00:00" means that evening even when it is later than now.
    std::time_t now = static_cast<std::time_t>(now_seconds);
    std::tm local{};
    if (localtime_r(&now, &local) == nullptr) {
        throw QueryParseError("Could not convert time to epoch: " + std::string(word));
    }
    local.tm_hour = static_cast<int>(h);
    local.tm_min = static_cast<int>(m);
    local.tm_sec = static_cast<int>(s);
    // mktime reads the fields as local time, using the tm_isdst that localtime_r filled in for
    // now.
    std::time_t t = std::mktime(&local);
    // Times before the epoch are refused along with conversion failures, so the cast to unsigned
    // below never sees a negative value.
    if (t == static_cast<std::time_t>(-1) || t < 0) {
        throw QueryParseError("Could not convert time to epoch: " + std::string(word));
    }
    return static_cast<std::uint64_t>(t) * kNsPerSec;
}

// Joins the words from first onward with single spaces, so the original spacing between them is
// lost; a first at or past the end gives an empty string.
std::string join_from(const std::vector<std::string_view>& words, std::size_t first) {
    std::string out;
    for (std::size_t i = first; i < words.size(); ++i) {
        if (i > first) out.push_back(' ');
        out.append(words[i]);
    }
    return out;
}

}  // namespace

ParsedQuery VqlParser::parse(std::string_view text) {
    // Takes the current wall-clock second as the date for HH:MM:SS words.
    return parse(text, static_cast<std::int64_t>(std::time(nullptr)));
}

ParsedQuery VqlParser::parse(std::string_view text, std::int64_t now_seconds) {
    const std::vector<std::string_view> words = split_words(text);
    if (words.empty()) throw QueryParseError("Empty query");
    // Only the command word is case-folded here; arguments stay as typed unless a branch folds
    // them.
    const std::string command = upper(words[0]);
    const std::size_t n = words.size();
    ParsedQuery q;

    if (command == "WHY" || command == "TRACE") {
        if (n < 2) throw QueryParseError("Syntax: " + command + " <process_name|pid=PID> [WINDOW=<seconds>]");
        q.kind = command == "WHY" ? QueryKind::WHY : QueryKind::TRACE;
        q.target = std::string(words[1]);
        // The target is kept whole, prefix included; the number after "pid=" is parsed like
        // strtoul and then narrowed to 32 bits.
        if (starts_with(q.target, "pid=")) {
            std::uint64_t pid = 0;
            if (!parse_unsigned(std::string_view(q.target).substr(4), pid)) {
                throw QueryParseError("Invalid PID format: " + q.target);
            }
            q.pid = static_cast<std::uint32_t>(pid);
        }
        // Words that do not start with WINDOW= are skipped, and when WINDOW= appears more than
        // once the last one wins.
        for (std::size_t i = 2; i < n; ++i) {
            if (!starts_with(words[i], "WINDOW=")) continue;
            std::uint64_t window = 0;
            if (!parse_unsigned(words[i].substr(7), window)) {
                throw QueryParseError("Invalid WINDOW format: " + std::string(words[i]));
            }
            q.window_secs = window;
        }
        return q;
    }
    if (command == "SHOW") {
        if (n < 2) throw QueryParseError("Syntax: SHOW BLOCKERS|INFO|RECOMMENDATIONS [FOR <entity>]");
        const std::string what = upper(words[1]);
        if (what == "BLOCKERS") {
            q.kind = QueryKind::SHOW_BLOCKERS;
        } else if (what == "INFO") {
            q.kind = QueryKind::SHOW_INFO;
        } else {
            throw QueryParseError("Unknown SHOW target. Use BLOCKERS or INFO.");
        }
        return q;
    }
    if (command == "REPLAY") {
        if (n < 3) throw QueryParseError("Syntax: REPLAY <start> <end>  (each is Unix epoch seconds or HH:MM:SS)");
        q.kind = QueryKind::REPLAY;
        q.start_text = std::string(words[1]);
        q.end_text = std::string(words[2]);
        // Both ends are read against the same now, so two clock times fall on the same local date:
        // "23:00:00 01:00:00" ends before it starts and is refused, as is an equal start and end.
        q.start_ns = parse_time_ns(q.start_text, now_seconds);
        q.end_ns = parse_time_ns(q.end_text, now_seconds);
        if (!(q.start_ns < q.end_ns)) throw QueryParseError("REPLAY: start time must be before end time");
        return q;
    }
    if (command == "SNAPSHOT") {
        q.kind = QueryKind::SNAPSHOT;
        return q;
    }
    if (command == "PATTERNS") {
        q.kind = QueryKind::PATTERNS;
        // PATTERNS may stand alone; only the first word after it is kept.
        if (n >= 2) q.pattern_arg = std::string(words[1]);
        return q;
    }
    if (command == "FEEDBACK") {
        // Both forms need four words, so this check is shared before choosing between them.
        if (n < 4) {
            throw QueryParseError(
                "Syntax: FEEDBACK <verdict> FOR <entity> | FEEDBACK RECOMMENDATION <action_id> <verdict>");
        }
        const std::string second = upper(words[1]);
        // The sub-command is matched case-insensitively, but action_id and action_verdict are kept
        // exactly as typed.
        if (second == "RECOMMENDATION") {
            q.kind = QueryKind::FEEDBACK_RECOMMENDATION;
            q.action_id = std::string(words[2]);
            q.action_verdict = std::string(words[3]);
            return q;
        }
        q.kind = QueryKind::FEEDBACK;
        q.verdict = second;
        // Unlike the verdict, FOR is compared as typed, so "for" is refused.
        if (words[2] != "FOR") throw QueryParseError("Syntax: FEEDBACK <verdict> FOR <entity>");
        q.target = std::string(words[3]);
        return q;
    }
    // A lone SET or AGENT skips its branch and falls through to the unknown-command error at the
    // end.
    if (command == "SET" && n >= 2) {
        if (upper(words[1]) != "MODE" || n < 3) {
            throw QueryParseError("Syntax: SET MODE quiet|observe|investigate|auto");
        }
        q.kind = QueryKind::SET_MODE;
        // The mode is lower-cased but not checked against the listed modes here.
        q.mode = lower(words[2]);
        return q;
    }
    if (command == "AGENT" && n >= 2) {
        if (upper(words[1]) != "ACTIVITY") throw QueryParseError("Unknown AGENT command. Use AGENT ACTIVITY.");
        q.kind = QueryKind::AGENT_ACTIVITY;
        // Option names are case-insensitive and each takes the next word as its value. An unknown
        // word is skipped alone, so "AGENT ACTIVITY x SINCE 5" still reads SINCE. Repeated options
        // keep the last value.
        for (std::size_t i = 2; i < n; ++i) {
            if (i + 1 >= n) break;  // an option word without a value is ignored
            const std::string option = upper(words[i]);
            if (option == "SESSION") {
                q.session_filter = std::string(words[i + 1]);
                ++i;
            } else if (option == "SINCE") {
                std::uint64_t since = 0;
                // The number is stored in since_ns unchanged, with no scaling from seconds.
                if (!parse_unsigned(words[i + 1], since)) throw QueryParseError("Invalid SINCE value");
                q.since_ns = since;
                ++i;
            }
        }
        return q;
    }
    if (command == "INVESTIGATE") {
        q.kind = QueryKind::INVESTIGATE;
        // Everything after the command becomes the target, which may be empty, since no word is
        // required.
        q.target = join_from(words, 1);
        return q;
    }
    if (command == "ASK") {
        q.kind = QueryKind::ASK;
        q.question = join_from(words, 1);
        return q;
    }
    throw QueryParseError("Unknown command: " + command +
                          " (valid: WHY, TRACE, SHOW BLOCKERS, SHOW INFO, SET MODE, REPLAY, SNAPSHOT, PATTERNS, "
                          "FEEDBACK, INVESTIGATE, ASK)");
}

}  // namespace velmor::query
