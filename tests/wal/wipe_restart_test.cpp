// The log after a data wipe: a fresh file whose chain starts from nothing,
// sequence numbers that go on across the wipe and a restart, and no frame
// queued or grouped before the wipe written after it.
#include <gtest/gtest.h>

#include <filesystem>

#include "graph/temporal_graph.h"
#include "log_frames.h"

namespace velmor::wal {
namespace {

using namespace testing_support;
namespace fs = std::filesystem;

class WipeRestartTest : public ::testing::Test, public LogFixture {
protected:
    WipeRestartTest() { keys()->get_key(); }

    std::vector<std::string> data_payloads() {
        std::vector<std::string> p;
        for (auto& f : frames_of(log))
            if (f.kind == kDataFrame) p.push_back(f.payload);
        return p;
    }
    // What the wipe itself does to the files before the log restarts.
    void remove_generations() {
        fs::remove(log);
        fs::remove(log + kRotatedSuffix);
    }
};

TEST_F(WipeRestartTest, FreshFileStartsTheChainAnewAndNumbersGoOnAcrossARestart) {
    auto wal = open(4);
    log_n(*wal, 6);
    const std::uint64_t last_before = seqs_of(log).back();
    velmor::testing::write_bytes(log + kRotatedSuffix, {1, 2, 3});
    remove_generations();

    wal->start_fresh_after_wipe();
    auto frames = frames_of(log);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].kind, kCheckpointFrame) << "the first frame records where the numbers stand";
    EXPECT_GT(frames[0].seq, last_before);
    EXPECT_EQ(frames[0].prev, Hash{});
    EXPECT_EQ(wal->snapshot_position(), frames[0].seq + 1);

    log_n(*wal, 2, 100);
    EXPECT_EQ(data_payloads(), (std::vector<std::string>{"CLOSE 0 0 100 0 100", "CLOSE 0 0 101 0 101"}));
    const std::uint64_t last_after = seqs_of(log).back();

    // A restart on the fresh file: nothing from before, numbers never reused,
    // the chain whole.
    wal.reset();
    auto again = open(4);
    EXPECT_GT(again->snapshot_position(), last_after);
    log_n(*again, 1, 200);
    again.reset();
    TemporalGraph g(0, 0.0f, clock, std::chrono::milliseconds(5));
    auto k = keys();
    const ReplayResult replayed = replay_log(log, g, *k, {}).result;
    EXPECT_TRUE(replayed.ok);
    EXPECT_TRUE(replayed.breaks.empty());
    auto seqs = seqs_of(log);
    EXPECT_TRUE(std::is_sorted(seqs.begin(), seqs.end()));
    EXPECT_GT(seqs.front(), last_before);
}

TEST_F(WipeRestartTest, FramesQueuedBeforeTheWipeNeverReachTheFreshFile) {
    auto wal = open(0);
    // A group in flight: sealed in memory, its commit after the wipe.
    wal->begin_group();
    log_n(*wal, 3);
    remove_generations();
    wal->start_fresh_after_wipe();
    EXPECT_FALSE(wal->commit_group()) << "the builder must not announce what was wiped";
    EXPECT_TRUE(data_payloads().empty());

    // Deferred frames (quiet mode) waiting for their flush.
    wal->set_flush_mode(false);
    log_n(*wal, 3, 10);
    EXPECT_EQ(wal->deferred_frames(), 3u);
    remove_generations();
    wal->start_fresh_after_wipe();
    EXPECT_EQ(wal->deferred_frames(), 0u);
    wal->set_flush_mode(true);
    wal->flush_deferred();
    EXPECT_TRUE(data_payloads().empty());

    // The log goes on as usual afterwards.
    log_n(*wal, 1, 20);
    EXPECT_EQ(data_payloads(), std::vector<std::string>{"CLOSE 0 0 20 0 20"});
}

TEST_F(WipeRestartTest, ALinkLeftAtThePathIsReplacedNotFollowed) {
    auto wal = open(4);
    log_n(*wal, 2);
    const std::string outside = dir.file("outside.txt");
    velmor::testing::write_bytes(outside, {'k', 'e', 'e', 'p'});
    fs::remove(log);
    fs::create_symlink(outside, log);
    wal->start_fresh_after_wipe();
    EXPECT_FALSE(fs::is_symlink(log));
    EXPECT_EQ(velmor::testing::read_bytes(outside), (std::vector<std::uint8_t>{'k', 'e', 'e', 'p'}));
    log_n(*wal, 1, 5);
    EXPECT_EQ(data_payloads(), std::vector<std::string>{"CLOSE 0 0 5 0 5"});
}

}  // namespace
}  // namespace velmor::wal
