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

namespace {

using velmor::KeyedLogThrottle;

// Each key has its own interval and count; the keys are bounded, and a key
// whose interval has passed gives way to a new one.
TEST(KeyedLogThrottle, OneLineAnIntervalPerKeyWithTheKeysBounded) {
    Logger::set_min_level(LogLevel::INFO);
    velmor::testing::ManualClock clock;
    constexpr std::uint64_t kHour = 3600ULL * 1'000'000'000ULL;
    KeyedLogThrottle throttle(kHour, &clock, 2);
    struct Step {
        std::uint64_t advance_ns;
        const char* key;
        bool written;
        const char* count;  // the count the line carries, when written
    };
    const Step steps[] = {
        {0, "repo-a", true, "(1 time since the last report)"},
        {0, "repo-a", false, nullptr},
        {0, "repo-b", true, "(1 time since the last report)"},   // its own interval
        {0, "repo-c", false, nullptr},                            // two keys, both within their hour
        {kHour - 1, "repo-a", false, nullptr},
        {1, "repo-a", true, "(3 times since the last report)"},  // the held-back ones counted
        {0, "repo-c", true, "(1 time since the last report)"},   // repo-b's hour is over: it gives way
        {0, "repo-b", false, nullptr},                            // full again, repo-a and repo-c fresh
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(std::string(step.key) + " after " + std::to_string(step.advance_ns));
        clock.advance_ns(step.advance_ns);
        bool written = false;
        const std::string out = capture([&] {
            written = throttle.log(step.key, LogLevel::WARN, "GitLocalConnector", std::string("skipped ") + step.key);
        });
        EXPECT_EQ(written, step.written);
        if (step.written) {
            EXPECT_NE(out.find(std::string("[WARN] [GitLocalConnector] skipped ") + step.key + " " + step.count),
                      std::string::npos)
                << out;
        } else {
            EXPECT_EQ(out, "");
        }
    }
    EXPECT_EQ(throttle.total(), 8u);
    EXPECT_EQ(throttle.key_count(), 2u);
}

}  // namespace
