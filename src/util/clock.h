// Time sources. Code that stamps or waits on time takes a Clock so tests can
// drive it; the daemon passes SystemClock.
#pragma once

#include <chrono>
#include <cstdint>

namespace velmor::util {

class Clock {
public:
    virtual ~Clock() = default;
    // Wall-clock nanoseconds since the Unix epoch.
    virtual std::uint64_t now_ns() const = 0;
    // Monotonic nanoseconds, for intervals.
    virtual std::uint64_t monotonic_ns() const = 0;
};

class SystemClock final : public Clock {
public:
    std::uint64_t now_ns() const override {
        return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                              std::chrono::system_clock::now().time_since_epoch())
                                              .count());
    }
    std::uint64_t monotonic_ns() const override {
        return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                              std::chrono::steady_clock::now().time_since_epoch())
                                              .count());
    }
    static const SystemClock& instance() {
        static const SystemClock clock;
        return clock;
    }
};

}  // namespace velmor::util
