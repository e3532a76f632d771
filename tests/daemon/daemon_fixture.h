// Shared by the tests that run the real daemon: start and order checks, and the
// graph a correct crash recovery must hold.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "child_process.h"
#include "graph/temporal_graph.h"
#include "wal/key_providers.h"
#include "wal/wal.h"

namespace velmor::testing::daemon {

namespace fs = std::filesystem;

// The test program's own HOME is private too: the logs opened here look for
// their key under it. Set before main, so before any thread starts.
inline const bool kPrivateHome = [] {
    static TempDir home;
    ::setenv("HOME", home.path().c_str(), 1);
    return true;
}();

// Bounded wait that looks often: for moments that last only milliseconds.
inline bool poll_until(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return condition();
}

inline std::uint64_t file_size_or_zero(const std::string& path) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    return ec ? 0 : size;
}

// The log key of the daemon whose data folder is velmor_dir (HOME/.velmor).
inline std::string key_path_for(const std::string& velmor_dir) {
    return (fs::path(velmor_dir).parent_path() / ".config/velmor/hmac.key").string();
}

// Peak resident memory of a live process (VmHWM), in KiB; 0 when unreadable.
inline std::uint64_t resident_peak_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6));
    }
    return 0;
}

// Wall-clock milliseconds, as the daemon stamps its journal.
inline std::uint64_t now_ms() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

// A home's regular files and folders into another home (a daemon leaves its
// socket behind, which is neither).
inline void copy_home(const fs::path& from, const fs::path& to) {
    for (const auto& entry : fs::recursive_directory_iterator(from)) {
        const fs::path target = to / fs::relative(entry.path(), from);
        if (entry.is_directory()) {
            fs::create_directories(target);
        } else if (entry.is_regular_file()) {
            fs::create_directories(target.parent_path());
            fs::copy_file(entry.path(), target, fs::copy_options::overwrite_existing);
        }
    }
}

inline bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Occurrences of part in text, none overlapping.
inline std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

