// A clock that tests move by hand.
#pragma once

#include <atomic>
#include <cstdint>

#include "util/clock.h"

namespace velmor::testing {

class ManualClock final : public util::Clock {
public:
    // The monotonic reading starts at one second whatever start_ns is given, so a test chooses
    // only the wall reading.
    explicit ManualClock(std::uint64_t start_ns = 1'700'000'000'000'000'000ULL) : now_(start_ns), mono_(1'000'000'000ULL) {}
    std::uint64_t now_ns() const override { return now_.load(); }
    std::uint64_t monotonic_ns() const override { return mono_.load(); }
    void advance_ns(std::uint64_t d) { now_ += d; mono_ += d; }
    // Moves the wall reading alone, even backwards, while the monotonic reading stays where it is.
    void set_now_ns(std::uint64_t t) { now_ = t; }

private:
    std::atomic<std::uint64_t> now_;
    std::atomic<std::uint64_t> mono_;
};

}  // namespace velmor::testing
