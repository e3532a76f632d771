// The log writer: file creation, chaining, checkpoints, flush modes, rotation,
// reset after a snapshot, restarts and the repair of a torn last frame.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sys/types.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "graph/temporal_graph.h"

#include "log_frames.h"
#include "support/log_capture.h"
#include "util/kept_aside.h"
#include "wal/log_scan.h"

namespace velmor::wal {
namespace {

using namespace testing_support;
namespace fs = std::filesystem;
using velmor::testing::file_size;

// Writer tests over LogFixture's log, key file and settable clock.
class WalWriterTest : public ::testing::Test, public LogFixture {};

TEST_F(WalWriterTest, NewLogGetsHeaderAndFirstFrameStartsTheChain) {
    auto wal = open(0);
    // A new log holds only the 8-byte file header, and with nothing to check, its chain starts
    // trusted.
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
    // This is the link: frame 2's previous hash is SHA-256 over frame 1's 60-byte header and
    // payload, with the footer left out.
    EXPECT_EQ(f[1].prev, sha256_pair(&bytes[f[0].offset], 60 + f[0].len, nullptr, 0));
    struct stat st {};
    ::stat(log.c_str(), &st);
    // The file is created readable and writable by the owner only.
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
    // The edge type moves to the front of a CLOSE record: FEEDS is written as 1, ahead of 0, 22,
    // 44 and 55.
    wal->log_close_edge(0, 22, EdgeType::FEEDS, 44, 55);
    AgentClaim c;
    c.claim_id = "id";
    wal->log_agent_claim(c);
    auto f = frames_of(log);
    ASSERT_EQ(f.size(), 3u);
    EXPECT_EQ(f[0].payload, "ADD 1 11 my app 22 sh 33 44");
    EXPECT_EQ(f[1].payload, "CLOSE 1 0 22 44 55");
    // A claim's payload is the binary claim record, not text.
    auto rec = encode_claim_record(c);
    EXPECT_EQ(f[2].payload, std::string(rec.begin(), rec.end()));
}

TEST_F(WalWriterTest, CheckpointEveryIntervalDataFrames) {
    struct Case {
        std::uint32_t interval;
        int frames;
        std::vector<std::uint64_t> checkpoints;
    };
    // The writer is still open when seqs_of runs, so no closing checkpoint is counted. E.g.
    // interval 3 over 7 frames gives 1 2 3 cp4 5 6 7 cp8 9, and interval 0 writes no checkpoint.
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
        log_n(*wal, 5);  // 1 2 3 cp4 5 6, cp7 at close
    }
    // As a crash leaves it: the closing checkpoint never written.
    velmor::testing::shrink_by(log, kFrameOverhead + kCheckpointPayloadSize);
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
    // Frame 7 links to the head the reopened writer computed from the file, so the chain carries
    // on across the restart.
    EXPECT_EQ(f[6].prev, head_before);
}

TEST_F(WalWriterTest, HeaderOnlyLogStartsTrustedAndWritesNothing) {
    { auto wal = open(0); }
    auto wal = open(0);
    EXPECT_EQ(file_size(log), 8u);
    // snapshot_position is the next sequence to write: 1 here, 4 after three frames and a reset,
    // and 3 after two intact frames and a torn one.
    EXPECT_TRUE(wal->chain_trusted);
    EXPECT_EQ(wal->snapshot_position(), 1u);
}

TEST_F(WalWriterTest, DeferredModeQueuesCapsAndFlushes) {
    auto wal = open(0);
    // In deferred mode frames wait in memory; only switching back to immediate mode writes them.
    wal->set_flush_mode(false);
    log_n(*wal, 3);
    EXPECT_EQ(file_size(log), 8u);
    wal->set_flush_mode(false);
    EXPECT_EQ(file_size(log), 8u) << "staying deferred writes nothing";
    wal->set_flush_mode(true);
    EXPECT_EQ(seqs_of(log), (std::vector<std::uint64_t>{1, 2, 3}));

    wal->set_flush_mode(false);
    // This writes one frame more than the queue holds. The full queue is written out before the
    // extra frame is queued, leaving exactly one pending.
    log_n(*wal, static_cast<int>(Wal::kMaxDeferredFrames) + 1, 3);
    EXPECT_EQ(seqs_of(log).size(), 3u + Wal::kMaxDeferredFrames) << "the full queue was written first";
    EXPECT_EQ(wal->deferred_frames(), 1u);
    wal->flush_deferred();
    EXPECT_EQ(wal->deferred_frames(), 0u);
    EXPECT_EQ(seqs_of(log).back(), 4u + Wal::kMaxDeferredFrames);
}

TEST_F(WalWriterTest, DeferredCheckpointLandsAfterQueuedFramesAndDestructorFlushesAndSeals) {
    {
        // With interval 2, the checkpoint is queued after frame 2 and ahead of frame 4, rather
        // than being written at once.
        auto wal = open(2);
        wal->set_flush_mode(false);
        log_n(*wal, 3);  // 1 2 cp3 4, all queued
        EXPECT_EQ(seqs_of(log), std::vector<std::uint64_t>{}) << "sealing forces no write in deferred mode";
        EXPECT_EQ(wal->deferred_frames(), 4u);
        wal->flush_deferred();
        EXPECT_EQ(seqs_of(log), (std::vector<std::uint64_t>{1, 2, 3, 4}));
        EXPECT_EQ(seqs_of(log, kCheckpointFrame), (std::vector<std::uint64_t>{3}));
    }
    EXPECT_EQ(seqs_of(log), (std::vector<std::uint64_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(seqs_of(log, kCheckpointFrame), (std::vector<std::uint64_t>{3, 5})) << "the last frame sealed at close";
}

TEST_F(WalWriterTest, RotationKeepsOlderGenerationChainAndSequence) {
    // The rotation limit is 400 bytes; each frame here is 76 bytes of framing plus a 15-byte
    // payload.
    auto wal = open(0, 400);
    log_n(*wal, 4);  // 4 frames of 91 bytes: 372 bytes, below the limit
    EXPECT_FALSE(fs::exists(log + ".1"));
    log_n(*wal, 1, 4);  // 463 bytes now
    EXPECT_FALSE(fs::exists(log + ".1"));
    // The head is captured before the rotating append, to check that frame 6 in the new file links
    // to frame 5 in ".1".
    Hash head = wal->chain_head();
    log_n(*wal, 1, 5);  // reached the limit: moved aside first
    ASSERT_TRUE(fs::exists(log + ".1"));
    EXPECT_EQ(seqs_of(log + ".1"), (std::vector<std::uint64_t>{1, 2, 3, 4, 5}));
    auto f = frames_of(log);
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].seq, 6u) << "sequence numbers never restart";
    EXPECT_EQ(f[0].prev, head) << "the new file's first frame names the old file's last";
}

TEST_F(WalWriterTest, RotationNeverReplacesAnOlderGenerationNoSnapshotCovers) {
    auto seq_range = [](std::uint64_t from, std::uint64_t to) {
        std::vector<std::uint64_t> out;
        for (std::uint64_t s = from; s <= to; ++s) out.push_back(s);
        return out;
    };
    auto wal = open(0, 400);
    // The sixth append rotates, so ".1" holds frames 1 to 5 and the live log starts at 6.
    log_n(*wal, 6);
    ASSERT_EQ(seqs_of(log + ".1"), seq_range(1, 5));
    // Full again while ".1" holds frames no snapshot has: it stays, the log grows.
    log_n(*wal, 10, 6);
    EXPECT_EQ(seqs_of(log + ".1"), seq_range(1, 5));
    EXPECT_EQ(seqs_of(log), seq_range(6, 16));
    // A snapshot covering only part of ".1" is not enough.
    wal->note_snapshot_covers(5);
    log_n(*wal, 1, 16);
    EXPECT_EQ(seqs_of(log + ".1"), seq_range(1, 5));
    // Once one covers all of it, the next append rotates.
    wal->note_snapshot_covers(wal->snapshot_position());
    log_n(*wal, 1, 17);
    EXPECT_EQ(seqs_of(log + ".1"), seq_range(6, 17));
    EXPECT_EQ(seqs_of(log), seq_range(18, 18));
}

TEST_F(WalWriterTest, ResetKeepsPreSnapshotAndStartsEmpty) {
    auto wal = open(0);
    log_n(*wal, 3);
    auto before = velmor::testing::read_bytes(log);
    // The full log goes to ".pre-snapshot" and the live file drops back to its header. The chain
    // restarts from an empty previous hash, while sequences go on from 4.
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
    // The next sequence stays 4 although the live log holds only its header.
    EXPECT_EQ(wal->snapshot_position(), 4u);
}

TEST_F(WalWriterTest, FailedBackupBeforeResetKeepsAppendingToTheOldLog) {
    auto wal = open(0);
    log_n(*wal, 2);
    // The reset cannot move the log aside, so it leaves the log and the chain as they were.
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
    // Five bytes off the end cut into frame 3's footer, which makes it a torn final write.
    velmor::testing::shrink_by(log, 5);
    auto wal = open(0);
    EXPECT_EQ(wal->snapshot_position(), 3u) << "the torn frame does not count";
    // The append replaces the torn frame at the same offset and reuses sequence 3. A valid end
    // equal to the file size shows that no torn bytes remain.
    log_n(*wal, 1, 7);
    auto f = frames_of(log);
    ASSERT_EQ(f.size(), 3u);
    EXPECT_EQ(f[2].offset, third.offset);
    EXPECT_EQ(f[2].seq, 3u);
    EXPECT_EQ(f[2].payload, "CLOSE 0 0 7 0 7");
    EXPECT_EQ(scan_log(log).valid_end, file_size(log));
}

// Lists paths in the fixture folder whose names begin with "velmor.wal.damaged-"; rfind from
// position 0 is a prefix test.
std::vector<std::string> damaged_files(const LogFixture& f) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(f.dir.path()))
        if (e.path().filename().string().rfind("velmor.wal.damaged-", 0) == 0) out.push_back(e.path().string());
    return out;
}

