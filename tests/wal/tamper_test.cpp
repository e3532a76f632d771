// Tamper evidence: real logs written by Wal, damaged or rewritten as an
// attacker without the key would (checksums and links recomputed), each with
// the exact breaks replay reports and the exit status `verify` gives; and a
// sweep that flips every byte of a small keyed log.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "graph/temporal_graph.h"
#include "log_frames.h"
#include "wal/verify.h"

namespace velmor::wal {
namespace {

using namespace testing_support;
namespace fs = std::filesystem;

// The number given sets two fields of the record, so each call yields a distinct, well-formed add
// record.
std::string forged_payload(std::uint64_t key) {
    return encode_add_record(AddRecord{0, (1ULL << 32) | 1, "a", (2ULL << 32) | 2, "b", 1000 + key, key});
}

class TamperTest : public ::testing::Test, public LogFixture {
protected:
    // Points the key variable at the fixture's key file, because run_verify gets only argv.
    // TearDown removes it so later tests do not inherit it.
    void SetUp() override { setenv("VELMOR_HMAC_KEY", key_path.c_str(), 1); }
    void TearDown() override { unsetenv("VELMOR_HMAC_KEY"); }

    // Data frames 1-5, checkpoint 6, 7-11, cp 12, 13-17, cp 18, 19-23, cp 24.
    void write_log(int adds = 20, std::uint32_t interval = 5) {
        // Every edge differs in start_ts and metadata, so each data frame carries a different
        // payload.
        auto wal = open(interval);
        for (int i = 0; i < adds; ++i) {
            CausalEdge e;
            e.src_id = (1ULL << 32) | 1;
            e.dst_id = (2ULL << 32) | 2;
            e.start_ts = 1000 + static_cast<std::uint64_t>(i);
            e.metadata = static_cast<std::uint64_t>(i);
            wal->log_add_edge(e, "a", "b");
        }
    }
    // As `verify` reads it: the writer's interval, and a key in place.
    ReplayResult replay() {
        // version1_is_break makes a version-1 file report the no-evidence break instead of
        // replaying silently.
        TemporalGraph g(0, 0.0f, clock, std::chrono::milliseconds(5));
        auto k = keys(KeyAccess::READ_ONLY);
        ReplayOptions o;
        o.checkpoint_interval = 5;
        o.version1_is_break = true;
        return replay_log(log, g, *k, o).result;
    }
    // Writes a config whose interval of 5 matches write_log, and clears the key cache so the key
    // is read again. Stdout is captured and thrown away, so only the exit code counts.
    int verify_exit() {
        const std::string config = dir.write("velmor.conf", "wal_checkpoint_interval=5\n");
        std::string a0 = "velmord", a1 = "verify", a2 = "--wal", a3 = log, a4 = "--config", a5 = config;
        char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), a4.data(), a5.data()};
        reset_key_cache_for_tests();
        ::testing::internal::CaptureStdout();
        int rc = run_verify(6, argv);
        ::testing::internal::GetCapturedStdout();
        return rc;
    }
    // Each break becomes "seq kind message", so expectations compare as plain strings.
    static std::vector<std::string> summary(const ReplayResult& r) {
        std::vector<std::string> s;
        for (auto& b : r.breaks) s.push_back(std::to_string(b.seq) + " " + b.kind + " " + b.message);
        return s;
    }
};

// entries counts the records replay applied, and last_checkpoint is the last checkpoint it
// accepted. unsealed_tail defaults to zero.
struct TamperCase {
    const char* name;
    // Changes the log file in place; returns the breaks expected.
    std::function<std::vector<std::string>(const std::string& path)> damage;
    int exit_status;
    std::uint64_t last_checkpoint;
    std::uint64_t entries;
    std::uint64_t unsealed_tail = 0;
};

std::string not_sealed(std::uint64_t seq) { return std::to_string(seq) + " hmac_failure checkpoint does not seal the chain"; }
std::string not_increasing(std::uint64_t seq) {
    return std::to_string(seq) + " hash_mismatch sequence number not increasing";
}
std::string unsealed(std::uint64_t seq) { return std::to_string(seq) + " hmac_failure frames not sealed by a checkpoint"; }
const std::string kNoEvidence = "0 hmac_failure version-1 log carries no tamper evidence";

