// Application naming and CPU/memory statistics over a fixture proc tree whose
// stat files change during the measuring window, plus one real child process.

#include "collector/proc_stats.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/proc_dir.h"
#include "support/fake_proc.h"

extern char** environ;

namespace velmor::darwin {
namespace {

TEST(SystemUiTest, Names) {
    struct Case {
        const char* name;
        bool system;
    } cases[] = {
        {"", true},
        {"Dock", true},
        {"Docker Desktop", true},  // any name containing "dock"
        {"mdsync", true},          // any name containing "mds"
        {"com.apple.WebKit.Networking", true},
        {"Google Chrome Helper (Renderer)", false},
        {"Slack Helper", true},
        {"Safari", false},
        {"code", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_system_ui_process(c.name), c.system) << c.name;
}

TEST(AppNameTest, BundleThenBaseNameThenFallback) {
    testing::FakeProc proc;
    struct Case {
        int pid;
        const char* exe;  // nullptr: no exe link
        const char* want;
    } cases[] = {
        {10, "/Applications/Safari.app/Contents/MacOS/Safari", "Safari"},
        {11, "/usr/bin/vim", "vim"},
        {12, "/usr/libexec/Dock", "fb"},  // system UI base name
        {13, "/System/Library/CoreServices/Dock.app/Contents/MacOS/Dock", "Dock"},  // bundle kept
        {14, "/usr/bin/python3 (deleted)", "python3"},
        {15, nullptr, "fb"},
    };
    for (const auto& c : cases) {
        proc.set_stat(c.pid, "x", 1);
        if (c.exe) proc.set_exe(c.pid, c.exe);
        EXPECT_EQ(app_name_for_pid(c.pid, "fb", proc.root()), c.want) << c.pid;
    }
    EXPECT_EQ(app_name_for_pid(0, "fb", proc.root()), "fb");
}

// A proc tree with a few applications; the window's sleep adds CPU time.
class StatsFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ticks = platform::clock_ticks_per_second();
        // Newest first: 40 (Safari), 41 (Dock, system UI), 42 (code), 43 (vim).
        add(40, "/Applications/Safari.app/Contents/MacOS/Safari", 400);
        add(41, "/System/Library/CoreServices/Dock.app/Contents/MacOS/Dock", 300);
        add(42, "/usr/share/code/code", 200);
        add(43, "/usr/bin/vim", 100);
        page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
        proc.set_statm(40, 3 * 1048576 / page);  // 3 MiB
        source.proc_root = proc.root();
        source.sleep = [this](std::chrono::milliseconds d) {
            EXPECT_EQ(d.count(), 120);
            ++sleeps;
            // 60 ms of CPU for Safari, split between user and system time.
            proc.set_stat(40, "Safari", 1, 10 + 30 * ticks / 1000, 5 + 30 * ticks / 1000, 400);
            // 2 s of CPU for vim: the share is capped.
            proc.set_stat(43, "vim", 1, 2 * ticks, 0, 100);
            if (vanish_code) proc.remove(42);
        };
    }
    void add(int pid, const std::string& exe, std::uint64_t start) {
        proc.set_stat(pid, "n", 1, 10, 5, start);
        proc.set_statm(pid, 256);
        proc.set_exe(pid, exe);
    }
    testing::FakeProc proc;
    ProcStatsSource source;
    std::uint64_t ticks = 100;
    std::uint64_t page = 4096;
    int sleeps = 0;
    bool vanish_code = false;
};

TEST_F(StatsFixture, AllProcessStatsShareOneWindow) {
    auto stats = all_process_stats(source);
    EXPECT_EQ(sleeps, 1);
    ASSERT_EQ(stats.size(), 3u);
    EXPECT_EQ(stats[0].name, "Safari");
    EXPECT_TRUE(stats[0].found);
    EXPECT_EQ(stats[0].pid, 40);
    EXPECT_DOUBLE_EQ(stats[0].cpu_percent, 50.0);
    EXPECT_DOUBLE_EQ(stats[0].memory_mb, 3.0);
    EXPECT_EQ(stats[1].name, "code");
    EXPECT_DOUBLE_EQ(stats[1].cpu_percent, 0.0);
    EXPECT_EQ(stats[2].name, "vim");
    EXPECT_DOUBLE_EQ(stats[2].cpu_percent, 999.0);
}

TEST_F(StatsFixture, VanishedOrReusedPidsAreDropped) {
    vanish_code = true;
    auto base = source.sleep;
    source.sleep = [&](std::chrono::milliseconds d) {
        base(d);
        proc.set_stat(43, "vim", 1, 0, 0, 999);  // pid reused by a newer process
    };
    auto stats = all_process_stats(source);
    ASSERT_EQ(stats.size(), 1u);
    EXPECT_EQ(stats[0].name, "Safari");
}

TEST_F(StatsFixture, QueriesByName) {
    struct Case {
        const char* query;
        bool found;
        int pid;
        const char* name;
    } cases[] = {
        {"You were in Safari", true, 40, "Safari"},
        {"You are in safari", true, 40, "Safari"},
        {"/Applications/Safari.app", true, 40, "Safari"},
        {"i", true, 40, "Safari"},           // vim matches too: the first in list order wins
        {"cod", true, 42, "code"},
        {"Dock", false, 0, ""},              // system UI is passed over
        {"vim editor", true, 43, "vim"},     // the query contains the name
        {"", false, 0, ""},
        {".app", false, 0, ""},
        {"Terminal", false, 0, ""},
    };
    for (const auto& c : cases) {
        auto s = stats_for_app_name(c.query, source);
        EXPECT_EQ(s.found, c.found) << c.query;
        EXPECT_EQ(s.pid, c.pid) << c.query;
        EXPECT_EQ(s.name, c.name) << c.query;
    }
    auto by_pid = stats_for_pid(40, source);
    EXPECT_TRUE(by_pid.found);
    EXPECT_FALSE(stats_for_pid(41, source).found) << "system UI";
    EXPECT_FALSE(stats_for_pid(99, source).found);
}

TEST(ProcStatsLiveTest, ListsARealSleepChild) {
    pid_t child = 0;
    const char* argv[] = {"sleep", "30", nullptr};
    ASSERT_EQ(::posix_spawnp(&child, "sleep", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    auto stats = all_process_stats();
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    bool seen = false;
    for (const auto& s : stats) {
        if (s.pid == child) {
            seen = true;
            EXPECT_EQ(s.name, "sleep");
            EXPECT_GT(s.memory_mb, 0.0);
        }
    }
    EXPECT_TRUE(seen);
}

}  // namespace
}  // namespace velmor::darwin
