// The log writer: file creation, chaining, checkpoints, flush modes, rotation,
// reset after a snapshot, restarts and the repair of a torn last frame.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "log_frames.h"
#include "wal/log_scan.h"

namespace velmor::wal {
namespace {

using namespace testing_support;
namespace fs = std::filesystem;
using velmor::testing::file_size;

class WalWriterTest : public ::testing::Test, public LogFixture {};

TEST_F(WalWriterTest, NewLogGetsHeaderAndFirstFrameStartsTheChain) {
    auto wal = open(0);
    EXPECT_EQ(file_size(log), 8u);
    EXPECT_TRUE(wal->chain_trusted);
    log_n(*wal, 2);
    auto f = frames_of(log);
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(f[0].seq, 1u);
    EXPECT_EQ(f[0].prev, Hash{});
    EXPECT_EQ(f[0].payload, "CLOSE 0 0 0 0 0");
    EXPECT_EQ(f[1].seq, 2u);
    auto bytes = velmor::testing::read_bytes(log);
    EXPECT_EQ(f[1].prev, sha256_pair(&bytes[f[0].offset], 60 + f[0].len, nullptr, 0));
    struct stat st {};
    ::stat(log.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(WalWriterTest, RecordsAreWrittenAsTheFormatSays) {
    auto wal = open(0);
    CausalEdge e;
    e.type = EdgeType::FEEDS;
    e.src_id = 11;
    e.dst_id = 22;
    e.start_ts = 33;
    e.metadata = 44;
    wal->log_add_edge(e, "my app", "sh");
    wal->log_close_edge(0, 22, EdgeType::FEEDS, 44, 55);
    AgentClaim c;
    c.claim_id = "id";
    wal->log_agent_claim(c);
    auto f = frames_of(log);
    ASSERT_EQ(f.size(), 3u);
    EXPECT_EQ(f[0].payload, "ADD 1 11 my app 22 sh 33 44");
    EXPECT_EQ(f[1].payload, "CLOSE 1 0 22 44 55");
    auto rec = encode_claim_record(c);
    EXPECT_EQ(f[2].payload, std::string(rec.begin(), rec.end()));
}

TEST_F(WalWriterTest, CheckpointEveryIntervalDataFrames) {
    struct Case {
        std::uint32_t interval;
        int frames;
        std::vector<std::uint64_t> checkpoints;
    };
    const Case cases[] = {{0, 5, {}}, {1, 3, {2, 4, 6}}, {3, 7, {4, 8}}};
    for (const Case& c : cases) {
        fs::remove(log);
        auto wal = open(c.interval);
        log_n(*wal, c.frames);
        EXPECT_EQ(seqs_of(log, kCheckpointFrame), c.checkpoints) << "interval " << c.interval;
    }
    // The seal is over the chain head as it stood before the checkpoint.
    auto f = frames_of(log);
    Key key = keys()->get_key();
    EXPECT_TRUE(checkpoint_seal_matches(reinterpret_cast<const std::uint8_t*>(f[3].payload.data()), key));
    EXPECT_EQ(f[3].payload.substr(0, 32), std::string(f[3].prev.begin(), f[3].prev.end()));
}

TEST_F(WalWriterTest, RestartContinuesSequenceChainAndCheckpointCount) {
    {
        auto wal = open(3);
        wal->chain_trusted = true;
        log_n(*wal, 5);  // 1 2 3 cp4 5 6
    }
    Hash head_before;
    {
        auto wal = open(3);
        EXPECT_FALSE(wal->chain_trusted) << "a log with frames is untrusted until verified";
        head_before = wal->chain_head();
        wal->chain_trusted = true;  // as start-up does after a clean replay
        log_n(*wal, 1, 5);  // 7, then the count reaches 6 data frames: cp 8
    }
    auto f = frames_of(log);
    ASSERT_EQ(f.size(), 8u);
    EXPECT_EQ(seqs_of(log, kCheckpointFrame), (std::vector<std::uint64_t>{4, 8}));
    EXPECT_EQ(f[6].seq, 7u);
    EXPECT_EQ(f[6].prev, head_before);
}

TEST_F(WalWriterTest, HeaderOnlyLogStartsTrustedAndWritesNothing) {
    { auto wal = open(0); }
    auto wal = open(0);
    EXPECT_EQ(file_size(log), 8u);
    EXPECT_TRUE(wal->chain_trusted);
    EXPECT_EQ(wal->snapshot_position(), 1u);
}

TEST_F(WalWriterTest, DeferredModeQueuesCapsAndFlushes) {
    auto wal = open(0);
    wal->set_flush_mode(false);
    log_n(*wal, 3);
    EXPECT_EQ(file_size(log), 8u);
    wal->set_flush_mode(false);
    EXPECT_EQ(file_size(log), 8u) << "staying deferred writes nothing";
    wal->set_flush_mode(true);
    EXPECT_EQ(seqs_of(log), (std::vector<std::uint64_t>{1, 2, 3}));

    wal->set_flush_mode(false);
    log_n(*wal, static_cast<int>(Wal::kMaxDeferredFrames) + 1, 3);
    EXPECT_EQ(seqs_of(log).size(), 3u + Wal::kMaxDeferredFrames) << "the full queue was written first";
    EXPECT_EQ(wal->deferred_frames(), 1u);
    wal->flush_deferred();
    EXPECT_EQ(wal->deferred_frames(), 0u);
    EXPECT_EQ(seqs_of(log).back(), 4u + Wal::kMaxDeferredFrames);
}

TEST_F(WalWriterTest, DeferredCheckpointLandsAfterQueuedFramesAndDestructorFlushes) {
    {
        auto wal = open(2);
        wal->set_flush_mode(false);
        log_n(*wal, 3);  // 1 2 cp3 then 4 queued
        EXPECT_EQ(seqs_of(log), (std::vector<std::uint64_t>{1, 2, 3}));
        EXPECT_EQ(seqs_of(log, kCheckpointFrame), (std::vector<std::uint64_t>{3}));
    }
    EXPECT_EQ(seqs_of(log), (std::vector<std::uint64_t>{1, 2, 3, 4}));
}

TEST_F(WalWriterTest, RotationKeepsOlderGenerationChainAndSequence) {
    auto wal = open(0, 400);
    log_n(*wal, 4);  // 4 frames of 91 bytes: 372 bytes, below the limit
    EXPECT_FALSE(fs::exists(log + ".1"));
    log_n(*wal, 1, 4);  // 463 bytes now
    EXPECT_FALSE(fs::exists(log + ".1"));
    Hash head = wal->chain_head();
    log_n(*wal, 1, 5);  // reached the limit: moved aside first
    ASSERT_TRUE(fs::exists(log + ".1"));
    EXPECT_EQ(seqs_of(log + ".1"), (std::vector<std::uint64_t>{1, 2, 3, 4, 5}));
    auto f = frames_of(log);
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].seq, 6u) << "sequence numbers never restart";
    EXPECT_EQ(f[0].prev, head) << "the new file's first frame names the old file's last";
}

TEST_F(WalWriterTest, ResetKeepsPreSnapshotAndStartsEmpty) {
    auto wal = open(0);
    log_n(*wal, 3);
    auto before = velmor::testing::read_bytes(log);
    wal->start_fresh_after_snapshot();
    EXPECT_EQ(file_size(log), 8u);
    EXPECT_EQ(velmor::testing::read_bytes(log + ".pre-snapshot"), before);
    EXPECT_TRUE(wal->chain_trusted);
    log_n(*wal, 1);
    auto f = frames_of(log);
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].prev, Hash{});
    EXPECT_EQ(f[0].seq, 4u);
}

