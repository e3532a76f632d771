// Tells, at a fixed interval, which application the user works in: the owner
// of the topmost normal window on the display (else of the active window),
// named like every other application, handed to the owner's callback unless
// privacy forbids it. Without a display there is simply no sample.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "platform/x11_windows.h"
#include "util/clock.h"

namespace velmor {

class AppFocusSampler {
public:
    // (application name, bundle id, pid, wall-clock ms)
    using Callback = std::function<void(const std::string&, const std::string&, int, std::uint64_t)>;
    // (application name, bundle id, pid) of the frontmost application; false when none.
    using FrontmostSource = std::function<bool(std::string&, std::string&, int&)>;

    // How a window's owner is named and which names are not applications.
    struct Naming {
        std::function<std::string(int pid, const std::string& owner_name)> app_name_for_pid;
        std::function<bool(const std::string& name)> is_system_ui;
    };

    struct Options {
        FrontmostSource frontmost;  // empty: poll_frontmost
        const util::Clock* clock = &util::SystemClock::instance();
    };

    static constexpr std::uint32_t kDefaultIntervalMs = 2000;

    AppFocusSampler(std::uint32_t interval_ms, Callback callback) : AppFocusSampler(interval_ms, std::move(callback), Options{}) {}
    AppFocusSampler(std::uint32_t interval_ms, Callback callback, Options options);
    ~AppFocusSampler();
    AppFocusSampler(const AppFocusSampler&) = delete;
    AppFocusSampler& operator=(const AppFocusSampler&) = delete;

    bool start();
    // Ends the current sleep at once and joins.
    void stop();
    bool is_running() const { return running_.load(); }

    // The frontmost application of the display named by DISPLAY (one reader
    // for the process, reconnecting as needed). False at once without one.
    static bool poll_frontmost(std::string& app_name, std::string& bundle_id, int& pid);
    // The choice over one snapshot: the topmost window of layer 0 with an
    // owner pid above 0 and a class of at most 255 bytes whose application
    // name is neither empty nor system UI; else the active window's owner.
    static bool choose_frontmost(const platform::X11Snapshot& snapshot, const Naming& naming, std::string& app_name,
                                 std::string& bundle_id, int& pid);
    // The live naming (executable and bundle of the pid).
    static Naming default_naming();

    // One sample: delivered unless there is none, no callback, the application
    // is excluded or application-focus collection is off (or paused).
    void poll_and_dispatch();

    // Milliseconds between samples; 0 counts as 2000. Written by the mode callback.
    std::atomic<std::uint32_t> interval_ms;

private:
    void run_loop();

    Callback callback_;
    FrontmostSource frontmost_;
    const util::Clock* clock_;
    std::atomic<bool> running_{false};
    std::thread thread_;
    std::mutex wait_mutex_;
    std::condition_variable wake_;
};

}  // namespace velmor
