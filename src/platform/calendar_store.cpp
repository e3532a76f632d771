// Reading the local iCalendar store: just enough of RFC 5545 (line folding,
// components, DTSTART forms, text escapes) to name today's events.

#include "platform/calendar_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <optional>

namespace velmor::platform {

namespace {

// Maps each byte through unsigned char before toupper, so bytes above 0x7F never reach it as
// negative values; used to compare property names and BEGIN/END values without regard to case.
std::string upper(std::string_view text) {
    std::string out(text);
    for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// Walks the text one sequence at a time: the lead byte gives the length (1 to 4) and its payload
// bits, and each continuation byte must be 10xxxxxx and adds six bits.
bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t len;
        std::uint32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            len = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        // A sequence cut off by the end of the text fails.
        if (i + len > s.size()) return false;
        for (std::size_t k = 1; k < len; ++k) {
            const auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // The smallest code point each length may carry, indexed by len, so overlong forms fail;
        // for example C0 80 decodes to 0, below 0x80. Surrogates and values above 0x10FFFF fail
        // too.
        static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

// Undoes iCalendar TEXT escapes: backslash before backslash, comma or semicolon yields that
// character, and \n or \N yields a newline. For example a\,b\nc becomes "a,b", newline, "c". Any
// other escape and a lone trailing backslash are kept as written.
std::string unescape_text(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '\\' || i + 1 == value.size()) {
            out += value[i];
            continue;
        }
        const char next = value[i + 1];
        if (next == '\\' || next == ',' || next == ';') {
            out += next;
        } else if (next == 'n' || next == 'N') {
            out += '\n';
        } else {
            out += '\\';
            out += next;
        }
        // Skips the character just consumed after the backslash.
        ++i;
    }
    return out;
}

// Cut to at most max bytes without splitting a character (the text is valid UTF-8).
// True when it cut.
bool cut_at_character(std::string& text, std::size_t max) {
    if (text.size() <= max) return false;
    // Steps back from max past continuation bytes, so the cut falls just before a lead byte. For
    // example, with max 255 and a two-byte character at 254..255, end becomes 254.
    std::size_t end = max;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    text.resize(end);
    return true;
}

// Rejects the empty string, so number() below only ever sees a nonempty run of ASCII digits.
bool digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

int number(std::string_view s) {
    int n = 0;
    for (char c : s) n = n * 10 + (c - '0');
    return n;
}

// The date an event counts on, from the DTSTART value (parameters decide
// nothing: a TZID time is taken as local, like a floating one).
std::optional<LocalDate> start_date(std::string_view value) {
    // Accepts three forms: YYYYMMDD (8 chars), YYYYMMDDTHHMMSS (15, floating or TZID) and the same
    // with a trailing Z (16, UTC). Anything else, including one bad digit, gives nullopt.
    if (value.size() < 8 || !digits(value.substr(0, 8))) return std::nullopt;
    LocalDate date{number(value.substr(0, 4)), number(value.substr(4, 2)), number(value.substr(6, 2))};
    // Only the ranges 1..12 and 1..31 are checked, not the day count of the month.
    if (date.month < 1 || date.month > 12 || date.day < 1 || date.day > 31) return std::nullopt;
    if (value.size() == 8) return date;
    const bool utc = value.size() == 16 && (value[15] == 'Z' || value[15] == 'z');
    if ((value.size() != 15 && !utc) || (value[8] != 'T' && value[8] != 't') || !digits(value.substr(9, 6))) {
        return std::nullopt;
    }
    const int hour = number(value.substr(9, 2));
    const int minute = number(value.substr(11, 2));
    const int second = number(value.substr(13, 2));
    // Allows second 60 for a leap second.
    if (hour > 23 || minute > 59 || second > 60) return std::nullopt;
    if (!utc) return date;
    // timegm reads the fields as UTC, and local_date_of then moves the instant to the process's
    // zone. For example, 20240101T230000Z in a zone two hours ahead counts on 2024-01-02.
    std::tm tm{};
    tm.tm_year = date.year - 1900;
    tm.tm_mon = date.month - 1;
    tm.tm_mday = date.day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    const std::time_t t = ::timegm(&tm);
    return local_date_of(t);
}

struct Property {
    std::string name;  // upper case
    std::string_view value;
};

// "NAME;PARAM=...:value"; the value starts at the first colon outside quotes.
std::optional<Property> parse_property(std::string_view line) {
    bool quoted = false;
    std::size_t name_end = std::string_view::npos;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (c == '"') quoted = !quoted;
        if (quoted) continue;
        if ((c == ';' || c == ':') && name_end == std::string_view::npos) name_end = i;
        if (c == ':') {
            if (name_end == 0) return std::nullopt;
            return Property{upper(line.substr(0, name_end)), line.substr(i + 1)};
        }
    }
    return std::nullopt;
}

// Calls line for each logical (unfolded) line, one at a time, so a file of
// millions of short lines costs no more memory than one of them.
template <typename F>
void for_each_unfolded_line(std::string_view text, F&& line) {
    // current holds the logical line being built and is reused between lines. A physical line that
    // starts with a space or tab continues it, losing that one character. An empty physical line
    // ends folding.
    std::string current;
    bool have = false;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view physical = text.substr(pos, end - pos);
        pos = end + 1;
        if (!physical.empty() && physical.back() == '\r') physical.remove_suffix(1);
        if (have && !physical.empty() && (physical.front() == ' ' || physical.front() == '\t')) {
            current.append(physical.substr(1));
            continue;
        }
        // The previous logical line is complete only once a non-continuation line appears, so it
        // is emitted before current is overwritten.
        if (have) line(std::string_view(current));
        current.assign(physical);
        have = true;
    }
    if (have) line(std::string_view(current));
}

