// The process watcher over a fake process table and fake exit notes: the
// bootstrap cap and order, pid reuse, watches that fail, the diff fallback and
// the pruning of remembered pids. The live tests at the end run it against
// this machine's /proc and pidfds.

#include "collector/darwin_proc_watcher.h"

#include <gtest/gtest.h>
#include <grp.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "collector/fake_machine.h"
#include "privacy/privacy_manager.h"
#include "support/temp_dir.h"

extern char** environ;

namespace velmor {
namespace {

using testing::FakeProcEntry;
using platform::WatchOutcome;

std::string capture(const std::function<void()>& f) {
    ::testing::internal::CaptureStdout();
    f();
    return ::testing::internal::GetCapturedStdout();
}

std::vector<VelmorEvent> drain(ThreadSafeQueue<VelmorEvent>& queue) {
    std::vector<VelmorEvent> out;
    queue.drain(out, SIZE_MAX);
    return out;
}

// One record, in a form a failing expectation prints readably.
std::string describe(const VelmorEvent& e) {
    if (e.is_exit) return "exit " + std::to_string(e.pid) + " " + e.process_name;
    return "spawn " + std::to_string(e.pid) + "->" + std::to_string(e.target_pid) + " " + e.target_name;
}

std::vector<std::string> describe_all(const std::vector<VelmorEvent>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(describe(e));
    return out;
}

class ProcWatcherFakeTest : public ::testing::Test {
protected:
    void SetUp() override { PrivacyManager::get_instance().configure(PrivacyConfig{}); }
    void TearDown() override {
        if (watcher_) watcher_->stop();
    }

    // The interval never runs out during a test: a step without notes stands
    // for its end, so no outcome depends on how fast the machine is.
    DarwinProcWatcher& make(std::size_t budget = 1000, std::uint32_t interval = 600000) {
        DarwinProcWatcher::Options options;
        options.table = table_;
        options.notifier = notifier_;
        options.proc_root = empty_proc_.path().string();  // names come from the records
        options.watch_budget = budget;
        watcher_ = std::make_unique<DarwinProcWatcher>(queue_, interval, options);
        return *watcher_;
    }
    // Starts and lets the thread reach its first wait.
    std::string start(DarwinProcWatcher& w) {
        std::string out = capture([&] { ASSERT_TRUE(w.start()); });
        notifier_->wait_for_waits(1);
        return out;
    }

    ThreadSafeQueue<VelmorEvent> queue_;
    std::shared_ptr<testing::FakeProcessTable> table_ = std::make_shared<testing::FakeProcessTable>();
    std::shared_ptr<testing::FakeExitNotifier> notifier_ = std::make_shared<testing::FakeExitNotifier>();
    testing::TempDir empty_proc_;
    std::unique_ptr<DarwinProcWatcher> watcher_;
};

TEST_F(ProcWatcherFakeTest, BootstrapWatchesEveryProcessAndPlants120SpawnsNewestFirst) {
    table_->set(1, {0, 1, "init"});
    table_->set(2, {0, 2, "kthreadd", true});
    table_->set(3, {2, 3, "kworker", true});
    for (std::uint32_t pid = 1000; pid < 1130; ++pid) table_->set(pid, {1, 5000 - pid, "p" + std::to_string(pid)});
    // Start times run against pid order here: newest is the lowest pid.
    auto& w = make();
    std::string out = start(w);

    auto events = drain(queue_);
    ASSERT_EQ(events.size(), 120u);
    for (std::size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i].edge_type, EdgeType::SPAWNS);
        EXPECT_EQ(events[i].target_pid, 1000 + i) << "newest first";
        EXPECT_EQ(events[i].pid, 1u);
        EXPECT_EQ(events[i].process_name, "init");
        EXPECT_EQ(events[i].source, "darwin");
        EXPECT_EQ(events[i].grade, EvidenceGrade::L3);
    }
    EXPECT_NE(out.find("[INFO] [DarwinProcWatcher] Bootstrapped 120 SPAWN edges into the graph\n"), std::string::npos)
        << out;
    EXPECT_NE(out.find("Started (poll_interval_ms=600000)"), std::string::npos) << out;
    // Every user process is watched, pid 1 included though it gets no spawn;
    // kernel threads are not.
    EXPECT_EQ(w.known_count(), 131u);
    EXPECT_TRUE(notifier_->watching(1));
    EXPECT_FALSE(notifier_->watching(2));
    EXPECT_FALSE(notifier_->watching(3));
    // The steady scan adds nothing.
    notifier_->step();
    EXPECT_TRUE(drain(queue_).empty());
}

