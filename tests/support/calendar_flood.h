// Calendar stores as a flooding feed leaves them: many calendars, each with
// tens of thousands of events on one day, in the layout the local store reader
// walks (<data home>/evolution/calendar/<name>/calendar.ics).
#pragma once

#include <cstddef>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

namespace velmor::testing {

// 67,646 events of 62 bytes fill a calendar to just under the reader's 4 MiB.
inline constexpr std::size_t kFloodEvents = 67'646;

// The local date of now, as DTSTART writes a date ("YYYYMMDD").
inline std::string local_date_today() {
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&t, &tm);
    char out[16];
    std::strftime(out, sizeof out, "%Y%m%d", &tm);
    return out;
}

// A calendar of events all-day on date, titled title_stem + a five-digit number.
inline std::string flooding_calendar(const std::string& date, std::size_t events = kFloodEvents,
                                     const std::string& title_stem = "Meeting") {
    std::string text = "BEGIN:VCALENDAR\n";
    text.reserve(events * (50 + title_stem.size() + 5) + 32);
    char number[16];
    for (std::size_t i = 0; i < events; ++i) {
        std::snprintf(number, sizeof number, "%05zu", i % 100'000);
        text += "BEGIN:VEVENT\nDTSTART:" + date + "\nSUMMARY:" + title_stem + number + "\nEND:VEVENT\n";
    }
    text += "END:VCALENDAR\n";
    return text;
}

// Writes text as calendars c0 .. c<count-1> below data_home.
inline void write_calendars(const std::filesystem::path& data_home, std::size_t count, const std::string& text) {
    for (std::size_t c = 0; c < count; ++c) {
        const auto folder = data_home / "evolution/calendar" / ("c" + std::to_string(c));
        std::filesystem::create_directories(folder);
        std::ofstream(folder / "calendar.ics", std::ios::binary) << text;
    }
}

}  // namespace velmor::testing