// The folder's calendar.ics, whole, into text; false when it is a link, not a
// regular file, larger than kMaxCalendarFileBytes or unreadable.
bool read_calendar_file(const std::string& folder, std::string& text) {
    // O_DIRECTORY with O_NOFOLLOW refuses the folder entry when it is a symlink or not a
    // directory.
    const int dir_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir_fd < 0) return false;
    // Non-blocking, so a FIFO planted as the file cannot hold the reader.
    const int fd = ::openat(dir_fd, "calendar.ics", O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    ::close(dir_fd);
    if (fd < 0) return false;
    struct stat st {};
    // fstat on the opened descriptor, so the type and size checks concern the very file that is
    // read.
    bool usable = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                  static_cast<std::uint64_t>(st.st_size) <= kMaxCalendarFileBytes;
    if (usable) {
        // The size is checked again while reading: the file may grow.
        text.resize(kMaxCalendarFileBytes + 1);
        std::size_t got = 0;
        while (got < text.size()) {
            const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                usable = false;
                break;
            }
            if (n == 0) break;
            got += static_cast<std::size_t>(n);
        }
        text.resize(got);
        if (got > kMaxCalendarFileBytes) usable = false;
    }
    ::close(fd);
    return usable;
}

}  // namespace

// If localtime_r fails, the result is the all-zero date. start_date never yields it otherwise,
// since it rejects month 0.
LocalDate local_date_of(std::time_t time) {
    std::tm tm{};
    if (!::localtime_r(&time, &tm)) return {};
    return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday};
}

// A relative or empty XDG_DATA_HOME is ignored.
std::string calendar_data_home(const std::string& fallback) {
    const char* xdg = std::getenv("XDG_DATA_HOME");
    if (xdg && xdg[0] == '/') return xdg;
    return fallback;
}

bool cut_calendar_title(std::string& title) { return cut_at_character(title, kMaxCalendarTitleBytes); }

// With SIZE_MAX as the cap, taken never reaches the limit, so every matching title is kept.
std::vector<std::string> todays_event_titles(std::string_view ics_text, const LocalDate& day) {
    CalendarReading reading;
    take_todays_events(ics_text, day, SIZE_MAX, reading);
    return std::move(reading.titles);
}

