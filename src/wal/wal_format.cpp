// Encoding and decoding of the write-ahead log's structures; see wal_format.h.
// Everything here is pure: no files, no logging, no state.
#include "wal/wal_format.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <zlib.h>

#include <charconv>
#include <cstring>
#include <stdexcept>

namespace velmor::wal {

void write_u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void write_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void write_u64(std::vector<std::uint8_t>& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::uint16_t load_u16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

std::uint32_t load_u32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

std::uint64_t load_u64(const std::uint8_t* p) {
    return static_cast<std::uint64_t>(load_u32(p)) | (static_cast<std::uint64_t>(load_u32(p + 4)) << 32);
}

namespace {

void store_u16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
void store_u32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void store_u64(std::uint8_t* p, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

void append_str(std::vector<std::uint8_t>& out, const std::string& s) {
    std::size_t n = s.size() > 65535 ? 65535 : s.size();
    write_u16(out, static_cast<std::uint16_t>(n));
    out.insert(out.end(), s.begin(), s.begin() + static_cast<std::ptrdiff_t>(n));
}

bool parse_u64(std::string_view s, std::uint64_t& out) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && p == s.data() + s.size();
}

bool parse_type(std::string_view s, std::uint8_t& out) {
    std::uint64_t v = 0;
    if (!parse_u64(s, v) || v > 255) return false;
    out = static_cast<std::uint8_t>(v);
    return true;
}

// Fields are separated by exactly one space, so empty names and runs of spaces
// inside names survive as empty pieces.
std::vector<std::string_view> split_spaces(std::string_view text) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t sp = text.find(' ', start);
        if (sp == std::string_view::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, sp - start));
        start = sp + 1;
    }
}

std::string join(const std::vector<std::string_view>& parts, std::size_t from, std::size_t to) {
    std::string out;
    for (std::size_t i = from; i < to; ++i) {
        if (i > from) out.push_back(' ');
        out.append(parts[i]);
    }
    return out;
}

}  // namespace

std::string read_str(const std::uint8_t*& cur, const std::uint8_t* end) {
    if (end - cur < 2) throw std::runtime_error("truncated u16");
    std::uint16_t n = load_u16(cur);
    if (end - cur - 2 < n) throw std::runtime_error("truncated string");
    std::string s(reinterpret_cast<const char*>(cur + 2), n);
    cur += 2 + n;
    return s;
}

std::uint32_t crc32(const std::uint8_t* data, std::size_t len) {
    return crc32_extend(0, data, len);
}

std::uint32_t crc32_extend(std::uint32_t crc, const std::uint8_t* data, std::size_t len) {
    uLong c = crc;
    while (len > 0) {
        uInt chunk = len > 0x40000000u ? 0x40000000u : static_cast<uInt>(len);
        c = ::crc32(c, data, chunk);
        data += chunk;
        len -= chunk;
    }
    return static_cast<std::uint32_t>(c);
}

Hash sha256_pair(const std::uint8_t* a, std::size_t a_len, const std::uint8_t* b, std::size_t b_len) {
    // One fetched digest and one context per thread: fetching and allocating them
    // per frame would cost more than hashing a short frame.
    struct Ctx {
        EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        ~Ctx() {
            EVP_MD_CTX_free(ctx);
            EVP_MD_free(md);
        }
    };
    thread_local Ctx c;
    Hash out{};
    if (!c.md || !c.ctx || EVP_DigestInit_ex2(c.ctx, c.md, nullptr) != 1 ||
        EVP_DigestUpdate(c.ctx, a, a_len) != 1 || (b_len > 0 && EVP_DigestUpdate(c.ctx, b, b_len) != 1) ||
        EVP_DigestFinal_ex(c.ctx, out.data(), nullptr) != 1)
        throw std::runtime_error("SHA-256 unavailable");
    return out;
}

