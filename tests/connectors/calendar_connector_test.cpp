// The calendar connector: today's events from the store (or a given source)
// become journal touches and meeting observations stamped with one time, and
// only while consent is given, the calendar switch is on and nothing is paused.

#include "connectors/calendar_connector.h"

#include <gtest/gtest.h>

#include <set>

#include "connectors/observation_recorder.h"
#include "support/calendar_flood.h"
#include "support/local_time.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"

namespace velmor::connectors {
namespace {

// 2026-12-15 15:00 UTC, 10:00 on the 15th in the fixture's zone.
constexpr std::uint64_t kNowNs = 1'797'346'800ULL * 1'000'000'000ULL;
// Journal touches are stamped in milliseconds and observations in nanoseconds. Both must come from
// the one clock reading, so the expected touch time is kNowNs divided by 1 000 000.
constexpr std::uint64_t kNowMs = kNowNs / 1'000'000;

// Only consent and the calendar switch are set; mode keeps its default. The gate test below shows
// that a fetch needs both of them and a mode other than PAUSED.
PrivacyConfig allowed() {
    PrivacyConfig c;
    c.consent_given = true;
    c.calendar = true;
    return c;
}

// Members are built in declaration order. privacy_ installs the allowed settings first, and dir_
// and clock_ exist before store_ uses them. recorder_ subscribes to bus_ only after the bus is
// built, and teardown runs in reverse.
class CalendarConnectorTest : public ::testing::Test {
protected:
    // dir_ is not named in the list but is declared before store_, so its default construction
    // still happens before store_ asks it for a file path.
    CalendarConnectorTest()
        : privacy_(allowed()),
          clock_(kNowNs),
          store_(dir_.file("activity.json"), clock_),
          recorder_(bus_) {}

    // Swaps the store reader for a lambda returning fixed titles. It records the seconds value the
    // connector asks with. titles is captured by value, so the lambda outlives the argument. this
    // is captured too, so a connector built from these options must not outlive the fixture.
    CalendarConnector::Options options(std::vector<std::string> titles) {
        CalendarConnector::Options o;
        o.clock = &clock_;
        o.events = [this, titles](std::int64_t now_s) {
            asked_seconds_ = now_s;
            return titles;
        };
        return o;
    }

    // A set of (path, touched_ms) pairs, so neither the store's ordering nor repeated identical
    // touches affect the comparison.
    std::set<std::pair<std::string, std::uint64_t>> journal() const {
        std::set<std::pair<std::string, std::uint64_t>> out;
        for (const auto& e : store_.all_file_edits()) out.emplace(e.path, e.touched_ms);
        return out;
    }