void take_todays_events(std::string_view ics_text, const LocalDate& day, std::size_t max_events,
                        CalendarReading& reading) {
    // Only the first SUMMARY and first DTSTART of an event count. A DTSTART that fails to parse
    // sets bad_start, so later ones are ignored and the event is dropped.
    std::size_t taken = 0;
    bool in_event = false;
    int nested = 0;  // components inside the event (alarms): their SUMMARY is not the event's
    std::optional<std::string> summary;
    std::optional<LocalDate> date;
    bool bad_start = false;
    for_each_unfolded_line(ics_text, [&](std::string_view line) {
        const auto prop = parse_property(line);
        if (!prop) return;
        if (prop->name == "BEGIN") {
            // Inside an event, any BEGIN other than a VEVENT at depth zero only deepens nesting. A
            // second BEGIN:VEVENT at depth zero restarts the event from scratch.
            if (in_event) {
                if (nested > 0 || upper(prop->value) != "VEVENT") {
                    ++nested;
                    return;
                }
            }
            if (upper(prop->value) == "VEVENT") {
                in_event = true;
                nested = 0;
                summary.reset();
                date.reset();
                bad_start = false;
            }
            return;
        }
        // Outside a VEVENT, nothing but BEGIN matters, so VTODO or VJOURNAL content is never read.
        if (!in_event) return;
        if (prop->name == "END") {
            if (nested > 0) {
                --nested;
                return;
            }
            if (upper(prop->value) != "VEVENT") return;
            in_event = false;
            // An END:VEVENT counts only with a summary and a valid start on day. The state is
            // already cleared, so a malformed event does not leak into the next.
            if (!summary || !date || bad_start || !(*date == day)) return;
            std::string title = unescape_text(*summary);
            if (title.empty() || !valid_utf8(title)) return;
            // Past the cap, matching events are still parsed and counted in events_left_out rather
            // than taken.
            if (taken == max_events) {
                ++reading.events_left_out;
                return;
            }
            if (cut_calendar_title(title)) ++reading.titles_cut;
            reading.titles.push_back(std::move(title));
            ++taken;
            return;
        }
        // Properties inside nested components, such as an alarm's SUMMARY, are skipped.
        if (nested > 0) return;
        if (prop->name == "SUMMARY" && !summary) {
            summary = std::string(prop->value);
        } else if (prop->name == "DTSTART" && !date && !bad_start) {
            date = start_date(prop->value);
            bad_start = !date;
        }
    });
}

CalendarReading read_todays_calendar_events(const std::string& data_home, const LocalDate& day,
                                            const CalendarLimits& limits) {
    CalendarReading reading;
    const std::string root = data_home + "/evolution/calendar";
    std::vector<std::string> names;
    // An unopenable store directory leaves names empty and returns an empty reading.
    if (DIR* dir = ::opendir(root.c_str())) {
        while (const dirent* e = ::readdir(dir)) {
            const std::string_view name = e->d_name;
            if (name != "." && name != "..") names.emplace_back(name);
        }
        ::closedir(dir);
    }
    // Sorting makes the visit order, and so which calendars the limits cut, independent of readdir
    // order.
    std::sort(names.begin(), names.end());
    for (std::size_t i = 0; i < names.size(); ++i) {
        // Checked before each entry, so entries_not_read counts the remaining names. For example,
        // with 5 entries and max_calendars 2, after two reads it is 3.
        if (reading.calendars_read >= limits.max_calendars || reading.titles.size() >= limits.max_events) {
            reading.entries_not_read = names.size() - i;
            break;
        }
        std::string text;
        // Skipped files do not count toward calendars_read or max_calendars.
        if (!read_calendar_file(root + "/" + names[i], text)) continue;
        ++reading.calendars_read;
        // The subtraction cannot underflow: the check above guarantees titles.size() < max_events
        // here.
        const std::size_t room = std::min(limits.max_events_per_calendar, limits.max_events - reading.titles.size());
        take_todays_events(text, day, room, reading);
    }
    return reading;
}

}  // namespace velmor::platform
