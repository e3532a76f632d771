// The longest frame a reader takes: every kind of frame the writer makes, at
// its largest, reads back whole; a frame or version-1 record claiming more is
// damage where it stands, whether or not the file is long enough to hold it;
// and the search of a damaged file for its highest number, which reads it
// through a window of a few frames, finds frames however far on they lie.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "graph/temporal_graph.h"
#include "log_frames.h"
#include "wal/log_scan.h"

namespace velmor::wal {
namespace {

using namespace testing_support;
using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

class ClaimList : public ClaimSink {
public:
    void restore_claim(const AgentClaim& claim) override { claims.push_back(claim); }
    std::vector<AgentClaim> claims;
};

class FrameBoundsTest : public ::testing::Test, public LogFixture {
protected:
    std::unique_ptr<TemporalGraph> graph() {
        return std::make_unique<TemporalGraph>(0, 0.0f, clock, std::chrono::milliseconds(5));
    }
    ReplayResult replay(TemporalGraph& g, ClaimSink* sink = nullptr) {
        auto k = keys();
        ReplayOptions o;
        o.claims = sink;
        return replay_log(log, g, *k, o).result;
    }
    static std::vector<std::string> summary(const ReplayResult& r) {
        std::vector<std::string> s;
        for (auto& b : r.breaks) s.push_back(std::to_string(b.seq) + " " + b.kind + " " + b.message);
        return s;
    }
    static std::vector<std::uint64_t> keys_in(const TemporalGraph& g) {
        std::vector<std::uint64_t> k;
        for (auto& [id, e] : g.edges) k.push_back(e.metadata);
        std::sort(k.begin(), k.end());
        return k;
    }
};

std::string add_payload(std::uint64_t key) {
    return encode_add_record(AddRecord{0, (1ULL << 32) | 1, "a", (2ULL << 32) | 2, "b", 1000 + key, key});
}

// A version-2 or version-1 log built frame by frame, checksums and links right.
struct CraftedLog {
    bool v2;
    Bytes bytes;
    Hash head{};
    std::uint64_t seq;

    explicit CraftedLog(bool version2) : v2(version2), seq(version2 ? 1 : 0) {
        if (v2) {
            const auto h = encode_file_header(kVersion2);
            bytes.assign(h.begin(), h.end());
        }
    }

    void record(const std::string& payload) {
        const auto* p = reinterpret_cast<const std::uint8_t*>(payload.data());
        if (v2) {
            head = append_frame(bytes, kDataFrame, seq++, head, p, payload.size());
            return;
        }
        std::uint8_t h[kV1RecordHeaderSize];
        encode_v1_record_header(seq++, p, payload.size(), h);
        bytes.insert(bytes.end(), h, h + kV1RecordHeaderSize);
        bytes.insert(bytes.end(), p, p + payload.size());
    }

