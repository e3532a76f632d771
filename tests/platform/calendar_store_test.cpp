// Reading today's events from the local iCalendar store: which events count
// on which day (all-day, floating, UTC, TZID), how titles are unfolded,
// unescaped and cut, and which files are not read at all.

#include "platform/calendar_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/local_time.h"
#include "support/temp_dir.h"

namespace velmor::platform {
namespace {

// Every case is judged against this fixed day rather than the clock, so the expectations hold on
// whatever day the suite runs.
constexpr LocalDate kToday{2026, 12, 15};
// Five hours behind UTC all December, so a UTC time late on the 15th falls
// on the local 15th while one early on the 15th still falls on the 14th.
constexpr const char* kZone = "EST5";

// Wraps property lines in one VEVENT; each line passed in must already end in CRLF so that
// END:VEVENT begins a line of its own.
std::string event(const std::string& lines) { return "BEGIN:VEVENT\r\n" + lines + "END:VEVENT\r\n"; }

// Gives every body the same VCALENDAR header and footer, so a case supplies only its events.
std::string calendar(const std::string& events) {
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\n" + events + "END:VCALENDAR\r\n";
}

TEST(CalendarStoreTest, WhichEventsCountOnTheDayAndHowTheirTitlesRead) {
    // Holds the process zone at EST5 for the whole test, which the UTC cases and their day
    // boundaries depend on.
    velmor::testing::ScopedTimeZone zone(kZone);
    // 300 one-byte characters, so the expected title is simply its first 255 bytes.
    const std::string long_title(300, 'x');
    // 100 euro signs make 300 bytes, over the 255-byte title limit.
    const std::string wide_title = [] {
        std::string t;
        for (int i = 0; i < 100; ++i) t += "\xE2\x82\xAC";  // U+20AC, three bytes
        return t;
    }();
    // 85 × 3 = 255, so the limit falls exactly after the 85th character and the 86th, which would
    // take bytes 255 to 257, is dropped whole.
    const std::string cut_wide = wide_title.substr(0, 85 * 3);  // 255 bytes fit 85 whole characters
    struct Case {
        const char* name;
        std::string body;
        std::vector<std::string> titles;
    };
    // Traced with EST5: 20261216T030000Z is 22:00 on the local 15th and counts, while
    // 20261215T030000Z is 22:00 on the 14th and does not. The TZID case names Berlin, yet 23:50 is
    // read as local wall time and stays on the 15th; floating times are local too. The RRULE case
    // expects no expansion, so a daily event starting yesterday gives nothing today, and a SUMMARY
    // inside VALARM does not replace the event's own.
    const std::vector<Case> cases = {
        {"all-day today", event("DTSTART;VALUE=DATE:20261215\r\nSUMMARY:Offsite\r\n"), {"Offsite"}},
        {"all-day tomorrow", event("DTSTART;VALUE=DATE:20261216\r\nSUMMARY:Later\r\n"), {}},
        {"all-day yesterday", event("DTSTART;VALUE=DATE:20261214\r\nSUMMARY:Earlier\r\n"), {}},
        {"floating today", event("SUMMARY:Team sync\r\nDTSTART:20261215T090000\r\n"), {"Team sync"}},
        {"floating tomorrow", event("DTSTART:20261216T000000\r\nSUMMARY:Tomorrow\r\n"), {}},
        {"UTC late on the 16th is the local 15th", event("DTSTART:20261216T030000Z\r\nSUMMARY:Late call\r\n"),
         {"Late call"}},
        {"UTC early on the 15th is the local 14th", event("DTSTART:20261215T030000Z\r\nSUMMARY:Gone\r\n"), {}},
        {"TZID taken as local", event("DTSTART;TZID=\"Europe/Berlin:x\":20261215T235000\r\nSUMMARY:Berlin\r\n"),
         {"Berlin"}},
        {"folded and escaped", event("DTSTART:20261215T120000\r\nSUMMARY:Lunch\\, then\r\n  review\\; notes\r\n\t done\r\n"),
         {"Lunch, then review; notes done"}},
        {"escapes", event("DTSTART:20261215T120000\r\nSUMMARY:a\\nb\\Nc\\\\n\\x\r\n"), {"a\nb\nc\\n\\x"}},
        {"bare line feeds", "BEGIN:VEVENT\nDTSTART:20261215T120000\nSUMMARY:Plain\nEND:VEVENT\n", {"Plain"}},
        {"lower-case names", event("dtstart;value=date:20261215\r\nsummary:Quiet\r\n"), {"Quiet"}},
        {"no summary", event("DTSTART:20261215T120000\r\n"), {}},
        {"empty summary", event("DTSTART:20261215T120000\r\nSUMMARY:\r\n"), {}},
        {"no start", event("SUMMARY:Floating free\r\n"), {}},
        {"junk start", event("DTSTART:2026121\r\nSUMMARY:Junk\r\n"), {}},
        {"month 13", event("DTSTART:20261315T120000\r\nSUMMARY:Junk\r\n"), {}},
        {"hour 24", event("DTSTART:20261215T240000\r\nSUMMARY:Junk\r\n"), {}},
        {"not UTF-8", event("DTSTART:20261215T120000\r\nSUMMARY:bad \xC3\x28 byte\r\n"), {}},
        {"recurring from yesterday", event("DTSTART:20261214T090000\r\nRRULE:FREQ=DAILY\r\nSUMMARY:Standup\r\n"), {}},
        {"alarm summary is not the event's",
         event("DTSTART:20261215T100000\r\nBEGIN:VALARM\r\nSUMMARY:Reminder\r\nEND:VALARM\r\nSUMMARY:Review\r\n"),
         {"Review"}},
        {"unterminated event", "BEGIN:VEVENT\r\nDTSTART:20261215T100000\r\nSUMMARY:Open\r\n", {}},
        {"over 255 bytes is one event", event("DTSTART:20261215T100000\r\nSUMMARY:" + long_title + "\r\n"),
         {long_title.substr(0, 255)}},
        {"cut at a character boundary", event("DTSTART:20261215T100000\r\nSUMMARY:" + wide_title + "\r\n"),
         {cut_wide}},
        {"line without a colon", event("DTSTART:20261215T100000\r\nnonsense\r\nSUMMARY:Kept\r\n"), {"Kept"}},
        {"todo is not an event", "BEGIN:VTODO\r\nDTSTART:20261215T100000\r\nSUMMARY:Task\r\nEND:VTODO\r\n", {}},
    };
    // Each body is read alone inside its own calendar; the case name labels any failure.
    for (const auto& c : cases) {
        EXPECT_EQ(todays_event_titles(calendar(c.body), kToday), c.titles) << c.name;
    }
    // Several events keep their order.
    std::string all;
    // One calendar holding every body is expected to give the titles concatenated in case order,
    // so the unterminated event, the bare line feeds, the junk starts and the VTODO block must
    // leave the events around them untouched.
    for (const auto& c : cases) all += c.body;
    std::vector<std::string> expected;
    for (const auto& c : cases) expected.insert(expected.end(), c.titles.begin(), c.titles.end());
    EXPECT_EQ(todays_event_titles(calendar(all), kToday), expected);
}

TEST(CalendarStoreTest, TheStoreSkipsLinksFifosDirectoriesAndOversizedFiles) {
    velmor::testing::ScopedTimeZone zone(kZone);
    velmor::testing::TempDir home;
    // Root is the calendar folder under the temporary data home; of the entries made below, only
    // a, b, h-junk and i-fits are expected to be read.
    const std::string root = home.file("evolution/calendar");
    const auto today = [](const std::string& title) {
        return calendar(event("DTSTART;VALUE=DATE:20261215\r\nSUMMARY:" + title + "\r\n"));
    };
    home.write("evolution/calendar/a/calendar.ics", today("From a"));
    home.write("evolution/calendar/b/calendar.ics", today("From b"));
    home.write("elsewhere/calendar.ics", today("Through a link"));
    std::filesystem::create_directories(root + "/c-link");
    // c-link's calendar.ics is a symlink to a file outside the store and d-folder-link is a
    // directory symlink; neither title is expected.
    std::filesystem::create_symlink(home.file("elsewhere/calendar.ics"), root + "/c-link/calendar.ics");
    std::filesystem::create_directory_symlink(home.file("elsewhere"), root + "/d-folder-link");
    std::filesystem::create_directories(root + "/e-fifo");
    // A FIFO named calendar.ics; a blocking read of it would wait for a writer, and the reading is
    // expected to finish with it skipped.
    ASSERT_EQ(::mkfifo((root + "/e-fifo/calendar.ics").c_str(), 0600), 0);
    // A directory that carries the calendar file name.
    std::filesystem::create_directories(root + "/f-dir/calendar.ics");
    std::string big = today("Too big");
    // Padding by the full limit puts the file over kMaxCalendarFileBytes whatever the size of the
    // event itself.
    big.append(kMaxCalendarFileBytes, ' ');
    home.write("evolution/calendar/g-big/calendar.ics", big);
    // The explicit length of 18 keeps the leading NUL byte, where the char-pointer constructor
    // would stop at it.
    home.write("evolution/calendar/h-junk/calendar.ics", std::string("\0\xff\xfe BEGIN:VEVENT\n\x01", 18));
    std::string just_fits = today("Just fits");
    // Newlines pad the file to exactly kMaxCalendarFileBytes, so a file at the limit is still
    // read.
    just_fits.append(kMaxCalendarFileBytes - just_fits.size(), '\n');
    home.write("evolution/calendar/i-fits/calendar.ics", just_fits);
    // A plain file directly in the calendar folder rather than a folder holding calendar.ics, so
    // its title is not expected.
    home.write("evolution/calendar/stray-file", today("Not a calendar folder"));

    const CalendarReading reading = read_todays_calendar_events(home.path().string(), kToday);
    // Titles arrive in folder-name order: a, b, then i-fits.
    EXPECT_EQ(reading.titles, (std::vector<std::string>{"From a", "From b", "Just fits"}));
    // Only a, b, h-junk and i-fits count; the links, the FIFO, the directory, the oversized file
    // and the stray file do not.
    EXPECT_EQ(reading.calendars_read, 4u);  // the junk file is read, and holds nothing
    // Passing over those entries is not reported as anything cut.
    EXPECT_FALSE(reading.anything_cut());
    // A data home that does not exist gives an empty reading.
    EXPECT_TRUE(read_todays_calendar_events(home.file("missing"), kToday).titles.empty());
}

// A flooding store costs a reading no more than its limits: calendars past
// the limit are not opened, events past a limit are counted and left out, and
// a long title is cut without splitting a character.
TEST(CalendarStoreTest, AReadingTakesNoMoreThanItsLimitsAndCountsTheRest) {
    velmor::testing::ScopedTimeZone zone(kZone);
    // Makes n all-day events for kToday titled stem0 to stem(n-1), so each title shows which
    // calendar and position it came from.
    const auto today = [](std::size_t n, const std::string& stem) {
        std::string events;
        for (std::size_t i = 0; i < n; ++i) {
            events += event("DTSTART;VALUE=DATE:20261215\r\nSUMMARY:" + stem + std::to_string(i) + "\r\n");
        }
        return events;
    };
    const auto repeat = [](const std::string& unit, std::size_t n) {
        std::string out;
        for (std::size_t i = 0; i < n; ++i) out += unit;
        return out;
    };
    const std::string euro = "\xE2\x82\xAC";        // three bytes
    const std::string face = "\xF0\x9F\x98\x80";    // four bytes
    const std::string accent = "\xC3\xA9";          // two bytes
    // 85 three-byte euros fill exactly 255 bytes and are kept whole. In the huge-titles case a
    // four-byte face is cut to 63 characters (252 bytes; a 64th would reach 256) and a two-byte
    // accent to 127 (254 bytes), so titles_cut is 2.
    const std::string title_of_255 = repeat(euro, 85);
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> calendars;  // folder, events
        // Judging by the cases, the three values bound calendars opened, events taken from one
        // calendar and events in all; {} leaves the defaults.
        CalendarLimits limits;
        std::vector<std::string> titles;
        // Expected calendars_read, entries_not_read, events_left_out and titles_cut, in that
        // order.
        std::size_t read, not_read, left_out, cut;
    };
    // Traced: in "many events in one" a limit of 4 keeps a0 to a3 and leaves 6 out, then b's two
    // fit. In "the limit in all", 5 events are a's three plus b0 and b1, so b2 is left out (1) and
    // c is never opened (not_read 1, read 2). Events of other days use none of a calendar's room,
    // and a directory where calendar.ics should be takes no calendar slot, so with a limit of 1 b
    // is still read.
    const std::vector<Case> cases = {
        {"many calendars", {{"a", today(1, "a")}, {"b", today(1, "b")}, {"c", today(1, "c")}, {"d", today(1, "d")},
                            {"e", today(1, "e")}},
         {3, 10, 10}, {"a0", "b0", "c0"}, 3, 2, 0, 0},
        {"many events in one", {{"a", today(10, "a")}, {"b", today(2, "b")}}, {10, 4, 100},
         {"a0", "a1", "a2", "a3", "b0", "b1"}, 2, 0, 6, 0},
        {"the limit in all stops the reading", {{"a", today(3, "a")}, {"b", today(3, "b")}, {"c", today(3, "c")}},
         {10, 10, 5}, {"a0", "a1", "a2", "b0", "b1"}, 2, 1, 1, 0},
        {"other days take no room",
         {{"a", event("DTSTART;VALUE=DATE:20261214\r\nSUMMARY:Old\r\n") + today(2, "a") +
                    event("DTSTART;VALUE=DATE:20261216\r\nSUMMARY:New\r\n")}},
         {10, 2, 10}, {"a0", "a1"}, 1, 0, 0, 0},
        {"no limit reached", {{"a", today(2, "a")}}, {1, 2, 2}, {"a0", "a1"}, 1, 0, 0, 0},
        {"a skipped file is no calendar read", {{"a", "folder"}, {"b", today(1, "b")}}, {1, 10, 10}, {"b0"}, 1, 0, 0, 0},
        {"huge titles cut at a character boundary",
         {{"a", event("DTSTART:20261215T100000\r\nSUMMARY:" + repeat(face, 1000) + "\r\n") +
                    event("DTSTART:20261215T110000\r\nSUMMARY:" + repeat(accent, 200) + "\r\n") +
                    event("DTSTART:20261215T120000\r\nSUMMARY:" + title_of_255 + "\r\n")}},
         {}, {repeat(face, 63), repeat(accent, 127), title_of_255}, 1, 0, 0, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh data home per case keeps one case's calendars out of the next.
        velmor::testing::TempDir home;
        for (const auto& [folder, events] : c.calendars) {
            const std::string path = "evolution/calendar/" + folder + "/calendar.ics";
            // The "folder" marker puts a directory where calendar.ics would be.
            if (events == "folder") std::filesystem::create_directories(home.file(path));
            else home.write(path, calendar(events));
        }
        const CalendarReading r = read_todays_calendar_events(home.path().string(), kToday, c.limits);
        EXPECT_EQ(r.titles, c.titles);
        EXPECT_EQ(r.calendars_read, c.read);
        EXPECT_EQ(r.entries_not_read, c.not_read);
        EXPECT_EQ(r.events_left_out, c.left_out);
        EXPECT_EQ(r.titles_cut, c.cut);
        // anything_cut is expected to be true exactly when a counter other than calendars_read is
        // non-zero.
        EXPECT_EQ(r.anything_cut(), c.not_read + c.left_out + c.cut != 0);
    }
}

// XDG_DATA_HOME is used only when it is an absolute path; a relative or empty value falls back to
// the directory passed in.
TEST(CalendarStoreTest, DataHomeIsXdgWhenAbsoluteElseTheFallback) {
    {
        velmor::testing::ScopedEnv xdg("XDG_DATA_HOME", "/data/xdg");
        EXPECT_EQ(calendar_data_home("/home/someone/.local/share"), "/data/xdg");
    }
    {
        velmor::testing::ScopedEnv xdg("XDG_DATA_HOME", "relative/path");
        EXPECT_EQ(calendar_data_home("/home/someone/.local/share"), "/home/someone/.local/share");
    }
    {
        velmor::testing::ScopedEnv xdg("XDG_DATA_HOME", "");
        EXPECT_EQ(calendar_data_home("/home/someone/.local/share"), "/home/someone/.local/share");
    }
}

TEST(CalendarStoreTest, LocalDateFollowsTheZone) {
    // The zone is held at EST5, so the conversions below run five hours behind UTC.
    velmor::testing::ScopedTimeZone zone(kZone);
    EXPECT_EQ(local_date_of(1'797'300'000), (LocalDate{2026, 12, 14}));  // 02:00 UTC, 21:00 the day before here
    EXPECT_EQ(local_date_of(1'797'318'000), (LocalDate{2026, 12, 15}));  // 07:00 UTC, 02:00 here
}

}  // namespace
}  // namespace velmor::platform