TEST_F(ProcWatcherFakeTest, AnExitAlwaysComesBeforeTheSpawnOfAProcessReusingItsPid) {
    table_->set(1, {0, 1, "init"});
    table_->set(500, {1, 10, "old"});
    auto& w = make();
    start(w);
    drain(queue_);

    // The note arrives with the reuse already done: the exit is reported at
    // once, the new holder at the next scan.
    notifier_->exit(500);
    table_->set(500, {1, 20, "new"});
    notifier_->step();
    EXPECT_EQ(describe_all(drain(queue_)), std::vector<std::string>{"exit 500 old"});
    notifier_->step();
    EXPECT_EQ(describe_all(drain(queue_)), std::vector<std::string>{"spawn 1->500 new"});

    // The reuse is visible before the note: nothing until the note, then the
    // same order.
    table_->set(500, {1, 30, "newer"});
    notifier_->exit(500, /*note=*/false);
    notifier_->step();
    EXPECT_TRUE(drain(queue_).empty());
    notifier_->note(500);
    notifier_->step();
    notifier_->step();
    EXPECT_EQ(describe_all(drain(queue_)), (std::vector<std::string>{"exit 500 new", "spawn 1->500 newer"}));
}

TEST_F(ProcWatcherFakeTest, APidGoneBeforeItsWatchIsNotKeptAndItsNextHolderIsNew) {
    table_->set(1, {0, 1, "init"});
    table_->set(600, {1, 10, "brief"});
    notifier_->answer(600, {WatchOutcome::GONE, ESRCH});
    auto& w = make();
    start(w);
    EXPECT_EQ(describe_all(drain(queue_)), std::vector<std::string>{}) << "no record for a process already gone";
    EXPECT_EQ(w.known_count(), 1u);

    notifier_->clear_answer(600);
    table_->set(600, {1, 11, "later"});
    notifier_->step();
    EXPECT_EQ(describe_all(drain(queue_)), std::vector<std::string>{"spawn 1->600 later"});
}

TEST_F(ProcWatcherFakeTest, ProcessesThatCannotBeWatchedAreFollowedByDiffingWithTheirStartTime) {
    table_->set(1, {0, 1, "init"});
    table_->set(700, {1, 10, "a"});
    table_->set(701, {1, 11, "b"});
    notifier_->answer(700, {WatchOutcome::UNAVAILABLE, EMFILE});
    notifier_->answer(701, {WatchOutcome::UNAVAILABLE, EMFILE});
    auto& w = make();
    std::string out = start(w);
    EXPECT_EQ(describe_all(drain(queue_)), (std::vector<std::string>{"spawn 1->701 b", "spawn 1->700 a"}));
    EXPECT_EQ(w.diff_watched_count(), 2u);
    // Never silent, and said once per kind of failure.
    auto first = out.find("[WARN] [DarwinProcWatcher] Exit watch unavailable for pid");
    EXPECT_NE(first, std::string::npos) << out;
    EXPECT_EQ(out.find("Exit watch unavailable", first + 40), std::string::npos) << out;

    table_->set(700, {1, 99, "reused"});  // same pid, another process
    table_->remove(701);
    notifier_->step();
    EXPECT_EQ(describe_all(drain(queue_)),
              (std::vector<std::string>{"exit 700 a", "exit 701 b", "spawn 1->700 reused"}));
    EXPECT_EQ(w.diff_watched_count(), 1u);
}

TEST_F(ProcWatcherFakeTest, BeyondTheDescriptorBudgetProcessesGoToTheDiff) {
    table_->set(1, {0, 1, "init"});
    for (std::uint32_t pid = 10; pid < 14; ++pid) table_->set(pid, {1, pid, "p"});
    auto& w = make(/*budget=*/3);
    std::string out = start(w);
    EXPECT_EQ(drain(queue_).size(), 4u);
    EXPECT_EQ(notifier_->watch_count(), 3u);
    EXPECT_EQ(w.diff_watched_count(), 2u);
    EXPECT_NE(out.find("Exit watch budget of 3 descriptors reached"), std::string::npos) << out;
}

TEST_F(ProcWatcherFakeTest, RememberedPidsAreOnlyThoseStillListed) {
    table_->set(1, {0, 1, "init"});
    table_->set(800, {1, 10, "reaped"});
    table_->set(900, {2, 12, "kworker", true});
    table_->set(2, {0, 2, "kthreadd", true});
    auto& w = make();
    start(w);
    drain(queue_);

    // Reaped with its note still pending: one exit when it leaves the list,
    // none for the late note.
    table_->remove(800);
    notifier_->exit(800, false);
    notifier_->step();
    EXPECT_EQ(describe_all(drain(queue_)), std::vector<std::string>{"exit 800 reaped"});
    EXPECT_EQ(w.known_count(), 1u);
    notifier_->note(800);
    notifier_->step();
    EXPECT_TRUE(drain(queue_).empty());

    // A kernel thread's pid is forgotten once unlisted, so a user process
    // taking it later is seen.
    table_->remove(900);
    notifier_->step();
    table_->set(900, {1, 50, "user"});
    notifier_->step();
    EXPECT_EQ(describe_all(drain(queue_)), std::vector<std::string>{"spawn 1->900 user"});
}

