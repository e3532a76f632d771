// Mode table lookups and the serialised mode change.

#include "modes/adaptive_sampler.h"

namespace velmor {

int AdaptiveSampler::interval(SamplerType type) const {
    auto column = static_cast<unsigned>(type);
    auto row = static_cast<unsigned>(mode.load(std::memory_order_acquire));
    // Both indices are checked against the 3x4 table before reading, so a stored mode value of 5
    // answers 2000.
    if (column > 3 || row > 2) return kFallbackIntervalMs;
    return kTable[row][column];
}

int AdaptiveSampler::max_pids_current() const {
    switch (mode.load(std::memory_order_acquire)) {
        case OperationalMode::QUIET: return max_pids_quiet.load();
        case OperationalMode::INVESTIGATE: return max_pids_investigate.load();
        default: return max_pids_observe.load();
    }
}

// The recursive lock lets a callback call set_mode on this thread; that nested call stores and
// notifies before the outer loop continues.
void AdaptiveSampler::set_mode(OperationalMode new_mode, bool new_pinned) {
    std::lock_guard serial(set_mode_mutex_);
    mode.store(new_mode, std::memory_order_release);
    pinned.store(new_pinned, std::memory_order_release);
    std::vector<ModeCallback> copy;
    {
        std::lock_guard lock(callbacks_mutex_);
        // Callbacks run from a copy, so one registered during the loop is first called at the next
        // set_mode.
        copy = callbacks_;
    }
    for (const auto& callback : copy) {
        if (callback) callback(new_mode);
    }
}

void AdaptiveSampler::register_callback(ModeCallback callback) {
    std::lock_guard lock(callbacks_mutex_);
    callbacks_.push_back(std::move(callback));
}

}  // namespace velmor