    // Writes the log followed by a header claiming `len` payload bytes that
    // were never written. When the file is to hold them, it runs on as a hole
    // to where that frame would end, with a footer of the right shape there.
    void write_claiming(const std::string& path, std::uint64_t len, bool file_holds_it) const {
        Bytes out = bytes;
        const std::size_t at = out.size();
        out.resize(at + (v2 ? kFrameHeaderSize : kV1RecordHeaderSize));
        if (v2) {
            FrameHeader h;
            h.seq = seq;
            h.payload_len = static_cast<std::uint32_t>(len);
            h.prev_hash = head;
            encode_frame_header(h, &out[at]);
        } else {
            // A record header with no payload to checksum: magic, version 1, sequence, length.
            encode_v1_record_header(seq, nullptr, 0, &out[at]);
            for (int i = 0; i < 4; ++i) out[at + 16 + i] = static_cast<std::uint8_t>(len >> (8 * i));
        }
        velmor::testing::write_bytes(path, out);
        if (!file_holds_it) return;
        const std::uint64_t end = out.size() + len + (v2 ? kFrameFooterSize : 0);
        fs::resize_file(path, end);
        if (!v2) return;
        velmor::testing::set_le(path, end - kFrameFooterSize, kMagic, 4);
        velmor::testing::set_le(path, end - 8, seq, 8);
    }
};

TEST_F(FrameBoundsTest, TheLargestFrameOfEachKindReadsBack) {
    // Both names run past the cap; the source's cut would split a two-byte
    // character, so it falls before it.
    const std::string src = std::string(kMaxNameBytes - 1, 'a') + "\xC3\xA9" + std::string(5000, 'b');
    const std::string dst(kMaxNameBytes + 15000, 'd');
    AgentClaim claim;
    claim.claim_id = "0123456789abcdef-0123-0123-0123456789ab";
    claim.agent_id = std::string(70000, 'i');
    claim.agent_session_id = std::string(70000, 's');
    claim.claimed_action.path = std::string(70000, 'p');
    claim.claimed_action.inode = std::string(70000, 'n');
    claim.claimed_action.argv = std::string(70000, 'v');
    claim.claimed_action.address = std::string(70000, 'x');
    {
        auto wal = open(1);  // a checkpoint after every data frame
        CausalEdge e;
        e.type = EdgeType::CONTENDS;
        e.src_id = UINT64_MAX - 1;
        e.dst_id = UINT64_MAX;
        e.start_ts = UINT64_MAX;
        e.metadata = UINT64_MAX;
        wal->log_add_edge(e, src, dst);
        wal->log_close_edge(UINT64_MAX, UINT64_MAX - 1, EdgeType::CONTENDS, UINT64_MAX, UINT64_MAX);
        ASSERT_TRUE(wal->log_agent_claim(claim));
    }
    std::map<std::uint8_t, std::uint32_t> longest;
    for (const FrameInfo& f : frames_of(log)) longest[f.kind] = std::max(longest[f.kind], f.len);
    EXPECT_EQ(longest[kDataFrame], kMaxClaimRecordSize) << "the claim at its cap is the largest data frame";
    EXPECT_EQ(longest[kCheckpointFrame], kCheckpointPayloadSize);

    auto g = graph();
    ClaimList sink;
    auto r = replay(*g, &sink);
    EXPECT_TRUE(r.ok) << ::testing::PrintToString(summary(r));
    EXPECT_EQ(r.entries_applied, 1u);
    ASSERT_EQ(g->entities.count(UINT64_MAX - 1), 1u);
    EXPECT_EQ(g->entities.at(UINT64_MAX - 1).name, std::string(kMaxNameBytes - 1, 'a'));
    EXPECT_EQ(g->entities.at(UINT64_MAX).name, std::string(kMaxNameBytes, 'd'));
    ASSERT_EQ(sink.claims.size(), 1u);
    EXPECT_EQ(sink.claims[0].agent_id, std::string(0xFFFF, 'i'));
    EXPECT_EQ(sink.claims[0].claimed_action.address, std::string(0xFFFF, 'x'));
    const LogScan s = scan_log(log);
    EXPECT_FALSE(s.damaged);
    EXPECT_EQ(s.valid_end, s.size);
}

TEST_F(FrameBoundsTest, ALengthBeyondTheBoundIsDamageWhereItStands) {
    struct Case {
        const char* name;
        bool v2;
        std::uint64_t len;   // claimed by the third frame or record
        bool file_holds_it;  // the file runs on (as a hole) past the claimed end
        std::vector<std::string> breaks;
        std::vector<std::uint64_t> applied;
    };
    const std::string frame_too_long = "truncation frame longer than any the log writes";
    const std::string record_too_long = "truncation record longer than any the log writes";
    const Case cases[] = {
        {"v2, one byte over, held by the file", true, kMaxPayloadSize + 1, true, {"3 " + frame_too_long}, {0, 1}},
        {"v2, 4 GiB claimed at the end", true, 0xFFFFFFFF, false, {"3 " + frame_too_long}, {0, 1}},
        {"v2, exactly the bound", true, kMaxPayloadSize, true, {}, {0, 1, 3}},
        {"v1, one byte over, held by the file", false, kMaxPayloadSize + 1, true, {"2 " + record_too_long}, {0, 1}},
        {"v1, 4 GiB claimed at the end", false, 0xFFFFFFFF, false, {"2 " + record_too_long}, {0, 1}},
        {"v1, exactly the bound", false, kMaxPayloadSize, true, {}, {0, 1, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CraftedLog l(c.v2);
        l.record(add_payload(0));
        l.record(add_payload(1));
        const bool at_bound = c.breaks.empty();
        if (at_bound) {
            // A whole frame of that length, checksums right: read, and the walk goes on past it.
            l.record(std::string(c.len, 'X'));
            l.record(add_payload(3));
            velmor::testing::write_bytes(log, l.bytes);
        } else {
            l.write_claiming(log, c.len, c.file_holds_it);
        }
        auto g = graph();
        auto r = replay(*g);
        EXPECT_EQ(summary(r), c.breaks);
        EXPECT_EQ(keys_in(*g), c.applied);
        EXPECT_EQ(r.broken_files, at_bound ? std::vector<std::string>{} : std::vector<std::string>{log});
        // Never taken for a torn write, which the writer would cut off and write past.
        const LogScan s = scan_log(log);
        EXPECT_EQ(s.damaged, !at_bound);
        EXPECT_EQ(s.valid_end == s.size, at_bound);
    }
}

TEST_F(FrameBoundsTest, TheHighestNumberOfADamagedFileIsFoundPastAnyWindow) {
    struct Case {
        const char* name;
        std::size_t garbage;  // bytes after the first frame, before the last
        std::uint8_t fill;
        std::size_t last_payload;
    };
    const Case cases[] = {
        {"zeros", 3u << 20, 0x00, 40},
        {"bytes that open a magic but never finish one", (5u << 20) / 2, kMagic & 0xFF, 40},
        {"the largest frame, across a window's end", (3u << 20) / 2, 0x00, kMaxPayloadSize},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CraftedLog l(true);
        l.record(add_payload(0));
        l.bytes.resize(l.bytes.size() + c.garbage, c.fill);
        Bytes payload(c.last_payload, 'X');
        append_frame(l.bytes, kDataFrame, 1000, Hash{}, payload.data(), payload.size());
        l.bytes.resize(l.bytes.size() + 100, c.fill);
        velmor::testing::write_bytes(log, l.bytes);
        const LogScan s = scan_log(log);
        EXPECT_TRUE(s.damaged);
        EXPECT_EQ(s.max_seq, 1u);
        EXPECT_EQ(s.max_seq_anywhere, 1000u);
    }
}

}  // namespace
}  // namespace velmor::wal
