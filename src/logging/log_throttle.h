// One log line a minute for a failure that can repeat without end (a client
// that closes early, a full disk): the line counts what happened since the last
// one, so the log stays readable and the size of the problem stays visible.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "logging/logging.h"
#include "util/clock.h"

namespace velmor {

class LogThrottle {
public:
    static constexpr std::uint64_t kDefaultIntervalNs = 60ULL * 1'000'000'000ULL;

    explicit LogThrottle(std::uint64_t interval_ns = kDefaultIntervalNs, const util::Clock* clock = nullptr);

    // Counts one occurrence. The first one, and the first after each interval,
    // is logged with the number of occurrences since the previous line; the
    // others are only counted. True when this call wrote the line.
    bool log(LogLevel level, const std::string& component, const std::string& message);

    // Occurrences counted since the throttle was made.
    std::uint64_t total() const;

private:
    const std::uint64_t interval_ns_;
    const util::Clock* clock_;
    mutable std::mutex mutex_;
    bool reported_ = false;
    std::uint64_t last_report_ns_ = 0;
    std::uint64_t since_report_ = 0;
    std::uint64_t total_ = 0;
};

}  // namespace velmor
