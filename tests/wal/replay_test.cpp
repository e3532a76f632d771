// Replay: every integrity break produced by damaging a real log, what is and is
// not applied, records with spaced names, claims, and replay after a snapshot's
// position across rotation and reset.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <tuple>

#include "graph/temporal_graph.h"
#include "log_frames.h"

namespace velmor::wal {
namespace {

using namespace testing_support;
namespace fs = std::filesystem;

// Collects every claim replay hands over, so tests can inspect them afterwards.
class FakeClaims : public ClaimSink {
public:
    void restore_claim(const AgentClaim& claim) override { claims.push_back(claim); }
    std::vector<AgentClaim> claims;
};

class ReplayTest : public ::testing::Test, public LogFixture {
protected:
    std::unique_ptr<TemporalGraph> graph() {
        return std::make_unique<TemporalGraph>(0, 0.0f, clock, std::chrono::milliseconds(5));
    }
    // Replays the fixture's log with a fresh provider on the fixture key path; from 0 and a null
    // sink are the defaults.
    ReplayResult replay(TemporalGraph& g, std::uint64_t from = 0, ClaimSink* sink = nullptr) {
        auto k = keys();
        ReplayOptions o;
        o.claims = sink;
        o.from_position = from;
        return replay_log(log, g, *k, o).result;
    }
    // n "ADD" records, each its own edge (distinct resource key i).
    void write_adds(Wal& wal, int n, int first = 0) {
        // Source and target stay fixed; only start_ts and metadata vary, so metadata i identifies
        // each edge and keys_in reads it back.
        for (int i = first; i < first + n; ++i) {
            CausalEdge e;
            e.type = EdgeType::BLOCKS;
            e.src_id = (100ULL << 32) | 1;
            e.dst_id = (200ULL << 32) | 2;
            e.start_ts = 1000 + static_cast<std::uint64_t>(i);
            e.metadata = static_cast<std::uint64_t>(i);
            wal.log_add_edge(e, "src", "dst");
        }
    }
    std::vector<std::uint64_t> keys_in(TemporalGraph& g) {
        std::vector<std::uint64_t> k;
        for (auto& [id, e] : g.edges) k.push_back(e.metadata);
        std::sort(k.begin(), k.end());
        return k;
    }
    static std::vector<std::uint64_t> range(std::uint64_t a, std::uint64_t b) {
        std::vector<std::uint64_t> v;
        for (auto i = a; i < b; ++i) v.push_back(i);
        return v;
    }
    // Each break as "seq kind message", making a whole result comparable to one vector of strings.
    std::vector<std::string> summary(const ReplayResult& r) {
        std::vector<std::string> s;
        for (auto& b : r.breaks) s.push_back(std::to_string(b.seq) + " " + b.kind + " " + b.message);
        return s;
    }
};

TEST_F(ReplayTest, IntactLogAppliesEverythingAndVerifiesCheckpoints) {
    {
        auto wal = open(2);
        write_adds(*wal, 5);  // 1 2 cp3 4 5 cp6 7, and cp8 at close
    }
    auto g = graph();
    auto r = replay(*g);
    EXPECT_TRUE(r.ok) << ::testing::PrintToString(summary(r));
    // entries_applied counts the five data records; checkpoint frames are not counted, while
    // last_checkpoint_seq names the final seal written at close.
    EXPECT_EQ(r.entries_applied, 5u);
    EXPECT_EQ(r.last_checkpoint_seq, 8u);
    EXPECT_EQ(keys_in(*g), range(0, 5));
}

TEST_F(ReplayTest, CutAnywhereInTheLastFrameGivesOneTruncation) {
    {
        auto wal = open(0);
        write_adds(*wal, 3);
    }
    const auto full = velmor::testing::read_bytes(log);
    const auto last = frames_of(log).back();
    // Every cut from one byte up to the last frame's whole length less one is tried on a fresh
    // copy of the log.
    for (std::uint64_t cut = 1; cut < last.size(); ++cut) {
        velmor::testing::write_bytes(log, full);
        velmor::testing::shrink_by(log, cut);
        auto g = graph();
        auto r = replay(*g);
        const std::uint64_t kept = last.size() - cut;
        // kept is what remains of the last frame. Example: a frame of 100 bytes cut by 95 keeps 5,
        // under 60, so the header is truncated.
        const char* msg = kept < 60 ? "truncated header" : kept < 60 + last.len ? "truncated payload" : "truncated footer";
        // The sequence lives at header bytes 8 to 15, so it is only reported once at least 16
        // bytes survive; otherwise the break carries 0.
        const std::uint64_t seq = kept >= 16 ? 3 : 0;
        ASSERT_EQ(summary(r), (std::vector<std::string>{std::to_string(seq) + " truncation " + msg})) << "cut " << cut;
        EXPECT_FALSE(r.ok);
        // Frames 1 and 2 are intact, so keys 0 and 1 are applied whatever the cut.
        EXPECT_EQ(keys_in(*g), range(0, 2)) << "cut " << cut;
    }
}

TEST_F(ReplayTest, StructuralDamageEndsReplayAtThatFrame) {
    {
        auto wal = open(0);
        write_adds(*wal, 3);
    }
    const auto full = velmor::testing::read_bytes(log);
    const auto f = frames_of(log)[1];
    // The footer starts right after the 60-byte header and the payload.
    const std::uint64_t footer = f.offset + 60 + f.len;
    struct Case {
        const char* name;
        std::uint64_t offset;
        std::uint64_t value;
        int width;
        const char* want;
    };
    const Case cases[] = {
        {"frame magic", f.offset, 0x11223344, 4, "2 truncation invalid magic"},
        {"footer magic", footer, 0x11223344, 4, "2 truncation invalid footer magic"},
        {"footer sequence", footer + 8, 9, 8, "2 truncation footer sequence mismatch"},
    };
    for (const Case& c : cases) {
        velmor::testing::write_bytes(log, full);
        // Each case writes a little-endian value of the given width: a wrong frame magic, a wrong
        // footer magic, or a footer sequence of 9 against 2.
        velmor::testing::set_le(log, c.offset, c.value, c.width);
        auto g = graph();
        auto r = replay(*g);
        EXPECT_EQ(summary(r), (std::vector<std::string>{c.want})) << c.name;
        // Replay stops at frame 2, so only frame 1's key 0 is applied.
        EXPECT_EQ(keys_in(*g), range(0, 1)) << c.name;
    }
}

TEST_F(ReplayTest, FlippedPayloadByteIsReportedAndNotApplied) {
    {
        auto wal = open(0);
        write_adds(*wal, 3);
    }
    const auto f = frames_of(log)[1];
    // The last byte of "ADD ... 1001 1" is the resource key: 1 becomes 0.
    velmor::testing::flip_byte(log, f.offset + 60 + f.len - 1, 0x01);
    auto g = graph();
    auto r = replay(*g);
    // The frame CRC and a second CRC32 check both fail on frame 2, and frame 3's link no longer
    // matches the changed bytes.
    EXPECT_EQ(summary(r), (std::vector<std::string>{"2 hash_mismatch frame CRC mismatch",
                                                    "2 hash_mismatch CRC32 mismatch",
                                                    "3 hash_mismatch prev_hash mismatch at frame 3"}));
    EXPECT_EQ(r.entries_applied, 2u);
    // Frames 1 and 3 are applied; frame 2 is skipped, so key 0 never appears twice.
    EXPECT_EQ(keys_in(*g), (std::vector<std::uint64_t>{0, 2})) << "the corrupt frame's bytes were not applied";
}

TEST_F(ReplayTest, BrokenChainLinkAloneIsReportedAndApplied) {
    {
        auto wal = open(0);
        write_adds(*wal, 3);
    }
    auto f = frames_of(log)[2];
    // Damages the previous-hash field at header offset 24 of frame 3.
    velmor::testing::flip_byte(log, f.offset + 24);  // previous hash
    // Restore the frame CRC so only the link is wrong.
    auto b = velmor::testing::read_bytes(log);
    // The frame CRC sits 4 bytes into the footer and covers header plus payload, so recomputing it
    // over the damaged bytes leaves only the link wrong.
    velmor::testing::set_le(log, f.offset + 60 + f.len + 4, crc32(&b[f.offset], 60 + f.len), 4);
    auto g = graph();
    auto r = replay(*g);
    EXPECT_EQ(summary(r), (std::vector<std::string>{"3 hash_mismatch prev_hash mismatch at frame 3"}));
    // A link break alone does not stop a frame from being applied: all three keys are present.
    EXPECT_EQ(keys_in(*g), range(0, 3));
}

TEST_F(ReplayTest, DamagedCheckpointFrameIsStillCheckedForItsSeal) {
    struct Case {
        const char* name;
        std::uint64_t offset_in_frame;  // byte flipped
        std::vector<std::string> breaks;
        std::uint64_t last_checkpoint;
    };
    // Flipping a byte inside the checkpoint payload also breaks the seal, so no checkpoint counts.
    // Header byte 7 lies between kind and sequence and is outside the seal, so checkpoint 3 still
    // verifies.
    const Case cases[] = {
        {"seal byte", 60 + 50,
         {"3 hash_mismatch frame CRC mismatch", "3 hash_mismatch CRC32 mismatch",
          "3 hmac_failure checkpoint HMAC does not match stored value"},
         0},
        {"reserved header byte", 7, {"3 hash_mismatch frame CRC mismatch"}, 3},
    };
    for (const Case& c : cases) {
        fs::remove(log);
        {
            auto wal = open(2);
            write_adds(*wal, 2);  // 1 2 cp3
        }
        const auto cp = frames_of(log)[2];
        velmor::testing::flip_byte(log, cp.offset + c.offset_in_frame, 0x01);
        auto g = graph();
        auto r = replay(*g);
        EXPECT_EQ(summary(r), c.breaks) << c.name;
        EXPECT_EQ(r.last_checkpoint_seq, c.last_checkpoint) << c.name;
        // Both data frames apply in either case; damage to a checkpoint frame never removes data.
        EXPECT_EQ(r.entries_applied, 2u) << c.name;
    }
}

TEST_F(ReplayTest, WrongOrMissingKeyFailsEveryCheckpoint) {
    {
        auto wal = open(1);
        write_adds(*wal, 2);  // 1 cp2 3 cp4
    }
    fs::remove(key_path);
    velmor::testing::TempDir other;
    {
        reset_key_cache_for_tests();
        auto g = graph();
        // With the key file removed, a read-only provider cannot supply a key, so both seals, at 2
        // and 4, fail.
        FileKeyProvider missing(key_path, KeyAccess::READ_ONLY);
        auto r = replay_log(log, *g, missing, {}).result;
        ASSERT_EQ(r.breaks.size(), 2u);
        EXPECT_EQ(r.breaks[0].kind, "hmac_failure");
        EXPECT_EQ(r.breaks[0].seq, 2u);
        EXPECT_FALSE(fs::exists(key_path)) << "checking never creates a key";
        // Data records still apply when no seal can be checked.
        EXPECT_EQ(r.entries_applied, 2u);
    }
    auto g = graph();
    // keys() creates a fresh key when the file is missing, and no old seal matches it.
    auto r = replay(*g);  // a new key is created: the old seals no longer match
    EXPECT_EQ(summary(r), (std::vector<std::string>{"2 hmac_failure checkpoint HMAC does not match stored value",
                                                    "4 hmac_failure checkpoint HMAC does not match stored value"}));
    EXPECT_EQ(r.last_checkpoint_seq, 0u);
}

TEST_F(ReplayTest, FileLevelOutcomes) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;  // absent file when empty and name says so
        bool ok;
        std::vector<std::string> breaks;
    };
    // An empty file and a lone accepted header are both a valid empty log. An unknown version,
    // wrong leading bytes, or fewer bytes than a magic are refused as truncation at sequence 0.
    const Case cases[] = {
        {"empty file", {}, true, {}},
        {"header only", {0x4D, 0x4C, 0x45, 0x56, 2, 0, 0, 0}, true, {}},
        {"unknown version", {0x4D, 0x4C, 0x45, 0x56, 7, 0, 0, 0}, false, {"0 truncation Unknown format_version 7"}},
        {"not a log", {'h', 'e', 'l', 'l', 'o', '\n'}, false, {"0 truncation invalid magic"}},
        {"shorter than a magic", {0x4D, 0x4C}, false, {"0 truncation invalid magic"}},
    };
    for (const Case& c : cases) {
        velmor::testing::write_bytes(log, c.bytes);
        auto g = graph();
        auto r = replay(*g);
        EXPECT_EQ(r.ok, c.ok) << c.name;
        EXPECT_EQ(summary(r), c.breaks) << c.name;
    }
    fs::remove(log);
    auto g = graph();
    auto r = replay(*g);
    // Unlike an empty file, an absent one is a failed replay.
    EXPECT_EQ(summary(r), (std::vector<std::string>{"0 truncation Cannot open WAL file"}));
    EXPECT_FALSE(r.ok);
}