// A log kept aside at every start keeps the newest damaged copies only: each
// a name of its own, even within one second, and each older one removed with
// a WARN naming it.
TEST_F(WalWriterTest, DamagedCopiesAreKeptUnderNamesOfTheirOwnAndBounded) {
    auto wal = open(0);
    // With the clock pinned, every copy gets the same timestamp in its name, so from the second
    // copy on a counter suffix ("-1", ...) keeps the names apart.
    clock.set_now_ns(1'797'000'000'000'000'000ULL);
    velmor::testing::LogCapture capture;
    std::vector<std::string> kept;
    // This keeps two more copies than kMaxKeptAside, so the two oldest are removed, each with one
    // WARN.
    for (std::size_t i = 0; i < util::kMaxKeptAside + 2; ++i) {
        // The same source path is rewritten each round; only the contents tell the copies apart.
        const std::string broken = dir.write("velmor.wal.1", "broken " + std::to_string(i));
        kept.push_back(wal->keep_broken_aside(broken));
        ASSERT_FALSE(kept.back().empty());
        EXPECT_EQ(velmor::testing::read_file(kept.back()), "broken " + std::to_string(i));
    }
    EXPECT_EQ(kept[0], log + ".damaged-20261211T144000Z");
    EXPECT_EQ(kept[1], log + ".damaged-20261211T144000Z-1");
    const auto left = damaged_files(*this);
    EXPECT_EQ(left.size(), util::kMaxKeptAside);
    EXPECT_FALSE(fs::exists(kept[0]));
    EXPECT_FALSE(fs::exists(kept[1]));
    EXPECT_TRUE(fs::exists(kept[2]));
    EXPECT_EQ(capture.count("[WARN] [Wal] Removed the oldest kept-aside copy " + kept[0] + " ("), 1u)
        << capture.text();
    EXPECT_EQ(capture.count("Removed the oldest kept-aside copy"), 2u);
}