std::uint32_t frame_crc(const std::uint8_t* frame, std::uint32_t payload_crc, std::size_t len) {
    // Extends the header's CRC by the payload's without reading the payload
    // again. The combining operator depends only on the length; short lengths,
    // the common case, are cached per thread.
    constexpr std::size_t kCached = 2048;
    thread_local std::array<uLong, kCached> ops{};  // 0: not computed (x^n mod P is never 0)
    const uLong head = crc32(frame, kFrameHeaderSize);
    if (len == 0) return static_cast<std::uint32_t>(head);
    if (len >= kCached) return static_cast<std::uint32_t>(crc32_combine(head, payload_crc, static_cast<z_off_t>(len)));
    uLong& op = ops[len];
    if (op == 0) op = crc32_combine_gen(static_cast<z_off_t>(len));
    return static_cast<std::uint32_t>(crc32_combine_op(head, payload_crc, op));
}

Hash hmac_sha256(const Key& key, const std::uint8_t* data, std::size_t len) {
    Hash out{};
    unsigned int out_len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data, len, out.data(), &out_len);
    return out;
}

std::array<std::uint8_t, kFileHeaderSize> encode_file_header(std::uint16_t version) {
    std::array<std::uint8_t, kFileHeaderSize> h{};
    store_u32(h.data(), kMagic);
    store_u16(h.data() + 4, version);
    return h;
}

void encode_frame_header(const FrameHeader& h, std::uint8_t* out) {
    store_u32(out, h.magic);
    store_u16(out + 4, h.version);
    out[6] = h.kind;
    out[7] = 0;
    store_u64(out + 8, h.seq);
    store_u32(out + 16, h.payload_len);
    store_u32(out + 20, h.payload_crc);
    std::memcpy(out + 24, h.prev_hash.data(), 32);
    store_u32(out + 56, 0);
}

FrameHeader decode_frame_header(const std::uint8_t* in) {
    FrameHeader h;
    h.magic = load_u32(in);
    h.version = load_u16(in + 4);
    h.kind = in[6];
    h.seq = load_u64(in + 8);
    h.payload_len = load_u32(in + 16);
    h.payload_crc = load_u32(in + 20);
    std::memcpy(h.prev_hash.data(), in + 24, 32);
    return h;
}

void encode_frame_footer(const FrameFooter& f, std::uint8_t* out) {
    store_u32(out, f.magic);
    store_u32(out + 4, f.frame_crc);
    store_u64(out + 8, f.seq);
}

FrameFooter decode_frame_footer(const std::uint8_t* in) {
    return FrameFooter{load_u32(in), load_u32(in + 4), load_u64(in + 8)};
}

Hash append_frame(std::vector<std::uint8_t>& out, std::uint8_t kind, std::uint64_t seq, const Hash& prev_hash,
                  const std::uint8_t* payload, std::size_t len) {
    const std::size_t at = out.size();
    out.resize(at + kFrameOverhead + len);
    std::uint8_t* p = out.data() + at;
    FrameHeader h;
    h.kind = kind;
    h.seq = seq;
    h.payload_len = static_cast<std::uint32_t>(len);
    h.payload_crc = crc32(payload, len);
    h.prev_hash = prev_hash;
    encode_frame_header(h, p);
    if (len > 0) std::memcpy(p + kFrameHeaderSize, payload, len);
    // Header and payload are contiguous here, so one pass covers both.
    Hash head = sha256_pair(p, kFrameHeaderSize + len, nullptr, 0);
    FrameFooter foot;
    foot.frame_crc = frame_crc(p, h.payload_crc, len);
    foot.seq = seq;
    encode_frame_footer(foot, p + kFrameHeaderSize + len);
    return head;
}

BuiltFrame build_frame(std::uint8_t kind, std::uint64_t seq, const Hash& prev_hash,
                       const std::uint8_t* payload, std::size_t len) {
    BuiltFrame f;
    f.chain_head = append_frame(f.bytes, kind, seq, prev_hash, payload, len);
    return f;
}

