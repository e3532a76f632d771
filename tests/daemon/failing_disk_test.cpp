// A stretch in which the disk could not be written (full, or failing its
// syncs), on the home's file system or on the log's own, then what a daemon
// does after it (a snapshot, more frames, an orderly stop, a kill), run by the
// real writer in a child whose disk fails through the seam. The real daemon
// then starts on what the child left: it must trust and load the last
// snapshot the child completed, log no ERROR, set nothing aside, and hold
// every edge that snapshot and the log frames on disk after it hold.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <vector>

#include "daemon_fixture.h"
#include "support/disk_faults.h"
#include "wal/sealed_snapshot.h"

namespace fs = std::filesystem;
using namespace velmor::testing::daemon;
using velmor::testing::DiskFaults;
using velmor::testing::TempDir;
using velmor::testing::VelmordRunner;

namespace failing_disk {

namespace wal = velmor::wal;
using velmor::CausalEdge;
using velmor::EdgeType;
using velmor::GraphMutex;
using velmor::TemporalGraph;

enum class Disk { HOME, LOG };        // which file system fails
enum class Fault { WRITES, SYNCS };   // full (ENOSPC on writes) or failing (EIO on syncs)
enum class End { KILL, STOP };        // SIGKILL, or the daemon's orderly stop

// One thing the writer does: log `edges` new edges (0: none), or the other acts.
struct Step {
    enum Kind { ADD, FAIL, HEAL, SNAPSHOT, DEFERRED } kind;
    std::uint64_t edges = 0;
};
Step add(std::uint64_t n) { return {Step::ADD, n}; }
const Step kFail{Step::FAIL};
const Step kHeal{Step::HEAL};
const Step kSnapshot{Step::SNAPSHOT};
const Step kDeferred{Step::DEFERRED};  // quiet mode: frames wait in memory

struct Stretch {
    const char* name;
    Disk disk;
    Fault fault;
    std::vector<Step> steps;
    End end;
    // The log, read by verify before the daemon starts, names a dropped stretch.
    bool names_dropped;
};

// The child's account, written for the test: the edges the next start must hold.
struct Account {
    std::uint64_t held = 0;     // in the child's graph
    std::uint64_t durable = 0;  // in the last snapshot completed, or on disk in the log after it
};

// What the daemon does with the graph and its log, in a child: loads the
// snapshot and the log after it, then runs the steps with the disk failing as
// the case says, and ends. Returns how the child ended (128 + signal when killed).
int run_in_child(const Stretch& c, const std::string& velmor, const std::string& log_path,
                 const std::string& account_path) {
    const pid_t pid = ::fork();
    if (pid != 0) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    DiskFaults disk;
    const std::string snapshot = velmor + "/velmor.snapshot";
    TemporalGraph g(3600, 0.01f);
    wal::WalOptions options;
    options.key_provider = std::make_unique<wal::FileKeyProvider>(key_path_for(velmor));
    wal::Wal log(log_path, 100, std::move(options));
    std::uint64_t position = 0;
    if (!g.load_snapshot(snapshot, &position)) ::_exit(3);
    log.note_snapshot_covers(position);
    log.replay(g, nullptr, {}, position);
    log.chain_trusted = true;
    g.restoring = false;

    Account account;
    std::uint64_t max_occurrence = 0;
    account.held = account.durable = prepared_edges(edges_of(g), &max_occurrence);
    // The log's folder fails in every case; the snapshot's only with the home's.
    bool failing = false, deferred = false;
    const auto snapshot_fails = [&] { return failing && c.disk == Disk::HOME; };
    auto snapshot_now = [&] {
        const bool written = wal::write_sealed_snapshot(g, log, snapshot).written;
        if (written != !snapshot_fails()) ::_exit(6);  // a snapshot is written exactly when its disk works
        if (written) account.durable = account.held;
    };
    const std::uint64_t now = velmor::util::SystemClock::instance().now_ns();
    std::uint64_t next = 0;
    for (const Step& step : c.steps) {
        switch (step.kind) {
            case Step::FAIL:
                if (c.fault == Fault::WRITES)
                    disk.fail(c.disk == Disk::HOME ? velmor : fs::path(log_path).parent_path().string());
                else
                    disk.fail_syncs(c.disk == Disk::HOME ? velmor : fs::path(log_path).parent_path().string());
                failing = true;
                break;
            case Step::HEAL:
                disk.heal();
                failing = false;
                break;
            case Step::DEFERRED:
                log.set_flush_mode(false);
                deferred = true;
                break;
            case Step::SNAPSHOT: snapshot_now(); break;
            case Step::ADD: {
                // As the graph builder does: changes and their frames under the
                // graph's lock, written and synced after it.
                std::unique_lock<GraphMutex> lock(g.mutex);
                log.begin_group();
                for (std::uint64_t i = 0; i < step.edges; ++i, ++next) {
                    const std::uint32_t src = 0x900000 + next % 64;
                    const std::uint32_t dst = 0x900200 + static_cast<std::uint32_t>(next);
                    const std::string src_name = "fill" + std::to_string(src), dst_name = "fill" + std::to_string(dst);
                    CausalEdge e;
                    e.type = EdgeType::SPAWNS;
                    e.src_id = g.get_or_create_entity(src, src_name, now).id;
                    e.dst_id = g.get_or_create_entity(dst, dst_name, now).id;
                    e.start_ts = e.end_ts = now - 1000 + next;
                    e.metadata = 10;
                    if (!g.add_edge(e)) ::_exit(7);
                    log.log_add_edge(e, src_name, dst_name);
                }
                lock.unlock();
                (void)log.commit_group();
                account.held += step.edges;
                // A failed sync leaves the frames in the file, which a kill
                // does not take away; only failed writes lose them. Queued
                // frames reach the disk with the next snapshot, which holds them.
                if (!deferred && !(failing && c.fault == Fault::WRITES)) account.durable += step.edges;
                break;
            }
        }
    }
    if (c.end == End::STOP) {
        // The daemon's stop: the final snapshot, then the log sealed and closed.
        snapshot_now();
        log.seal();
    }
    std::ofstream(account_path) << account.durable;
    if (c.end == End::KILL) ::kill(::getpid(), SIGKILL);
    ::_exit(0);
}

std::vector<std::string> kept_aside(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (name.find(".untrusted-") != std::string::npos || name.find(".bad-") != std::string::npos ||
            name.find(".damaged-") != std::string::npos)
            out.push_back(name);
    }
    return out;
}