TEST_F(ReplayTest, RecordsAreAppliedAsTheGraphExpects) {
    {
        auto wal = open(0);
        CausalEdge spawn;
        spawn.type = EdgeType::SPAWNS;
        spawn.src_id = (7ULL << 32) | 9;
        spawn.dst_id = (8ULL << 32) | 9;
        spawn.start_ts = 500;
        // A spaced name containing a digit still parses only one way, so it is applied.
        wal->log_add_edge(spawn, "launchd helper", "my tool 2");  // "2" in a name, but only one reading
        CausalEdge feed = spawn;
        feed.type = EdgeType::FEEDS;
        feed.src_id = (12ULL << 32) | 1;
        feed.dst_id = (34ULL << 32) | 1;
        feed.metadata = 99;
        wal->log_add_edge(feed, "a", "b");
        // The first two arguments are the pids from the top 32 bits of the feed's ids, and they
        // close it at time 800.
        wal->log_close_edge(12, 34, EdgeType::FEEDS, 99, 800);  // pids: no entity has these ids
        CausalEdge ambiguous = feed;
        ambiguous.metadata = 5;
        // Spaced names ending in digits give the record more than one reading, so replay skips it.
        wal->log_add_edge(ambiguous, "Web 2", "x 3");
    }
    auto g = graph();
    auto r = replay(*g);
    EXPECT_TRUE(r.ok);
    // Two adds are counted; the close and the skipped add are not.
    EXPECT_EQ(r.entries_applied, 2u);
    EXPECT_EQ(r.records_skipped, 1u) << "the ambiguous record is skipped, not guessed";
    ASSERT_EQ(g->edges.size(), 2u);
    for (auto& [id, e] : g->edges) {
        if (e.type == EdgeType::SPAWNS) {
            // A SPAWNS edge ends at its own start time.
            EXPECT_EQ(e.end_ts, 500u);
            EXPECT_EQ(g->entities.at(e.src_id).name, "launchd helper");
            EXPECT_EQ(g->entities.at(e.dst_id).name, "my tool 2");
            EXPECT_EQ(g->entities.at(e.src_id).pid, 7u);
        } else {
            EXPECT_EQ(e.end_ts, 800u) << "closed through the pids 12 and 34";
        }
    }
}

