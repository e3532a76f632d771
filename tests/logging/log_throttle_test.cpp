#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "logging/log_throttle.h"
#include "support/manual_clock.h"

namespace {

using velmor::LogLevel;
using velmor::Logger;
using velmor::LogThrottle;

std::string capture(const std::function<void()>& fn) {
    ::testing::internal::CaptureStdout();
    fn();
    return ::testing::internal::GetCapturedStdout();
}

TEST(LogThrottle, OneLineAnIntervalCountingWhatWasHeldBack) {
    Logger::set_min_level(LogLevel::INFO);
    velmor::testing::ManualClock clock;
    LogThrottle throttle(LogThrottle::kDefaultIntervalNs, &clock);

    std::string first = capture([&] { EXPECT_TRUE(throttle.log(LogLevel::WARN, "Ipc", "write failed: Broken pipe")); });
    EXPECT_NE(first.find("[Ipc] write failed: Broken pipe (1 time since the last report)"), std::string::npos) << first;

    // The rest of the minute is only counted, however many there are.
    std::string quiet = capture([&] {
        for (int i = 0; i < 1000; ++i) EXPECT_FALSE(throttle.log(LogLevel::WARN, "Ipc", "write failed: Broken pipe"));
        clock.advance_ns(LogThrottle::kDefaultIntervalNs - 1);
        EXPECT_FALSE(throttle.log(LogLevel::WARN, "Ipc", "write failed: Broken pipe"));
    });
    EXPECT_EQ(quiet, "");

    clock.advance_ns(1);
    std::string next = capture([&] { EXPECT_TRUE(throttle.log(LogLevel::WARN, "Ipc", "write failed: Broken pipe")); });
    EXPECT_NE(next.find("(1002 times since the last report)"), std::string::npos) << next;
    EXPECT_EQ(throttle.total(), 1003u);
}

}  // namespace