// Replay stops where the writer's scan stops: anything after that point that
// is not one torn final write means the file is moved aside, never appended to.
TEST_F(WalWriterTest, DamagedLogIsMovedAsideWhole) {
    struct Case {
        const char* name;
        std::function<void(const std::string&)> damage;
    };
    const Case cases[] = {
        {"length runs past the end", [](const std::string& p) { velmor::testing::set_le(p, frames_of(p)[1].offset + 16, 100000, 4); }},
        {"frame magic", [](const std::string& p) { velmor::testing::flip_byte(p, frames_of(p)[1].offset, 0x01); }},
        {"footer magic", [](const std::string& p) { auto f = frames_of(p)[1]; velmor::testing::flip_byte(p, f.offset + 60 + f.len, 0x01); }},
        {"footer sequence", [](const std::string& p) { auto f = frames_of(p)[1]; velmor::testing::flip_byte(p, f.offset + 60 + f.len + 8, 0x01); }},
        {"file magic", [](const std::string& p) { velmor::testing::flip_byte(p, 0, 0x01); }},
        {"version 2 read as 1", [](const std::string& p) { velmor::testing::set_byte(p, 4, 1); }},
        {"unknown version", [](const std::string& p) { velmor::testing::set_byte(p, 4, 9); }},
        {"garbage after the last frame", [](const std::string& p) {
             auto b = velmor::testing::read_bytes(p);
             b.insert(b.end(), 100, 'x');
             velmor::testing::write_bytes(p, b);
         }},
    };
    for (const Case& c : cases) {
        // Each case starts without earlier damaged copies and without a log.
        for (auto& f : damaged_files(*this)) fs::remove(f);
        fs::remove(log);
        {
            auto wal = open(0);
            log_n(*wal, 3);
        }
        c.damage(log);
        const auto damaged = velmor::testing::read_bytes(log);
        clock.set_now_ns(1'797'000'000'000'000'000ULL);
        auto wal = open(0);
        ::testing::internal::CaptureStdout();
        // Stdout is captured only from after open, so the ERROR naming both paths must come from
        // this first append.
        log_n(*wal, 2, 9);
        const std::string out = ::testing::internal::GetCapturedStdout();
        auto aside = damaged_files(*this);
        ASSERT_EQ(aside.size(), 1u) << c.name;
        EXPECT_EQ(velmor::testing::read_bytes(aside[0]), damaged) << c.name;
        EXPECT_NE(out.find("[ERROR] [Wal] Log " + log), std::string::npos) << c.name << out;
        EXPECT_NE(out.find(aside[0]), std::string::npos) << c.name << ": the ERROR names both paths";
        // The damaged file is not treated as a generation to rotate into ".1".
        EXPECT_FALSE(fs::exists(log + ".1")) << c.name;
        auto f = frames_of(log);
        ASSERT_EQ(f.size(), 2u) << c.name;
        EXPECT_EQ(f[0].payload, "CLOSE 0 0 9 0 9") << c.name;
        EXPECT_EQ(f[0].prev, Hash{}) << c.name;
        EXPECT_GE(f[0].seq, 4u) << c.name << ": numbers continue after the damaged file's";
        EXPECT_TRUE(wal->chain_trusted) << c.name;
    }
}

