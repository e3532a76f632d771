// Process-wide state the signal handler shares with the main thread. The handler
// only stores to these lock-free atomics; the main thread acts on them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace velmor::daemon {

// Cleared by SIGINT or SIGTERM; the supervision loop runs while it is set.
extern std::atomic<bool> keep_running;
// Set by SIGHUP; the supervision loop exchanges it with false and reloads.
extern std::atomic<bool> config_reload_requested;
// Set by SIGUSR1; the supervision loop exchanges it with false and writes a snapshot.
extern std::atomic<bool> snapshot_requested;
// The last stop signal received, for the shutdown line.
extern std::atomic<int> last_signal;
// When the first stop signal arrived, in steady-clock nanoseconds (0: none yet):
// the shutdown's bound counts from it, not from when the loop noticed it.
extern std::atomic<std::int64_t> stop_signal_ns;
// Set once during start-up; the query engine reports uptime from it.
extern std::chrono::steady_clock::time_point g_start_time;
// Processed-event count published by the supervision loop.
extern std::atomic<std::uint64_t> g_event_count;

// The one handler of SIGINT, SIGTERM, SIGHUP and SIGUSR1.
void signal_handler(int signum);

// Routes the four signals to signal_handler and ignores SIGPIPE, so a write to
// a closed socket fails with an error instead of ending the process.
bool install_signal_handlers();

}  // namespace velmor::daemon
