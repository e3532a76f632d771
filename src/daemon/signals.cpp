// Signal handler and the flags it sets.

#include "daemon/signals.h"

#include <time.h>

#include <csignal>

namespace velmor::daemon {

static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free &&
                  std::atomic<std::int64_t>::is_always_lock_free,
              "the signal handler may only touch lock-free atomics");

std::atomic<bool> keep_running{true};
std::atomic<bool> config_reload_requested{false};
std::atomic<bool> snapshot_requested{false};
std::atomic<int> last_signal{0};
std::atomic<std::int64_t> stop_signal_ns{0};
std::chrono::steady_clock::time_point g_start_time{};
std::atomic<std::uint64_t> g_event_count{0};

void signal_handler(int signum) {
    // Async-signal context: stores only, no logging, allocation or locks.
    switch (signum) {
        case SIGUSR1: snapshot_requested.store(true); break;
        case SIGHUP: config_reload_requested.store(true); break;
        default: {
            // clock_gettime is async-signal-safe; the steady clock reads the same clock.
            timespec now {};
            ::clock_gettime(CLOCK_MONOTONIC, &now);
            std::int64_t none = 0;
            stop_signal_ns.compare_exchange_strong(none, std::int64_t{now.tv_sec} * 1000000000 + now.tv_nsec);
            last_signal.store(signum);
            keep_running.store(false);
            break;
        }
    }
}

bool install_signal_handlers() {
    struct sigaction action {};
    action.sa_handler = signal_handler;
    sigemptyset(&action.sa_mask);
    // Other threads' blocking calls resume; the main loop's sleeps are short anyway.
    action.sa_flags = SA_RESTART;
    bool ok = true;
    for (int signum : {SIGINT, SIGTERM, SIGHUP, SIGUSR1}) ok = sigaction(signum, &action, nullptr) == 0 && ok;

    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ok = sigaction(SIGPIPE, &ignore, nullptr) == 0 && ok;
    return ok;
}

}  // namespace velmor::daemon
