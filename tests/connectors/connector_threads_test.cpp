// The connectors' threads: start and stop are harmless when repeated, a stop
// ends a wait or a running git at once, a restart works, and a round that
// throws ends its thread with a WARN and the connector marked stopped.

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "connectors/calendar_connector.h"
#include "connectors/git_fixture.h"
#include "connectors/git_local_connector.h"
#include "connectors/macos_app_focus_connector.h"
#include "connectors/observation_recorder.h"
#include "connectors/poll_worker.h"
#include "normalization/unified_event.h"
#include "support/local_time.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace velmor::connectors {
namespace {

using std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

// Measures with the steady clock, which wall-clock changes do not move; the tests use it to bound
// how long stop() takes.
template <typename F>
milliseconds timed(F&& f) {
    const auto start = SteadyClock::now();
    f();
    return std::chrono::duration_cast<milliseconds>(SteadyClock::now() - start);
}

// The 300 s interval means a second round could never come within the test. rounds == 1 shows that
// the throw ended the thread, not a wait for the next round.
TEST(PollWorkerTest, ARoundThatThrowsEndsTheThreadWithAWarningAndAllowsARestart) {
    PollWorker worker("TestConnector", milliseconds(300'000));
    std::atomic<int> rounds{0};
    // Captured output is read before any assertion, which would lose it.
    ::testing::internal::CaptureStdout();
    const bool started = worker.start([&] {
        ++rounds;
        throw std::runtime_error("bad\nline");
    });
    const bool ended = velmor::testing::wait_until([&] { return !worker.is_running(); });
    const std::string logs = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(started);
    ASSERT_TRUE(ended);
    // The message's newline appears as the two characters "\n", so one failure stays on one log
    // line.
    EXPECT_NE(logs.find("Poll thread ended by an error: bad\\nline"), std::string::npos) << logs;
    EXPECT_EQ(rounds.load(), 1);

    // Straight after a failure, and after the supervision loop's stop().
    ASSERT_TRUE(worker.start([&] { throw 42; }));
    ASSERT_TRUE(velmor::testing::wait_until([&] { return !worker.is_running(); }));
    worker.stop();
    ASSERT_TRUE(worker.start([&] { ++rounds; }));
    // A start while a thread runs returns false and leaves the running one in place; its round is
    // the only one counted.
    EXPECT_FALSE(worker.start([&] {}));
    ASSERT_TRUE(velmor::testing::wait_until([&] { return rounds.load() == 2; }));
    EXPECT_TRUE(worker.is_running());
    // stop() returns in under a second despite the 300 s interval, so it must wake the wait rather
    // than sleep it out.
    EXPECT_LT(timed([&] { worker.stop(); }), milliseconds(1000));
    EXPECT_FALSE(worker.is_running());
}

// HOME points at the temp dir, so "~/Projects" resolves inside it. home_ is declared before
// home_env_ because the env guard reads home_.path().
class GitThreadTest : public ::testing::Test {
protected:
    GitThreadTest()
        : home_env_("HOME", home_.path().string()),
          clock_(1'700'000'000ULL * 1'000'000'000ULL),
          store_(home_.file("activity.json"), clock_),
          recorder_(bus_) {
        options_.clock = &clock_;
    }

    velmor::testing::ScopedPrivacy privacy_;
    velmor::testing::TempDir home_;
    velmor::testing::ScopedEnv home_env_;
    velmor::testing::ManualClock clock_;
    activity::ActivityStore store_;
    event_bus::EventBus bus_;
    velmor::testing::ObservationRecorder recorder_;
    GitLocalConnector::Options options_;  // 300 s between scans, 10 s per git
};

// A second start is harmless, and the first scan runs at once. A repeated stop is harmless too. A
// restart scans the same repo again and records a second observation, so nothing is deduplicated
// across restarts.
TEST_F(GitThreadTest, StartScansAtOnceStopEndsTheWaitAndARestartScansAgain) {
    velmor::testing::make_repo(home_.file("Projects/app"), {{"one", 1'699'999'000}});
    GitLocalConnector connector(store_, bus_, {"~/Projects"}, options_);
    connector.start();
    connector.start();
    ASSERT_TRUE(velmor::testing::wait_until([&] { return recorder_.count() == 1; }));
    EXPECT_LT(timed([&] { connector.stop(); }), milliseconds(1000));
    EXPECT_FALSE(connector.is_running());
    connector.stop();

    connector.start();
    EXPECT_TRUE(connector.is_running());
    ASSERT_TRUE(velmor::testing::wait_until([&] { return recorder_.count() == 2; }));
    connector.stop();
    EXPECT_EQ(recorder_.count(), 2u);
}

TEST_F(GitThreadTest, StopEndsARunningGitAtOnceAlsoMidScan) {
    // Twenty repos without commits give the scan work and no observations. That is why, after the
    // restart, the single count comes from "fine" alone.
    velmor::testing::make_hanging_repo(home_.file("Projects/hang"));
    for (int i = 0; i < 20; ++i) velmor::testing::make_repo(home_.file("Projects/r" + std::to_string(i)), {});
    GitLocalConnector connector(store_, bus_, {"~/Projects"}, options_);
    connector.start();
    // Let the scan reach the hanging git and wait on it.
    std::this_thread::sleep_for(milliseconds(500));
    // The hanging git waits for ever, so finishing under a second means stop() ends the child
    // process rather than waiting for it.
    EXPECT_LT(timed([&] { connector.stop(); }), milliseconds(1000));
    EXPECT_FALSE(connector.is_running());
    // After a stop the next start runs git again.
    velmor::testing::make_repo(home_.file("Projects/fine"), {{"ok", 1'699'999'000}});
    std::filesystem::remove_all(home_.file("Projects/hang"));
    connector.start();
    ASSERT_TRUE(velmor::testing::wait_until([&] { return recorder_.count() == 1; }));
    connector.stop();
}

// No clock is set here, so the connector uses its default clock; nothing in this test depends on
// the time.
TEST(CalendarThreadTest, PollsAtOnceStopsWithinASecondAndMarksAFailedFetchStopped) {
    PrivacyConfig allowed;
    allowed.consent_given = true;
    allowed.calendar = true;
    velmor::testing::ScopedPrivacy privacy(allowed);
    velmor::testing::TempDir dir;
    activity::ActivityStore store(dir.file("activity.json"));
    event_bus::EventBus bus;
    velmor::testing::ObservationRecorder recorder(bus);
    std::atomic<bool> fail{false};
    CalendarConnector::Options options;
    options.events = [&](std::int64_t) -> std::vector<std::string> {
        if (fail.load()) throw std::runtime_error("store gone");
        return {"Team sync"};
    };
    CalendarConnector connector(store, bus, options);
    connector.start();
    ASSERT_TRUE(velmor::testing::wait_until([&] { return recorder.count() == 1; }));
    EXPECT_TRUE(connector.is_running());
    EXPECT_LT(timed([&] { connector.stop(); }), milliseconds(1000));
    EXPECT_FALSE(connector.is_running());

    fail = true;
    ::testing::internal::CaptureStdout();
    connector.start();
    // The failing source ends the poll thread by itself; is_running turns false with no stop()
    // call.
    const bool ended = velmor::testing::wait_until([&] { return !connector.is_running(); });
    const std::string logs = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(ended);
    EXPECT_NE(logs.find("store gone"), std::string::npos) << logs;
    // What the supervision loop does with a stopped connector.
    fail = false;
    connector.stop();
    connector.start();
    ASSERT_TRUE(velmor::testing::wait_until([&] { return recorder.count() == 2; }));
    connector.stop();
}

// The interval is 10, so several samples arrive quickly. The stop before any start, and the second
// start, must change nothing.
TEST(FocusThreadTest, SamplesArePublishedWhileRunningAndStartStopAreHarmlessWhenRepeated) {
    velmor::testing::ScopedPrivacy privacy;
    event_bus::EventBus bus;
    std::atomic<int> published{0};
    auto sub = bus.subscribe<normalization::UnifiedEvent>([&](const normalization::UnifiedEvent&) { ++published; },
                                                          "test");
    std::atomic<int> polls{0};
    AppFocusSampler::Options options;
    options.frontmost = [&](std::string& name, std::string& bundle, int& pid) {
        ++polls;
        name = "Editor";
        bundle = "org.editor";
        pid = 512;
        return true;
    };
    MacosAppFocusConnector connector(bus, 10, options);
    connector.stop();
    EXPECT_FALSE(connector.is_running());
    connector.start();
    connector.start();
    EXPECT_TRUE(connector.is_running());
    ASSERT_TRUE(velmor::testing::wait_until([&] { return published.load() >= 3; }));
    connector.stop();
    EXPECT_FALSE(connector.is_running());
    const int after_stop = published.load();
    // The 50 ms pause gives a leftover thread time to publish; the counts staying equal show that
    // no sampling went on after stop().
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_EQ(published.load(), after_stop);
    EXPECT_EQ(polls.load(), after_stop);  // one sampler only: one poll per event

    connector.start();
    ASSERT_TRUE(velmor::testing::wait_until([&] { return published.load() > after_stop; }));
}

// The first poll throws, so exactly one poll and no publish happen. The 50 ms pause after the
// thread ends would catch any further sampling.
TEST(FocusThreadTest, AnErrorWhileSamplingMarksTheConnectorStoppedUntilARestart) {
    velmor::testing::ScopedPrivacy privacy;
    event_bus::EventBus bus;
    std::atomic<int> published{0};
    auto sub = bus.subscribe<normalization::UnifiedEvent>([&](const normalization::UnifiedEvent&) { ++published; },
                                                          "test");
    std::atomic<bool> fail{true};
    std::atomic<int> polls{0};
    AppFocusSampler::Options options;
    options.frontmost = [&](std::string& name, std::string& bundle, int& pid) {
        ++polls;
        if (fail.load()) throw std::runtime_error("display\ngone");
        name = "Editor";
        bundle = "org.editor";
        pid = 512;
        return true;
    };
    MacosAppFocusConnector connector(bus, 10, options);
    ::testing::internal::CaptureStdout();
    connector.start();
    const bool ended = velmor::testing::wait_until([&] { return !connector.is_running(); });
    std::this_thread::sleep_for(milliseconds(50));
    const std::string logs = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(ended);
    EXPECT_NE(logs.find("Sampling ended by an error: display\\ngone"), std::string::npos) << logs;
    EXPECT_EQ(polls.load(), 1);  // no sampling after the failure
    EXPECT_EQ(published.load(), 0);

    fail = false;
    connector.stop();
    connector.start();
    ASSERT_TRUE(velmor::testing::wait_until([&] { return published.load() >= 1; }));
    EXPECT_TRUE(connector.is_running());
    connector.stop();
}

}  // namespace
}  // namespace velmor::connectors
