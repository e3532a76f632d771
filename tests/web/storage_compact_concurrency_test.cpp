// Compaction requests on several web workers race the storage engine's own
// promotion thread and the pruner's appends to old hours: every edge handed
// to the warm tier is afterwards read back exactly once from the warm tier
// and the archive together, so no segment is lost or moved twice.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "graph/graph_records.h"
#include "storage/storage_engine.h"
#include "support/temp_dir.h"
#include "web/local_request.h"
#include "web/web_handler.h"

namespace velmor::web {
namespace storage_compact_concurrency_test {

TEST(StorageCompactConcurrency, RacingPassesLoseAndRepeatNoEdge) {
    constexpr std::uint64_t kHourNs = 3'600'000'000'000ULL;
    constexpr int kHours = 12;
    constexpr int kEdgesPerHour = 20;
    testing::TempDir dir;
    storage::StorageEngine engine(dir.file("storage"));
    WebHandler handler(nullptr, nullptr, nullptr, nullptr, &engine, nullptr, nullptr, nullptr, nullptr, nullptr,
                       dir.path().string(), "");
    const std::uint64_t now = util::SystemClock::instance().now_ns();
    const std::uint64_t first_hour = now - (kHours + 2) * kHourNs;

    engine.start();  // its thread makes a pass at once
    std::atomic<bool> done{false};
    std::vector<std::thread> compactors;
    for (int t = 0; t < 3; ++t) {
        compactors.emplace_back([&] {
            const WebRequest r = velmor::testing::local_request("POST", "/api/v1/storage/compact");
            while (!done.load()) EXPECT_EQ(handler.handle_request(r).status, 200);
        });
    }
    std::uint64_t id = 0;
    for (int i = 0; i < kEdgesPerHour; ++i) {
        for (int h = 0; h < kHours; ++h) {
            CausalEdge e;
            e.id = ++id;
            e.src_id = 1;
            e.dst_id = 2;
            e.start_ts = first_hour + static_cast<std::uint64_t>(h) * kHourNs + static_cast<std::uint64_t>(i);
            e.end_ts = e.start_ts + 1;
            engine.warm->append_edge(e);
        }
    }
    done = true;
    for (auto& t : compactors) t.join();
    engine.stop();
    engine.promote_old_segments();  // whatever came after the last pass

    std::map<std::uint64_t, int> seen;
    for (const CausalEdge& e : engine.warm->read_edges(0, UINT64_MAX)) ++seen[e.id];
    for (const CausalEdge& e : engine.archive->read_edges(0, UINT64_MAX)) ++seen[e.id];
    ASSERT_EQ(seen.size(), id);
    for (const auto& [edge, count] : seen) EXPECT_EQ(count, 1) << "edge " << edge;
    EXPECT_TRUE(engine.warm->read_edges(0, UINT64_MAX).empty()) << "every old hour reached the archive";
}

}  // namespace storage_compact_concurrency_test
}  // namespace velmor::web
