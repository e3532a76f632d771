// The log's bytes: golden layouts written out by hand from the format's tables,
// record encoding round trips and the strict text-record parser.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>
#include <zlib.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "wal/wal_format.h"

namespace velmor::wal {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Appends the lowest width bytes of v little-endian, low byte first; put(b, 0x0102, 2) adds 02 01,
// and bits above width are dropped.
void put(Bytes& b, std::uint64_t v, int width) {
    for (int i = 0; i < width; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// Appends the string's bytes as they are, with neither a length prefix nor a terminator.
void put(Bytes& b, const std::string& s) { b.insert(b.end(), s.begin(), s.end()); }
// zlib's CRC-32, the reference that the project's crc32 must agree with.
std::uint32_t zcrc(const std::uint8_t* p, std::size_t n) {
    return static_cast<std::uint32_t>(::crc32(0, p, static_cast<uInt>(n)));
}

TEST(WalFormat, Crc32IsTheStandardOne) {
    const std::string check = "123456789";
    // This is the standard CRC-32 check value for the ASCII digits 1 to 9. A zero-length input,
    // even through a null pointer, yields 0.
    EXPECT_EQ(crc32(reinterpret_cast<const std::uint8_t*>(check.data()), check.size()), 0xCBF43926u);
    EXPECT_EQ(crc32(nullptr, 0), 0u);
    // Same as zlib's at every length and alignment the vector code treats
    // differently, and when extended piece by piece.
    Bytes data(600);
    // i * 131 + 7 cut to a byte makes neighbouring bytes differ, so a byte that is read twice or
    // skipped changes the CRC.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 131 + 7);
    // Starts of 0, 1, 3 and 7 put the data at unaligned addresses. Lengths step by 1 up to 80,
    // then by 37 (80, 117, 154, ...) up to the buffer's end.
    for (std::size_t start : {0, 1, 3, 7}) {
        for (std::size_t len = 0; start + len <= data.size(); len += (len < 80 ? 1 : 37)) {
            const std::uint8_t* p = data.data() + start;
            ASSERT_EQ(crc32(p, len), zcrc(p, len)) << "start " << start << " length " << len;
            // crc32_extend continues a finished CRC: the CRC of the first third, extended with the
            // other two thirds, must equal the CRC of the whole; e.g. len 10 splits as 3 + 7.
            ASSERT_EQ(crc32_extend(crc32(p, len / 3), p + len / 3, len - len / 3), zcrc(p, len)) << len;
        }
    }
}

TEST(WalFormat, FileHeaderGolden) {
    // Four magic bytes, then the version as a little-endian 32-bit number.
    auto h = encode_file_header(kVersion2);
    EXPECT_EQ(Bytes(h.begin(), h.end()), (Bytes{0x4D, 0x4C, 0x45, 0x56, 0x02, 0x00, 0x00, 0x00}));
}

TEST(WalFormat, DataFrameGolden) {
    const std::string payload = "CLOSE 1 2 3 4 5";
    // The bytes are distinct, 0xA0 to 0xBF, so a reversed or shifted copy of the previous hash is
    // caught.
    Hash prev{};
    for (int i = 0; i < 32; ++i) prev[i] = static_cast<std::uint8_t>(0xA0 + i);

    Bytes want;
    put(want, 0x56454C4D, 4);  // magic
    put(want, 2, 2);           // version
    put(want, 0, 1);           // kind: data
    put(want, 0, 1);           // reserved
    put(want, 7, 8);           // sequence
    put(want, payload.size(), 4);
    put(want, zcrc(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()), 4);
    want.insert(want.end(), prev.begin(), prev.end());
    put(want, 0, 4);  // reserved
    // The header is 4 + 2 + 1 + 1 + 8 + 4 + 4 + 32 + 4 = 60 bytes.
    ASSERT_EQ(want.size(), 60u);
    put(want, payload);
    // The frame CRC and the chain-head hash are both taken before the 16-byte footer is added, so
    // both cover header and payload and neither covers the footer.
    const std::uint32_t frame_crc = zcrc(want.data(), want.size());
    std::uint8_t sha[32];
    SHA256(want.data(), want.size(), sha);
    put(want, 0x56454C4D, 4);
    put(want, frame_crc, 4);
    put(want, 7, 8);

    BuiltFrame got = build_frame(kDataFrame, 7, prev, reinterpret_cast<const std::uint8_t*>(payload.data()),
                                 payload.size());
    EXPECT_EQ(got.bytes, want);
    EXPECT_EQ(0, std::memcmp(got.chain_head.data(), sha, 32)) << "chain head covers header and payload only";
}

TEST(WalFormat, EmptyPayloadFrameHasZeroPayloadCrcAndHeaderOnlyFrameCrc) {
    // With no payload the frame is the 60-byte header plus the 16-byte footer, 76 bytes. The
    // payload CRC at offset 20 is the CRC of nothing, 0. The frame CRC at offset 64 (60, plus 4
    // for the footer magic) covers the header alone.
    BuiltFrame f = build_frame(kDataFrame, 1, Hash{}, nullptr, 0);
    ASSERT_EQ(f.bytes.size(), 76u);
    EXPECT_EQ(load_u32(f.bytes.data() + 20), 0u);
    EXPECT_EQ(load_u32(f.bytes.data() + 64), zcrc(f.bytes.data(), 60));
}

TEST(WalFormat, CheckpointFrameGolden) {
    Hash head{};
    for (int i = 0; i < 32; ++i) head[i] = static_cast<std::uint8_t>(i * 7);
    Key key{};
    for (int i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(0x55 ^ i);
    const std::uint64_t seq = 101, wall = 0x0102030405060708ULL;

    // The 80-byte checkpoint payload holds a 32-byte chain head, an 8-byte sequence and an 8-byte
    // wall time, then HMAC-SHA256 with the key over those first 48 bytes.
    Bytes payload(head.begin(), head.end());
    put(payload, seq, 8);
    put(payload, wall, 8);
    unsigned char mac[32];
    unsigned int mac_len = 0;
    HMAC(EVP_sha256(), key.data(), 32, payload.data(), 48, mac, &mac_len);
    payload.insert(payload.end(), mac, mac + 32);

    Bytes want;
    put(want, 0x56454C4D, 4);
    put(want, 2, 2);
    put(want, 1, 1);  // kind: checkpoint
    put(want, 0, 1);
    put(want, seq, 8);
    put(want, 80, 4);
    put(want, zcrc(payload.data(), payload.size()), 4);
    // A checkpoint's header repeats the chain head as its previous hash. Its frame CRC covers 60 +
    // 80 = 140 bytes, which gives 156 bytes with the footer.
    want.insert(want.end(), head.begin(), head.end());  // previous hash = chain head
    put(want, 0, 4);
    want.insert(want.end(), payload.begin(), payload.end());
    const std::uint32_t frame_crc = zcrc(want.data(), 140);
    put(want, 0x56454C4D, 4);
    put(want, frame_crc, 4);
    put(want, seq, 8);
    ASSERT_EQ(want.size(), 156u);

    auto cp = build_checkpoint_payload(head, seq, wall, key);
    BuiltFrame got = build_frame(kCheckpointFrame, seq, head, cp.data(), cp.size());
    EXPECT_EQ(got.bytes, want);
    EXPECT_TRUE(checkpoint_seal_matches(cp.data(), key));
    Key other = key;
    other[0] ^= 1;
    EXPECT_FALSE(checkpoint_seal_matches(cp.data(), other));
}

// Every field is set away from its default, with a claim id longer than 16 bytes and an empty
// session id, so a field that is dropped, cut or reordered shows in the bytes.
AgentClaim sample_claim() {
    AgentClaim c;
    c.claim_id = "0123456789abcdef-rest-is-dropped";
    c.agent_id = "agent";
    c.agent_session_id = "";
    c.claim_type = ClaimType::COMMAND_EXEC;
    c.claimed_outcome = ClaimedOutcome::FAILURE;
    c.status = ClaimStatus::CONTRADICTED;
    c.conflict_type = ConflictType::WRONG_PID;
    c.window_ms = 3000;
    c.reported_at_ns = 0x1122334455667788ULL;
    c.corroborating_event_id = 9;
    c.possible_match_id = 10;
    c.match_confidence = 0.5f;
    c.claimed_action.pid = 4242;
    c.claimed_action.port = 8080;
    c.claimed_action.path = "/p";
    c.claimed_action.inode = "77";
    c.claimed_action.argv = "ls -l";
    c.claimed_action.address = "::1";
    return c;
}

TEST(WalFormat, ClaimRecordGolden) {
    // The layout checked here is a leading byte 3, then the claim id cut or zero-padded to 16
    // bytes, then one byte for each of the four enum fields. The fixed-width numbers follow
    // little-endian, then the six strings, each after a 2-byte length.
    Bytes want{3};
    put(want, "0123456789abcdef");
    want.insert(want.end(), {4, 1, 2, 2});
    put(want, 3000, 4);
    put(want, 0x1122334455667788ULL, 8);
    put(want, 9, 8);
    put(want, 10, 8);
    put(want, 0x3F000000, 4);  // 0.5f
    put(want, 4242, 4);
    put(want, 8080, 2);
    for (const char* s : {"agent", "", "/p", "77", "ls -l", "::1"}) {
        put(want, std::strlen(s), 2);
        put(want, s);
    }
    EXPECT_EQ(encode_claim_record(sample_claim()), want);
}

TEST(WalFormat, ClaimRoundTrip) {
    struct Case {
        std::string id;
        std::size_t agent_len;
        std::string want_id;
        std::size_t want_agent_len;
    };
    // Ids over 16 bytes keep their first 16, and a 70000-byte agent id comes back as 65535 bytes,
    // the most a 2-byte length holds. argv, port and the rest still decode, so the length written
    // matches the bytes written.
    const Case cases[] = {
        {"abc", 5, "abc", 5},
        {"123e4567-e89b-42d3-a456-426614174000", 5, "123e4567-e89b-42", 5},
        {"x", 70000, "x", 65535},
    };
    for (const Case& c : cases) {
        AgentClaim in = sample_claim();
        in.claim_id = c.id;
        in.agent_id = std::string(c.agent_len, 'g');
        Bytes rec = encode_claim_record(in);
        AgentClaim out = decode_claim_record(rec.data(), rec.size());
        EXPECT_EQ(out.claim_id, c.want_id);
        EXPECT_EQ(out.agent_id.size(), c.want_agent_len);
        EXPECT_EQ(out.claimed_action.argv, "ls -l") << "fields after a cut string stay in step";
        EXPECT_EQ(out.claimed_action.port, 8080);
        EXPECT_EQ(out.match_confidence, 0.5f);
        EXPECT_EQ(out.conflict_type, ConflictType::WRONG_PID);
    }
    Bytes abc = encode_claim_record([] {
        AgentClaim c = sample_claim();
        c.claim_id = "abc";
        return c;
    }());
    // Record bytes 4 to 16 follow "abc" at bytes 1 to 3 and must be its 13 zero pad bytes.
    EXPECT_EQ(Bytes(abc.begin() + 4, abc.begin() + 17), Bytes(13, 0)) << "short id padded with zero bytes";
}

TEST(WalFormat, TruncatedClaimRecordYieldsNoClaim) {
    Bytes rec = encode_claim_record(sample_claim());
    // Each cut names the read that fails first. The agent id's 2-byte length sits at bytes 59 and
    // 60, so a 60-byte cut holds only one of its bytes (truncated u16). A 62-byte cut holds the
    // length but only 1 of the 5 bytes of "agent" (truncated string).
    const std::pair<std::size_t, const char*> cuts[] = {
        {10, "truncated claim id"}, {16, "truncated claim id"}, {17, "truncated u32"}, {20, "truncated u32"}, {24, "truncated u32"}, {40, "truncated u64"}, {52, "truncated u32"},
        {58, "truncated u16"},      {60, "truncated u16"}, {62, "truncated string"}, {rec.size() - 1, "truncated string"},
    };
    // A decode that returns instead of throwing std::runtime_error counts as a failure.
    for (auto [len, what] : cuts) {
        try {
            decode_claim_record(rec.data(), len);
            ADD_FAILURE() << "decoded a record cut to " << len << " bytes";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), what) << "cut to " << len;
        }
    }
}

TEST(WalFormat, TextRecordsRoundTripAndParseStrictly) {
    AddRecord add{1, 0x0000303900001111ULL, "Web Content", 0x0000303A00002222ULL, "kworker/0:1", 1700000000000000000ULL, 77};
    auto back = parse_add_record(encode_add_record(add));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->src_name, "Web Content");
    EXPECT_EQ(back->dst_name, "kworker/0:1");
    EXPECT_EQ(back->dst_id, add.dst_id);
    EXPECT_EQ(back->start_ts, add.start_ts);
    EXPECT_EQ(back->key, 77u);

    struct Case {
        const char* text;
        bool parses;
        const char* src_name;
        const char* dst_name;
    };
    // Names may hold spaces, so the parser accepts text only when it splits one way. A numeric
    // word inside a name could be read as part of the name or as the next id, so such text is
    // refused.
    const Case cases[] = {
        {"ADD 0 5 a 6 b 7 8", true, "a", "b"},
        {"ADD 0 5 my app 6 other app x 7 8", true, "my app", "other app x"},
        {"ADD 0 5  6 b 7 8", true, "", "b"},           // empty name
        {"ADD 0 5 a  b 6 c 7 8", true, "a  b", "c"},  // run of spaces inside a name
        {"ADD 0 5 Web 2 6 b 7 8", false, "", ""},     // a number inside a name: two readings
        {"ADD 0 5 a 6 b 7", false, "", ""},           // a field missing
        {"ADD 0 5 a 6 b 7 -8", false, "", ""},        // signed
        {"ADD 0 5 a 6 b 7 99999999999999999999", false, "", ""},  // beyond u64
        {"ADD 256 5 a 6 b 7 8", false, "", ""},
        {"ADD 0 x a 6 b 7 8", false, "", ""},
    };
    for (const Case& c : cases) {
        auto r = parse_add_record(c.text);
        ASSERT_EQ(r.has_value(), c.parses) << c.text;
        if (r) {
            EXPECT_EQ(r->src_name, c.src_name) << c.text;
            EXPECT_EQ(r->dst_name, c.dst_name) << c.text;
        }
    }

    // CLOSE takes exactly five numbers separated by single spaces; unlike inside an ADD name, a
    // doubled space is refused.
    EXPECT_TRUE(parse_close_record("CLOSE 3 12 34 5 6"));
    for (const char* bad : {"CLOSE 3 12 34 5", "CLOSE 3 12 34 5 6 7", "CLOSE 3 12 x 5 6", "CLOSE 3 12  34 5 6"})
        EXPECT_FALSE(parse_close_record(bad)) << bad;
    // The kind comes from the whole first word: "ADDX" is OTHER, and "CLOSE" with nothing after it
    // still counts as CLOSE.
    EXPECT_EQ(text_record_kind("ADD 1"), TextKind::ADD);
    EXPECT_EQ(text_record_kind("CLOSE"), TextKind::CLOSE);
    EXPECT_EQ(text_record_kind("ADDX 1"), TextKind::OTHER);
}

TEST(WalFormat, NumbersAreWrittenInPlainDecimalAtEveryWidth) {
    // Every power of ten up to 10^18 and its neighbours, plus 20-digit values and UINT64_MAX,
    // catch a digit lost or added at any width; std::to_string is the reference.
    std::vector<std::uint64_t> values = {0, UINT64_MAX, 10000000000000000000ULL, 9999999999999999999ULL};
    for (std::uint64_t p = 1; p <= 1000000000000000000ULL; p *= 10) {
        values.push_back(p - 1);
        values.push_back(p);
        values.push_back(p + 1);
    }
    for (std::uint64_t v : values) {
        const CloseRecord r{3, v, v / 7, v / 3, UINT64_MAX - v};
        char buf[kCloseRecordMaxSize];
        const std::string got(buf, encode_close_record(r, buf));
        EXPECT_EQ(got, "CLOSE 3 " + std::to_string(v) + " " + std::to_string(v / 7) + " " + std::to_string(v / 3) +
                           " " + std::to_string(UINT64_MAX - v));
    }
}

TEST(WalFormat, ReadStrReportsWhatIsMissing) {
    Bytes b{5, 0, 'a', 'b'};
    const std::uint8_t* cur = b.data();
    // The inner catch checks the message and rethrows, so EXPECT_THROW still sees the exception.
    // The second call ends inside the 2-byte length itself.
    EXPECT_THROW(
        {
            try {
                read_str(cur, b.data() + b.size());
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "truncated string");
                throw;
            }
        },
        std::runtime_error);
    cur = b.data();
    EXPECT_THROW(read_str(cur, b.data() + 1), std::runtime_error);
}

}  // namespace
}  // namespace velmor::wal
