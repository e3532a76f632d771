// The simulation script: its four spawns, rounds whose relations are all
// ended in the same round, grade and source, wall-clock times, the privacy
// renaming, and a prompt stop. The script's pauses are injected.

#include "collector/simulation_backend.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "collector/normalizer.h"
#include "privacy/privacy_manager.h"
#include "support/temp_dir.h"
#include "util/clock.h"

namespace velmor {
namespace {

using namespace std::chrono_literals;

// Runs f with stdout captured and returns the text. The tests use it to check the backend's log
// lines and to keep them out of the test output.
std::string capture_start_stop(const std::function<void()>& f) {
    ::testing::internal::CaptureStdout();
    f();
    return ::testing::internal::GetCapturedStdout();
}

// Takes events off the queue until n have arrived (or 10 s pass).
std::vector<VelmorEvent> take(ThreadSafeQueue<VelmorEvent>& queue, std::size_t n) {
    // Drains at most the number still missing and sleeps 1 ms only when a drain brought nothing.
    // On timeout it returns fewer than n events, so callers check the size.
    std::vector<VelmorEvent> out;
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (out.size() < n && std::chrono::steady_clock::now() < deadline) {
        if (queue.drain(out, n - out.size()) == 0) std::this_thread::sleep_for(1ms);
    }
    return out;
}

// The backend names events from a fixture proc table, and its pauses are replaced by a callback
// that only records them.
class SimulationBackendTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The PrivacyManager is a process-wide singleton, so each test starts from the default
        // configuration and TearDown restores it.
        PrivacyManager::get_instance().configure(PrivacyConfig{});
        // A live process holds pid 4821 in this fixture table.
        proc_.write("4821/comm", "real-4821\n");
        // Calibrated before each test; the first test requires event timestamps to fall between
        // two wall-clock readings taken around the run.
        Normalizer::calibrate();
    }
    void TearDown() override { PrivacyManager::get_instance().configure(PrivacyConfig{}); }

    // Records each pause; after `budget` pauses it blocks until released so
    // the test can look at a finite script.
    SimulationBackend::Options options() {
        // The injected sleep records each duration under the mutex and returns at once, so the
        // script plays without real waiting.
        SimulationBackend::Options o;
        o.proc_root = proc_.path().string();
        o.sleep = [this](std::chrono::milliseconds ms) {
            std::lock_guard lock(mutex_);
            pauses_.push_back(static_cast<int>(ms.count()));
        };
        return o;
    }

    testing::TempDir proc_;
    // Guards pauses_, which the sleep callback fills while the backend runs and the test reads
    // after stop.
    std::mutex mutex_;
    std::vector<int> pauses_;
};