TEST_F(ReplayTest, CloseWithoutSourceClosesTheOldestOpenEdgeIntoTheTarget) {
    const std::uint64_t target = (34ULL << 32) | 1;
    {
        auto wal = open(0);
        for (std::uint64_t src_pid : {20, 21}) {
            CausalEdge block;
            block.type = EdgeType::BLOCKS;
            block.src_id = (src_pid << 32) | 1;
            block.dst_id = target;
            block.start_ts = 1000 + src_pid;
            block.metadata = 7;
            wal->log_add_edge(block, "waiter", "holder");
        }
        // With source 0, the close picks among open BLOCKS edges into the target; the oldest, from
        // pid 20 with start 1020, is closed and pid 21's stays open with end 0.
        wal->log_close_edge(0, target, EdgeType::BLOCKS, 7, 2000);
    }
    auto g = graph();
    EXPECT_TRUE(replay(*g).ok);
    std::map<std::uint32_t, std::uint64_t> end_by_src_pid;
    for (auto& [id, e] : g->edges) end_by_src_pid[g->entities.at(e.src_id).pid] = e.end_ts;
    EXPECT_EQ(end_by_src_pid, (std::map<std::uint32_t, std::uint64_t>{{20, 2000}, {21, 0}}));
}

TEST_F(ReplayTest, ClaimsGoToTheSinkWithTheirShortId) {
    {
        auto wal = open(0);
        AgentClaim c;
        c.claim_id = "123e4567-e89b-42d3-a456-426614174000";
        c.agent_id = "agent";
        wal->log_agent_claim(c);
    }
    FakeClaims sink;
    auto g = graph();
    auto r = replay(*g, 0, &sink);
    EXPECT_TRUE(r.ok);
    ASSERT_EQ(sink.claims.size(), 1u);
    // The claim id reaches the sink cut to its first 16 characters.
    EXPECT_EQ(sink.claims[0].claim_id, "123e4567-e89b-42");
    EXPECT_EQ(sink.claims[0].agent_id, "agent");
    // Claims are not counted as applied entries.
    EXPECT_EQ(r.entries_applied, 0u);
}