// One flipped bit in frame 11's sequence number used to hide everything
// appended after it.
TEST_F(WalWriterTest, AppendsAfterAFlippedSequenceBitStayReachable) {
    const std::string rotated = log + ".1";
    // Three junk bytes in ".1" must survive untouched, which shows the damaged log goes to a
    // damaged- name instead.
    velmor::testing::write_bytes(rotated, {1, 2, 3});
    {
        auto wal = open(5);
        log_n(*wal, 17);  // 21 frames: checkpoints at 6, 12, 18 and 21 (at close)
    }
    // The sequence field starts at header offset 8. In the little-endian number, byte 5 holds bits
    // 40 to 47, and 0x04 in it is bit 42. The header then reads 2^42 + 11 while the footer still
    // says 11.
    velmor::testing::flip_byte(log, frames_of(log)[10].offset + 8 + 5, 0x04);  // frame 11 becomes 2^42 + 11
    {
        // Start-up as the daemon runs it: construct, replay, then append.
        auto wal = open(5);
        TemporalGraph g(0, 0.0f, clock, std::chrono::milliseconds(5));
        auto r = wal->replay(g);
        ASSERT_EQ(r.breaks.size(), 1u);
        EXPECT_EQ(r.breaks[0].message, "footer sequence mismatch");
        // As at start-up, the writer trusts the chain only when replay found no break.
        wal->chain_trusted = r.ok;
        log_n(*wal, 20, 100);
    }
    auto aside = damaged_files(*this);
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(velmor::testing::read_bytes(rotated), (std::vector<std::uint8_t>{1, 2, 3})) << "\".1\" untouched";
    EXPECT_EQ(seqs_of(aside[0]).size(), 21u);
    const auto fresh = seqs_of(log, kDataFrame);
    ASSERT_EQ(fresh.size(), 20u) << "every appended frame is in the new log";
    // New sequences start one past the highest header number in the damaged file, 2^42 + 11.
    EXPECT_EQ(fresh.front(), (1ULL << 42) + 12) << "after the highest number in any frame of the damaged file";
    EXPECT_TRUE(std::is_sorted(fresh.begin(), fresh.end()));

    TemporalGraph g(0, 0.0f, clock, std::chrono::milliseconds(5));
    auto k = keys();
    // Replaying the new log on its own passes, with a checkpoint after its first data frame.
    auto r = replay_log(log, g, *k, {}).result;
    EXPECT_TRUE(r.ok);
    EXPECT_GT(r.last_checkpoint_seq, fresh.front()) << "the new log is trusted and sealed";

    // Restarting on the new log keeps the series.
    auto wal = open(5);
    EXPECT_GT(wal->snapshot_position(), seqs_of(log).back());
}

