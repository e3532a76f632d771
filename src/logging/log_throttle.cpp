#include "logging/log_throttle.h"

namespace velmor {

LogThrottle::LogThrottle(std::uint64_t interval_ns, const util::Clock* clock)
    : interval_ns_(interval_ns), clock_(clock ? clock : &util::SystemClock::instance()) {}

bool LogThrottle::log(LogLevel level, const std::string& component, const std::string& message) {
    std::uint64_t count = 0;
    {
        std::lock_guard lock(mutex_);
        ++total_;
        ++since_report_;
        const std::uint64_t now = clock_->monotonic_ns();
        if (reported_ && now - last_report_ns_ < interval_ns_) return false;
        reported_ = true;
        last_report_ns_ = now;
        count = since_report_;
        since_report_ = 0;
    }
    // Written outside the lock: the logger takes its own, and a slow log file
    // must not hold up the threads that only count.
    Logger::log(level, component,
                message + " (" + std::to_string(count) + (count == 1 ? " time" : " times") +
                    " since the last report)");
    return true;
}

std::uint64_t LogThrottle::total() const {
    std::lock_guard lock(mutex_);
    return total_;
}

}  // namespace velmor