TEST_F(ReplayTest, Version1LogReportsDamagedRecordsAndSkipsThem) {
    std::vector<std::uint8_t> v1;
    // Builds version 1 records directly: magic, version 1, sequence, length, payload CRC (with bit
    // 0 flipped when good_crc is false), then payload.
    auto rec = [&](std::uint64_t seq, const std::string& p, bool good_crc) {
        write_u32(v1, kMagic);
        write_u32(v1, 1);
        write_u64(v1, seq);
        write_u32(v1, static_cast<std::uint32_t>(p.size()));
        write_u32(v1, crc32(reinterpret_cast<const std::uint8_t*>(p.data()), p.size()) ^ (good_crc ? 0 : 1));
        v1.insert(v1.end(), p.begin(), p.end());
    };
    rec(0, "ADD 0 4294967297 a 8589934594 b 10 1", true);
    rec(1, "ADD 0 4294967297 a 8589934594 b 11 2", false);
    rec(5, "ADD 0 4294967297 a 8589934594 b 12 3", true);
    velmor::testing::write_bytes(log, v1);
    {
        auto g = graph();
        auto r = replay(*g);
        // The record with a bad CRC is reported and skipped; the jump in sequence from 1 to 5 is
        // not reported.
        EXPECT_EQ(summary(r), (std::vector<std::string>{"1 hash_mismatch CRC32 mismatch"}));
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(keys_in(*g), (std::vector<std::uint64_t>{1, 3})) << "the damaged record is skipped";
    }
    // A record header that cannot be read ends the replay with a break, not quietly.
    auto cut = v1;
    // Cutting 3 bytes leaves the last record's payload short of its declared length, reported as a
    // break at sequence 5.
    cut.resize(cut.size() - 3);
    for (const auto& [name, bytes, want] :
         std::vector<std::tuple<std::string, std::vector<std::uint8_t>, std::string>>{
             {"record cut short", cut, "1 hash_mismatch CRC32 mismatch|5 truncation invalid record header"},
             {"garbage after the records", [&] { auto b = v1; b.insert(b.end(), 30, 0x20); return b; }(),
              "1 hash_mismatch CRC32 mismatch|2314885530818453536 truncation invalid record header"}}) {
        velmor::testing::write_bytes(log, bytes);
        auto g = graph();
        auto r = replay(*g);
        std::string got;
        for (auto& line : summary(r)) got += (got.empty() ? "" : "|") + line;
        EXPECT_EQ(got, want) << name;
    }
}