// A log path that is a symbolic link, a FIFO or a folder is never written
// through; every dropped frame is counted and reported, at most once a minute.
TEST_F(WalWriterTest, UnwritableLogPathDropsFramesLoudly) {
    // target stays empty in every case, which shows no frame went through the link.
    const std::string target = dir.file("target.wal");
    velmor::testing::write_bytes(target, {});
    struct Case {
        const char* name;
        std::function<void()> make;
    };
    const Case cases[] = {
        {"symbolic link", [&] { fs::create_symlink(target, log); }},
        {"FIFO", [&] { ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0); }},
        {"folder", [&] { fs::create_directory(log); }},
    };
    for (const Case& c : cases) {
        // This uses remove_all because the previous case may have left a folder at the path.
        fs::remove_all(log);
        c.make();
        ::testing::internal::CaptureStdout();
        auto wal = open(1);
        log_n(*wal, 3);
        // Fifty-nine seconds after the first report the count is not reported again. One more
        // second, 60 in all, brings a report with the running total.
        clock.advance_ns(59'000'000'000ULL);
        log_n(*wal, 1);
        std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(wal->frames_dropped(), 4u) << c.name;
        EXPECT_NE(out.find("[ERROR] [Wal] Cannot write to log " + log), std::string::npos) << c.name << out;
        EXPECT_NE(out.find("1 frame(s) dropped so far"), std::string::npos) << c.name;
        EXPECT_EQ(out.find("4 frame(s) dropped so far"), std::string::npos) << c.name << ": not within the minute";
        ::testing::internal::CaptureStdout();
        clock.advance_ns(1'000'000'000ULL);
        log_n(*wal, 1);
        out = ::testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("5 frame(s) dropped so far"), std::string::npos) << c.name << out;
        EXPECT_EQ(velmor::testing::file_size(target), 0u) << c.name << ": nothing written through the link";
    }
}

TEST_F(WalWriterTest, Version1LogIsAppendedWithVersion1Records) {
    std::vector<std::uint8_t> v1;
    const std::string payload = "CLOSE 0 1 2 3 4";
    // A version-1 record holds the magic, version 1 and sequence 0, then the payload length and
    // CRC, then the payload, with no footer or chain hash.
    write_u32(v1, kMagic);
    write_u32(v1, 1);
    write_u64(v1, 0);
    write_u32(v1, static_cast<std::uint32_t>(payload.size()));
    write_u32(v1, crc32(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
    v1.insert(v1.end(), payload.begin(), payload.end());
    velmor::testing::write_bytes(log, v1);
    auto wal = open(1);
    EXPECT_FALSE(wal->is_v2());
    // The appended payload has the same 15 bytes, so a doubled file size shows one version-1
    // record and no checkpoint, even though the interval is 1.
    log_n(*wal, 1);
    auto bytes = velmor::testing::read_bytes(log);
    ASSERT_EQ(bytes.size(), 2 * v1.size());
    EXPECT_EQ(load_u32(&bytes[v1.size() + 4]), 1u);
    EXPECT_EQ(load_u64(&bytes[v1.size() + 8]), 1u) << "continues after the existing record";
}

TEST_F(WalWriterTest, UnusableKeySkipsCheckpointsButKeepsLogging) {
    fs::create_directories(fs::path(key_path).parent_path());
    velmor::testing::TempDir other;
    // A 31-byte key file, one byte short of a 32-byte key.
    std::string bad = other.write("k", std::string(31, 'x'));
    fs::copy_file(bad, key_path);
    auto wal = open(1);
    log_n(*wal, 3);
    EXPECT_EQ(seqs_of(log), (std::vector<std::uint64_t>{1, 2, 3}));
    EXPECT_EQ(file_size(key_path), 31u) << "the damaged key is left for the user to fix";
    fs::remove(key_path);
    // With the bad key file gone, the next data frame, 4, is sealed by checkpoint 5.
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
    // Each case names the checkpoint expected for a sequence, which is the latest at or below it.
    // So 5 gives checkpoint 4 (frame 3) and 100 gives checkpoint 6 (frame 5). Sequence 1 has none
    // at or below it and throws.
    const Case cases[] = {
        {5, 3, ""}, {4, 3, ""}, {100, 5, ""}, {1, std::string::npos, "no checkpoint found for sequence"}};
    for (const Case& c : cases) {
        const std::string out = dir.file("export.bin");
        try {
            wal->export_checkpoint(c.seq, out);
            // A case that expects an error but gets none fails here.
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
    // Export reads the log file itself, so it fails once the file is gone.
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
