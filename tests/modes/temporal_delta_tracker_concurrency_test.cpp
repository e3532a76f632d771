// The supervision loop records while web and investigation workers compare and
// the wipe clears: every reader sees whole snapshots.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "modes/temporal_delta_tracker.h"
#include "support/manual_clock.h"

namespace velmor {
namespace {

TEST(TrackerConcurrency, RecordCompareAndClearAtOnce) {
    testing::ManualClock clock;
    TemporalDeltaTracker tracker{clock};
    std::atomic<bool> done{false};

    std::thread recorder([&] {
        for (int i = 0; i < 2000; ++i) {
            clock.advance_ns(30'000'000'000ULL);
            // Two applications that always move together: a reader seeing one
            // without the other saw a torn snapshot.
            tracker.record_snapshot({{"a", static_cast<double>(i), 10.0, 1}, {"b", static_cast<double>(i), 10.0, 1}});
            if (i % 500 == 499) tracker.clear();
        }
        done = true;
    });
    std::vector<std::thread> readers;
    for (int r = 0; r < 2; ++r) {
        readers.emplace_back([&] {
            while (!done) {
                EXPECT_LE(tracker.snapshot_count(), TemporalDeltaTracker::kMaxSnapshots);
                TemporalDelta d = tracker.compute_delta(3'600'000);
                EXPECT_TRUE(d.changes.size() == 0 || d.changes.size() == 2) << d.changes.size();
                EXPECT_LE(d.from_ms, d.to_ms);
            }
        });
    }
    recorder.join();
    for (auto& t : readers) t.join();
    EXPECT_EQ(tracker.snapshot_count(), 0u);
}

}  // namespace
}  // namespace velmor
