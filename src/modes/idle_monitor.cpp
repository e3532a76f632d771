// Idle detection: a stamp of the last activity and a poll thread that compares
// it with the threshold on the injected clock.

#include "modes/idle_monitor.h"

#include <algorithm>

namespace velmor {

std::int64_t IdleMonitor::poll_interval_ms(std::int64_t threshold_ms) {
    // Polls at half the threshold, kept between 50 ms and 5 s: 2000 gives 1000, 60 gives 50, 30000
    // gives 5000.
    if (threshold_ms >= 5000) return 5000;
    return std::max<std::int64_t>(50, threshold_ms / 2);
}

void IdleMonitor::notify(bool idle) {
    Callback cb;
    {
        std::lock_guard lock(callback_mutex_);
        // The callback is copied under the lock and run outside it, so the lock is not held while
        // it runs.
        cb = callback_;
    }
    if (cb) cb(idle);
}

void IdleMonitor::start(std::int64_t threshold_ms, Callback callback) {
    if (running_.load()) return;
    {
        std::lock_guard lock(callback_mutex_);
        callback_ = std::move(callback);
    }
    threshold_ms_.store(threshold_ms);
    last_activity_ns_.store(static_cast<std::int64_t>(clock_->now_ns()));
    // A monitor left idle by an earlier run reports activity before the new thread starts.
    if (idle_.exchange(false)) notify(false);
    running_.store(true);
    thread_ = std::thread([this] { run(); });
}

void IdleMonitor::stop() {
    {
        std::lock_guard lock(wait_mutex_);
        // running_ is cleared under wait_mutex_ so the thread cannot check its predicate and then
        // miss this wakeup.
        if (!running_.exchange(false)) return;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void IdleMonitor::record_activity() {
    last_activity_ns_.store(static_cast<std::int64_t>(clock_->now_ns()));
    if (idle_.exchange(false)) notify(false);
}

std::int64_t IdleMonitor::idle_seconds() const {
    std::int64_t last = last_activity_ns_.load();
    // The stamp is zero until start or record_activity sets it.
    if (last == 0) return 0;
    auto now = static_cast<std::int64_t>(clock_->now_ns());
    if (now < last) return 0;
    return (now - last) / 1'000'000'000;
}

void IdleMonitor::poll_once() {
    std::int64_t last = last_activity_ns_.load();
    if (last == 0) return;
    auto now = static_cast<std::int64_t>(clock_->now_ns());
    // A clock behind the stamp counts as not idle; the elapsed time is compared in whole
    // milliseconds.
    if (now < last || (now - last) / 1'000'000 < threshold_ms_.load()) return;
    bool expected = false;
    // The exchange makes the idle notification fire once per idle period, until record_activity
    // clears the flag.
    if (idle_.compare_exchange_strong(expected, true)) notify(true);
}

void IdleMonitor::run() {
    // The interval is fixed from the threshold when the thread starts.
    const auto interval = std::chrono::milliseconds(poll_interval_ms(threshold_ms_.load()));
    while (running_.load()) {
        {
            std::unique_lock lock(wait_mutex_);
            wake_.wait_for(lock, interval, [this] { return !running_.load(); });
        }
        if (!running_.load()) break;
        poll_once();
    }
}

}  // namespace velmor
