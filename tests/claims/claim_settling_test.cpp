// When the scan may judge a claims-folder entry that is no claim yet: driven
// with explicit times, as a file system that stamps odd times would.
#include "claims/claim_settling.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velmor {
namespace {

constexpr std::int64_t kSecond = 1'000'000'000LL;
constexpr std::int64_t kAskedAt = 1'800'000'000LL * kSecond;

// Each case asks about one entry at the times given, in order; the entry's
// modification time may change between asks (its writer wrote again).
TEST(ClaimSettling, AnEntryIsJudgedOnceUnchangedForTwoSecondsFromItsTimeOrFirstSight) {
    struct Ask {
        std::int64_t mtime_ns;
        std::int64_t now_ns;
        bool settled;
    };
    struct Case {
        const char* what;
        std::vector<Ask> asks;
    } cases[] = {
        {"changed long ago", {{kAskedAt - 10 * kSecond, kAskedAt, true}}},
        {"changed just now", {{kAskedAt, kAskedAt, false}, {kAskedAt, kAskedAt + 1 * kSecond, false}, {kAskedAt, kAskedAt + 2 * kSecond, true}}},
        {"a year ahead: counts from first sight",
         {{kAskedAt + 365 * 86400 * kSecond, kAskedAt, false},
          {kAskedAt + 365 * 86400 * kSecond, kAskedAt + 2 * kSecond - 1, false},
          {kAskedAt + 365 * 86400 * kSecond, kAskedAt + 2 * kSecond, true}}},
        {"rewritten ahead again: its time starts again",
         {{kAskedAt + 100 * kSecond, kAskedAt, false},
          {kAskedAt + 200 * kSecond, kAskedAt + 1 * kSecond, false},
          {kAskedAt + 200 * kSecond, kAskedAt + 2 * kSecond, false},
          {kAskedAt + 200 * kSecond, kAskedAt + 3 * kSecond, true}}},
        {"first seen late, changed before", {{kAskedAt - 1 * kSecond, kAskedAt, false}, {kAskedAt - 1 * kSecond, kAskedAt + 1 * kSecond, true}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ClaimSettling settling;
        for (std::size_t i = 0; i < c.asks.size(); ++i) {
            const Ask& a = c.asks[i];
            EXPECT_EQ(settling.settled("x.claim.json", a.mtime_ns, a.now_ns), a.settled) << "ask " << i;
        }
        EXPECT_EQ(settling.tracked(), 0u);  // a judged entry is forgotten
    }
}

// The first-seen times hold only entries the folder still has, and never more
// than the bound: a new entry past it waits, and is tracked once room frees.
TEST(ClaimSettling, FirstSeenTimesAreBoundedAndPrunedWhenEntriesGo) {
    ClaimSettling settling;
    const std::int64_t ahead = kAskedAt + 86400 * kSecond;
    std::vector<std::string> present;
    for (std::size_t i = 0; i < ClaimSettling::kMaxTracked; ++i) {
        present.push_back(std::to_string(i) + ".claim.json");
        ASSERT_FALSE(settling.settled(present.back(), ahead, kAskedAt));
    }
    EXPECT_EQ(settling.tracked(), ClaimSettling::kMaxTracked);
    // No room: not tracked, so not judged however long it waits.
    EXPECT_FALSE(settling.settled("late.claim.json", ahead, kAskedAt));
    EXPECT_FALSE(settling.settled("late.claim.json", ahead, kAskedAt + 10 * kSecond));
    EXPECT_EQ(settling.tracked(), ClaimSettling::kMaxTracked);

    present.resize(10);  // the rest went
    present.push_back("late.claim.json");
    settling.keep_only(present);
    EXPECT_EQ(settling.tracked(), 10u);
    EXPECT_FALSE(settling.settled("late.claim.json", ahead, kAskedAt + 10 * kSecond));
    EXPECT_TRUE(settling.settled("late.claim.json", ahead, kAskedAt + 12 * kSecond));
    settling.forget("0.claim.json");
    EXPECT_EQ(settling.tracked(), 9u);
}

}  // namespace
}  // namespace velmor