std::array<std::uint8_t, kCheckpointPayloadSize> build_checkpoint_payload(
    const Hash& chain_head, std::uint64_t seq, std::uint64_t wall_ns, const Key& key) {
    std::array<std::uint8_t, kCheckpointPayloadSize> p{};
    std::memcpy(p.data(), chain_head.data(), 32);
    store_u64(p.data() + 32, seq);
    store_u64(p.data() + 40, wall_ns);
    Hash seal = hmac_sha256(key, p.data(), kSealedBytes);
    std::memcpy(p.data() + kSealedBytes, seal.data(), 32);
    return p;
}

bool checkpoint_seal_matches(const std::uint8_t* payload, const Key& key) {
    Hash seal = hmac_sha256(key, payload, kSealedBytes);
    // Constant-time compare: the seal is a MAC.
    unsigned diff = 0;
    for (std::size_t i = 0; i < 32; ++i) diff |= seal[i] ^ payload[kSealedBytes + i];
    return diff == 0;
}

namespace {
void append_num(std::string& s, std::uint64_t v) {
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    (void)ec;
    s.append(buf, end);
}
}  // namespace

std::string encode_add_record(const AddRecord& r) {
    std::string s;
    s.reserve(4 + 3 * 21 + 8 + r.src_name.size() + r.dst_name.size());
    s += "ADD ";
    append_num(s, r.type);
    s += ' ';
    append_num(s, r.src_id);
    s += ' ';
    s += r.src_name;
    s += ' ';
    append_num(s, r.dst_id);
    s += ' ';
    s += r.dst_name;
    s += ' ';
    append_num(s, r.start_ts);
    s += ' ';
    append_num(s, r.key);
    return s;
}

std::string encode_close_record(const CloseRecord& r) {
    return "CLOSE " + std::to_string(r.type) + " " + std::to_string(r.src) + " " + std::to_string(r.dst) +
           " " + std::to_string(r.key) + " " + std::to_string(r.end_ts);
}

TextKind text_record_kind(std::string_view text) {
    std::string_view first = text.substr(0, text.find_first_of(" \t\r\n\v\f"));
    if (first == "ADD") return TextKind::ADD;
    if (first == "CLOSE") return TextKind::CLOSE;
    return TextKind::OTHER;
}

std::optional<AddRecord> parse_add_record(std::string_view text) {
    auto parts = split_spaces(text);
    // ADD type src_id <src name...> dst_id <dst name...> start key
    const std::size_t n = parts.size();
    if (n < 8 || parts[0] != "ADD") return std::nullopt;
    AddRecord r;
    if (!parse_type(parts[1], r.type) || !parse_u64(parts[2], r.src_id) ||
        !parse_u64(parts[n - 2], r.start_ts) || !parse_u64(parts[n - 1], r.key))
        return std::nullopt;
    // dst_id sits somewhere in parts[4 .. n-4]; each name takes at least one piece.
    std::optional<std::size_t> dst_at;
    for (std::size_t j = 4; j + 3 < n; ++j) {
        std::uint64_t v = 0;
        if (!parse_u64(parts[j], v)) continue;
        if (dst_at) return std::nullopt;  // two readings: refuse to guess
        dst_at = j;
        r.dst_id = v;
    }
    if (!dst_at) return std::nullopt;
    r.src_name = join(parts, 3, *dst_at);
    r.dst_name = join(parts, *dst_at + 1, n - 2);
    return r;
}

std::optional<CloseRecord> parse_close_record(std::string_view text) {
    auto parts = split_spaces(text);
    if (parts.size() != 6 || parts[0] != "CLOSE") return std::nullopt;
    CloseRecord r;
    if (!parse_type(parts[1], r.type) || !parse_u64(parts[2], r.src) || !parse_u64(parts[3], r.dst) ||
        !parse_u64(parts[4], r.key) || !parse_u64(parts[5], r.end_ts))
        return std::nullopt;
    return r;
}

