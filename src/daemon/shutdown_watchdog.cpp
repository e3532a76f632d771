// The shutdown's time bound; see shutdown_watchdog.h.
#include "daemon/shutdown_watchdog.h"

#include <unistd.h>

#include <iostream>
#include <string>

#include "logging/logging.h"

namespace velmor::daemon {

// Streams are flushed by hand because _exit skips atexit handlers and the standard library's
// flushing.
void ShutdownWatchdog::exit_now(int status) {
    std::cout.flush();
    std::cerr.flush();
    _exit(status);
}

ShutdownWatchdog::ShutdownWatchdog(const std::atomic<const char*>& step, std::chrono::steady_clock::time_point deadline,
                                   int bound_seconds, ExitAction exit)
    : thread_([this, &step, deadline, bound_seconds, exit = std::move(exit)] {
          {
              std::unique_lock<std::mutex> lock(mutex_);
              // The predicate guards against spurious wakeups; true means the watchdog was
              // disarmed before the deadline and the thread ends quietly. The lock is released
              // before any logging.
              if (cv_.wait_until(lock, deadline, [this] { return done_; })) return;
          }
          // A null step name is logged as "unknown".
          const char* unfinished = step.load();
          Logger::log(LogLevel::ERROR, "Daemon",
                      "Shutdown did not finish within " + std::to_string(bound_seconds) +
                          " s of the stop signal; unfinished step: " + (unfinished ? unfinished : "unknown"));
          // The exit action given at construction, called with status 1.
          exit(1);
      }) {}

// Disarming first wakes the thread; without it, join would block until the deadline and then run
// the exit.
ShutdownWatchdog::~ShutdownWatchdog() {
    disarm();
    if (thread_.joinable()) thread_.join();
}

void ShutdownWatchdog::disarm() {
    {
        // Setting the flag under the mutex means the waiter cannot miss it between checking its
        // predicate and going to sleep.
        std::lock_guard<std::mutex> lock(mutex_);
        done_ = true;
    }
    cv_.notify_all();
}

}  // namespace velmor::daemon