TEST_F(WalWriterTest, RestartAfterResetOrRotationKeepsTheSeries) {
    {
        auto wal = open(0);
        log_n(*wal, 3);
        wal->start_fresh_after_snapshot();
    }
    auto wal = open(0);
    EXPECT_EQ(wal->snapshot_position(), 4u);
}

TEST_F(WalWriterTest, FailedBackupBeforeResetKeepsAppendingToTheOldLog) {
    auto wal = open(0);
    log_n(*wal, 2);
    fs::create_directories(log + ".pre-snapshot/occupied");  // rename onto a non-empty folder fails
    Hash head = wal->chain_head();
    wal->start_fresh_after_snapshot();
    log_n(*wal, 1, 2);
    auto f = frames_of(log);
    ASSERT_EQ(f.size(), 3u) << "nothing was truncated";
    EXPECT_EQ(f[2].seq, 3u);
    EXPECT_EQ(f[2].prev, head) << "the chain goes on";
}

TEST_F(WalWriterTest, TornLastFrameIsCutBeforeTheNextAppend) {
    {
        auto wal = open(0);
        log_n(*wal, 3);
    }
    const auto third = frames_of(log)[2];
    velmor::testing::shrink_by(log, 5);
    auto wal = open(0);
    EXPECT_EQ(wal->snapshot_position(), 3u) << "the torn frame does not count";
    log_n(*wal, 1, 7);
    auto f = frames_of(log);
    ASSERT_EQ(f.size(), 3u);
    EXPECT_EQ(f[2].offset, third.offset);
    EXPECT_EQ(f[2].seq, 3u);
    EXPECT_EQ(f[2].payload, "CLOSE 0 0 7 0 7");
    EXPECT_EQ(scan_log(log).valid_end, file_size(log));
}

