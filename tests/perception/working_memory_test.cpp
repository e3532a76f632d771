// Working memory: capacity by least recent use, retention at its exact bound,
// the order of change events, and subscribers or filters that call back in
// while the memory is publishing or filtering.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "event_bus/event_bus.h"
#include "perception/working_memory.h"
#include "perception/working_memory_event.h"
#include "support/manual_clock.h"

namespace velmor::perception {
namespace {

using ::testing::HasSubstr;
using velmor::testing::ManualClock;
using namespace std::chrono_literals;

// Nanoseconds per millisecond, for advancing the manual clock.
constexpr std::uint64_t kWmMsNs = 1'000'000ULL;
// One hour in milliseconds, used to build item ages relative to the retention period.
constexpr std::int64_t kWmHourMs = 3'600'000;

// The fixture records each change the memory publishes as "change_type:item_id" and checks that
// its source is "WorkingMemory". The optional `on_event` hook lets a test call back into the
// memory from inside publishing. The memory is built over the manual clock, which is declared
// before it.
class WorkingMemoryFixture : public ::testing::Test {
protected:
    WorkingMemoryFixture() : memory(clock) {
        subscription = bus.subscribe<WorkingMemoryEvent>(
            [this](const WorkingMemoryEvent& e) {
                seen.push_back(e.change_type + ":" + e.item_id);
                EXPECT_EQ(e.source, "WorkingMemory");
                if (on_event) on_event(e);
            },
            "WorkingMemoryTestRecorder");
    }

    // Both steps are needed for any change event to appear. The announcement test shows that a bus
    // alone, or notifications alone, publishes nothing.
    void connect() {
        memory.set_event_bus(&bus);
        memory.enable_change_notifications(true);
    }

    // Returns the time point that lies the given number of milliseconds before the clock's
    // reading. A negative argument gives a time ahead of now.
    TimePoint ago_ms(std::int64_t ms) const {
        return context::time_point_from_ns(clock.now_ns()) - std::chrono::milliseconds(ms);
    }

    // Sets `first_seen` and `last_active` to the same time. The app name is derived from the id,
    // so an update test can show that the stored name survives a renamed update.
    ActiveWindow window(std::uint64_t id, TimePoint last_active, const std::string& title = "") const {
        ActiveWindow w;
        w.window_id = id;
        w.app_name = "app" + std::to_string(id);
        w.title = title;
        w.first_seen = last_active;
        w.last_active = last_active;
        return w;
    }

    OpenTab tab(const std::string& id, TimePoint last_accessed, const std::string& app = "Browser") const {
        OpenTab t;
        t.app_name = app;
        t.tab_id = id;
        t.opened_at = last_accessed;
        t.last_accessed = last_accessed;
        return t;
    }

    RecentActivity activity(const std::string& type, TimePoint at) const {
        RecentActivity a;
        a.activity_type = type;
        a.timestamp = at;
        return a;
    }

