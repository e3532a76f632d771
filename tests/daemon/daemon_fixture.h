// Shared by the tests that run the real daemon: start and order checks, and the
// graph a correct crash recovery must hold.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "child_process.h"
#include "graph/temporal_graph.h"
#include "wal/wal.h"

namespace velmor::testing::daemon {

namespace fs = std::filesystem;

inline bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Positions of the parts in text, each after the previous; npos when one is missing.
inline bool in_order(const std::string& text, const std::vector<std::string>& parts, std::string* missing = nullptr) {
    std::size_t pos = 0;
    for (const auto& p : parts) {
        pos = text.find(p, pos);
        if (pos == std::string::npos) {
            if (missing) *missing = p;
            return false;
        }
        pos += p.size();
    }
    return true;
}

inline bool started(const VelmordRunner& runner) {
    return contains(runner.output_so_far(), "All services started. Press Ctrl+C to terminate.");
}

// The handlers are installed after the output file was opened afresh, so the
// start line seen afterwards is this run's.
inline bool wait_started(const VelmordRunner& runner, pid_t pid) {
    return wait_until([&] { return catches_signal(pid, SIGTERM); }) && wait_until([&] { return started(runner); });
}

using EdgeView = std::tuple<std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t>;

inline std::map<std::uint64_t, EdgeView> edges_of(const TemporalGraph& g) {
    std::map<std::uint64_t, EdgeView> out;
    for (const auto& [id, e] : g.edges)
        out[id] = EdgeView{e.id, e.src_id, e.dst_id, e.start_ts, e.end_ts, e.occurrence_count};
    return out;
}

// What a correct recovery must hold: the snapshot on disk plus the log frames
// after the position it notes, read from a copy so the originals stay as they are.
inline std::map<std::uint64_t, EdgeView> expected_after_crash(const std::string& velmor_dir) {
    TempDir copy;
    // Regular files only: a killed daemon leaves its socket behind.
    for (const auto& entry : fs::recursive_directory_iterator(velmor_dir)) {
        const fs::path target = copy.path() / "v" / fs::relative(entry.path(), velmor_dir);
        if (entry.is_directory()) fs::create_directories(target);
        else if (entry.is_regular_file()) {
            fs::create_directories(target.parent_path());
            fs::copy_file(entry.path(), target);
        }
    }
    const std::string dir = (copy.path() / "v").string();
    TemporalGraph g(3600, 0.01f);
    std::uint64_t position = 0;
    bool loaded = fs::exists(dir + "/velmor.snapshot") && g.load_snapshot(dir + "/velmor.snapshot", &position);
    wal::Wal log(dir + "/velmor.wal", 100);
    if (!loaded) log.replay(g, nullptr, {}, 1);
    else if (position > 0) log.replay(g, nullptr, {}, position);
    g.restoring = false;
    return edges_of(g);
}

inline std::map<std::uint64_t, EdgeView> snapshot_edges(const std::string& path) {
    TemporalGraph g(3600, 0.01f);
    EXPECT_TRUE(g.load_snapshot(path));
    g.restoring = false;
    return edges_of(g);
}

// Starts, waits for the start line, stops with SIGTERM.
inline ChildResult start_and_stop(VelmordRunner& runner, const std::vector<std::string>& args) {
    return runner.run(args, [&](pid_t pid) {
        ASSERT_TRUE(wait_started(runner, pid)) << runner.output_so_far();
        kill(pid, SIGTERM);
    });
}

inline void pause_collection(const VelmordRunner& runner) {
    const std::string path = runner.home().file(".velmor/privacy.json");
    std::string text = read_file(path);
    auto at = text.find("\"mode\": 1");
    ASSERT_NE(at, std::string::npos) << text;
    text.replace(at, 9, "\"mode\": 3");
    std::ofstream(path, std::ios::trunc) << text;
}


}  // namespace velmor::testing::daemon
