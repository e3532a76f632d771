// The titles of today's events in the local iCalendar store (Evolution's
// "<data home>/evolution/calendar/*/calendar.ics"), one line per event, for
// the calendar connector. Only reads; what the titles mean is the connector's.
#pragma once

#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::platform {

struct LocalDate {
    int year = 0;
    int month = 0;  // 1..12
    int day = 0;    // 1..31
    bool operator==(const LocalDate&) const = default;
};

inline constexpr std::size_t kMaxCalendarFileBytes = 4 * 1024 * 1024;
inline constexpr std::size_t kMaxCalendarTitleBytes = 255;

// The local date of a time (TZ as the process has it).
LocalDate local_date_of(std::time_t time);

// $XDG_DATA_HOME when it is an absolute path, else fallback (the caller's
// "<home>/.local/share").
std::string calendar_data_home(const std::string& fallback);

// The SUMMARY of every VEVENT of the text whose DTSTART falls on day, in the
// order of the text: unfolded, unescaped, cut to kMaxCalendarTitleBytes at a
// character boundary. A date-only DTSTART counts on its date, a UTC time on its
// local date, a floating time or one with a TZID as written (the zone is not
// looked up); recurrence rules are not expanded. Events without a usable
// DTSTART, without a SUMMARY, with an empty one or one that is not UTF-8 are
// left out.
std::vector<std::string> todays_event_titles(std::string_view ics_text, const LocalDate& day);

// The titles of every calendar of the store below data_home, calendars in
// name order. A calendar.ics that is a link, not a regular file, larger than
// kMaxCalendarFileBytes or unreadable is skipped.
std::vector<std::string> read_todays_calendar_events(const std::string& data_home, const LocalDate& day);

}  // namespace velmor::platform
