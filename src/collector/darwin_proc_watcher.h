// The live process watcher: reports process spawns (parent to child) and exits.
// New processes are found by scanning the process list each pass; each is held
// by an exit watch (a pidfd) from first sight, and its exit arrives as a note in
// one wait set. Pids that cannot be watched are followed by diffing listings,
// their start time telling a reused pid apart. Records go through the emitter
// with source "darwin" and grade L3.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "collector/collector_event.h"
#include "collector/observation_emitter.h"
#include "platform/exit_notifier.h"
#include "platform/process_table.h"
#include "util/thread_safe_queue.h"

namespace velmor {

class DarwinProcWatcher {
public:
    // The machine behind the watcher. Defaults: the real /proc and pidfds.
    struct Options {
        std::shared_ptr<platform::ProcessTable> table;
        std::shared_ptr<platform::ExitNotifier> notifier;
        // Where the emitter looks up live names.
        std::string proc_root = "/proc";
        // Most exit watches held at once; 0 takes the descriptor limit less a
        // reserve for the daemon's own sockets and files.
        std::size_t watch_budget = 0;
    };

    static constexpr std::size_t kMaxBootstrapSpawns = 120;
    static constexpr std::uint32_t kDefaultPollIntervalMs = 1000;
    // Descriptors left to the rest of the daemon when the budget is derived.
    static constexpr std::uint64_t kDescriptorReserve = 512;

    // An interval of 0 would spin: it becomes 1000 ms with a WARN.
    DarwinProcWatcher(ThreadSafeQueue<VelmorEvent>& queue, std::uint32_t poll_interval_ms)
        : DarwinProcWatcher(queue, poll_interval_ms, Options{}) {}
    DarwinProcWatcher(ThreadSafeQueue<VelmorEvent>& queue, std::uint32_t poll_interval_ms, Options options);
    ~DarwinProcWatcher();
    DarwinProcWatcher(const DarwinProcWatcher&) = delete;
    DarwinProcWatcher& operator=(const DarwinProcWatcher&) = delete;

    // Opens the wait set, seeds the known processes (planting at most 120
    // spawn records, newest first) and starts the thread. False, with
    // "kqueue() failed", when no wait set can be made.
    bool start();
    // Joins the thread and releases every watch and the wait set.
    void stop();
    bool is_running() const { return running_.load(); }

    // The longest wait between two scans; read afresh each pass. Written by
    // the mode callback from any thread.
    std::atomic<std::uint32_t> poll_interval_ms;

    // For tests and status: processes followed, and how many of them by diffing.
    std::size_t known_count() const;
    std::size_t diff_watched_count() const;
    // CPU time the watcher's thread has used so far; 0 while not running.
    std::uint64_t thread_cpu_ns() const;

    // The two scans start() and the thread run. Called directly (benchmarks)
    // only while not running, with the exit notifier given in Options opened.
    // seed_known_pids forgets every known process, sizes the watch budget and
    // plants the bootstrap spawns; poll_new_processes is one steady scan.
    void seed_known_pids();
    void poll_new_processes();

private:
    struct Known {
        bool by_exit_watch = false;
        std::uint64_t start_time = 0;  // identifies the process for the diff
        std::uint64_t seen_pass = 0;
        std::string name;
    };
    struct Candidate {
        std::uint32_t pid;
        std::int32_t parent_pid;
        std::uint64_t start_time;
        std::string name;
    };

    void run_loop();
    // One scan: exits of pids no longer listed or reused, then new processes.
    // The bootstrap scan caps the spawn records it plants.
    void scan(bool bootstrap);
    // Watches and describes a pid seen for the first time; false when it is
    // gone, a kernel thread, or exited before it could be described.
    bool admit(std::uint32_t pid, Candidate& out);
    void handle_exits(const std::vector<std::uint32_t>& pids);
    void emit_spawn(std::int32_t parent, std::uint32_t child, const std::string& child_name);
    void emit_exit(std::uint32_t pid, const std::string& name);
    std::string process_name(std::uint32_t pid);
    void note_unavailable(std::uint32_t pid, int error);
    static std::uint64_t now_ns();

    ObservationEmitter emitter_;
    std::shared_ptr<platform::ProcessTable> table_;
    std::shared_ptr<platform::ExitNotifier> notifier_;
    std::size_t configured_budget_;
    std::size_t watch_budget_ = 0;
    std::atomic<bool> running_{false};
    std::thread thread_;

    // Used by start() before the thread exists and by the thread afterwards;
    // the mutex only lets the status counters be read from other threads.
    mutable std::mutex state_mutex_;
    std::unordered_map<std::uint32_t, Known> known_;
    std::size_t diff_watched_ = 0;
    // Kernel threads seen, with the pass that last listed them.
    std::unordered_map<std::uint32_t, std::uint64_t> kernel_threads_;
    std::uint64_t pass_ = 0;
    std::unordered_set<int> warned_errors_;
};

}  // namespace velmor
