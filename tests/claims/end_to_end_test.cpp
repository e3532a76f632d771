// From a kernel observation to a corroborated claim: builder, corroborator,
// ingestion, log and journal all running, and the log passing `velmord verify`.
#include <gtest/gtest.h>

#include "event_bus/event_bus.h"
#include "graph/graph_builder.h"
#include "ingestion_fixture.h"
#include "logging/logging.h"
#include "normalization/feature_extractor_registry.h"
#include "wal/verify.h"
#include "wal/wal_format.h"

namespace velmor {
namespace {

using testing::wait_until;

TEST(EndToEnd, FeedEdgeCorroboratesAClaimFileEverywhere) {
    testing::IngestionRig r;
    r.service->set_journal(&r.journal);
    ThreadSafeQueue<VelmorEvent> queue;
    event_bus::EventBus bus;
    normalization::FeatureExtractorRegistry registry;
    GraphBuilder builder(r.graph, queue, *r.log, 256);
    builder.set_event_bus(&bus);
    builder.set_extractor_registry(&registry);
    builder.corroborator = &r.corroborator;

    const std::uint64_t t = r.clock.now_ns();
    VelmorEvent feed;
    feed.edge_type = EdgeType::FEEDS;
    feed.timestamp_ns = t;
    feed.pid = 4242;
    feed.process_name = "writer";
    feed.target_pid = 4343;
    feed.target_name = "reader";
    feed.inode = 987654;
    queue.enqueue(feed);
    builder.start();
    r.service->start();
    ASSERT_TRUE(wait_until([&] { return builder.events_processed.load() == 1; }));

    r.drop("w.claim.json", R"({"agent_id":"agent-7","agent_session_id":"e2e","claim_type":"FILE_WRITE",)"
                           R"("claimed_outcome":"SUCCESS","reported_at_ns":)" + std::to_string(t) +
                               R"(,"claimed_action":{"path":"/tmp/out.bin","pid":4242,"inode":"987654"}})");
    ASSERT_TRUE(wait_until([&] { return r.service->processed_claims() == 1; }));
    r.service->stop();
    builder.stop();

    auto claims = r.service->query_claims("e2e", 0, "CORROBORATED");
    ASSERT_EQ(claims.size(), 1u);
    EXPECT_EQ(claims[0].corroborating_event_id, 1u);
    const std::string journal = testing::read_file(r.dir.file("home/activity.json"));
    EXPECT_NE(journal.find("\"agent_id\":\"agent-7\""), std::string::npos) << journal;
    EXPECT_NE(journal.find("\"grade\":\"CORROBORATED\""), std::string::npos) << journal;

    // The claim frame carries the grade, and the whole log verifies.
    const std::string bytes = testing::read_file(r.log->path());
    bool found = false;
    for (std::size_t at = wal::kFileHeaderSize; at + wal::kFrameOverhead <= bytes.size();) {
        const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data() + at);
        const std::uint32_t len = wal::load_u32(p + 16);
        if (p[6] == wal::kDataFrame && wal::is_claim_record(p + 60, len)) {
            found = wal::decode_claim_record(p + 60, len).status == ClaimStatus::CORROBORATED;
        }
        at += wal::kFrameOverhead + len;
    }
    EXPECT_TRUE(found);
    std::string path = r.log->path();
    std::string config = r.dir.file("none.conf");
    const char* argv[] = {"velmord", "verify", "--wal", path.c_str(), "--config", config.c_str()};
    const LogLevel level = Logger::get_min_level();
    ::testing::internal::CaptureStdout();
    const int status = wal::run_verify(6, const_cast<char**>(argv));
    std::string report = ::testing::internal::GetCapturedStdout();
    Logger::set_min_level(level);
    EXPECT_EQ(status, 0) << report;
}

}  // namespace
}  // namespace velmor
