// A small journal on disk, read by a real ActivityStore whose clock is the one
// the Recall builders read, in a local time zone with daylight saving so that
// "yesterday" or "3pm" cannot pass by reading UTC.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <string>

#include "support/journal_fixture.h"
#include "support/local_time.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"

namespace velmor::testing {

inline constexpr std::uint64_t kMinuteMs = 60'000;
inline constexpr std::uint64_t kHourMs = 3'600'000;
inline constexpr std::uint64_t kDayMs = 86'400'000;

class RecallFixture : public ::testing::Test {
protected:
    void SetUp() override {
        now_ = local_ms(2026, 6, 17, 16, 30);  // a Wednesday, summer time (UTC+2)
        clock_.set_now_ns(now_ * 1'000'000ULL);
    }

    void session(const std::string& app, std::uint64_t start, std::uint64_t minutes) {
        records_.sessions.push_back({"", app, "", start, minutes == 0 ? 0 : start + minutes * kMinuteMs});
    }
    void edit(const std::string& path, std::uint64_t t) {
        const auto slash = path.rfind('/');
        records_.edits.push_back({"", path, slash == std::string::npos ? path : path.substr(slash + 1), t});
    }
    void claim(const std::string& agent, const std::string& type, const std::string& path, std::uint64_t t,
               const std::string& grade = "REPORTED") {
        records_.claims.push_back({"", agent, "s1", type, path, grade, "SUCCESS", t});
    }

    // The records so far, loaded the way start-up loads them.
    activity::ActivityStore& store() {
        store_ = load_journal(dir_.file("activity.json"), records_, clock_);
        return *store_;
    }

    TempDir dir_;
    ManualClock clock_;
    JournalRecords records_;
    std::uint64_t now_ = 0;

private:
    std::unique_ptr<activity::ActivityStore> store_;
    velmor::testing::ScopedTimeZone zone_;  // in force for the whole test
};

}  // namespace velmor::testing
