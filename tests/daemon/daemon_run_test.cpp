// The real daemon as a child process in a private home: start-up lines, snapshot
// on request, orderly stop, crash recovery, replacement of a running daemon and
// the port guard.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <regex>
#include <tuple>

#include "daemon_fixture.h"

namespace fs = std::filesystem;
using namespace velmor::testing::daemon;
using velmor::testing::read_file;
using velmor::testing::TempDir;
using velmor::testing::VelmordRunner;
using velmor::testing::wait_until;

TEST(DaemonRun, StartsSnapshotsOnRequestAndStopsInOrder) {
    VelmordRunner runner;
    const std::string velmor = runner.home().file(".velmor");
    std::string lock_text;
    mode_t lock_mode = 0;
    auto result = runner.run({"-s"}, [&](pid_t pid) {
        ASSERT_TRUE(wait_until([&] { return started(runner); })) << runner.output_so_far();
        lock_text = read_file(velmor + "/velmord.lock");
        struct stat st {};
        stat((velmor + "/velmord.lock").c_str(), &st);
        lock_mode = st.st_mode & 07777;
        EXPECT_EQ(lock_text, std::to_string(pid) + "\n");
        kill(pid, SIGUSR1);
        EXPECT_TRUE(wait_until([&] { return contains(runner.output_so_far(), "Snapshot written successfully."); },
                               std::chrono::seconds(15)));
        kill(pid, SIGTERM);
        kill(pid, SIGTERM);  // a second stop signal changes nothing
    });
    ASSERT_TRUE(result.exited);
    EXPECT_EQ(result.status, 0) << result.out;
    EXPECT_EQ(lock_mode, 0600u);
    std::string missing;
    EXPECT_TRUE(in_order(result.out,
                         {"[InstanceLock] Acquired instance lock: " + velmor + "/velmord.lock",
                          "[Daemon] Clock calibrated (monotonic → realtime offset applied).",
                          "[LocalIdentity] Created local identity at " + velmor + "/identity.json",
                          "[Daemon] Collector mode: simulation (backend=simulation)",
                          "[Daemon] All services started. Press Ctrl+C to terminate.",
                          "[Daemon] SIGUSR1: writing snapshot to " + velmor + "/velmor.snapshot",
                          "[Daemon] Snapshot written successfully.", "[Daemon] Received signal 15, shutting down...",
                          "[Daemon] Shutting down...", "[Daemon] Stopping collector...",
                          "[Daemon] Stopping graph builder...", "[Daemon] Stopping web server...",
                          "[Daemon] Stopping IPC server...", "[Daemon] Stopping pruner...",
                          "[Daemon] Stopping agent ingestion...", "[Daemon] Flushing WAL...",
                          "[Daemon] Saving activity store...", "[Daemon] Shutdown complete."},
                         &missing))
        << "missing " << missing << " in\n" << result.out;
    EXPECT_EQ(result.out.find("Received signal", result.out.find("Received signal") + 1), std::string::npos);
    EXPECT_FALSE(contains(result.out, "Web UI"));
    EXPECT_FALSE(contains(result.out, "PortReclaim"));
    EXPECT_FALSE(fs::exists(velmor + "/velmord.lock"));
    EXPECT_TRUE(fs::exists(velmor + "/activity.json"));
    EXPECT_TRUE(std::regex_match(read_file(velmor + "/identity.json"),
                                 std::regex(R"(\{"local_id":"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}","version":1\})")));

    // The final snapshot holds what the log synced: a restart over it changes no edge.
    const auto before = snapshot_edges(velmor + "/velmor.snapshot");
    EXPECT_FALSE(before.empty());
    pause_collection(runner);
    auto again = start_and_stop(runner, {});
    EXPECT_EQ(again.status, 0) << again.out;
    EXPECT_TRUE(contains(again.out, "Snapshot loaded from: " + velmor + "/velmor.snapshot"));
    EXPECT_EQ(snapshot_edges(velmor + "/velmor.snapshot"), before);
}