// A snapshot notes snapshot_position(); start-up replays only what came after it,
// even when the log has rotated (or been reset) since.
TEST_F(ReplayTest, ReplayAfterPositionAppliesExactlyTheLaterFramesAcrossRotation) {
    std::uint64_t position = 0;
    {
        // Interval 3 and a 1500-byte limit make the writer rotate once while the later eight adds
        // are written.
        auto wal = open(3, 1500);
        write_adds(*wal, 6);
        position = wal->snapshot_position();
        write_adds(*wal, 8, 6);  // rotates once along the way
        ASSERT_TRUE(fs::exists(log + ".1"));
        ASSERT_FALSE(frames_of(log).empty());
        ASSERT_GT(frames_of(log).front().seq, position) << "the later frames span both files";
    }
    auto g = graph();
    auto r = replay(*g, position);
    EXPECT_TRUE(r.ok) << ::testing::PrintToString(summary(r));
    // Only the eight adds written after the position, keys 6 to 13, are applied, though they span
    // both files.
    EXPECT_EQ(keys_in(*g), range(6, 14));
    EXPECT_EQ(r.entries_applied, 8u);

    // Through the writer: the next frame continues after everything read.
    auto wal = open(3, 1500);
    auto g2 = graph();
    // After replaying through the writer, the next position lies beyond every frame already in the
    // file, so new frames never reuse a sequence.
    wal->replay(*g2, nullptr, {}, position);
    EXPECT_GT(wal->snapshot_position(), frames_of(log).back().seq);
}