    velmor::testing::ScopedPrivacy privacy_;
    velmor::testing::TempDir dir_;
    velmor::testing::ManualClock clock_;
    activity::ActivityStore store_;
    event_bus::EventBus bus_;
    velmor::testing::ObservationRecorder recorder_;
    // Zero means the source was never called, since a real call passes the clock's nonzero
    // seconds; the gate test resets it before each fetch.
    std::int64_t asked_seconds_ = 0;
};

// Four titles go in and three come out: the empty one yields neither a touch nor an event. A comma
// inside a title is kept whole, and a 255-byte title sits exactly at the default title limit, so
// it is not cut.
TEST_F(CalendarConnectorTest, EachEventBecomesOneTouchAndOneMeetingWithOneTime) {
    const std::string long_title(255, 'x');
    CalendarConnector connector(store_, bus_, options({"Team sync", "", "Lunch, then review", long_title}));
    EXPECT_EQ(connector.manifest().id, "calendar");
    EXPECT_EQ(connector.manifest().ordinal, 50);
    connector.fetch_and_record_events();

    // The source gets now in whole seconds: kNowNs / 1 000 000 000, with the nanosecond remainder
    // dropped.
    EXPECT_EQ(asked_seconds_, static_cast<std::int64_t>(kNowNs / 1'000'000'000ULL));
    EXPECT_EQ(journal(), (std::set<std::pair<std::string, std::uint64_t>>{{"calendar://Team sync", kNowMs},
                                                                          {"calendar://Lunch, then review", kNowMs},
                                                                          {"calendar://" + long_title, kNowMs}}));
    // Events arrive in the source's order, with the empty title skipped and not left as a gap.
    const auto events = recorder_.events();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].entity_name, "Team sync");
    EXPECT_EQ(events[1].entity_name, "Lunch, then review");
    EXPECT_EQ(events[2].entity_name, long_title);
    for (const auto& e : events) {
        EXPECT_EQ(e.connector_id, "calendar");
        EXPECT_EQ(e.entity_id, "calendar_event_" + e.entity_name);
        EXPECT_EQ(e.entity_type, "Meeting");
        EXPECT_EQ(e.properties, (std::unordered_map<std::string, std::string>{{"title", e.entity_name},
                                                                               {"source", "icalBuddy"}}));
        EXPECT_EQ(e.timestamp_ns, kNowNs);
        EXPECT_DOUBLE_EQ(e.confidence, 0.8);
        EXPECT_TRUE(e.related_entity_id.empty() && e.relationship.empty());
    }
}

// MINIMAL still fetches. PAUSED blocks even with consent and the switch on. The last row shows
// that the gate reopens on the same connector.
TEST_F(CalendarConnectorTest, FetchesOnlyWithConsentTheSwitchOnAndNotPaused) {
    struct Case {
        const char* name;
        bool consent;
        bool calendar;
        PrivacyMode mode;
        bool fetched;
    };
    const Case cases[] = {
        {"all allowed", true, true, PrivacyMode::STANDARD, true},
        {"minimal mode still allowed", true, true, PrivacyMode::MINIMAL, true},
        {"no consent", false, true, PrivacyMode::STANDARD, false},
        {"switch off", true, false, PrivacyMode::STANDARD, false},
        {"paused", true, true, PrivacyMode::PAUSED, false},
        {"allowed again", true, true, PrivacyMode::FULL, true},
    };
    CalendarConnector connector(store_, bus_, options({"Team sync"}));
    // The gates are read at each fetch of one running connector.
    for (const auto& c : cases) {
        PrivacyConfig config;
        config.consent_given = c.consent;
        config.calendar = c.calendar;
        config.mode = c.mode;
        PrivacyManager::get_instance().configure(config);
        asked_seconds_ = 0;
        // A delta, not an absolute count, because earlier rows have already recorded events on
        // this recorder.
        const std::size_t before = recorder_.count();
        connector.fetch_and_record_events();
        EXPECT_EQ(recorder_.count() - before, c.fetched ? 1u : 0u) << c.name;
        // A blocked fetch must not call the source at all; filtering its results afterwards is not
        // enough, and asked_seconds_ staying zero proves it.
        EXPECT_EQ(asked_seconds_ != 0, c.fetched) << c.name;
    }
}

// "Today" is judged in local time, fixed by EST5 at UTC−5. A date-only event on the clock's day is
// kept, and one on the next day is dropped. A floating time on the previous day is dropped. 03:00Z
// on the next day is 22:00 local on the same day, so it is kept. 03:00Z on the same day is 22:00
// local the day before, so it is dropped. The folded "Team\r\n  sync" loses CRLF plus one space,
// and "\," becomes a comma.
TEST_F(CalendarConnectorTest, ReadsTodaysEventsFromTheLocalStore) {
    velmor::testing::ScopedTimeZone zone("EST5");
    velmor::testing::ScopedEnv xdg("XDG_DATA_HOME", dir_.file("data"));
    const auto ev = [](const std::string& start, const std::string& summary) {
        return "BEGIN:VEVENT\r\nUID:" + summary + "\r\nDTSTART" + start + "\r\nSUMMARY:" + summary + "\r\nEND:VEVENT\r\n";
    };
    dir_.write("data/evolution/calendar/system/calendar.ics",
               "BEGIN:VCALENDAR\r\nVERSION:2.0\r\n" + ev(";VALUE=DATE:20261215", "Offsite") +
                   ev(";VALUE=DATE:20261216", "Tomorrow") + ev(":20261214T100000", "Yesterday") +
                   ev(":20261215T090000", "Team\r\n  sync") + ev(":20261216T030000Z", "Late\\, call") +
                   ev(":20261215T030000Z", "Still yesterday here") + "END:VCALENDAR\r\n");
    // No events function is set, so the connector reads the calendar store found under
    // XDG_DATA_HOME.
    CalendarConnector::Options o;
    o.clock = &clock_;
    CalendarConnector connector(store_, bus_, o);
    connector.fetch_and_record_events();
    EXPECT_EQ(journal(), (std::set<std::pair<std::string, std::uint64_t>>{{"calendar://Offsite", kNowMs},
                                                                          {"calendar://Team sync", kNowMs},
                                                                          {"calendar://Late, call", kNowMs}}));
    std::vector<std::string> names;
    for (const auto& e : recorder_.events()) names.push_back(e.entity_name);
    // Names follow the order of the events in the file.
    EXPECT_EQ(names, (std::vector<std::string>{"Offsite", "Team sync", "Late, call"}));
}

// Forty calendars of three hundred events each, all today: a poll with the
// daemon's own limits takes 200 of them, says what it left out in one WARN of
// numbers (no title), says it again only an hour later, and logs no title.
TEST_F(CalendarConnectorTest, AFloodingStoreIsCutToThePollLimitsWithOneThrottledWarning) {
    // Worked numbers: 40 calendars of 300 events each. The first two calendars give 100 each, the
    // per-calendar cap, which reaches the 200 total. Each leaves 200 behind, making 400 left out,
    // and the other 38 calendars are never read.
    velmor::testing::ScopedTimeZone zone("EST5");
    velmor::testing::ScopedEnv xdg("XDG_DATA_HOME", dir_.file("data"));
    velmor::testing::write_calendars(dir_.file("data"), 40,
                                     velmor::testing::flooding_calendar("20261215", 300, "Secret title "));
    CalendarConnector::Options o;
    o.clock = &clock_;
    CalendarConnector connector(store_, bus_, o);
    const auto& limits = CalendarConnector::kPollLimits;
    const std::string warning =
        "[WARN] [CalendarConnector] Calendar poll held to its limits (32 calendars, 100 events per calendar, 200 in "
        "all, titles of 255 bytes): took 200 events from 2 calendars, left out 400 more of today's events and 38 "
        "unread store entries, cut 0 titles";

    velmor::testing::LogCapture log;
    connector.fetch_and_record_events();
    // The first event kept is the first calendar's first entry, so reading starts at the front of
    // the store.
    ASSERT_EQ(recorder_.count(), limits.max_events);
    EXPECT_EQ(recorder_.events().front().entity_name, "Secret title 00000");
    EXPECT_EQ(log.count(warning + " (1 time since the last report)"), 1u) << log.text();

    // Polls two and three fall inside the report interval measured from the first warning. Each
    // still records 200 events, because observations are not deduplicated across polls, but none
    // of them warns.
    connector.fetch_and_record_events();
    clock_.advance_ns(CalendarConnector::kCutReportIntervalNs - 1);
    connector.fetch_and_record_events();
    EXPECT_EQ(recorder_.count(), 3 * limits.max_events);
    EXPECT_EQ(log.count("[WARN]"), 1u) << log.text();

    // One more nanosecond makes the interval exactly elapsed. The fourth poll reports, and its
    // count covers polls two, three and four, hence "3 times".
    clock_.advance_ns(1);
    connector.fetch_and_record_events();
    EXPECT_EQ(log.count(warning + " (3 times since the last report)"), 1u) << log.text();
    EXPECT_EQ(log.count("Secret"), 0u) << log.text();
}

// Whatever the source, a poll holds to the limits it is given.
TEST_F(CalendarConnectorTest, AGivenSourceIsHeldToTheLimitsToo) {
    // Ten titles against limits whose total cap is 4, as the four events kept show. The report
    // reads "0 calendars" because the given source has no calendars, and "left out 6" is 10 − 4.
    std::vector<std::string> titles;
    for (int i = 0; i < 10; ++i) titles.push_back("t" + std::to_string(i));
    std::string wide;
    // 200 two-byte characters make 400 bytes. A cut at 255 would split the 128th character, so the
    // title is cut to 254 bytes and keeps whole characters.
    for (int i = 0; i < 200; ++i) wide += "\xC3\xA9";  // two bytes each: 255 falls inside one
    titles[0] = wide;
    auto o = options(titles);
    o.limits = {5, 100, 4};
    CalendarConnector connector(store_, bus_, o);
    velmor::testing::LogCapture log;
    connector.fetch_and_record_events();
    const auto events = recorder_.events();
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0].entity_name, wide.substr(0, 254));
    EXPECT_EQ(events[3].entity_name, "t3");
    EXPECT_EQ(log.count("took 4 events from 0 calendars, left out 6 more of today's events and 0 unread store "
                        "entries, cut 1 titles"),
              1u)
        << log.text();
}

// A stop asked for while a fetch publishes ends the fetch before its next
// event, so a shutdown never waits for the rest of a day's events.
TEST_F(CalendarConnectorTest, AStopDuringAFetchEndsItBeforeTheNextEvent) {
    // The stopper subscribes after recorder_, so the recorder sees the first event before stop()
    // runs. The handler runs during publish, since the counts are checked straight after the fetch
    // returns, which leaves one observation and one journal touch.
    CalendarConnector connector(store_, bus_, options({"one", "two", "three"}));
    auto stopper = bus_.subscribe<intelligence::ConnectorObservationEvent>(
        [&](const intelligence::ConnectorObservationEvent&) { connector.stop(); }, "stopper");
    connector.fetch_and_record_events();
    EXPECT_EQ(recorder_.count(), 1u);
    EXPECT_EQ(journal().size(), 1u);
}

}  // namespace
}  // namespace velmor::connectors