TEST(DaemonRun, KilledDaemonRecoversEveryLoggedEdgeOnce) {
    VelmordRunner runner;
    const std::string velmor = runner.home().file(".velmor");
    // First crash mid-ingest, after a snapshot on request: frames before and after its position.
    auto first = runner.run({"-s"}, [&](pid_t pid) {
        ASSERT_TRUE(wait_until([&] { return started(runner); }));
        kill(pid, SIGUSR1);
        ASSERT_TRUE(wait_until([&] { return contains(runner.output_so_far(), "Snapshot written successfully."); }));
        const auto size = fs::file_size(velmor + "/velmor.wal");
        ASSERT_TRUE(wait_until([&] { return fs::file_size(velmor + "/velmor.wal") > size + 2000; }));
        kill(pid, SIGKILL);
    });
    EXPECT_FALSE(first.exited);
    pause_collection(runner);

    // Three kill-restart cycles from a home with a snapshot: each recovery writes
    // its snapshot before resetting the log, so nothing is lost or applied twice.
    for (int cycle = 0; cycle < 3; ++cycle) {
        const auto expected = expected_after_crash(velmor);
        ASSERT_FALSE(expected.empty());
        auto killed = runner.run({}, [&](pid_t pid) {
            ASSERT_TRUE(wait_started(runner, pid)) << runner.output_so_far();
            kill(pid, SIGKILL);
        });
        EXPECT_FALSE(killed.exited);
        EXPECT_EQ(expected_after_crash(velmor), expected) << "cycle " << cycle;
    }

    const auto expected = expected_after_crash(velmor);
    auto last = start_and_stop(runner, {});
    EXPECT_EQ(last.status, 0) << last.out;
    EXPECT_TRUE(contains(last.out, "Snapshot is authoritative — WAL reset for new delta log"));
    EXPECT_EQ(snapshot_edges(velmor + "/velmor.snapshot"), expected);
}

TEST(DaemonRun, SecondDaemonReplacesTheFirstAfterItsOrderlyStop) {
    VelmordRunner first_runner;
    VelmordRunner second_runner;
    second_runner.env["HOME"] = first_runner.home().path().string();
    velmor::testing::ChildResult second;
    auto first = first_runner.run({"-s"}, [&](pid_t) {
        ASSERT_TRUE(wait_until([&] { return started(first_runner); }));
        second = second_runner.run({"-s"}, [&](pid_t pid2) {
            ASSERT_TRUE(wait_until([&] { return started(second_runner); })) << second_runner.output_so_far();
            // The first has finished its shutdown before the second took the lock.
            EXPECT_TRUE(contains(first_runner.output_so_far(), "Shutdown complete."));
            kill(pid2, SIGTERM);
        });
    });
    ASSERT_TRUE(first.exited);
    EXPECT_EQ(first.status, 0);
    EXPECT_TRUE(contains(second.out, "Replacing running velmord (pid "));
    EXPECT_EQ(second.status, 0) << second.out;
}

TEST(DaemonRun, ForeignListenerOnTheWebPortStopsStartUp) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(listen(s, 1), 0);
    socklen_t len = sizeof(addr);
    getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
    const int port = ntohs(addr.sin_port);

    VelmordRunner runner;
    runner.env["VELMOR_WEB_ENABLED"] = "true";
    runner.cwd().write("velmor.conf", "web_port=" + std::to_string(port) + "\n");
    auto result = runner.run({"-s"});
    close(s);
    ASSERT_TRUE(result.exited);
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(contains(result.out, "[ERROR] [Daemon] Port " + std::to_string(port) +
                                         " is in use by a non-velmord process. Change web_port in velmor.conf or "
                                         "stop the other listener."))
        << result.out;
    EXPECT_FALSE(contains(result.out, "All services started"));
    EXPECT_FALSE(contains(result.out, "PortReclaim"));
    // No saves on this path.
    EXPECT_FALSE(fs::exists(runner.home().file(".velmor/velmor.snapshot")));
    EXPECT_FALSE(fs::exists(runner.home().file(".velmor/velmord.lock")));
    EXPECT_FALSE(fs::exists(runner.home().file(".velmor/knowledge_store.json")));
    EXPECT_FALSE(fs::exists(runner.home().file(".velmor/episode_history.json")));
    EXPECT_FALSE(contains(result.out, "Saving knowledge store")) << result.out;
    EXPECT_FALSE(contains(result.out, "Saving episode history")) << result.out;
}