TEST_F(ProcWatcherFakeTest, EdgeCasesOfDescribingAndNaming) {
    table_->set(1, {0, 1, "init"});
    table_->set(40, {0, 5, "orphan"});   // parent 0: watched, no spawn
    table_->set(41, {1, 6, ""});         // no name: "pid_41"
    table_->set(42, {1, 7, "a-very-long-process-name"});
    auto& w = make();
    start(w);
    EXPECT_EQ(describe_all(drain(queue_)),
              (std::vector<std::string>{"spawn 1->42 a-very-long-pro", "spawn 1->41 pid_41"}));
    EXPECT_EQ(w.known_count(), 4u);

    // A note for a pid never seen changes nothing; an empty listing ends no process.
    notifier_->note(12345);
    table_->fail_listing(true);
    notifier_->step();
    notifier_->step();
    EXPECT_TRUE(drain(queue_).empty());
    EXPECT_EQ(w.known_count(), 4u);
    table_->fail_listing(false);

    // The exit record keeps the name read at first sight.
    table_->remove(41);
    notifier_->exit(41);
    notifier_->step();
    EXPECT_EQ(describe_all(drain(queue_)), std::vector<std::string>{"exit 41 pid_41"});

    // A process that exits while being described is not trusted: no record,
    // not kept, its watch released.
    table_->on_stat([&](std::uint32_t pid) {
        if (pid == 43) notifier_->exit(43, false);
    });
    table_->set(43, {1, 8, "fleeting"});
    notifier_->step();
    EXPECT_TRUE(drain(queue_).empty());
    EXPECT_FALSE(notifier_->watching(43));
}

TEST_F(ProcWatcherFakeTest, StartFailsWithoutAWaitSetAndAZeroIntervalIsNoBusyLoop) {
    notifier_->fail_open(true);
    auto& w = make();
    std::string out = capture([&] { EXPECT_FALSE(w.start()); });
    EXPECT_NE(out.find("[ERROR] [DarwinProcWatcher] kqueue() failed"), std::string::npos) << out;
    EXPECT_FALSE(w.is_running());

    out = capture([&] { make(1000, 0); });
    EXPECT_NE(out.find("[WARN] [DarwinProcWatcher] poll_interval_ms=0"), std::string::npos) << out;
    EXPECT_EQ(watcher_->poll_interval_ms.load(), 1000u);
}

TEST_F(ProcWatcherFakeTest, ExcludedApplicationsAreDroppedInEveryMode) {
    table_->set(1, {0, 1, "init"});
    table_->set(50, {1, 5, "Slack"});
    table_->set(51, {1, 6, "Diary"});
    table_->set(52, {1, 7, "shell"});
    struct Case {
        PrivacyMode mode;
        std::vector<std::string> expected;
    } cases[] = {
        {PrivacyMode::STANDARD, {"spawn 1->52 shell"}},
        // The minimal mode renames to "app_N" only after the exclusion test.
        {PrivacyMode::MINIMAL, {"spawn 1->52 app_52"}},
        {PrivacyMode::FULL, {"spawn 1->52 shell", "spawn 1->50 Slack"}},
        {PrivacyMode::PAUSED, {}},
    };
    for (const auto& c : cases) {
        PrivacyConfig config;
        config.mode = c.mode;
        config.excluded_apps = {"diary"};
        PrivacyManager::get_instance().configure(config);
        auto& w = make();
        start(w);
        EXPECT_EQ(describe_all(drain(queue_)), c.expected) << privacy_mode_to_string(c.mode);
        w.stop();
    }
    PrivacyManager::get_instance().configure(PrivacyConfig{});
}

// ---- this machine ----------------------------------------------------------

std::size_t open_descriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

