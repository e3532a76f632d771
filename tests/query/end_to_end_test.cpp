// From a damaged write-ahead log to a WHY answer: the log is written by the
// real writer, one payload byte of its last ADD frame is flipped, the replay's
// progress callback fills the engine's sequence map, and a parsed WHY carries
// the integrity warning. A SNAPSHOT taken afterwards loads back whole.
#include <gtest/gtest.h>

#include "query_fixture.h"
#include "wal/log_frames.h"

namespace velmor::query {
namespace {

using namespace velmor::query::testing;
using namespace velmor::wal::testing_support;

TEST(EndToEndTest, DamagedLogToWhyWarningAndSnapshotRoundTrip) {
    LogFixture logs;
    std::uint64_t last_seq = 0;
    {
        velmor::testing::GraphFixture source;
        std::uint64_t x = source.entity(100, "x"), y = source.entity(101, "y"), z = source.entity(102, "z");
        std::unique_ptr<wal::Wal> writer = logs.open(1000);
        writer->set_flush_mode(true);
        for (auto [src, dst, key] : {std::tuple{y, x, 1}, std::tuple{z, y, 2}, std::tuple{z, x, 3}}) {
            CausalEdge e = velmor::testing::make_edge(src, dst, EdgeType::BLOCKS, key, kT0);
            source.g().add_edge(e);
            writer->log_add_edge(e, source.g().entities.at(src).name, source.g().entities.at(dst).name);
        }
        writer->flush_deferred();
    }
    // Cut the checkpoint the writer seals with at close, as a crash would leave
    // it, so the damaged frame is the log's last.
    ASSERT_EQ(frames_of(logs.log).back().kind, wal::kCheckpointFrame);
    velmor::testing::shrink_by(logs.log, wal::kFrameOverhead + wal::kCheckpointPayloadSize);
    std::vector<FrameInfo> frames = frames_of(logs.log);
    ASSERT_FALSE(frames.empty());
    const FrameInfo last = frames.back();
    last_seq = last.seq;
    velmor::testing::flip_byte(logs.log, last.offset + 60 + last.len / 2, 0x01);

    QueryFixture fx;
    fx.engine->replay_summary =
        logs.open(1000)->replay(fx.g(), nullptr, [&](std::uint64_t seq, std::uint64_t start_ns) {
            fx.engine->wal_seq_time[seq] = start_ns;
        });
    EXPECT_FALSE(fx.engine->wal_seq_time.empty());
    EXPECT_EQ(fx.engine->wal_seq_time.count(last_seq), 0u);  // never applied
    EXPECT_EQ(fx.g().edges.size(), 2u);

    QueryResult r = fx.run("WHY pid=100");
    ASSERT_TRUE(r.success) << r.message;
    EXPECT_EQ(r.chain.size(), 3u);  // x ← y ← z survives the lost z → x frame
    const std::string seq = std::to_string(last_seq);
    EXPECT_EQ(r.integrity_warning, "WAL integrity breaks in queried range: [seq=" + seq +
                                       " kind=hash_mismatch detail=frame CRC mismatch] [seq=" + seq +
                                       " kind=hash_mismatch detail=CRC32 mismatch] ");

    fx.engine->snapshot_path = logs.dir.file("graph.snap");
    ASSERT_TRUE(fx.run("SNAPSHOT").success);
    TemporalGraph loaded(3600, 0.0f, fx.clock, std::chrono::milliseconds(1));
    ASSERT_TRUE(loaded.load_snapshot(fx.engine->snapshot_path));
    EXPECT_EQ(loaded.entities.size(), fx.g().entities.size());
    EXPECT_EQ(loaded.edges.size(), fx.g().edges.size());
}

}  // namespace
}  // namespace velmor::query
