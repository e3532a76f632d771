// Bounds the daemon's shutdown: armed when the stop signal arrives, it names the
// step still under way and ends the process when the bound passes, so a stuck
// component can never keep a stopped daemon (and its instance lock) alive.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace velmor::daemon {

class ShutdownWatchdog {
public:
    // Called with the exit status when the bound passes; the default flushes the
    // output and ends the process at once, without destructors that may wait on
    // the stuck component.
    using ExitAction = std::function<void(int status)>;
    static void exit_now(int status);

    // step names the shutdown step under way; it is read when the bound passes.
    // bound_seconds only words the ERROR line.
    ShutdownWatchdog(const std::atomic<const char*>& step, std::chrono::steady_clock::time_point deadline,
                     int bound_seconds, ExitAction exit = exit_now);
    // Disarms: a shutdown that has finished is never cut short afterwards.
    ~ShutdownWatchdog();
    ShutdownWatchdog(const ShutdownWatchdog&) = delete;
    ShutdownWatchdog& operator=(const ShutdownWatchdog&) = delete;

    void disarm();

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread thread_;
};

}  // namespace velmor::daemon
