// The five threshold checks, their order and texts, the crash cool-down on a
// driven clock, the running flag, and replacing the callback while checks run.

#include "modes/proactive_alerts.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/manual_clock.h"

namespace velmor {
namespace {

// One delivered alert without its time, compared by value; the fixture keeps times apart.
struct Seen {
    std::int32_t severity;
    std::string title;
    std::string body;
    bool operator==(const Seen&) const = default;
};

// Lets gtest print a mismatched Seen readably.
std::ostream& operator<<(std::ostream& os, const Seen& s) {
    return os << "{" << s.severity << ", " << s.title << ", " << s.body << "}";
}

class ProactiveAlertsTest : public ::testing::Test {
protected:
    // The clock is set before start so every check stamps its alerts with the driven time. The
    // callback records each alert and, in step, its time in milliseconds.
    void SetUp() override {
        alerts.set_clock(clock);
        alerts.start([this](const Alert& a) {
            seen.push_back({a.severity, a.title, a.body});
            times.push_back(a.time);
        });
    }
    testing::ManualClock clock;
    ProactiveAlerts alerts;
    std::vector<Seen> seen;
    std::vector<std::uint64_t> times;
};

// The cases pin the rules. CPU from 80.0 is severity 1 and from 95.0 severity 2, printed with one
// decimal; memory counts from 4096 MB, rounded to whole MB. Thermal level 2 is severity 1 and any
// higher level severity 2, with 3 and 4 named and others unknown. Battery at or under 15 is
// severity 1 and at or under 5 severity 2, a negative value meaning not known. Any crash is
// severity 1, with a singular or plural noun.
TEST(ProactiveAlertsChecks, EachCheckAtAndAroundItsThreshold) {
    testing::ManualClock clock;
    struct Case {
        const char* name;
        double cpu, memory;
        int thermal;
        double battery;
        std::size_t crashes;
        std::vector<Seen> expected;
    } cases[] = {
        {"nothing crosses", 0, 0, -1, -1, 0, {}},
        {"cpu 96.0 severe", 96.0, 0, -1, -1, 0, {{2, "High CPU Usage", "system is using 96.0% CPU."}}},
        {"cpu at threshold", 80.0, 0, -1, -1, 0, {{1, "High CPU Usage", "system is using 80.0% CPU."}}},
        {"cpu 95 is severe", 95.0, 0, -1, -1, 0, {{2, "High CPU Usage", "system is using 95.0% CPU."}}},
        {"cpu just below", 79.99, 0, -1, -1, 0, {}},
        {"memory at threshold", 0, 4096.0, -1, -1, 0, {{1, "High Memory Usage", "system is using 4096 MB memory."}}},
        {"memory rounds", 0, 5000.6, -1, -1, 0, {{1, "High Memory Usage", "system is using 5001 MB memory."}}},
        {"memory below", 0, 4095.9, -1, -1, 0, {}},
        {"thermal 1", 0, 0, 1, -1, 0, {}},
        {"thermal 2 heavy", 0, 0, 2, -1, 0, {{1, "Thermal Pressure", "System thermal pressure is heavy."}}},
        {"thermal 3 trapping", 0, 0, 3, -1, 0, {{2, "Thermal Pressure", "System thermal pressure is trapping."}}},
        {"thermal 4 sleeping", 0, 0, 4, -1, 0, {{2, "Thermal Pressure", "System thermal pressure is sleeping."}}},
        {"thermal 7 unknown", 0, 0, 7, -1, 0, {{2, "Thermal Pressure", "System thermal pressure is unknown."}}},
        {"battery 15", 0, 0, -1, 15, 0, {{1, "Low Battery", "Battery at 15%."}}},
        {"battery 5", 0, 0, -1, 5, 0, {{2, "Low Battery", "Battery at 5%."}}},
        {"battery 0", 0, 0, -1, 0, 0, {{2, "Low Battery", "Battery at 0%."}}},
        {"battery 16", 0, 0, -1, 16, 0, {}},
        {"battery unknown", 0, 0, -1, -1, 0, {}},
        {"one crash", 0, 0, -1, -1, 1, {{1, "App Crash Detected", "1 crash report in the last hour."}}},
        {"three crashes", 0, 0, -1, -1, 3, {{1, "App Crash Detected", "3 crash reports in the last hour."}}},
        {"all five in order",
         90.0,
         8192.0,
         2,
         10,
         2,
         {{1, "High CPU Usage", "system is using 90.0% CPU."},
          {1, "High Memory Usage", "system is using 8192 MB memory."},
          {1, "Thermal Pressure", "System thermal pressure is heavy."},
          {1, "Low Battery", "Battery at 10%."},
          {1, "App Crash Detected", "2 crash reports in the last hour."}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new instance per case, so one case's crash cool-down cannot hold back the next case's
        // crash alert.
        ProactiveAlerts fresh;
        fresh.set_clock(clock);
        std::vector<Seen> got;
        fresh.start([&](const Alert& a) { got.push_back({a.severity, a.title, a.body}); });
        fresh.check_system("system", c.cpu, c.memory, c.thermal, c.battery, c.crashes);
        EXPECT_EQ(got, c.expected);
    }
}

// Thermal level 2 alerts on every call, the crash alert at most once per 300 s: sent at 0 s, held
// back at 60 s and 299 s, sent again at 300 s.
TEST_F(ProactiveAlertsTest, CrashAlertHasACoolDownTheOthersRepeat) {
    // Alert times are in milliseconds, the clock in nanoseconds.
    const std::uint64_t t0_ms = clock.now_ns() / 1000000;
    alerts.check_system("system", 0, 0, 2, -1, 2);
    clock.advance_ns(60ULL * 1000000000ULL);
    alerts.check_system("system", 0, 0, 2, -1, 2);
    clock.advance_ns(239ULL * 1000000000ULL);  // 299 s after the first
    // Thermal is off here, so at 299 s nothing is delivered at all.
    alerts.check_system("system", 0, 0, -1, -1, 2);
    clock.advance_ns(1ULL * 1000000000ULL);  // 300 s after the first
    alerts.check_system("system", 0, 0, -1, -1, 2);

    const std::vector<Seen> expected = {
        {1, "Thermal Pressure", "System thermal pressure is heavy."},
        {1, "App Crash Detected", "2 crash reports in the last hour."},
        {1, "Thermal Pressure", "System thermal pressure is heavy."},
        {1, "App Crash Detected", "2 crash reports in the last hour."},
    };
    EXPECT_EQ(seen, expected);
    // times[1] is the first crash alert, also at t0_ms.
    ASSERT_EQ(times.size(), 4u);
    EXPECT_EQ(times[0], t0_ms);
    EXPECT_EQ(times[2], t0_ms + 60000);
    EXPECT_EQ(times[3], t0_ms + 300000);
}

TEST(ProactiveAlertsLifecycle, NothingBeforeStartOrAfterStopAndStartReplacesTheCallback) {
    testing::ManualClock clock;
    ProactiveAlerts alerts;
    alerts.set_clock(clock);
    alerts.check_system("system", 99, 9999, 4, 1, 5);  // before start: no callback, not running

    int first = 0, second = 0;
    alerts.start([&](const Alert&) { ++first; });
    alerts.stop();
    // After stop, even values past every threshold reach no callback.
    alerts.check_system("system", 99, 9999, 4, 1, 5);
    EXPECT_EQ(first, 0);
    EXPECT_FALSE(alerts.running());

    // A crash check that did not run while stopped leaves the cool-down unclaimed.
    alerts.start([&](const Alert&) { ++second; });
    alerts.check_system("system", 0, 0, -1, -1, 1);
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 1);

    // An empty callback leaves nothing to deliver to.
    alerts.start({});
    // CPU 99 would alert if there were a callback to deliver to.
    alerts.check_system("system", 99, 0, -1, -1, 0);
    EXPECT_EQ(second, 1);
}

// The daemon starts the collector first, so its thread may be checking while
// the main thread stores the callback; under ThreadSanitizer this shows any
// unsynchronised hand-over.
TEST(ProactiveAlertsLifecycle, CallbackReplacedWhileAnotherThreadChecks) {
    // No clock is set here, so the instance's own clock is used; thermal level 3 makes every check
    // deliver an alert.
    ProactiveAlerts alerts;
    std::atomic<int> delivered{0};
    std::atomic<bool> done{false};
    std::thread checker([&] {
        while (!done.load()) alerts.check_system("system", 0, 0, 3, -1, 0);
    });
    // Two hundred replacements while the checker runs keep the hand-over under contention.
    for (int i = 0; i < 200; ++i) {
        // Heap-held state, so a callback freed while still running is caught under AddressSanitizer.
        std::string tag(40, 'x');
        tag += std::to_string(i);
        // The tag is captured by value, so it lives in the callback object; its size stays above
        // 40 for as long as that object is alive.
        alerts.start([&delivered, tag](const Alert& a) {
            if (a.title == "Thermal Pressure" && tag.size() > 40) delivered.fetch_add(1);
        });
    }
    while (delivered.load() == 0) std::this_thread::yield();
    done = true;
    checker.join();
    EXPECT_GT(delivered.load(), 0);
}

}  // namespace
}  // namespace velmor
