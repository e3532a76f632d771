// What the document tests share: a journal loaded from records on one manual
// clock that the documents read too, a local zone with daylight saving (the
// documents must not depend on it), and a walk that finds any number in a
// document beyond a bound (a wrapped unsigned value shows up there).
#pragma once

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "activity/activity_store.h"
#include "briefing/briefing_context.h"
#include "support/journal_fixture.h"
#include "support/local_time.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"

namespace velmor::testing {

constexpr std::uint64_t kNowMs = 1'700'000'000'000ULL;
constexpr std::uint64_t kMinMs = 60'000;
constexpr std::uint64_t kHourMs = 3'600'000;

// A journal session; end 0 makes it the open one.
inline activity::AppSession session(const std::string& app, std::uint64_t start, std::uint64_t end) {
    return {"", app, "", start, end};
}

class DocumentTest : public ::testing::Test {
protected:
    void SetUp() override {
        context_.clock = &clock_;
    }

    // Replaces the journal by one holding exactly these records.
    void journal(const JournalRecords& records) {
        context_.activity = nullptr;
        store_ = load_journal(dir_.file("activity.json"), records, clock_);
        context_.activity = store_.get();
    }

    TempDir dir_;
    ManualClock clock_{kNowMs * 1'000'000};
    std::unique_ptr<activity::ActivityStore> store_;
    briefing::BriefingContext context_;

private:
    velmor::testing::ScopedTimeZone zone_;  // in force for the whole test
};

// The first number in doc above `bound`, or nullopt.
inline std::optional<double> number_above(const nlohmann::json& doc, double bound) {
    if (doc.is_number()) {
        const double v = doc.get<double>();
        return v > bound ? std::optional<double>(v) : std::nullopt;
    }
    if (doc.is_structured()) {
        for (const auto& child : doc) {
            if (auto v = number_above(child, bound)) return v;
        }
    }
    return std::nullopt;
}

}  // namespace velmor::testing
