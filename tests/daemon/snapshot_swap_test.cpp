// A snapshot write stopped after each of its file-system steps (a child that
// _exits there), then the real daemon started on what it left: it must load
// the old snapshot or the new one, set nothing aside, and hold every edge,
// the ones after the loaded snapshot coming from the log.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <vector>

#include "daemon_fixture.h"
#include "util/atomic_write.h"
#include "wal/sealed_snapshot.h"

namespace fs = std::filesystem;
using namespace velmor::testing::daemon;
using velmor::testing::TempDir;
using velmor::testing::VelmordRunner;

namespace {

namespace wal = velmor::wal;
using velmor::CausalEdge;
using velmor::EdgeType;
using velmor::TemporalGraph;

constexpr int kStopped = 42;
constexpr std::uint64_t kNewEdges = 50;

const char* stop_at = nullptr;
void stop_here(const char* step) {
    if (stop_at != nullptr && std::strcmp(step, stop_at) == 0) ::_exit(kStopped);
}

enum class Write { PERIODIC, AFTER_RECOVERY };

// What the daemon does, in a child: loads the snapshot and the log after it,
// logs edges new to the snapshot, and writes a sealed snapshot as
// Daemon::write_snapshot does (then, after recovery, resets the log).
// Returns the child's exit status.
int write_in_child(const std::string& velmor, Write kind, const char* step, std::uint64_t first_new) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        stop_at = step;
        velmor::util::set_write_step_hook(stop_here);
        const std::string snapshot = velmor + "/velmor.snapshot";
        TemporalGraph g(3600, 0.01f);
        wal::WalOptions options;
        options.key_provider = std::make_unique<wal::FileKeyProvider>(key_path_for(velmor));
        wal::Wal log(velmor + "/velmor.wal", 100, std::move(options));
        std::uint64_t position = 0;
        if (!g.load_snapshot(snapshot, &position)) ::_exit(3);
        log.note_snapshot_covers(position);
        const std::uint64_t now = velmor::util::SystemClock::instance().now_ns();
        for (std::uint64_t i = first_new; i < first_new + kNewEdges; ++i) {
            CausalEdge e;
            e.type = EdgeType::SPAWNS;
            e.src_id = (0x900000 + i % 64) << 32 | 1;
            e.dst_id = (0x900100 + i) << 32 | 1;
            e.start_ts = e.end_ts = now - 1000 + i;
            e.metadata = 10;
            log.log_add_edge(e, "prep" + std::to_string(e.src_id >> 32), "prep" + std::to_string(e.dst_id >> 32));
        }
        log.replay(g, nullptr, {}, position);
        g.restoring = false;
        log.chain_trusted = true;
        if (!wal::write_sealed_snapshot(g, log, snapshot).written) ::_exit(4);
        if (kind == Write::AFTER_RECOVERY) log.start_fresh_after_snapshot();
        ::_exit(step == nullptr ? 0 : 5);  // 5: the step never came
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::vector<std::string> kept_aside(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (name.find(".untrusted-") != std::string::npos || name.find(".bad-") != std::string::npos)
            out.push_back(name);
    }
    return out;
}

struct StoppedWrite {
    const char* name;
    Write kind;
    // Each stop is one write, in a child of its own, on what the one before left.
    std::vector<const char*> stops;
};

TEST(SnapshotSwap, AWriteStoppedAfterAnyStepLeavesASnapshotTheNextStartLoads) {
    const StoppedWrite cases[] = {
        {"temporary file synced", Write::PERIODIC, {"snapshot temporary file synced"}},
        {"both seals renamed", Write::PERIODIC, {"both seals renamed"}},
        {"seal folder synced", Write::PERIODIC, {"seal folder synced"}},
        {"snapshot renamed", Write::PERIODIC, {"snapshot renamed"}},
        {"new seal alone", Write::PERIODIC, {"new seal alone renamed"}},
        {"stopped twice before the rename", Write::PERIODIC, {"both seals renamed", "both seals renamed"}},
        {"stopped before, then after the rename", Write::PERIODIC, {"both seals renamed", "snapshot renamed"}},
        {"stopped after, then before the rename", Write::PERIODIC, {"snapshot renamed", "seal folder synced"}},
        {"recovery: snapshot renamed", Write::AFTER_RECOVERY, {"snapshot renamed"}},
        {"recovery: log moved aside", Write::AFTER_RECOVERY, {"log moved to pre-snapshot"}},
        {"recovery: new log created", Write::AFTER_RECOVERY, {"new log created"}},
        {"recovery: new log checkpoint", Write::AFTER_RECOVERY, {"new log checkpoint written"}},
        {"recovery: completed", Write::AFTER_RECOVERY, {nullptr}},
    };
    std::uint64_t before = 0, max_occurrence = 0;
    {
        TempDir copy;
        copy_data_folder(stopped_home().path().string(), copy.path());
        before = prepared_edges(snapshot_edges(copy.path().string() + "/.velmor/velmor.snapshot"), &max_occurrence);
        ASSERT_GT(before, 0u);
    }
    for (const StoppedWrite& c : cases) {
        SCOPED_TRACE(c.name);
        VelmordRunner runner;
        copy_data_folder(stopped_home().path().string(), runner.home().path());
        const std::string velmor = runner.home().file(".velmor");
        const std::string snapshot = velmor + "/velmor.snapshot";
        std::uint64_t added = 0;
        for (const char* step : c.stops) {
            ASSERT_EQ(write_in_child(velmor, c.kind, step, added), step == nullptr ? 0 : kStopped) << step;
            added += kNewEdges;
        }

        auto result = start_and_stop(runner, {});
        ASSERT_EQ(result.status, 0) << result.out;
        EXPECT_TRUE(contains(result.out, "Snapshot loaded from: " + snapshot + " (")) << result.out;
        EXPECT_FALSE(contains(result.out, "[ERROR]")) << result.out;
        EXPECT_TRUE(kept_aside(velmor).empty());
        // The final snapshot at stop holds all: what the loaded snapshot held
        // and what the log held after it.
        EXPECT_EQ(prepared_edges(snapshot_edges(snapshot), &max_occurrence), before + added);
    }
}

}  // namespace