std::vector<std::uint8_t> encode_claim_record(const AgentClaim& c) {
    std::vector<std::uint8_t> out;
    out.reserve(kClaimFixedSize + 12 + c.agent_id.size() + c.agent_session_id.size() +
                c.claimed_action.path.size() + c.claimed_action.inode.size() +
                c.claimed_action.argv.size() + c.claimed_action.address.size());
    out.push_back(kClaimTag);
    for (std::size_t i = 0; i < kClaimIdBytes; ++i)
        out.push_back(i < c.claim_id.size() ? static_cast<std::uint8_t>(c.claim_id[i]) : 0);
    out.push_back(static_cast<std::uint8_t>(c.claim_type));
    out.push_back(static_cast<std::uint8_t>(c.claimed_outcome));
    out.push_back(static_cast<std::uint8_t>(c.status));
    out.push_back(static_cast<std::uint8_t>(c.conflict_type));
    write_u32(out, c.window_ms);
    write_u64(out, c.reported_at_ns);
    write_u64(out, c.corroborating_event_id);
    write_u64(out, c.possible_match_id);
    std::uint32_t conf_bits = 0;
    static_assert(sizeof(float) == 4);
    std::memcpy(&conf_bits, &c.match_confidence, 4);
    write_u32(out, conf_bits);
    write_u32(out, c.claimed_action.pid);
    write_u16(out, c.claimed_action.port);
    append_str(out, c.agent_id);
    append_str(out, c.agent_session_id);
    append_str(out, c.claimed_action.path);
    append_str(out, c.claimed_action.inode);
    append_str(out, c.claimed_action.argv);
    append_str(out, c.claimed_action.address);
    return out;
}

bool is_claim_record(const std::uint8_t* data, std::size_t len) {
    return len > 0 && data[0] == kClaimTag;
}

AgentClaim decode_claim_record(const std::uint8_t* data, std::size_t len) {
    if (!is_claim_record(data, len)) throw std::runtime_error("not a claim record");
    auto need = [len](std::size_t n, const char* what) {
        if (len < n) throw std::runtime_error(what);
    };
    need(1 + kClaimIdBytes, "truncated claim id");
    AgentClaim c;
    std::size_t id_len = kClaimIdBytes;
    while (id_len > 0 && data[id_len] == 0) --id_len;  // trailing zero padding
    c.claim_id.assign(reinterpret_cast<const char*>(data + 1), id_len);
    need(21, "truncated u8");
    c.claim_type = static_cast<ClaimType>(data[17]);
    c.claimed_outcome = static_cast<ClaimedOutcome>(data[18]);
    c.status = static_cast<ClaimStatus>(data[19]);
    c.conflict_type = static_cast<ConflictType>(data[20]);
    need(25, "truncated u32");
    c.window_ms = load_u32(data + 21);
    need(33, "truncated u64");
    c.reported_at_ns = load_u64(data + 25);
    need(41, "truncated u64");
    c.corroborating_event_id = load_u64(data + 33);
    need(49, "truncated u64");
    c.possible_match_id = load_u64(data + 41);
    need(53, "truncated u32");
    std::uint32_t conf_bits = load_u32(data + 49);
    std::memcpy(&c.match_confidence, &conf_bits, 4);
    need(57, "truncated u32");
    c.claimed_action.pid = load_u32(data + 53);
    need(59, "truncated u16");
    c.claimed_action.port = load_u16(data + 57);
    const std::uint8_t* cur = data + kClaimFixedSize;
    const std::uint8_t* end = data + len;
    c.agent_id = read_str(cur, end);
    c.agent_session_id = read_str(cur, end);
    c.claimed_action.path = read_str(cur, end);
    c.claimed_action.inode = read_str(cur, end);
    c.claimed_action.argv = read_str(cur, end);
    c.claimed_action.address = read_str(cur, end);
    return c;
}

}  // namespace velmor::wal