TEST(FailingDisk, TheNextStartLoadsTheLastSnapshotCompletedWithEveryEdgeItAndTheLogHold) {
    const Stretch cases[] = {
        // One file system for the log and the snapshot.
        {"full, space back, snapshot, kill", Disk::HOME, Fault::WRITES,
         {add(20), kFail, add(30), kHeal, kSnapshot}, End::KILL, true},
        {"snapshot while full, kill", Disk::HOME, Fault::WRITES, {add(20), kFail, add(30), kSnapshot}, End::KILL,
         false},
        {"stop while full", Disk::HOME, Fault::WRITES, {add(20), kFail, add(30)}, End::STOP, false},
        {"full, space back, more frames, kill", Disk::HOME, Fault::WRITES, {kFail, add(30), kHeal, add(10)},
         End::KILL, true},
        {"full, space back, stop", Disk::HOME, Fault::WRITES, {kFail, add(30), kHeal}, End::STOP, true},
        {"full twice, snapshots between, kill", Disk::HOME, Fault::WRITES,
         {kFail, add(10), kHeal, kSnapshot, add(5), kFail, add(10), kSnapshot, kHeal, kSnapshot}, End::KILL, true},
        {"quiet mode: queued frames, full, space back, snapshot", Disk::HOME, Fault::WRITES,
         {kDeferred, add(20), kFail, add(10), kSnapshot, kHeal, add(5), kSnapshot}, End::KILL, true},
        {"syncs fail: frames and a snapshot, kill", Disk::HOME, Fault::SYNCS, {add(20), kFail, add(30), kSnapshot},
         End::KILL, false},
        // The log on a file system of its own that fills; the snapshot's works.
        {"log's disk full: the minute's snapshot, kill", Disk::LOG, Fault::WRITES,
         {add(20), kFail, add(30), kSnapshot}, End::KILL, false},
        {"log's disk full: stop while full", Disk::LOG, Fault::WRITES, {kFail, add(30)}, End::STOP, false},
        {"log's disk full: two snapshots, space back, frames, kill", Disk::LOG, Fault::WRITES,
         {kFail, add(10), kSnapshot, add(10), kSnapshot, kHeal, add(5)}, End::KILL, true},
        {"log's disk full in quiet mode: queued frames dropped at the snapshot", Disk::LOG, Fault::WRITES,
         {kDeferred, add(20), kFail, kSnapshot, add(10)}, End::KILL, false},
        {"log's syncs fail: frames, snapshot, kill", Disk::LOG, Fault::SYNCS, {kFail, add(20), kSnapshot, add(5)},
         End::KILL, false},
    };
    for (const Stretch& c : cases) {
        SCOPED_TRACE(c.name);
        VelmordRunner runner;
        copy_data_folder(stopped_home().path().string(), runner.home().path());
        const std::string velmor = runner.home().file(".velmor");
        std::string log_path = velmor + "/velmor.wal";
        if (c.disk == Disk::LOG) {
            // Its own folder stands for its own file system: only it fails.
            const std::string own = runner.home().file("logfs");
            fs::create_directories(own);
            for (const auto& e : fs::directory_iterator(velmor)) {
                const std::string name = e.path().filename().string();
                if (name.rfind("velmor.wal", 0) == 0) fs::rename(e.path(), own + "/" + name);
            }
            log_path = own + "/velmor.wal";
            runner.env["VELMOR_WAL"] = log_path;
        }
        const std::string account = runner.home().file("account");
        ASSERT_EQ(run_in_child(c, velmor, log_path, account), c.end == End::KILL ? 128 + SIGKILL : 0);
        std::uint64_t expected = 0;
        ASSERT_TRUE(std::ifstream(account) >> expected);

        auto verify = runner.run({"verify", "--wal", log_path});
        EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
        EXPECT_TRUE(contains(verify.out, "Status : OK")) << verify.out;
        EXPECT_EQ(contains(verify.out, "Dropped: sequence "), c.names_dropped) << verify.out;

        auto result = start_and_stop(runner, {});
        ASSERT_EQ(result.status, 0) << result.out;
        const std::string snapshot = velmor + "/velmor.snapshot";
        EXPECT_TRUE(contains(result.out, "Snapshot loaded from: " + snapshot + " (")) << result.out;
        EXPECT_FALSE(contains(result.out, "[ERROR]")) << result.out;
        EXPECT_TRUE(kept_aside(velmor).empty());
        if (c.disk == Disk::LOG) {
            EXPECT_TRUE(kept_aside(fs::path(log_path).parent_path().string()).empty());
        }
        // The snapshot written at the stop holds what the start loaded and replayed.
        std::uint64_t max_occurrence = 0;
        EXPECT_EQ(prepared_edges(snapshot_edges(snapshot), &max_occurrence), expected);
    }
}

}  // namespace failing_disk