TEST_F(SimulationBackendTest, PlaysFourSpawnsThenRoundsWhoseRelationsEndInTheSameRound) {
    ThreadSafeQueue<VelmorEvent> queue;
    SimulationBackend sim(queue, options());
    EXPECT_EQ(std::string(sim.id()), "simulation");
    EXPECT_EQ(std::string(sim.mode()), "simulation");
    EXPECT_TRUE(sim.is_simulation());
    // The capabilities format as a comma-separated list in this fixed order.
    EXPECT_EQ(format_collector_capabilities(sim.capabilities()), "spawns,blocks,feeds,contends");

    // Readings taken before start and after stop bound every event's timestamp.
    const std::uint64_t before = util::SystemClock::instance().now_ns();
    std::vector<VelmorEvent> events;
    std::string out = capture_start_stop([&] {
        ASSERT_TRUE(sim.start());
        // A second start on a running backend still reports success.
        EXPECT_TRUE(sim.start());
        // Four spawns, then three rounds of eight events each: four opened relations and their
        // four ends.
        events = take(queue, 4 + 8 * 3);
        sim.stop();
    });
    const std::uint64_t after = util::SystemClock::instance().now_ns();
    EXPECT_NE(out.find("[INFO] [Collector] Starting event simulator...\n"), std::string::npos) << out;
    EXPECT_NE(out.find("[INFO] [Collector] Event simulator stopped.\n"), std::string::npos) << out;
    ASSERT_EQ(events.size(), 4u + 8 * 3);

    // Pid 4821 has a comm file in the fixture, so its spawn shows "real-4821" instead of a
    // scripted name.
    const std::uint32_t targets[] = {4821, 2109, 3388, 3201};
    const char* names[] = {"real-4821", "antivirus", "gpu-process", "chrome"};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(events[i].edge_type, EdgeType::SPAWNS);
        EXPECT_EQ(events[i].pid, 1u);
        EXPECT_EQ(events[i].process_name, "systemd");
        EXPECT_EQ(events[i].target_pid, targets[i]);
        EXPECT_EQ(events[i].target_name, names[i]) << "a live pid shows its live name";
    }
    for (const auto& e : events) {
        EXPECT_EQ(e.grade, EvidenceGrade::L0);
        EXPECT_EQ(e.source, "simulation");
        EXPECT_GE(e.timestamp_ns, before) << "wall-clock time";
        EXPECT_LE(e.timestamp_ns, after);
    }
    // Each round: every opened relation has its end, same pids and resource.
    for (std::size_t round = 0; round < 3; ++round) {
        // Round k occupies events 4 + 8k through 4 + 8k + 7.
        std::vector<VelmorEvent> r(events.begin() + 4 + 8 * round, events.begin() + 4 + 8 * (round + 1));
        int opened = 0;
        for (const auto& open : r) {
            if (open.is_close) continue;
            ++opened;
            int ends = 0;
            for (const auto& end : r) {
                // An end matches its open only if the edge type, both pids, the address, the inode
                // and the device numbers are all equal; exactly one end must match each open.
                ends += end.is_close && end.edge_type == open.edge_type && end.pid == open.pid &&
                        end.target_pid == open.target_pid && end.address == open.address &&
                        end.inode == open.inode && end.dev_major == open.dev_major && end.dev_minor == open.dev_minor;
            }
            EXPECT_EQ(ends, 1) << "round " << round << " pid " << open.pid;
        }
        EXPECT_EQ(opened, 4);
    }
    // These checks look only at the first round, events 4 through 7.
    EXPECT_EQ(events[4].edge_type, EdgeType::CONTENDS);
    EXPECT_EQ(events[4].dev_major, 8u);
    EXPECT_EQ(events[5].address, 0x7fff12345678ULL);
    EXPECT_EQ(events[6].address, 0x7fff98765432ULL);
    EXPECT_EQ(events[7].inode, 65537u);
    // The live name of pid 4821 is also used when that pid is the acting process, not only when it
    // is a spawn target.
    EXPECT_EQ(events[7].process_name, "real-4821");

    std::lock_guard lock(mutex_);
    // Only the first nine recorded durations are compared, in the order the script asked for them.
    ASSERT_GE(pauses_.size(), 9u);
    EXPECT_EQ(std::vector<int>(pauses_.begin(), pauses_.begin() + 9),
              (std::vector<int>{50, 50, 50, 200, 100, 100, 500, 200, 3000}));
}

TEST_F(SimulationBackendTest, MinimalModeHidesTheScriptedNames) {
    PrivacyConfig config;
    config.mode = PrivacyMode::MINIMAL;
    PrivacyManager::get_instance().configure(config);
    ThreadSafeQueue<VelmorEvent> queue;
    SimulationBackend sim(queue, options());
    capture_start_stop([&] {
        sim.start();
        auto events = take(queue, 1);
        sim.stop();
        ASSERT_EQ(events.size(), 1u);
        // MINIMAL mode renames both sides to app_<pid>, even though pid 4821 has a live name.
        EXPECT_EQ(events[0].process_name, "app_1");
        EXPECT_EQ(events[0].target_name, "app_4821");
    });
}

// No sleep is injected, so the backend really pauses, and stop must cut the pauses short.
TEST_F(SimulationBackendTest, StopEndsTheRoundAtOnceWithEveryRelationClosed) {
    // The real pauses: a round would last about four seconds.
    SimulationBackend::Options o;
    o.proc_root = proc_.path().string();
    ThreadSafeQueue<VelmorEvent> queue;
    SimulationBackend sim(queue, o);
    std::vector<VelmorEvent> events;
    capture_start_stop([&] {
        sim.start();
        // Six events means the four spawns plus two events from the first round.
        events = take(queue, 6);  // inside the first round
        sim.stop();
        // stop has returned with the backend no longer running.
        EXPECT_FALSE(sim.is_running());
        // Collects everything still queued, including the ends that stop emitted to close the
        // round.
        queue.drain(events, SIZE_MAX);
    });
    // Counts opens as +1 and ends as −1; spawns are left out because they are never closed.
    int balance = 0;
    for (const auto& e : events) {
        if (e.edge_type == EdgeType::SPAWNS) continue;
        balance += e.is_close ? -1 : 1;
    }
    EXPECT_EQ(balance, 0);
    // 4 spawns + 8 events of one round = 12, so no second round began after stop.
    EXPECT_EQ(events.size(), 4u + 8) << "the round in progress was finished, no new one begun";
}

}  // namespace
}  // namespace velmor
