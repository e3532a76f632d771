// The context service: which updates announce which changes (and which only
// count), the session id's form, activity ages on an injected clock, and a
// subscriber on a synchronous bus calling straight back into the service.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "event_bus/event_bus.h"
#include "perception/context_change_event.h"
#include "perception/context_service.h"
#include "support/manual_clock.h"

namespace velmor::context {
namespace {

using ::testing::HasSubstr;
using velmor::testing::ManualClock;
using namespace std::chrono_literals;

// One delivered change event reduced to its comparable fields; the defaulted equality lets whole
// vectors be compared in one EXPECT_EQ.
struct ContextSeenChange {
    std::string key;
    std::string old_value;
    std::string new_value;
    int priority;
    bool operator==(const ContextSeenChange&) const = default;
};

// Lets gtest print a mismatch readably, for example "system.idle:false->true@2".
std::ostream& operator<<(std::ostream& os, const ContextSeenChange& c) {
    return os << c.key << ":" << c.old_value << "->" << c.new_value << "@" << c.priority;
}

// A service on a manual clock with a synchronous bus whose subscriber records
// every change event it is handed.
class ContextServiceFixture : public ::testing::Test {
protected:
    // The clock member is declared before the service, so it is already constructed when handed to
    // the service here. The recorder is registered now, but the service publishes nothing until
    // connect() runs.
    ContextServiceFixture() : service(clock) {
        subscription = bus.subscribe<ContextChangeEvent>(
            [this](const ContextChangeEvent& e) {
                // The priority is cast to int so expected tables can write plain numbers such as
                // 2, 1 and 0.
                seen.push_back({e.key, e.old_value, e.new_value, static_cast<int>(e.priority)});
                EXPECT_EQ(e.source, "ContextService");
                // Empty unless a test sets it. It runs after the event is recorded, so anything it
                // triggers lands in seen after the event that caused it.
                if (on_event) on_event(e);
            },
            "ContextServiceTestRecorder");
    }

    // Both steps are needed: the notify cases show that a bus alone, or notifications alone,
    // publish nothing.
    void connect() {
        service.set_event_bus(&bus);
        service.enable_change_notifications(true);
    }