    ManualClock clock;
    WorkingMemory memory;
    event_bus::EventBus bus;
    std::unique_ptr<event_bus::Subscription> subscription;
    std::vector<std::string> seen;
    std::function<void(const WorkingMemoryEvent&)> on_event;
};

// With the list full at 50 windows, adding window 51 evicts window 30. Window 30 was last active 9
// s ago and every other window 100 ms ago, so it goes even though it was added in the middle. The
// update count still counts all 51 adds.
TEST_F(WorkingMemoryFixture, FullWindowListDropsTheLeastRecentlyActiveWhereverItSits) {
    // Window 30 is the oldest though it was added in the middle.
    for (std::uint64_t id = 1; id <= 50; ++id) memory.add_or_update_window(window(id, ago_ms(id == 30 ? 9000 : 100)));
    memory.add_or_update_window(window(51, ago_ms(0)));
    const auto windows = memory.get_active_windows();
    ASSERT_EQ(windows.size(), 50u);
    for (const auto& w : windows) EXPECT_NE(w.window_id, 30u);
    // The sort leaves the list oldest first.
    EXPECT_EQ(windows.back().window_id, 51u);
    EXPECT_EQ(memory.get_update_count(), 51u);
}

// Lowering a limit trims at once. Activities leave first-in first-out whatever their timestamps,
// while tabs keep the most recently accessed. With a window limit of 0, a newly added window is
// dropped straight away.
TEST_F(WorkingMemoryFixture, CapacityLimitsTrimAtOnce) {
    for (int i = 1; i <= 5; ++i) memory.add_activity(activity("a" + std::to_string(i), ago_ms(10 - i)));
    memory.set_max_activities(2);
    auto acts = memory.get_recent_activities(10);
    ASSERT_EQ(acts.size(), 2u);
    EXPECT_EQ(acts[0].activity_type, "a4");
    EXPECT_EQ(acts[1].activity_type, "a5");

    // Activities leave in the order added, not by timestamp.
    memory.add_activity(activity("old-stamp", ago_ms(99'000)));
    acts = memory.get_recent_activities(10);
    ASSERT_EQ(acts.size(), 2u);
    EXPECT_EQ(acts[0].activity_type, "a5");
    EXPECT_EQ(acts[1].activity_type, "old-stamp");

    memory.add_or_update_tab(tab("t-new", ago_ms(1)));
    memory.add_or_update_tab(tab("t-old", ago_ms(50'000)));
    memory.add_or_update_tab(tab("t-mid", ago_ms(20'000)));
    memory.set_max_tabs(1);
    ASSERT_EQ(memory.get_tab_count(), 1u);
    EXPECT_EQ(memory.get_open_tabs()[0].tab_id, "t-new");

    memory.set_max_windows(0);
    memory.add_or_update_window(window(1, ago_ms(0)));
    EXPECT_EQ(memory.get_window_count(), 0u);
}

// On an update, `active_duration_ms` grows by the time from the stored `last_active` to now, which
// is 10 s here. `last_active` becomes the clock's time rather than the update's own stamp,
// `first_seen` and `app_name` are kept, and the title and focus are replaced.
TEST_F(WorkingMemoryFixture, UpdatingAWindowAddsTheTimeSinceItWasLastActive) {
    ActiveWindow w = window(7, ago_ms(0), "first");
    w.is_focused = true;
    memory.add_or_update_window(w);
    const TimePoint first_seen = w.first_seen;
    clock.advance_ns(10'000 * kWmMsNs);
    ActiveWindow update = window(7, ago_ms(12345), "second");
    update.app_name = "renamed";
    update.is_focused = false;
    memory.add_or_update_window(update);
    ActiveWindow got = memory.get_window(7);
    EXPECT_EQ(got.active_duration_ms, 10'000);
    EXPECT_EQ(got.first_seen, first_seen);
    EXPECT_EQ(got.last_active, ago_ms(0));
    EXPECT_EQ(got.app_name, "app7");
    EXPECT_EQ(got.title, "second");
    EXPECT_FALSE(got.is_focused);

    // A window stamped ahead of the clock adds nothing, not a wrapped span.
    memory.add_or_update_window(window(8, ago_ms(-60'000)));
    memory.add_or_update_window(window(8, ago_ms(0)));
    EXPECT_EQ(memory.get_window(8).active_duration_ms, 0);
}

// `access_count` reaches 2 after one add and two updates. `opened_at` keeps the first stamp, 5,000
// ms before the add plus the 2,000 ms the clock advanced, which makes 7,000 ms ago.
// `last_accessed`, the title and the active flag take the update's values.
TEST_F(WorkingMemoryFixture, UpdatingATabCountsAccessesAndKeepsItsOpeningTime) {
    memory.add_or_update_tab(tab("t1", ago_ms(5000)));
    clock.advance_ns(2000 * kWmMsNs);
    OpenTab again = tab("t1", ago_ms(0));
    again.title = "now";
    again.is_active = true;
    memory.add_or_update_tab(again);
    memory.add_or_update_tab(again);
    OpenTab got = memory.get_open_tabs().at(0);
    EXPECT_EQ(got.access_count, 2u);
    EXPECT_EQ(got.last_accessed, ago_ms(0));
    EXPECT_EQ(got.opened_at, ago_ms(7000));
    EXPECT_EQ(got.title, "now");
    EXPECT_TRUE(got.is_active);
    memory.add_or_update_tab(tab("t2", ago_ms(0), "Other"));
    ASSERT_EQ(memory.get_tabs_for_app("Other").size(), 1u);
    EXPECT_TRUE(memory.get_tabs_for_app("Nobody").empty());
}

// The retention shown here is 24 hours, and an item exactly that old is kept while one a
// millisecond older goes. Items stamped ahead of now stay, and items at the epoch go. Cleanup
// never changes the update count, which stays at 3.
TEST_F(WorkingMemoryFixture, CleanupRemovesOnlyWhatIsOlderThanTheRetention) {
    struct Case {
        const char* name;
        std::int64_t age_ms;
        bool kept;
    };
    const std::int64_t day = 24 * kWmHourMs;
    const Case cases[] = {
        {"23 hours", 23 * kWmHourMs, true},
        {"25 hours", 25 * kWmHourMs, false},
        {"exactly the retention", day, true},
        {"one ms more", day + 1, false},
        {"stamped ahead of now", -kWmHourMs, true},
        {"at the epoch", -1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WorkingMemory m(clock);
        // An age of −1 marks the case that uses the default, epoch time point rather than one a
        // millisecond ahead.
        const TimePoint at = c.age_ms == -1 ? TimePoint{} : ago_ms(c.age_ms);
        m.add_or_update_window(window(1, at));
        m.add_or_update_tab(tab("t", at));
        m.add_activity(activity("a", at));
        EXPECT_EQ(m.is_item_expired(at), !c.kept);
        m.cleanup_old_items();
        const std::size_t expected = c.kept ? 1 : 0;
        EXPECT_EQ(m.get_window_count(), expected);
        EXPECT_EQ(m.get_tab_count(), expected);
        EXPECT_EQ(m.get_activity_count(), expected);
        EXPECT_EQ(m.get_update_count(), 3u);
    }
}

TEST_F(WorkingMemoryFixture, ShorterRetentionAppliesAtOnceAndCleanupKeepsOrder) {
    memory.add_activity(activity("recent1", ago_ms(1000)));
    memory.add_activity(activity("old", ago_ms(kWmHourMs)));
    memory.add_activity(activity("recent2", ago_ms(10)));
    ::testing::internal::CaptureStdout();
    // Setting a shorter retention runs cleanup immediately and prints the counts left. The
    // surviving activities keep their order.
    memory.set_retention_duration(std::chrono::minutes(1));
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, HasSubstr("[WorkingMemory] Cleanup completed. Windows: 0, Tabs: 0, Activities: 2"));
    auto acts = memory.get_recent_activities(5);
    ASSERT_EQ(acts.size(), 2u);
    EXPECT_EQ(acts[0].activity_type, "recent1");
    EXPECT_EQ(acts[1].activity_type, "recent2");
}

// `get_recent_activities(n)` returns the last n activities, oldest first, and is clamped to the
// list size, so 0 gives an empty list and 99 gives 5. A snapshot counts 5 + 1 + 1 = 7 items. The
// filter applies only to activities, so dropping "a1" leaves 4 + 1 + 1 = 6.
TEST_F(WorkingMemoryFixture, QueriesReturnCopiesInListOrder) {
    for (int i = 1; i <= 5; ++i) memory.add_activity(activity(i % 2 ? "odd" : "even", ago_ms(0)));
    struct Case {
        std::size_t n;
        std::size_t size;
    };
    for (const Case c : {Case{3, 3}, Case{0, 0}, Case{5, 5}, Case{99, 5}}) {
        EXPECT_EQ(memory.get_recent_activities(c.n).size(), c.size) << c.n;
    }
    memory.clear_all();
    for (int i = 1; i <= 5; ++i) memory.add_activity(activity("a" + std::to_string(i), ago_ms(0)));
    auto last3 = memory.get_recent_activities(3);
    ASSERT_EQ(last3.size(), 3u);
    EXPECT_EQ(last3[0].activity_type, "a3");
    EXPECT_EQ(last3[2].activity_type, "a5");
    EXPECT_EQ(memory.get_activities_by_type("a2").size(), 1u);

    // An unknown id returns a default-built window, whose id is 0 and whose focus flag is set.
    ActiveWindow absent = memory.get_window(404);
    EXPECT_EQ(absent.window_id, 0u);
    EXPECT_TRUE(absent.is_focused);

    memory.add_or_update_window(window(1, ago_ms(0)));
    memory.add_or_update_tab(tab("t", ago_ms(0)));
    WorkingMemorySnapshot all = memory.get_snapshot();
    EXPECT_EQ(all.total_items, 7u);
    EXPECT_EQ(all.timestamp, ago_ms(0));
    WorkingMemorySnapshot some =
        memory.get_filtered_snapshot([](const RecentActivity& a) { return a.activity_type != "a1"; });
    EXPECT_EQ(some.activities.size(), 4u);
    EXPECT_EQ(some.total_items, 6u);
    EXPECT_EQ(memory.get_total_memory_size(), 7u);
}

// Removing an id that is not held neither counts as an update nor publishes. `clear_all` prints
// how many items it removed but publishes nothing and leaves the update count alone.
TEST_F(WorkingMemoryFixture, ClearAllAndAbsentRemovalsChangeNoCount) {
    connect();
    memory.add_or_update_window(window(1, ago_ms(0)));
    memory.add_activity(activity("x", ago_ms(0)));
    memory.remove_window(99);
    memory.remove_tab("none");
    EXPECT_EQ(memory.get_update_count(), 2u);
    ::testing::internal::CaptureStdout();
    memory.clear_all();
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, HasSubstr("[WorkingMemory] Cleared all items. Total removed: 2"));
    EXPECT_EQ(memory.get_total_memory_size(), 0u);
    EXPECT_EQ(memory.get_update_count(), 2u);
    EXPECT_EQ(seen, (std::vector<std::string>{"window_added:1", "activity_added:x"}));
}

// Nothing is published until a bus is set and notifications are on. Capacity evictions and a
// cleanup that removes nothing stay silent. A repeated add publishes as an update.
TEST_F(WorkingMemoryFixture, ChangesAreAnnouncedInOrderOnlyWhenSwitchedOnWithABus) {
    memory.add_or_update_window(window(1, ago_ms(0)));  // nothing connected yet
    memory.set_event_bus(&bus);
    memory.add_or_update_window(window(2, ago_ms(0)));  // bus, notifications off
    memory.enable_change_notifications(true);
    memory.set_max_windows(2);
    memory.add_or_update_window(window(3, ago_ms(0)));  // evicts window 1 silently
    memory.add_or_update_window(window(3, ago_ms(0)));
    memory.add_or_update_tab(tab("t", ago_ms(0)));
    memory.add_or_update_tab(tab("t", ago_ms(0)));
    memory.add_activity(activity("typing", ago_ms(0)));
    memory.remove_window(3);
    memory.remove_tab("t");
    memory.cleanup_old_items();
    const std::vector<std::string> expected = {"window_added:3", "window_updated:3",      "tab_added:t",
                                               "tab_updated:t",  "activity_added:typing", "window_removed:3",
                                               "tab_removed:t"};
    EXPECT_EQ(seen, expected);
    memory.enable_change_notifications(false);
    memory.add_activity(activity("quiet", ago_ms(0)));
    EXPECT_EQ(seen.size(), expected.size());
}

// Fails the test instead of hanging the run when `work` deadlocks.
void working_memory_run_or_abort(const std::function<void()>& work) {
    auto task = std::make_shared<std::packaged_task<void()>>(work);
    auto done = task->get_future();
    std::thread([task] { (*task)(); }).detach();
    if (done.wait_for(10s) != std::future_status::ready) {
        ADD_FAILURE() << "working memory deadlocked with a caller calling back";
        // `_Exit` ends the process without running destructors, so a thread stuck on the memory
        // cannot block shutdown.
        std::_Exit(1);
    }
    done.get();
}

// The handler reads the window count and adds an activity while the memory is publishing. The
// nested "activity_added" arrives between the window's add and its removal, and the counts 1, 1, 0
// show each change is already applied when it is announced. A filter can also query the memory
// while a filtered snapshot is being built.
TEST_F(WorkingMemoryFixture, SubscriberAndFilterMayCallBackIn) {
    connect();
    std::vector<std::size_t> windows_seen_by_handler;
    on_event = [&](const WorkingMemoryEvent& e) {
        windows_seen_by_handler.push_back(memory.get_window_count());
        if (e.change_type == "window_added") memory.add_activity(activity("saw-" + e.item_id, ago_ms(0)));
    };
    working_memory_run_or_abort([&] {
        memory.add_or_update_window(window(4, ago_ms(0)));
        memory.remove_window(4);
    });
    EXPECT_EQ(seen, (std::vector<std::string>{"window_added:4", "activity_added:saw-4", "window_removed:4"}));
    EXPECT_EQ(windows_seen_by_handler, (std::vector<std::size_t>{1, 1, 0}));

    std::size_t count_inside_filter = 0;
    working_memory_run_or_abort([&] {
        memory.get_filtered_snapshot([&](const RecentActivity&) {
            count_inside_filter = memory.get_activity_count();
            return true;
        });
    });
    EXPECT_EQ(count_inside_filter, 1u);
}

// Passing null for the bus or the context service is accepted, and each connection is logged. A
// context nobody updated gives an epoch activity time, so a window built from it is older than the
// retention and cleanup removes it.
TEST(WorkingMemoryWiring, LogsItsConnectionsAndTheOrchestratorsEpochWindowGoes) {
    ManualClock clock;
    ::testing::internal::CaptureStdout();
    WorkingMemory memory(clock);
    context::ContextService service(clock);
    event_bus::EventBus bus;
    memory.set_event_bus(nullptr);
    memory.set_context_service(nullptr);
    memory.set_event_bus(&bus);
    memory.set_context_service(&service);
    // A window built from a context nobody updated carries an epoch time.
    const context::UserActivity user = service.get_context().user_activity;
    ActiveWindow w;
    w.window_id = user.frontmost_pid;
    w.app_name = user.frontmost_app;
    w.first_seen = user.last_activity;
    w.last_active = user.last_activity;
    memory.add_or_update_window(w);
    memory.cleanup_old_items();
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, HasSubstr("[WorkingMemory] WorkingMemory initialized"));
    EXPECT_THAT(out, HasSubstr("[WorkingMemory] Event bus connected to WorkingMemory"));
    EXPECT_THAT(out, HasSubstr("[WorkingMemory] Context service connected to WorkingMemory"));
    EXPECT_EQ(memory.get_window_count(), 0u);
}

}  // namespace
}  // namespace velmor::perception
