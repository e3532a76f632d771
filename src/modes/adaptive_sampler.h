// Holder of the current operational mode and its pinned flag. It answers each
// collector's sampling interval and the pipe-link sampler's pid limit for the
// mode, and tells every registered callback about each set_mode.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "modes/operational_mode.h"

namespace velmor {

// Column of the interval table. Value 3 has a column that no component asks for.
enum class SamplerType : std::uint8_t { PROC_WATCHER = 0, FD_LINK = 1, APP_FOCUS = 2, RESERVED = 3 };

class AdaptiveSampler {
public:
    using ModeCallback = std::function<void(OperationalMode)>;

    // Intervals in ms, rows by mode, columns by SamplerType. An FD_LINK interval
    // of 0 means the pipe-link sampler does not sample.
    static constexpr int kTable[3][4] = {
        {10000, 0, 5000, 30000},   // QUIET
        {2000, 5000, 2000, 30000},  // OBSERVE
        {500, 1000, 2000, 0},      // INVESTIGATE
    };
    static constexpr int kFallbackIntervalMs = 2000;

    // Observe, not pinned, no callbacks; the daemon sets the limits in place.
    AdaptiveSampler() = default;
    AdaptiveSampler(const AdaptiveSampler&) = delete;
    AdaptiveSampler& operator=(const AdaptiveSampler&) = delete;

    // The table entry for the current mode; 2000 for a type above 3 or a
    // stored mode above 2.
    int interval(SamplerType type) const;

    // The pid limit of the current mode (observe's for any unknown value).
    int max_pids_current() const;

    // Stores the mode and the flag, then calls every callback with the mode, in
    // registration order, on this thread, also when nothing changed. Calls are
    // serialised, so the callbacks' view always ends equal to the stored mode.
    // A callback may read the sampler and may itself call set_mode.
    void set_mode(OperationalMode mode, bool pinned);

    void register_callback(ModeCallback callback);

    OperationalMode current_mode() const { return mode.load(std::memory_order_acquire); }
    bool is_pinned() const { return pinned.load(std::memory_order_acquire); }

    std::atomic<OperationalMode> mode{OperationalMode::OBSERVE};
    std::atomic<bool> pinned{false};
    // Written by the configuration reload while the pipe-link sampler reads them.
    std::atomic<int> max_pids_observe{20};
    std::atomic<int> max_pids_investigate{200};
    std::atomic<int> max_pids_quiet{0};

private:
    // Held across store and callbacks: two threads setting different modes
    // would otherwise leave the last callback run disagreeing with the stored
    // mode. Recursive so a callback that sets the mode cannot deadlock.
    std::recursive_mutex set_mode_mutex_;
    // Guards only the list; never held while a callback runs, so a callback may
    // register another.
    mutable std::mutex callbacks_mutex_;
    std::vector<ModeCallback> callbacks_;
};

}  // namespace velmor
