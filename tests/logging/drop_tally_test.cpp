// The throttled report of dropped records: every record dropped reaches some
// line, whichever way the drops and the lines fall.
#include <gtest/gtest.h>

#include "logging/drop_tally.h"

namespace {

using velmor::DropTally;
constexpr std::uint64_t kMinute = DropTally::kDefaultIntervalNs;

TEST(DropTally, EveryDropIsReportedOnceAndTheLinesAddUpToTheTotal) {
    DropTally tally;
    DropTally::Counts reported{};
    auto report = [&](const std::optional<DropTally::Counts>& line) {
        if (!line) return false;
        for (std::size_t i = 0; i < DropTally::kKinds; ++i) reported[i] += (*line)[i];
        return true;
    };
    // The first drop is reported at once.
    EXPECT_TRUE(report(tally.add({5, 1, 0}, 1'000)));
    // Within the window: held back, also at a save, which is asked again.
    EXPECT_FALSE(report(tally.add({7, 0, 2}, 2'000)));
    EXPECT_FALSE(report(tally.add({0, 3, 0}, 3'000)));
    EXPECT_FALSE(report(tally.due(kMinute)));
    // Once the window has passed, the next save reports what was held back,
    // with no new drop of its own.
    const auto held = tally.due(1'000 + kMinute);
    ASSERT_TRUE(held);
    EXPECT_EQ(*held, (DropTally::Counts{7, 3, 2}));
    report(held);
    // Nothing pending: nothing due, even at shutdown.
    EXPECT_FALSE(report(tally.due(10 * kMinute, true)));
    // Shutdown reports a held-back count whatever the window.
    EXPECT_FALSE(report(tally.add({0, 0, 0}, 10 * kMinute)));
    EXPECT_TRUE(report(tally.add({1, 0, 0}, 10 * kMinute)));
    EXPECT_FALSE(report(tally.add({4, 0, 0}, 10 * kMinute + 1)));
    EXPECT_TRUE(report(tally.due(10 * kMinute + 2, true)));
    EXPECT_EQ(reported, tally.total());
    EXPECT_EQ(reported, (DropTally::Counts{17, 4, 2}));
}

}  // namespace