TEST_F(ReplayTest, ReplayAfterPositionReadsTheGenerationKeptByAReset) {
    std::uint64_t position = 0;
    {
        auto wal = open(0);
        write_adds(*wal, 2);
        position = wal->snapshot_position();
        write_adds(*wal, 2, 2);
        // Starts a new log but keeps the older generation, so frames 3 and 4, keys 2 and 3, are
        // still readable.
        wal->start_fresh_after_snapshot();  // as if the snapshot covering 2,3 was never written
        write_adds(*wal, 1, 4);
    }
    auto g = graph();
    auto r = replay(*g, position);
    EXPECT_TRUE(r.ok) << ::testing::PrintToString(summary(r));
    // Keys 2 and 3 come from the kept generation, key 4 from the new log.
    EXPECT_EQ(keys_in(*g), range(2, 5));
}

// A crafted log can hold a break in every frame: past the listing limit they
// are counted, and still name every file they were found in.
TEST_F(ReplayTest, BreaksBeyondTheListingLimitAreCountedNotKept) {
    {
        auto wal = open(0, 1000);  // rotates: frames in ".1" and in the log
        write_adds(*wal, 16);
        ASSERT_FALSE(frames_of(log).empty());
    }
    // Every link broken in both generations: each frame gives a CRC break, and
    // after a file's first, a link break too.
    for (const std::string& p : {log + kRotatedSuffix, log}) {
        RawLog l = RawLog::read(p);
        // Header byte 24 is the first byte of the previous hash; frames are written back without
        // rechaining, so the CRCs no longer match either.
        for (RawFrame& f : l.frames) f.header[24] ^= 0xFF;
        l.write(p, false);
    }
    auto k = keys();
    auto replay_listing = [&](std::size_t limit) {
        auto g = graph();
        ReplayOptions o;
        o.from_position = 1;  // both generations read
        // A limit of 0 lists every break; 3 keeps the first three and only counts the rest.
        o.max_breaks_listed = limit;
        return replay_log(log, *g, *k, o).result;
    };
    const ReplayResult all = replay_listing(0);
    const ReplayResult listed = replay_listing(3);
    ASSERT_GT(all.breaks.size(), 6u);
    EXPECT_EQ(all.breaks_not_listed, 0u);
    const auto every = summary(all);
    EXPECT_EQ(summary(listed), std::vector<std::string>(every.begin(), every.begin() + 3));
    // break_count covers listed and unlisted breaks alike, so it equals the full list's size.
    EXPECT_EQ(listed.break_count(), all.breaks.size());
    EXPECT_FALSE(listed.ok);
    // Files are named even when their breaks are beyond the limit.
    EXPECT_EQ(listed.broken_files, (std::vector<std::string>{log + kRotatedSuffix, log}));

    // Start-up replays through the writer, which lists at most its limit.
    std::vector<std::uint8_t> bytes(kFileHeaderSize);
    const auto h = encode_file_header(kVersion2);
    std::copy(h.begin(), h.end(), bytes.begin());
    // kMaxListedBreaks+101 empty frames, each linked to a default hash, give kMaxListedBreaks+100
    // link breaks, from frame 2 on.
    for (std::uint64_t seq = 1; seq <= Wal::kMaxListedBreaks + 101; ++seq)
        append_frame(bytes, kDataFrame, seq, Hash{}, nullptr, 0);  // every link zero: a break from frame 2 on
    // Removed so only the crafted log is read.
    fs::remove(log + kRotatedSuffix);
    velmor::testing::write_bytes(log, bytes);
    auto wal = open(0);
    auto g = graph();
    const ReplayResult r = wal->replay(*g);
    EXPECT_EQ(r.breaks.size(), Wal::kMaxListedBreaks);
    // The writer lists up to its limit and counts the remaining 100.
    EXPECT_EQ(r.breaks_not_listed, 100u);
}

TEST_F(ReplayTest, ProgressReportsEachAppliedAdd) {
    {
        auto wal = open(0);
        write_adds(*wal, 1);
        wal->log_close_edge(0, 1, EdgeType::BLOCKS, 0, 5);
        write_adds(*wal, 1, 1);
    }
    std::map<std::uint64_t, std::uint64_t> seen;
    auto g = graph();
    auto k = keys();
    ReplayOptions o;
    o.progress = [&](std::uint64_t seq, std::uint64_t ts) { seen[seq] = ts; };
    replay_log(log, *g, *k, o);
    // Only the two adds report, each with its start time; the close at sequence 2 does not.
    EXPECT_EQ(seen, (std::map<std::uint64_t, std::uint64_t>{{1, 1000}, {3, 1001}}));
}

}  // namespace
}  // namespace velmor::wal
