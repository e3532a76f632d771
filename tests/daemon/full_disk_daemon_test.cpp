// The real daemon, simulating so that its graph keeps changing, with its home
// or its log alone on a small file system that fills and empties again: after
// a stretch in which the log dropped frames, a snapshot and a kill -9 (or an
// orderly stop while the log's file system is still full) leave a snapshot the
// next start trusts and loads whole.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <regex>

#include "daemon_fixture.h"
#include "support/tmpfs_mount.h"

namespace fs = std::filesystem;
using namespace velmor::testing::daemon;
using velmor::testing::VelmordRunner;

namespace full_disk_daemon {

// "Snapshot loaded from: <path> (N entities, M edges)": M, or -1 when not loaded.
long long loaded_edges(const std::string& out, const std::string& snapshot) {
    const std::string mark = "Snapshot loaded from: " + snapshot + " (";
    const std::size_t at = out.find(mark);
    if (at == std::string::npos) return -1;
    std::smatch m;
    const std::string rest = out.substr(at + mark.size(), 80);
    if (!std::regex_search(rest, m, std::regex(R"(^\d+ entities, (\d+) edges\))"))) return -1;
    return std::stoll(m[1]);
}

void remove_fill(const std::string& dir) {
    fs::remove(dir + "/fill");
    fs::remove(dir + "/fill.tail");
}

bool has_kept_aside(const std::string& dir) {
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (name.find(".untrusted-") != std::string::npos || name.find(".bad-") != std::string::npos ||
            name.find(".damaged-") != std::string::npos)
            return true;
    }
    return false;
}

TEST(FullDiskDaemon, TheSnapshotAfterAStretchOfDroppedFramesIsLoadedWhole) {
    struct Case {
        const char* name;
        bool log_alone;         // the log on a file system of its own; else the whole home
        bool stop_while_full;   // SIGTERM while full, and started again so; else space back, SIGUSR1, kill -9
    };
    const Case cases[] = {
        {"one file system: full, space back, SIGUSR1, kill -9", false, false},
        {"the log's own file system full: SIGUSR1, kill -9", true, false},
        {"the log's own file system full: SIGTERM, started again while full", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VelmordRunner runner;
        const std::string velmor = runner.home().file(".velmor");
        const std::string full = c.log_alone ? runner.home().file("logfs") : velmor;
        // Private from the start, as the daemon makes its folders.
        velmor::testing::StateMount mount(full, "size=4m,mode=0700");
        if (!mount.mounted()) GTEST_SKIP() << "needs root to mount a tmpfs";
        // A home whose graph a start moved into a sealed snapshot, so the
        // log no longer holds it; collecting, so the graph keeps changing.
        copy_data_folder(stopped_home().path().string(), runner.home().path());
        resume_collection(runner);
        if (c.log_alone) {
            for (const auto& e : fs::directory_iterator(velmor)) {
                const std::string name = e.path().filename().string();
                if (name.rfind("velmor.wal", 0) != 0) continue;
                fs::copy_file(e.path(), full + "/" + name);
                fs::remove(e.path());
            }
            runner.env["VELMOR_WAL"] = full + "/velmor.wal";
        }
        const std::string log = full + "/velmor.wal";
        const std::string snapshot = velmor + "/velmor.snapshot";

        std::uint64_t snapshot_held = 0;
        auto first = runner.run({"-s"}, [&](pid_t pid) {
            ASSERT_TRUE(wait_started(runner, pid)) << runner.output_so_far();
            // Frames on disk first (the reset log holds a checkpoint), then a
            // stretch the log cannot write.
            ASSERT_TRUE(poll_until([&] { return file_size_or_zero(log) > 2048; }, std::chrono::seconds(60)));
            velmor::testing::fill(full + "/fill");
            ASSERT_TRUE(poll_until([&] { return contains(runner.output_so_far(), "[ERROR] [Wal] Cannot write to log"); },
                                   std::chrono::seconds(60)))
                << runner.output_so_far();
            if (c.stop_while_full) {
                ::kill(pid, SIGTERM);
                return;
            }
            remove_fill(full);
            ::kill(pid, SIGUSR1);
            ASSERT_TRUE(poll_until([&] { return contains(runner.output_so_far(), "Snapshot written successfully."); },
                                   std::chrono::seconds(60)))
                << runner.output_so_far();
            snapshot_held = snapshot_edges(snapshot).size();
            ::kill(pid, SIGKILL);
        });
        if (c.stop_while_full) {
            ASSERT_EQ(first.status, 0) << first.out;
            snapshot_held = snapshot_edges(snapshot).size();
        } else {
            ASSERT_FALSE(first.exited) << first.out;
            // The log names the stretch it dropped, and is intact.
            auto verify = runner.run({"verify", "--wal", log});
            EXPECT_EQ(verify.status, 0) << verify.out;
            EXPECT_TRUE(contains(verify.out, "Dropped: sequence ")) << verify.out;
        }
        ASSERT_GT(snapshot_held, 0u);

        auto next = start_and_stop(runner, {"-s"});
        ASSERT_EQ(next.status, 0) << next.out;
        EXPECT_GE(loaded_edges(next.out, snapshot), static_cast<long long>(snapshot_held)) << next.out;
        EXPECT_FALSE(contains(next.out, "not trusted")) << next.out;
        EXPECT_FALSE(contains(next.out, "cannot be loaded")) << next.out;
        // Still full, the log says what it dropped; else nothing is wrong.
        if (!c.stop_while_full) {
            EXPECT_FALSE(contains(next.out, "[ERROR]")) << next.out;
        }
        EXPECT_FALSE(has_kept_aside(velmor));
        EXPECT_FALSE(has_kept_aside(full));
        remove_fill(full);
    }
}

}  // namespace full_disk_daemon
