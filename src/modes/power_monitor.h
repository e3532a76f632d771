// Battery and power state for the mode rules (quiet on battery or lid close)
// and the health answers. A thread re-reads it every 30 s and reports changes.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/power_sources.h"

namespace velmor {

struct PowerState {
    int battery_percent = -1;  // -1 when not known
    bool on_ac = true;
    bool lid_open = true;
    bool operator==(const PowerState&) const = default;
};

// The state the supplies and lids describe: the first battery's capacity;
// on AC while a mains or USB supply is online, and when none is listed, unless
// a battery says it is not charging; the lid closed when any lid reads closed.
PowerState power_state_from(const std::vector<platform::PowerSupply>& supplies,
                            const std::vector<std::string>& lid_states);

class PowerMonitor {
public:
    using Callback = std::function<void(const PowerState&)>;

    PowerMonitor() = default;
    PowerMonitor(const PowerMonitor&) = delete;
    PowerMonitor& operator=(const PowerMonitor&) = delete;
    ~PowerMonitor() { stop(); }

    // Fixture roots for tests; call before start().
    void set_roots(std::string sys_root, std::string proc_root) {
        sys_root_ = std::move(sys_root);
        proc_root_ = std::move(proc_root);
    }

    PowerState read_state() const;
    PowerState current() const { return read_state(); }
    PowerState last_state() const;

    void start(Callback callback);
    void stop();
    bool running() const { return running_.load(); }

    // One poll: reads, and on any change stores the reading and calls back.
    void poll_once();

private:
    void run();

    std::string sys_root_ = "/sys";
    std::string proc_root_ = "/proc";
    std::atomic<bool> running_{false};
    mutable std::mutex state_mutex_;
    // One poll at a time (the thread's and an on-demand one): a poll that read
    // before another must not report its older reading after it.
    std::mutex poll_mutex_;
    PowerState last_;
    Callback callback_;
    std::mutex wait_mutex_;
    std::condition_variable wake_;
    std::thread thread_;
};

}  // namespace velmor