// Forged data frames numbered from `first`, linked to the log's last frame.
void append_forged(RawLog& l, std::uint64_t first, int count) {
    // The first frame is copied for its data-frame header, and only the sequence number is
    // replaced. The copied link is stale, so callers write with true, as the rechained cases do.
    for (int i = 0; i < count; ++i) {
        RawFrame f = l.frames.front();  // a data frame: its header shape
        const std::string forged = forged_payload(first + static_cast<std::uint64_t>(i));
        f.payload.assign(forged.begin(), forged.end());
        const std::uint64_t s = first + static_cast<std::uint64_t>(i);
        // Header bytes 8 to 15 hold the sequence number little-endian, lowest byte first.
        for (int b = 0; b < 8; ++b) f.header[8 + b] = static_cast<std::uint8_t>(s >> (8 * b));
        l.frames.push_back(f);
    }
}

// The log's data frames as version-1 records, checksums recomputed: all anyone
// without the key needs to rewrite a log at will.
void rewrite_as_version1(const std::string& p) {
    // Checkpoint frames are dropped. Each data frame keeps its sequence number and payload under a
    // version-1 header with a computed checksum.
    std::vector<std::uint8_t> out;
    for (const FrameInfo& f : frames_of(p)) {
        if (f.kind != kDataFrame) continue;
        const auto* payload = reinterpret_cast<const std::uint8_t*>(f.payload.data());
        std::uint8_t header[kV1RecordHeaderSize];
        encode_v1_record_header(f.seq, payload, f.payload.size(), header);
        out.insert(out.end(), header, header + kV1RecordHeaderSize);
        out.insert(out.end(), payload, payload + f.payload.size());
    }
    velmor::testing::write_bytes(p, out);
}

std::string bad_link(std::uint64_t seq) {
    return std::to_string(seq) + " hash_mismatch prev_hash mismatch at frame " + std::to_string(seq);
}

