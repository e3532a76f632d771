// The titles of today's events in the local iCalendar store (Evolution's
// "<data home>/evolution/calendar/*/calendar.ics"), one line per event, for
// the calendar connector. Only reads; what the titles mean is the connector's.
#pragma once

#include <cstddef>
#include <cstdint>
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

// How much of the store one reading takes. Calendars are visited in name
// order; a reading stops opening calendars once max_calendars were read or
// max_events were taken. Each calendar read is parsed to its end, so the
// events it holds beyond the limits are counted, never taken.
struct CalendarLimits {
    std::size_t max_calendars = SIZE_MAX;
    std::size_t max_events_per_calendar = SIZE_MAX;
    std::size_t max_events = SIZE_MAX;
};

// Today's titles of a reading and what its limits left out.
struct CalendarReading {
    std::vector<std::string> titles;
    std::size_t calendars_read = 0;
    std::size_t entries_not_read = 0;  // store entries left unopened by the limits
    std::size_t events_left_out = 0;   // today's events of calendars read, beyond the limits
    std::size_t titles_cut = 0;        // titles cut to kMaxCalendarTitleBytes
    bool anything_cut() const { return entries_not_read != 0 || events_left_out != 0 || titles_cut != 0; }
};

// The SUMMARY of every VEVENT of the text whose DTSTART falls on day, in the
// order of the text: unfolded, unescaped, cut to kMaxCalendarTitleBytes at a
// character boundary. A date-only DTSTART counts on its date, a UTC time on its
// local date, a floating time or one with a TZID as written (the zone is not
// looked up); recurrence rules are not expanded. Events without a usable
// DTSTART, without a SUMMARY, with an empty one or one that is not UTF-8 are
// left out.
std::vector<std::string> todays_event_titles(std::string_view ics_text, const LocalDate& day);

// Cuts a title to kMaxCalendarTitleBytes without splitting a UTF-8 character;
// true when it cut.
bool cut_calendar_title(std::string& title);

// As above, taking at most max_events titles into reading (after those it
// holds already) and counting the rest of today's events and the cut titles.
void take_todays_events(std::string_view ics_text, const LocalDate& day, std::size_t max_events,
                        CalendarReading& reading);

// Today's events of every calendar of the store below data_home, within the
// limits. A calendar.ics that is a link, not a regular file, larger than
// kMaxCalendarFileBytes or unreadable is skipped and counts as no calendar read.
CalendarReading read_todays_calendar_events(const std::string& data_home, const LocalDate& day,
                                            const CalendarLimits& limits = {});

}  // namespace velmor::platform