TEST(DaemonRun, LockHeldByAProcessNotOursToStop) {
    VelmordRunner runner;
    const std::string lock = runner.home().file(".velmor/velmord.lock");
    fs::create_directories(runner.home().file(".velmor"));
    int fd = open(lock.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    const std::string own = std::to_string(getpid()) + "\n";
    ASSERT_EQ(write(fd, own.data(), own.size()), static_cast<ssize_t>(own.size()));
    auto result = runner.run({"-s"});
    close(fd);
    ASSERT_TRUE(result.exited);
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(contains(result.err, "Error: velmord is already running (pid " + std::to_string(getpid()) +
                                         "). Stop it first or remove a stale lock at " + lock + "\n"))
        << result.err;
}

TEST(DaemonRun, ReloadOnSighupFollowsTheFile) {
    VelmordRunner runner;
    // Simulation comes from the file: the command line's switch is not re-applied by a reload.
    const std::string conf = runner.cwd().write("velmor.conf", "force_simulation=true\nttl_seconds=86400\n");
    struct Edit {
        std::string content;  // empty: the file is removed
        std::vector<std::string> lines;
    };
    const std::vector<Edit> edits = {
        {"force_simulation=true\nttl_seconds=86400\nlog_level=INFO\n", {"[Config] No configuration changes detected"}},
        {"force_simulation=true\nttl_seconds=3600\nweb_port=9999\n",
         {"[Config] Applied: ttl_seconds: 86400 → 3600",
          "[Config] Ignored (requires restart): web_port (requires restart)"}},
        {"force_simulation=true\nttl_seconds=3600\nlog_level=LOUD\n",
         {"[ERROR] [Daemon] Config reload failed: validation failed. Keeping old config."}},
        {"", {"[Config] Applied: ttl_seconds: 3600 → 86400"}},  // missing file: defaults compared
    };
    auto result = runner.run({}, [&](pid_t pid) {
        ASSERT_TRUE(wait_started(runner, pid));
        std::size_t seen = 0;
        for (const auto& edit : edits) {
            if (edit.content.empty()) fs::remove(conf);
            else std::ofstream(conf, std::ios::trunc) << edit.content;
            kill(pid, SIGHUP);
            std::string missing;
            EXPECT_TRUE(wait_until([&] {
                std::string out = runner.output_so_far();
                return out.size() > seen && in_order(out.substr(seen), edit.lines);
            })) << edit.content << "\n" << runner.output_so_far().substr(seen);
            seen = runner.output_so_far().size();
        }
        kill(pid, SIGTERM);
    });
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(contains(result.out, "[Daemon] Reloading config from velmor.conf"));
}

// Under AddressSanitizer a daemon run over the large prepared logs costs the
// better part of a minute, so there the kill loops below try only the moment
// whose restart reaches the most code (a finished snapshot, then frames in a
// new log generation); the code the other moments reach is the same, and the
// log, rotation and snapshot tests cover it under the sanitizers too. Which
// moments are safe is about timing, and the plain build tries every one.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kEveryKillMoment = false;
#else
constexpr bool kEveryKillMoment = true;
#endif

// Homes with a log written once per program, copied into each run's home.
struct PreparedHome {
    TempDir dir;
    std::uint64_t frames = 0;
};

// Some 200,000 edges: the graph a snapshot takes a while to write.
const PreparedHome& large_graph() {
    static PreparedHome* home = [] {
        auto* h = new PreparedHome;
        h->frames = prepare_log(h->dir.file(".velmor"), 200000, UINT64_MAX, 8);
        return h;
    }();
    return *home;
}

// A log just under the rotation size; long names keep the graph small.
const PreparedHome& near_rotation() {
    static PreparedHome* home = [] {
        auto* h = new PreparedHome;
        h->frames = prepare_log(h->dir.file(".velmor"), UINT64_MAX, velmor::wal::kDefaultMaxBytes, 400);
        return h;
    }();
    return *home;
}

// Every prepared edge is in the graph once: none lost, none applied twice.
void expect_every_prepared_edge_once(const std::map<std::uint64_t, EdgeView>& edges, std::uint64_t frames) {
    std::uint64_t max_occurrence = 0;
    EXPECT_EQ(prepared_edges(edges, &max_occurrence), frames);
    // Each (source, target, key) recurs once in 4096 frames.
    EXPECT_EQ(max_occurrence, (frames + 4095) / 4096);
}

// After a kill: what is on disk holds every prepared edge once, and a restart
// with collection paused recovers exactly that into its final snapshot.
void expect_restart_recovers_prepared_edges_once(VelmordRunner& runner, std::uint64_t frames) {
    const std::string velmor = runner.home().file(".velmor");
    pause_collection(runner);
    const auto expected = expected_after_crash(velmor);
    expect_every_prepared_edge_once(expected, frames);
    auto result = start_and_stop(runner, {});
    EXPECT_EQ(result.status, 0) << result.out;
    EXPECT_EQ(snapshot_edges(velmor + "/velmor.snapshot"), expected);
}

TEST(DaemonRun, KilledDuringASnapshotLosesNothing) {
    const PreparedHome& prepared = large_graph();
    ASSERT_EQ(prepared.frames, 200000u);
    // Killed as the snapshot starts, while it is written, and just after.
    std::vector<int> delays_ms = {0, 100, -1};
    if (!kEveryKillMoment) delays_ms = {-1};
    for (int delay_ms : delays_ms) {
        SCOPED_TRACE(delay_ms);
        VelmordRunner runner;
        install_prepared(prepared.dir, runner);
        const std::string velmor = runner.home().file(".velmor");
        runner.run({"-s"}, [&](pid_t pid) {
            ASSERT_TRUE(wait_started(runner, pid)) << runner.output_so_far();
            // Frames of this run after the prepared ones, then the snapshot.
            const auto size = fs::file_size(velmor + "/velmor.wal");
            ASSERT_TRUE(wait_until([&] { return fs::file_size(velmor + "/velmor.wal") > size; }));
            kill(pid, SIGUSR1);
            // The request's own result line: a graph this large is written
            // whole, not thrown away for taking longer than a quarter second.
            ASSERT_TRUE(poll_until([&] {
                const std::string out = runner.output_so_far();
                return delay_ms < 0 ? contains(out, "Snapshot written successfully.") ||
                                          contains(out, "Snapshot write failed")
                                    : contains(out, "SIGUSR1: writing snapshot to");
            }));
            if (delay_ms < 0) {
                EXPECT_FALSE(contains(runner.output_so_far(), "Snapshot write failed"));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(std::max(delay_ms, 0)));
            kill(pid, SIGKILL);
        });
        expect_restart_recovers_prepared_edges_once(runner, prepared.frames);
    }
}

TEST(DaemonRun, KilledAroundALogRotationLosesNothing) {
    const PreparedHome& prepared = near_rotation();
    struct Moment {
        const char* name;
        std::function<bool(const std::string& wal)> reached;
    };
    std::vector<Moment> moments = {
        {"full, not yet rotated",
         [](const std::string& wal) {
             return file_size_or_zero(wal) >= velmor::wal::kDefaultMaxBytes || fs::exists(wal + ".1");
         }},
        {"just renamed", [](const std::string& wal) { return fs::exists(wal + ".1"); }},
        {"frames in the new file",
         [](const std::string& wal) {
             return fs::exists(wal + ".1") && file_size_or_zero(wal) > velmor::wal::kFileHeaderSize;
         }},
    };
    if (!kEveryKillMoment) moments.erase(moments.begin(), moments.end() - 1);
    for (const auto& moment : moments) {
        SCOPED_TRACE(moment.name);
        VelmordRunner runner;
        install_prepared(prepared.dir, runner);
        const std::string velmor = runner.home().file(".velmor");
        const std::string wal = velmor + "/velmor.wal";
        auto killed = runner.run({"-s"}, [&](pid_t pid) {
            EXPECT_TRUE(poll_until([&] { return moment.reached(wal); })) << runner.output_so_far();
            kill(pid, SIGKILL);
        });
        EXPECT_FALSE(killed.exited);
        for (const std::string& generation : {wal, wal + ".1"})
            if (fs::exists(generation)) expect_intact_or_torn_tail(runner, generation);

        expect_restart_recovers_prepared_edges_once(runner, prepared.frames);
    }
}