// Each case begins from a fresh 24-frame log. Replay and verify must agree: an empty break list
// means exit 0, except where a case expects otherwise.
TEST_F(TamperTest, EachDamageGivesItsExactBreaksAndExitStatus) {
    const TamperCase cases[] = {
        {"intact", [](const std::string&) { return std::vector<std::string>{}; }, 0, 24, 20},
        {"file magic flipped",
         [](const std::string& p) {
             // Byte 0 is part of the magic, so nothing is read: no checkpoint and no entries.
             velmor::testing::flip_byte(p, 0, 0x01);
             return std::vector<std::string>{"0 truncation invalid magic"};
         },
         1, 0, 0},
        {"version 2 changed to 1",
         [](const std::string& p) {
             // Byte 4 holds the format version, the same byte the sealing test reads. The break
             // numbers are whatever the bytes hold where the version-1 reader looks for sequence
             // numbers.
             velmor::testing::set_byte(p, 4, 1);
             // Read as version-1 records: the first "record" spans the first
             // frame's header and fails its CRC, the next has no record header.
             auto b = velmor::testing::read_bytes(p);
             return std::vector<std::string>{kNoEvidence,
                                             std::to_string(load_u64(&b[8])) + " hash_mismatch CRC32 mismatch",
                                             std::to_string(load_u64(&b[25 + 8])) + " truncation invalid record header"};
         },
         1, 0, 0},
        {"data payload rewritten and rechained without the key",
         [](const std::string& p) {
             RawLog l = RawLog::read(p);
             // frames[8] is data frame 9. Checkpoint 12 no longer matches it, so the last accepted
             // checkpoint stays 6 and later checkpoints fail as well.
             l.frames[8].payload = std::vector<std::uint8_t>(l.frames[8].payload.size(), 'A');
             const std::string forged = forged_payload(99);
             l.frames[8].payload.assign(forged.begin(), forged.end());
             l.write(p, true);
             return std::vector<std::string>{not_sealed(12), unsealed(13), not_sealed(18), not_sealed(24)};
         },
         1, 6, 20},
        {"first checkpoint's payload copied into the last",
         [](const std::string& p) {
             RawLog l = RawLog::read(p);
             // The checkpoint at index 23 (24) gets checkpoint 6's payload. Checkpoint 18 still
             // holds, so frames 19-23 are left as a five-frame unsealed tail.
             l.frames[23].payload = l.frames[5].payload;
             l.write(p, true);
             return std::vector<std::string>{not_sealed(24)};
         },
         1, 18, 20, 5},
        {"sequence numbers shifted from frame 12 on and rechained",
         [](const std::string& p) {
             RawLog l = RawLog::read(p);
             // Index 11 is checkpoint 12, so every frame from there on is renumbered: 12 becomes
             // 112, through 24 becoming 124.
             for (std::size_t i = 11; i < l.frames.size(); ++i) {
                 const std::uint64_t s = l.frames[i].seq() + 100;
                 for (int b = 0; b < 8; ++b) l.frames[i].header[8 + b] = static_cast<std::uint8_t>(s >> (8 * b));
             }
             l.write(p, true);
             return std::vector<std::string>{not_sealed(112), unsealed(113), not_sealed(118), not_sealed(124)};
         },
         1, 6, 20},
        {"all checkpoints removed and the chain recomputed",
         [](const std::string& p) {
             RawLog l = RawLog::read(p);
             // Twenty data frames remain, numbered 1-5, 7-11 and so on. Frame 7 is the sixth frame
             // with no checkpoint, one more than the interval of 5 allows.
             std::erase_if(l.frames, [](const RawFrame& f) { return f.kind() == kCheckpointFrame; });
             l.write(p, true);
             return std::vector<std::string>{unsealed(7)};
         },
         1, 0, 20},
        {"all checkpoints removed, renumbered and rechained",
         [](const std::string& p) {
             RawLog l = RawLog::read(p);
             std::erase_if(l.frames, [](const RawFrame& f) { return f.kind() == kCheckpointFrame; });
             // After renumbering from 1, the sixth data frame is the first beyond the interval.
             for (std::size_t i = 0; i < l.frames.size(); ++i)
                 for (int b = 0; b < 8; ++b) l.frames[i].header[8 + b] = static_cast<std::uint8_t>((i + 1) >> (8 * b));
             l.write(p, true);
             return std::vector<std::string>{unsealed(6)};
         },
         1, 0, 20},
        {"more frames than one checkpoint seals forged after the last",
         [](const std::string& p) {
             RawLog l = RawLog::read(p);
             // Frames 25 to 30 follow checkpoint 24. One checkpoint seals at most five, so the
             // sixth, frame 30, is the break.
             append_forged(l, 25, 6);
             l.write(p, true);
             return std::vector<std::string>{unsealed(30)};
         },
         1, 24, 26},
        {"the last sealed frames rewritten and their seal removed",
         [](const std::string& p) {
             RawLog l = RawLog::read(p);
             // Removing checkpoint 24 and changing frame 23 leaves frames 19-23 looking like a
             // tail left by a crash, so verify exits 0.
             l.frames.pop_back();
             const std::string forged = forged_payload(77);
             l.frames.back().payload.assign(forged.begin(), forged.end());
             l.write(p, true);
             // Indistinguishable from frames a crash left unsealed: shown, not a break.
             return std::vector<std::string>{};
         },
         0, 18, 20, 5},
        {"a frame's length raised past any the writer makes",
         [](const std::string& p) {
             // Offset 16 within the frame header holds the payload length. Frame 9 stops the
             // replay, so entries are data 1-5, 7 and 8 (seven), and 7 and 8 are left as an
             // unsealed tail after checkpoint 6.
             velmor::testing::set_le(p, frames_of(p)[8].offset + 16, kMaxPayloadSize + 1, 4);
             return std::vector<std::string>{"9 truncation frame longer than any the log writes"};
         },
         1, 6, 7, 2},
        {"rewritten as version 1 without the key",
         [](const std::string& p) {
             rewrite_as_version1(p);
             return std::vector<std::string>{kNoEvidence};
         },
         1, 0, 20},
        {"emptied, as a crash just after creating a generation leaves it",
         [](const std::string& p) {
             // An empty file yields no breaks, no checkpoint and no entries, and verify exits 0.
             fs::resize_file(p, 0);
             return std::vector<std::string>{};
         },
         0, 0, 0},
        {"first five frames appended again",
         [](const std::string& p) {
             RawLog l = RawLog::read(p);
             l.frames.insert(l.frames.end(), l.frames.begin(), l.frames.begin() + 5);
             // Written with false, so the copies keep their original links. The first copy fails
             // its link, and all five fail the increasing-number rule; none are applied.
             l.write(p, false);
             return std::vector<std::string>{bad_link(1),         not_increasing(1), not_increasing(2),
                                             not_increasing(3),   not_increasing(4), not_increasing(5)};
         },
         1, 24, 20, 5},
        {"forged frame numbered 1 appended with a zero link",
         [](const std::string& p) {
             auto b = velmor::testing::read_bytes(p);
             const std::string forged = forged_payload(99);
             // A zero link fails against the real last frame, and number 1 is not above 24.
             append_frame(b, kDataFrame, 1, Hash{}, reinterpret_cast<const std::uint8_t*>(forged.data()),
                          forged.size());
             velmor::testing::write_bytes(p, b);
             return std::vector<std::string>{bad_link(1), not_increasing(1)};
         },
         1, 24, 20, 1},
        {"forged frame numbered 1 appended with the right link",
         [](const std::string& p) {
             RawLog l = RawLog::read(p);
             const RawFrame& last = l.frames.back();
             // The link is the SHA-256 of the last frame's header and payload, so only the
             // repeated number 1 gives the frame away.
             std::vector<std::uint8_t> hashed = last.header;
             hashed.insert(hashed.end(), last.payload.begin(), last.payload.end());
             auto b = l.bytes();
             const std::string forged = forged_payload(99);
             append_frame(b, kDataFrame, 1, sha256_pair(hashed.data(), hashed.size(), nullptr, 0),
                          reinterpret_cast<const std::uint8_t*>(forged.data()), forged.size());
             velmor::testing::write_bytes(p, b);
             return std::vector<std::string>{not_increasing(1)};
         },
         1, 24, 20, 1},
    };
    // Clearing the key cache makes each replay load the key again instead of reusing an earlier
    // one.
    for (const TamperCase& c : cases) {
        fs::remove(log);
        write_log();
        const std::vector<std::string> expected = c.damage(log);
        reset_key_cache_for_tests();
        ReplayResult r = replay();
        EXPECT_EQ(summary(r), expected) << c.name;
        EXPECT_EQ(r.ok, expected.empty()) << c.name;
        EXPECT_EQ(r.last_checkpoint_seq, c.last_checkpoint) << c.name;
        EXPECT_EQ(r.entries_applied, c.entries) << c.name << ": copies and forgeries are never applied";
        EXPECT_EQ(r.unsealed_tail, c.unsealed_tail) << c.name;
        EXPECT_EQ(verify_exit(), c.exit_status) << c.name;
    }
}