pid_t spawn_shell(const char* script) {
    pid_t pid = 0;
    const char* argv[] = {"sh", "-c", script, nullptr};
    if (::posix_spawnp(&pid, "sh", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) return -1;
    return pid;
}

// Pulls records off the queue until pred matches one or the deadline passes.
bool await(ThreadSafeQueue<VelmorEvent>& queue, std::vector<VelmorEvent>& seen,
           const std::function<bool(const VelmorEvent&)>& pred, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        std::vector<VelmorEvent> batch;
        queue.drain(batch, SIZE_MAX);
        bool hit = false;
        // Keeps the whole batch: events after the hit belong to what was seen.
        for (auto& e : batch) {
            hit = hit || pred(e);
            seen.push_back(std::move(e));
        }
        if (hit) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// The watcher sees a shell start a sleep and the sleep end. Returns an empty
// text on success, else what went wrong (so a forked child can report it).
std::string watch_a_shell_and_its_sleep(std::uint32_t interval_ms) {
    ThreadSafeQueue<VelmorEvent> queue;
    DarwinProcWatcher watcher(queue, interval_ms);
    if (!watcher.start()) return "watcher did not start";
    std::vector<VelmorEvent> seen;
    await(queue, seen, [](const VelmorEvent&) { return false; }, std::chrono::milliseconds(50));
    seen.clear();

    pid_t shell = spawn_shell("sleep 2 & wait");
    if (shell < 0) return "could not start sh";
    pid_t sleeper = 0;
    bool spawned = await(
        queue, seen,
        [&](const VelmorEvent& e) {
            if (e.edge_type == EdgeType::SPAWNS && !e.is_exit && e.pid == static_cast<std::uint32_t>(shell) &&
                e.target_name == "sleep" && e.source == "darwin" && e.grade == EvidenceGrade::L3) {
                sleeper = static_cast<pid_t>(e.target_pid);
                return true;
            }
            return false;
        },
        std::chrono::milliseconds(5000));
    int status = 0;
    ::waitpid(shell, &status, 0);
    if (!spawned) {
        watcher.stop();
        return "no SPAWNS record from the shell to a sleep";
    }
    // After the sleep has ended (the shell waited for it), exactly one exit.
    // Wait for the exit however loaded the machine is, then a few more
    // intervals in which a duplicate would show.
    seen.clear();
    await(
        queue, seen,
        [&](const VelmorEvent& e) { return e.is_exit && e.pid == static_cast<std::uint32_t>(sleeper); },
        std::chrono::milliseconds(10000));
    await(queue, seen, [](const VelmorEvent&) { return false; }, std::chrono::milliseconds(3 * interval_ms + 200));
    watcher.stop();
    std::vector<VelmorEvent> rest;
    queue.drain(rest, SIZE_MAX);
    for (auto& e : rest) seen.push_back(std::move(e));
    int exits = 0;
    for (const auto& e : seen) exits += e.is_exit && e.pid == static_cast<std::uint32_t>(sleeper);
    if (exits != 1) return "expected one exit of the sleep, saw " + std::to_string(exits);
    return "";
}

TEST(ProcWatcherLiveTest, SeesAShellSpawnASleepAndTheSleepExitOnce) {
    PrivacyManager::get_instance().configure(PrivacyConfig{});
    EXPECT_EQ(watch_a_shell_and_its_sleep(200), "");
}

TEST(ProcWatcherLiveTest, WorksAsAnUnprivilegedUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "already unprivileged: the test above covers it";
    PrivacyManager::get_instance().configure(PrivacyConfig{});
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // nobody/nogroup: no capability is left that /proc or pidfd_open needs.
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
        std::string failure = watch_a_shell_and_its_sleep(200);
        if (!failure.empty()) {
            std::fprintf(stderr, "%s\n", failure.c_str());
            ::_exit(1);
        }
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(ProcWatcherLiveTest, StopReleasesEveryDescriptorAndARestartSeedsAfresh) {
    PrivacyManager::get_instance().configure(PrivacyConfig{});
    ThreadSafeQueue<VelmorEvent> queue;
    const std::size_t before = open_descriptors();
    DarwinProcWatcher watcher(queue, 100);
    for (int round = 0; round < 2; ++round) {
        std::string out = capture([&] { ASSERT_TRUE(watcher.start()); });
        EXPECT_TRUE(watcher.start()) << "a second start while running is a no-op";
        EXPECT_NE(out.find("SPAWN edges into the graph"), std::string::npos) << "round " << round << ": " << out;
        EXPECT_GT(watcher.known_count(), 0u);
        auto at = out.find("Bootstrapped ");
        ASSERT_NE(at, std::string::npos);
        EXPECT_LE(std::stoul(out.substr(at + 13)), DarwinProcWatcher::kMaxBootstrapSpawns);
        std::vector<VelmorEvent> seeded;
        queue.drain(seeded, SIZE_MAX);
        EXPECT_GT(seeded.size(), 0u);
        EXPECT_GT(open_descriptors(), before) << "pidfds are held while running";
        watcher.stop();
        EXPECT_EQ(watcher.known_count(), 0u);
        EXPECT_EQ(open_descriptors(), before) << "round " << round;
    }
}

}  // namespace
}  // namespace velmor
