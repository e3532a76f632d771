// One log line an interval for a failure that can repeat without end (a client
// that closes early, a full disk, a flooding input): the line counts what
// happened since the last one, so the log stays readable and the size of the
// problem stays visible. LogThrottle serves one kind of line; KeyedLogThrottle
// one per key (a repository, a peer), with the number of keys bounded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

#include "logging/logging.h"
#include "util/clock.h"

namespace velmor {

// When a throttled line is due; not thread-safe, its owner locks.
class ThrottleWindow {
public:
    // Counts one occurrence at now. When a line is due (the first occurrence,
    // and the first once interval_ns has passed since the last line) answers
    // the occurrences since that line, this one included; else 0.
    std::uint64_t occur(std::uint64_t now_ns, std::uint64_t interval_ns);
    // True once an interval has passed since the last line, or before the first.
    bool expired(std::uint64_t now_ns, std::uint64_t interval_ns) const {
        return !reported_ || now_ns - last_report_ns_ >= interval_ns;
    }

private:
    bool reported_ = false;
    std::uint64_t last_report_ns_ = 0;
    std::uint64_t since_report_ = 0;
};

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
    ThrottleWindow window_;
    std::uint64_t total_ = 0;
};

// At most one line per interval per key, each counting that key's occurrences
// since its previous line. Keys are bounded by max_keys: a key whose interval
// has passed is forgotten to make room for a new one (its held-back count with
// it), and while every key is still within its interval a new key's
// occurrences are only counted, so the lines an interval stay at most max_keys.
class KeyedLogThrottle {
public:
    static constexpr std::size_t kDefaultMaxKeys = 1024;

    explicit KeyedLogThrottle(std::uint64_t interval_ns, const util::Clock* clock = nullptr,
                              std::size_t max_keys = kDefaultMaxKeys);

    // As LogThrottle::log, for the occurrences under key.
    bool log(const std::string& key, LogLevel level, const std::string& component, const std::string& message);
    // Counts one occurrence under key and answers, when its line is due, the
    // occurrences since its previous line (this one included), else 0: for a
    // caller that words the line itself.
    std::uint64_t occur(const std::string& key);

    // Occurrences counted since the throttle was made, every key together.
    std::uint64_t total() const;
    std::size_t key_count() const;

private:
    const std::uint64_t interval_ns_;
    const util::Clock* clock_;
    const std::size_t max_keys_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, ThrottleWindow> windows_;
    std::uint64_t total_ = 0;
};

}  // namespace velmor
