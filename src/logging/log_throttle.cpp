/*
 * Throttled logging built on ThrottleWindow: LogThrottle keeps one window under its mutex, and
 * KeyedLogThrottle keeps a map of windows by string key. Each call counts the occurrence and asks
 * the window, on the monotonic clock, whether a line is due. Only a nonzero count leads to a
 * write, done through write_counted after the lock is released. A null clock falls back to the
 * system clock.
 */
#include "logging/log_throttle.h"

namespace velmor {

namespace {

// Written outside the throttle's lock: the logger takes its own, and a slow
// log file must not hold up the threads that only count.
void write_counted(LogLevel level, const std::string& component, const std::string& message, std::uint64_t count) {
    // A count of 3 reads as the message plus " (3 times since the last report)"; a count of 1
    // takes the singular.
    Logger::log(level, component,
                message + " (" + std::to_string(count) + (count == 1 ? " time" : " times") +
                    " since the last report)");
}

}  // namespace

std::uint64_t ThrottleWindow::occur(std::uint64_t now_ns, std::uint64_t interval_ns) {
    // The occurrence is counted before the check, so the returned count includes it; the very
    // first call returns 1.
    ++since_report_;
    if (!expired(now_ns, interval_ns)) return 0;
    reported_ = true;
    last_report_ns_ = now_ns;
    const std::uint64_t count = since_report_;
    since_report_ = 0;
    return count;
}

LogThrottle::LogThrottle(std::uint64_t interval_ns, const util::Clock* clock)
    : interval_ns_(interval_ns), clock_(clock ? clock : &util::SystemClock::instance()) {}

bool LogThrottle::log(LogLevel level, const std::string& component, const std::string& message) {
    std::uint64_t count = 0;
    {
        std::lock_guard lock(mutex_);
        ++total_;
        count = window_.occur(clock_->monotonic_ns(), interval_ns_);
    }
    if (count == 0) return false;
    write_counted(level, component, message, count);
    return true;
}

std::uint64_t LogThrottle::total() const {
    std::lock_guard lock(mutex_);
    return total_;
}

KeyedLogThrottle::KeyedLogThrottle(std::uint64_t interval_ns, const util::Clock* clock, std::size_t max_keys)
    : interval_ns_(interval_ns), clock_(clock ? clock : &util::SystemClock::instance()), max_keys_(max_keys) {}

bool KeyedLogThrottle::log(const std::string& key, LogLevel level, const std::string& component,
                           const std::string& message) {
    const std::uint64_t count = occur(key);
    if (count == 0) return false;
    write_counted(level, component, message, count);
    return true;
}

std::uint64_t KeyedLogThrottle::occur(const std::string& key) {
    std::lock_guard lock(mutex_);
    ++total_;
    const std::uint64_t now = clock_->monotonic_ns();
    auto it = windows_.find(key);
    if (it == windows_.end()) {
        if (windows_.size() >= max_keys_) {
            // Windows past their interval are dropped only when the map is full, and their
            // held-back counts are lost with them.
            std::erase_if(windows_, [&](const auto& entry) { return entry.second.expired(now, interval_ns_); });
        }
        // If the map is still full, this key is not stored and the call returns 0, though total_
        // has already counted it.
        if (windows_.size() >= max_keys_) return 0;
        it = windows_.emplace(key, ThrottleWindow{}).first;
    }
    return it->second.occur(now, interval_ns_);
}

std::uint64_t KeyedLogThrottle::total() const {
    std::lock_guard lock(mutex_);
    return total_;
}

std::size_t KeyedLogThrottle::key_count() const {
    std::lock_guard lock(mutex_);
    return windows_.size();
}

}  // namespace velmor