    ManualClock clock;
    ContextService service;
    event_bus::EventBus bus;
    std::unique_ptr<event_bus::Subscription> subscription;
    std::vector<ContextSeenChange> seen;
    std::function<void(const ContextChangeEvent&)> on_event;
};

// Only the pid and the app are set; every other field keeps its default.
UserActivity context_activity(std::uint64_t pid, const std::string& app) {
    UserActivity a;
    a.frontmost_pid = pid;
    a.frontmost_app = app;
    return a;
}

// set_bus and enable pick which of the two connection steps a case takes. expected lists the
// events in delivery order, and expected_updates is the count read afterwards.
struct ContextNotifyCase {
    const char* name;
    bool set_bus;
    bool enable;
    std::function<void(ContextService&)> act;
    std::vector<ContextSeenChange> expected;
    std::uint64_t expected_updates;
};

TEST(ContextServiceNotify, UpdatesAnnounceOnlyChangedWatchedValuesAndAlwaysCount) {
    SystemState idle_locked;
    idle_locked.idle = true;
    idle_locked.screen_locked = true;
    SystemState only_aux;
    only_aux.aux_flag = true;
    only_aux.aux_values = {1, 2, 3};

    // Priorities seen here are 2 for system keys, 1 for user keys and 0 for metadata. A repeat
    // with equal values announces nothing but still counts, so "same activity twice" gives 2
    // events and 2 updates. An absent key reads as "", so setting it to "" counts 1 and announces
    // nothing. Removing an absent key neither counts nor announces, while removing a present key
    // announces v to "".
    const std::vector<ContextNotifyCase> cases = {
        {"system state both flags", true, true, [&](ContextService& s) { s.update_system_state(idle_locked); },
         {{"system.idle", "false", "true", 2}, {"system.screen_locked", "false", "true", 2}}, 1},
        {"system state unwatched fields only", true, true, [&](ContextService& s) { s.update_system_state(only_aux); },
         {}, 1},
        {"same activity twice", true, true,
         [](ContextService& s) {
             s.update_user_activity(context_activity(42, "Editor"));
             s.update_user_activity(context_activity(42, "Editor"));
         },
         {{"user.frontmost_pid", "0", "42", 1}, {"user.frontmost_app", "", "Editor", 1}}, 2},
        {"app changes, pid stays", true, true,
         [](ContextService& s) {
             s.update_user_activity(context_activity(7, "A"));
             // Only the app differs, so the second update announces just the app change, from A to
             // B.
             s.update_user_activity(context_activity(7, "B"));
         },
         {{"user.frontmost_pid", "0", "7", 1}, {"user.frontmost_app", "", "A", 1}, {"user.frontmost_app", "A", "B", 1}},
         2},
        {"new key with empty value", true, true, [](ContextService& s) { s.set_metadata("k", ""); }, {}, 1},
        {"metadata set, same value, remove", true, true,
         [](ContextService& s) {
             s.set_metadata("k", "v");
             s.set_metadata("k", "v");
             s.remove_metadata("k");
         },
         {{"metadata.k", "", "v", 0}, {"metadata.k", "v", "", 0}}, 3},
        {"remove of an absent key", true, true, [](ContextService& s) { s.remove_metadata("nope"); }, {}, 0},
        {"notifications on, no bus", false, true,
         [](ContextService& s) { s.update_user_activity(context_activity(1, "x")); }, {}, 1},
        {"bus set, notifications off", true, false, [](ContextService& s) { s.set_metadata("k", "v"); }, {}, 1},
    };
    // Each case gets its own clock, service and bus, so counts and events from one case never
    // reach the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ManualClock case_clock;
        ContextService s(case_clock);
        event_bus::EventBus case_bus;
        std::vector<ContextSeenChange> got;
        auto sub = case_bus.subscribe<ContextChangeEvent>(
            [&](const ContextChangeEvent& e) {
                got.push_back({e.key, e.old_value, e.new_value, static_cast<int>(e.priority)});
            },
            "ContextServiceTestCase");
        if (c.set_bus) s.set_event_bus(&case_bus);
        s.enable_change_notifications(c.enable);
        c.act(s);
        EXPECT_EQ(got, c.expected);
        EXPECT_EQ(s.get_update_count(), c.expected_updates);
    }
}

// Checks that an update stamps last_updated even when no value changed, and that the record is
// stored as given rather than restamped.
TEST_F(ContextServiceFixture, EveryUpdateStampsLastUpdatedAndStoresTheWholeRecord) {
    UserActivity a = context_activity(42, "Editor");
    a.detail = "kept as given";
    a.last_activity = time_point_from_ns(clock.now_ns() - 1'000'000'000ULL);
    service.update_user_activity(a);
    // Advancing 3 s makes the second stamp differ from the first, so the check below can only pass
    // if the later update stamped last_updated.
    clock.advance_ns(3'000'000'000ULL);
    service.update_user_activity(a);  // nothing differs, still a stamped update
    SharedContext ctx = service.get_context();
    EXPECT_EQ(ctx.last_updated, time_point_from_ns(clock.now_ns()));
    EXPECT_EQ(ctx.user_activity.detail, "kept as given");
    EXPECT_EQ(ctx.user_activity.last_activity, a.last_activity);

    SystemState st;
    st.aux_flag = true;
    st.aux_values = {9, 8, 7};
    service.update_system_state(st);
    // Fields that announce nothing, such as aux_values, are still stored whole.
    EXPECT_EQ(service.get_system_state().aux_values[2], 7u);
    EXPECT_EQ(service.get_metadata("absent"), "");
    // Three updates: two activity updates and one system state update.
    EXPECT_EQ(service.get_update_count(), 3u);
}

TEST(ContextServiceSession, IdHasMillisecondsAndFourDigitSuffix) {
    // The clock starts at 1,700,000,123,456,789,000 ns. The id carries whole milliseconds,
    // 1,700,000,123,456, with the trailing 789,000 ns dropped.
    ManualClock clock(1'700'000'123'456'789'000ULL);
    const std::regex form("session_([0-9]+)_([0-9]{4})");
    // Many ids are made so that the suffix's bounds of 1000 to 9999 are checked across repeated
    // calls.
    for (int i = 0; i < 300; ++i) {
        const std::string id = make_session_id(clock);
        std::smatch m;
        ASSERT_TRUE(std::regex_match(id, m, form)) << id;
        EXPECT_EQ(m[1].str(), "1700000123456");
        const int suffix = std::stoi(m[2].str());
        EXPECT_GE(suffix, 1000);
        EXPECT_LE(suffix, 9999);
    }
}

TEST(ContextServiceSession, ConstructionLogsTheSessionAndANewSessionResetsCounts) {
    ManualClock clock;
    ::testing::internal::CaptureStdout();
    // Capture starts before construction because the constructor prints the first session id.
    ContextService service(clock);
    const std::string first_id = service.get_session_info().session_id;
    service.increment_event_count();
    service.increment_event_count();
    service.increment_insight_count();
    EXPECT_EQ(service.get_session_info().event_count, 2u);
    EXPECT_EQ(service.get_session_info().insight_count, 1u);
    // Uptime reads 5000 ms after the new session starts, so uptime is measured from construction,
    // while start_time moves to the moment of the new session.
    clock.advance_ns(5'000'000'000ULL);
    // The event and insight counts return to zero with the new session.
    service.start_new_session();
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, HasSubstr("[ContextService] ContextService initialized with session: " + first_id));
    SessionInfo info = service.get_session_info();
    EXPECT_THAT(out, HasSubstr("[ContextService] New session started: " + info.session_id));
    EXPECT_EQ(info.event_count, 0u);
    EXPECT_EQ(info.insight_count, 0u);
    EXPECT_EQ(info.start_time, time_point_from_ns(clock.now_ns()));
    EXPECT_EQ(service.get_update_count(), 0u);
    EXPECT_EQ(service.get_uptime_ms(), 5000u);
}

TEST(ContextServiceActivity, UserIsActiveStrictlyBelowTheThreshold) {
    struct Case {
        const char* name;
        std::int64_t ago_ms;  // negative: last activity stamped ahead of now
        bool active;
    };
    const Case cases[] = {
        {"just now", 0, true},
        {"4.9 s ago", 4900, true},
        {"4.9999 s ago", 4999, true},
        {"exactly 5 s ago", 5000, false},
        {"an hour ago", 3'600'000, false},
        {"stamped ahead of now is age 0", -60'000, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ManualClock clock;
        ContextService service(clock);
        UserActivity a;
        // A negative ago_ms puts last_activity ahead of now; the service treats that as an age of
        // 0.
        a.last_activity = time_point_from_ns(clock.now_ns()) - std::chrono::milliseconds(c.ago_ms);
        service.update_user_activity(a);
        // A user is active only when the age is strictly below 5000 ms: 4999 ms counts as active
        // and exactly 5000 ms does not.
        EXPECT_EQ(service.is_user_active(5000ms), c.active);
    }
}

// Fails the test instead of hanging the run when `work` deadlocks.
void context_run_or_abort(const std::function<void()>& work) {
    // The task is held by shared_ptr so the detached thread keeps it alive, even if this function
    // gives up waiting on it.
    auto task = std::make_shared<std::packaged_task<void()>>(work);
    auto done = task->get_future();
    std::thread([task] { (*task)(); }).detach();
    // After 10 s the wait is treated as a deadlock. A detached, stuck thread cannot be joined, so
    // the process ends with _Exit and status 1 instead of returning while the thread still uses
    // objects owned by the test.
    if (done.wait_for(10s) != std::future_status::ready) {
        ADD_FAILURE() << "publisher deadlocked with a subscriber calling back";
        std::_Exit(1);
    }
    // get() rethrows any exception that work threw on the other thread.
    done.get();
}

TEST_F(ContextServiceFixture, SubscriberMayCallBackIntoTheServiceFromItsHandler) {
    connect();
    std::vector<std::string> apps_seen_by_handler;
    // The bus is synchronous, so this handler runs inside update_user_activity. It reads the
    // context and makes a nested set_metadata call while that update is still being delivered.
    on_event = [&](const ContextChangeEvent& e) {
        // Reads and a nested update from inside delivery.
        apps_seen_by_handler.push_back(service.get_context().user_activity.frontmost_app);
        if (e.key == "user.frontmost_app") service.set_metadata("last_app", e.new_value);
    };
    context_run_or_abort([&] { service.update_user_activity(context_activity(5, "Terminal")); });
    // The nested metadata event arrives right after the app event that caused it, and before
    // update_user_activity returns.
    const std::vector<ContextSeenChange> expected = {
        {"user.frontmost_pid", "0", "5", 1},
        {"user.frontmost_app", "", "Terminal", 1},
        {"metadata.last_app", "", "Terminal", 0},
    };
    EXPECT_EQ(seen, expected);
    // The change is stored before anyone hears of it.
    EXPECT_EQ(apps_seen_by_handler, (std::vector<std::string>{"Terminal", "Terminal", "Terminal"}));
    EXPECT_EQ(service.get_metadata("last_app"), "Terminal");
    // Two updates: the activity update and the nested metadata set.
    EXPECT_EQ(service.get_update_count(), 2u);
}

TEST_F(ContextServiceFixture, ConnectingLogsAndCountsSubscribers) {
    ::testing::internal::CaptureStdout();
    // Passing nullptr first and then the bus still ends with the bus connected.
    service.set_event_bus(nullptr);
    service.set_event_bus(&bus);
    service.enable_change_notifications(true);
    service.enable_change_notifications(false);
    const std::string out = ::testing::internal::GetCapturedStdout();
    // The one subscriber counted is the fixture's recorder.
    EXPECT_EQ(service.get_subscriber_count(), 1u);
    EXPECT_THAT(out, HasSubstr("[ContextService] Event bus connected to ContextService"));
    EXPECT_THAT(out, HasSubstr("[ContextService] Change notifications enabled"));
    EXPECT_THAT(out, HasSubstr("[ContextService] Change notifications disabled"));
}

}  // namespace
}  // namespace velmor::context