TEST_F(WalWriterTest, DamagedFramesInsideTheLogAreMovedAsideNotCut) {
    {
        auto wal = open(0);
        log_n(*wal, 3);
    }
    auto before = velmor::testing::read_bytes(log);
    velmor::testing::set_le(log, frames_of(log)[1].offset + 16, 100000, 4);  // length runs past the end
    auto damaged = velmor::testing::read_bytes(log);
    auto wal = open(0);
    log_n(*wal, 1, 9);
    EXPECT_EQ(velmor::testing::read_bytes(log + ".1"), damaged);
    auto f = frames_of(log);
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].payload, "CLOSE 0 0 9 0 9");
}

TEST_F(WalWriterTest, Version1LogIsAppendedWithVersion1Records) {
    std::vector<std::uint8_t> v1;
    const std::string payload = "CLOSE 0 1 2 3 4";
    write_u32(v1, kMagic);
    write_u32(v1, 1);
    write_u64(v1, 0);
    write_u32(v1, static_cast<std::uint32_t>(payload.size()));
    write_u32(v1, crc32(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
    v1.insert(v1.end(), payload.begin(), payload.end());
    velmor::testing::write_bytes(log, v1);
    auto wal = open(1);
    EXPECT_FALSE(wal->is_v2());
    log_n(*wal, 1);
    auto bytes = velmor::testing::read_bytes(log);
    ASSERT_EQ(bytes.size(), 2 * v1.size());
    EXPECT_EQ(load_u32(&bytes[v1.size() + 4]), 1u);
    EXPECT_EQ(load_u64(&bytes[v1.size() + 8]), 1u) << "continues after the existing record";
}

TEST_F(WalWriterTest, UnusableKeySkipsCheckpointsButKeepsLogging) {
    fs::create_directories(fs::path(key_path).parent_path());
    velmor::testing::TempDir other;
    std::string bad = other.write("k", std::string(31, 'x'));
    fs::copy_file(bad, key_path);
    auto wal = open(1);
    log_n(*wal, 3);
    EXPECT_EQ(seqs_of(log), (std::vector<std::uint64_t>{1, 2, 3}));
    EXPECT_EQ(file_size(key_path), 31u) << "the damaged key is left for the user to fix";
    fs::remove(key_path);
    log_n(*wal, 1, 3);
    EXPECT_EQ(seqs_of(log, kCheckpointFrame), (std::vector<std::uint64_t>{5})) << "resumes once fixed";
}

}  // namespace
}  // namespace velmor::wal

namespace velmor::wal {
namespace {

using namespace testing_support;

class WalExportTest : public ::testing::Test, public LogFixture {};

TEST_F(WalExportTest, ExportsTheLatestCheckpointNotAboveTheSequence) {
    auto wal = open(1);
    log_n(*wal, 3);  // 1 cp2 3 cp4 5 cp6
    const auto frames = frames_of(log);
    struct Case {
        std::uint64_t seq;
        std::size_t frame;  // index of the expected checkpoint frame, or npos for an error
        std::string error;
    };
    const Case cases[] = {
        {5, 3, ""}, {4, 3, ""}, {100, 5, ""}, {1, std::string::npos, "no checkpoint found for sequence"}};
    for (const Case& c : cases) {
        const std::string out = dir.file("export.bin");
        try {
            wal->export_checkpoint(c.seq, out);
            ASSERT_NE(c.frame, std::string::npos) << "seq " << c.seq;
            auto b = velmor::testing::read_bytes(log);
            std::vector<std::uint8_t> expected(b.begin() + frames[c.frame].offset,
                                               b.begin() + frames[c.frame].offset + 60 + 80);
            EXPECT_EQ(velmor::testing::read_bytes(out), expected) << "seq " << c.seq;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), c.error) << "seq " << c.seq;
        }
    }

    try {
        wal->export_checkpoint(6, dir.file("no/such/folder/export.bin"));
        ADD_FAILURE() << "wrote into a missing folder";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "cannot write checkpoint export");
    }
    fs::remove(log);
    try {
        wal->export_checkpoint(6, dir.file("export.bin"));
        ADD_FAILURE() << "exported from a missing log";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "cannot open WAL");
    }
}

}  // namespace
}  // namespace velmor::wal