// The permission bits of a path, 0 when it cannot be read.
inline unsigned mode_of(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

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
// start line seen afterwards is this run's. A start replays the whole log
// first; a large one under the sanitizers on a busy machine takes well over
// the usual wait, so the start line gets a minute.
inline bool wait_started(const VelmordRunner& runner, pid_t pid) {
    return wait_until([&] { return catches_signal(pid, SIGTERM); }) &&
           wait_until([&] { return started(runner); }, std::chrono::seconds(60));
}

using EdgeView = std::tuple<std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t>;

inline std::map<std::uint64_t, EdgeView> edges_of(const TemporalGraph& g) {
    std::map<std::uint64_t, EdgeView> out;
    for (const auto& [id, e] : g.edges)
        out[id] = EdgeView{e.id, e.src_id, e.dst_id, e.start_ts, e.end_ts, e.occurrence_count};
    return out;
}

// A copy of velmor_dir's regular files (a killed daemon leaves its socket behind).
inline void copy_data_folder(const std::string& velmor_dir, const fs::path& to) {
    for (const auto& entry : fs::recursive_directory_iterator(velmor_dir)) {
        const fs::path target = to / fs::relative(entry.path(), velmor_dir);
        if (entry.is_directory()) fs::create_directories(target);
        else if (entry.is_regular_file()) {
            fs::create_directories(target.parent_path());
            fs::copy_file(entry.path(), target);
        }
    }
}

// The graph that every generation of the log on disk describes, without the
// snapshot: read from a copy so the originals stay as they are.
inline std::map<std::uint64_t, EdgeView> logged_edges(const std::string& velmor_dir) {
    TempDir copy;
    const std::string dir = (copy.path() / "v").string();
    copy_data_folder(velmor_dir, dir);
    TemporalGraph g(3600, 0.01f);
    wal::WalOptions options;
    options.key_provider = std::make_unique<wal::FileKeyProvider>(key_path_for(velmor_dir), wal::KeyAccess::READ_ONLY);
    wal::Wal log(dir + "/velmor.wal", 100, std::move(options));
    log.replay(g, nullptr, {}, 1);
    g.restoring = false;
    return edges_of(g);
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
    wal::WalOptions options;
    options.key_provider = std::make_unique<wal::FileKeyProvider>(key_path_for(velmor_dir), wal::KeyAccess::READ_ONLY);
    wal::Wal log(dir + "/velmor.wal", 100, std::move(options));
    if (!loaded) log.replay(g, nullptr, {}, 1);
    else if (position > 0) log.replay(g, nullptr, {}, position);
    g.restoring = false;
    return edges_of(g);
}

// A log such as a long-running daemon leaves in velmor_dir, in its key:
// closed SPAWNS edges among 64 × 64 made-up processes (pids above any real
// pid_max, so live entities never meet them), recurring over 16 keys, started
// over the last minute so no TTL prunes them. Stops at `frames` edge frames or
// before the file would reach `max_bytes`, whichever comes first (then the file
// is less than one frame and its checkpoint under it). Returns the edge frames.
inline std::uint64_t prepare_log(const std::string& velmor_dir, std::uint64_t frames, std::uint64_t max_bytes,
                                 std::size_t name_length) {
    fs::create_directories(velmor_dir);
    const std::string path = velmor_dir + "/velmor.wal";
    wal::WalOptions options;
    options.key_provider = std::make_unique<wal::FileKeyProvider>(key_path_for(velmor_dir));
    wal::Wal log(path, 100, std::move(options));
    const auto now = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    const std::uint64_t base = now - 60ULL * 1000000000ULL;
    auto name = [&](std::uint64_t pid) {
        std::string n = "prep" + std::to_string(pid);
        n.resize(std::max(n.size(), name_length), 'x');
        return n;
    };
    std::uint64_t written = 0;
    auto add = [&] {
        CausalEdge e;
        e.type = EdgeType::SPAWNS;
        const std::uint64_t src = 0x900000 + written % 64;
        const std::uint64_t dst = 0x900040 + (written / 64) % 64;
        e.src_id = src << 32 | 1;
        e.dst_id = dst << 32 | 1;
        e.start_ts = base + written;
        e.end_ts = e.start_ts;
        e.metadata = 10 + written % 16;  // two digits: every frame has one size
        log.log_add_edge(e, name(src), name(dst));
        ++written;
    };
    add();
    const std::uint64_t frame = file_size_or_zero(path) - wal::kFileHeaderSize;
    // Reckoned as if each frame brought a checkpoint, so the file never passes the mark.
    const std::uint64_t worst = frame + wal::kFrameOverhead + wal::kCheckpointPayloadSize;
    while (written < frames) {
        const std::uint64_t size = file_size_or_zero(path);
        const std::uint64_t room = max_bytes > size ? (max_bytes - size) / worst : 0;
        const std::uint64_t batch = std::min({room, frames - written, std::uint64_t{5000}});
        if (batch == 0) break;
        log.begin_group();
        for (std::uint64_t i = 0; i < batch; ++i) add();
        EXPECT_TRUE(log.commit_group());
    }
    return written;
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

// The prepared log and its key, copied into runner's home.
inline void install_prepared(const TempDir& prepared, const VelmordRunner& runner) {
    for (const char* file : {".velmor/velmor.wal", ".config/velmor/hmac.key"}) {
        const fs::path to = runner.home().path() / file;
        fs::create_directories(to.parent_path());
        fs::copy_file(prepared.path() / file, to);
    }
}

// Edges among the processes of prepare_log in a graph, and the most times one
// of them recurred.
inline std::uint64_t prepared_edges(const std::map<std::uint64_t, EdgeView>& edges, std::uint64_t* max_occurrence) {
    std::uint64_t count = 0;
    *max_occurrence = 0;
    for (const auto& [id, e] : edges) {
        const std::uint64_t pid = std::get<1>(e) >> 32;
        if (pid < 0x900000 || pid >= 0x900040) continue;
        ++count;
        *max_occurrence = std::max(*max_occurrence, std::get<5>(e));
    }
    return count;
}

// `velmord verify` on one generation of the log: intact, or only its last
// frame cut short by the kill.
inline void expect_intact_or_torn_tail(VelmordRunner& runner, const std::string& path) {
    SCOPED_TRACE(path);
    auto result = runner.run({"verify", "--wal", path});
    ASSERT_TRUE(result.exited) << result.err;
    if (result.status == 0) {
        EXPECT_TRUE(contains(result.out, "Status : OK")) << result.out;
        return;
    }
    EXPECT_EQ(result.status, 1) << result.err;
    EXPECT_TRUE(contains(result.out, "FAILED \u2014 1 integrity break(s) detected")) << result.out;
    EXPECT_TRUE(contains(result.out, "truncation")) << result.out;
}

// Sets the privacy mode in the home's settings: 1 collects, 3 pauses.
inline void set_collection_mode(const VelmordRunner& runner, char from, char to) {
    const std::string path = runner.home().file(".velmor/privacy.json");
    std::string text = read_file(path);
    auto at = text.find(std::string("\"mode\": ") + from);
    ASSERT_NE(at, std::string::npos) << text;
    text.replace(at, 9, std::string("\"mode\": ") + to);
    std::ofstream(path, std::ios::trunc) << text;
}

inline void pause_collection(const VelmordRunner& runner) { set_collection_mode(runner, '1', '3'); }
inline void resume_collection(const VelmordRunner& runner) { set_collection_mode(runner, '3', '1'); }

// A home after an orderly stop: a keyed log of 300 frames, sealed at close,
// and a sealed snapshot noting its end; collection paused, so later runs add
// nothing. Built once per test program; tests copy it before changing it.
inline const TempDir& stopped_home() {
    static TempDir* home = [] {
        VelmordRunner runner;
        prepare_log(runner.home().file(".velmor"), 300, 1ULL << 30, 8);
        auto first = start_and_stop(runner, {});
        EXPECT_EQ(first.status, 0) << first.out;
        pause_collection(runner);
        auto* copy = new TempDir;
        copy_data_folder(runner.home().path().string(), copy->path());
        return copy;
    }();
    return *home;
}


}  // namespace velmor::testing::daemon