// Every byte of the file is read by something that notices a change, except
// the file header's two reserved bytes.
TEST_F(TamperTest, FlippingAnyByteIsReported) {
    {
        auto wal = open(5);
        log_n(*wal, 34);  // 34 data frames, 7 checkpoints: about 40 frames
    }
    const auto intact = velmor::testing::read_bytes(log);
    ASSERT_TRUE(replay().ok);
    TemporalGraph g(0, 0.0f, clock, std::chrono::milliseconds(5));
    auto k = keys(KeyAccess::READ_ONLY);
    // One descriptor serves the whole sweep. Each byte is flipped and then restored before the
    // next, so every replay sees exactly one changed byte.
    const int fd = ::open(log.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // 0xFF changes every bit of the byte, and 0x01 changes only the lowest.
    for (std::uint8_t mask : {std::uint8_t{0xFF}, std::uint8_t{0x01}}) {
        for (std::size_t at = 0; at < intact.size(); ++at) {
            const std::uint8_t flipped = intact[at] ^ mask;
            ASSERT_EQ(::pwrite(fd, &flipped, 1, static_cast<off_t>(at)), 1);
            // Replay runs with default options here, unlike the fixture's replay helper.
            ReplayResult r = replay_log(log, g, *k, {}).result;
            ASSERT_EQ(::pwrite(fd, &intact[at], 1, static_cast<off_t>(at)), 1);
            // Bytes 6 and 7 are the file header's reserved bytes, the only ones whose change goes
            // unreported.
            if (at == 6 || at == 7)
                EXPECT_TRUE(r.ok) << "reserved byte " << at;
            else
                ASSERT_FALSE(r.ok) << "byte " << at << " flipped with mask " << int(mask) << " went unnoticed";
        }
    }
    ::close(fd);
}

}  // namespace
}  // namespace velmor::wal
