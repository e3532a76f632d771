// Encoding and decoding of the write-ahead log's structures; see wal_format.h.
// Everything here is pure: no files, no logging, no state.
#include "wal/wal_format.h"

// The low-level SHA-256 calls are deprecated in OpenSSL 3 in favour of EVP, but
// EVP adds a provider dispatch and context set-up per digest that costs more
// than hashing a short frame; both reach the same SHA-NI code.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>
#include <libdeflate.h>

#include <charconv>
#include <cstring>
#include <initializer_list>
#include <stdexcept>

namespace velmor::wal {

// Writes the low byte first, so 0x1234 appends 34 12. The write_/load_ helpers are the
// little-endian order used by every multi-byte field in the log.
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

// Each byte is promoted to int before the shift. p[1] << 8 therefore keeps its high bits, and two
// bytes 34 12 load as 0x1234.
std::uint16_t load_u16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

std::uint32_t load_u32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// Builds the value from two little-endian halves, low word first, so it matches write_u64 and
// store_u64.
std::uint64_t load_u64(const std::uint8_t* p) {
    return static_cast<std::uint64_t>(load_u32(p)) | (static_cast<std::uint64_t>(load_u32(p + 4)) << 32);
}

namespace {

// The store_ helpers write little-endian into a buffer sized in advance, where the write_ helpers
// append to a vector. The fixed-offset encoders use the store_ form.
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

// Takes a 16-bit length prefix and at most 65535 bytes of `s`. Any bytes past that are dropped, so
// the prefix always equals the number of bytes that follow it.
void append_str(std::vector<std::uint8_t>& out, const std::string& s) {
    std::size_t n = s.size() > 65535 ? 65535 : s.size();
    write_u16(out, static_cast<std::uint16_t>(n));
    out.insert(out.end(), s.begin(), s.begin() + static_cast<std::ptrdiff_t>(n));
}

// Decimal digits only (no sign, no spaces), leading zeros allowed, within u64.
bool parse_u64(std::string_view s, std::uint64_t& out) {
    if (s.empty()) return false;
    std::uint64_t v = 0;
    for (char c : s) {
        // A character below '0' wraps to a large unsigned value, so d > 9 rejects it along with
        // letters. The overflow builtins reject "18446744073709551616", which is one past the u64
        // maximum.
        const unsigned d = static_cast<unsigned char>(c) - static_cast<unsigned>('0');
        if (d > 9 || __builtin_mul_overflow(v, 10u, &v) || __builtin_add_overflow(v, d, &v)) return false;
    }
    out = v;
    return true;
}

bool parse_type(std::string_view s, std::uint8_t& out) {
    std::uint64_t v = 0;
    // Any decimal value from 0 to 255 is accepted, including "007". "256" and a negative sign are
    // refused.
    if (!parse_u64(s, v) || v > 255) return false;
    out = static_cast<std::uint8_t>(v);
    return true;
}

// Fields are separated by exactly one space, so empty names and runs of spaces
// inside names survive as empty pieces. Takes the piece at `pos` and moves past
// the space after it; false when no piece is left.
bool next_piece(std::string_view text, std::size_t& pos, std::string_view& piece) {
    // pos == text.size() still yields one empty piece, for a record ending in a space. pos >
    // text.size() means the last piece has already been taken.
    if (pos > text.size()) return false;
    std::size_t sp = text.find(' ', pos);
    if (sp == std::string_view::npos) sp = text.size();
    piece = text.substr(pos, sp - pos);
    // Past the final piece this sets pos to text.size() + 1. Callers test pos against the size to
    // tell whether more text follows.
    pos = sp + 1;
    return true;
}

}  // namespace

std::string read_str(const std::uint8_t*& cur, const std::uint8_t* end) {
    if (end - cur < 2) throw std::runtime_error("truncated u16");
    std::uint16_t n = load_u16(cur);
    // n is promoted to int, so the comparison is signed and counts the 2-byte prefix. A prefix
    // claiming more bytes than remain throws before anything is copied.
    if (end - cur - 2 < n) throw std::runtime_error("truncated string");
    std::string s(reinterpret_cast<const char*>(cur + 2), n);
    cur += 2 + n;
    return s;
}

std::uint32_t crc32(const std::uint8_t* data, std::size_t len) {
    return crc32_extend(0, data, len);
}

// libdeflate's CRC-32 is the same function as zlib's (byte-identical results)
// but folds with carry-less multiplication, where zlib walks short runs byte by
// byte; every frame checksums a short run twice.
std::uint32_t crc32_extend(std::uint32_t crc, const std::uint8_t* data, std::size_t len) {
    // Returns the running value unchanged for an empty range, so crc32 of nothing is 0 and a chain
    // of calls can include empty pieces.
    if (len == 0) return crc;
    return static_cast<std::uint32_t>(::libdeflate_crc32(crc, data, len));
}

Hash sha256_pair(const std::uint8_t* a, std::size_t a_len, const std::uint8_t* b, std::size_t b_len) {
    SHA256_CTX ctx;
    Hash out{};
    // The second update is skipped when b_len is 0, which is what lets seal_frame pass nullptr for
    // b. A failure at any step throws rather than returning a partial digest.
    if (SHA256_Init(&ctx) != 1 || SHA256_Update(&ctx, a, a_len) != 1 ||
        (b_len > 0 && SHA256_Update(&ctx, b, b_len) != 1) || SHA256_Final(out.data(), &ctx) != 1)
        throw std::runtime_error("SHA-256 unavailable");
    return out;
}

std::uint32_t frame_crc(const std::uint8_t* frame, std::size_t len) {
    // The CRC covers the 60 header bytes as well as the payload. The header must already be
    // encoded when this is called.
    return crc32(frame, kFrameHeaderSize + len);
}

// HMAC-SHA256 (RFC 2104) on the low-level digest: OpenSSL 3's HMAC() fetches
// the algorithm and builds a context per call, which costs more than sealing a
// checkpoint's 48 bytes. The key (32 bytes) is shorter than the block, so it is
// used as it stands, padded with zeros.
Hash hmac_sha256(const Key& key, const std::uint8_t* data, std::size_t len) {
    static_assert(kKeySize <= SHA256_CBLOCK);
    // Bytes past the 32-byte key keep plain 0x36/0x5c. That is the same as XOR with the zero
    // padding, so no separate padded key is built.
    std::uint8_t ipad[SHA256_CBLOCK], opad[SHA256_CBLOCK];
    std::memset(ipad, 0x36, sizeof ipad);
    std::memset(opad, 0x5c, sizeof opad);
    for (std::size_t i = 0; i < key.size(); ++i) {
        ipad[i] ^= key[i];
        opad[i] ^= key[i];
    }
    Hash inner{}, out{};
    SHA256_CTX ctx;
    // inner = SHA-256(ipad || data), then out = SHA-256(opad || inner). The same context is reused
    // after Final by initialising it again.
    if (SHA256_Init(&ctx) != 1 || SHA256_Update(&ctx, ipad, sizeof ipad) != 1 ||
        (len > 0 && SHA256_Update(&ctx, data, len) != 1) || SHA256_Final(inner.data(), &ctx) != 1 ||
        SHA256_Init(&ctx) != 1 || SHA256_Update(&ctx, opad, sizeof opad) != 1 ||
        SHA256_Update(&ctx, inner.data(), inner.size()) != 1 || SHA256_Final(out.data(), &ctx) != 1)
        throw std::runtime_error("SHA-256 unavailable");
    // The pads hold the key XORed with constants, so they are wiped before the function returns.
    OPENSSL_cleanse(ipad, sizeof ipad);
    OPENSSL_cleanse(opad, sizeof opad);
    return out;
}

std::array<std::uint8_t, kFileHeaderSize> encode_file_header(std::uint16_t version) {
    std::array<std::uint8_t, kFileHeaderSize> h{};
    // Bytes 0-3 hold the magic and bytes 4-5 the version. The array is value-initialised, so bytes
    // 6-7 stay zero.
    store_u32(h.data(), kMagic);
    store_u16(h.data() + 4, version);
    return h;
}

// Layout: 0 magic, 4 version, 6 kind, 7 zero, 8 seq, 16 payload length, 20 payload CRC, 24
// previous hash, 56 four zero bytes, for 60 in all.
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

// Byte 7 and bytes 56-59 are not read back, so only the fields listed in FrameHeader are
// recovered.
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

// The footer is 16 bytes: magic, the CRC of header and payload, and the sequence again. A reader
// can then match footer to header.
void encode_frame_footer(const FrameFooter& f, std::uint8_t* out) {
    store_u32(out, f.magic);
    store_u32(out + 4, f.frame_crc);
    store_u64(out + 8, f.seq);
}

FrameFooter decode_frame_footer(const std::uint8_t* in) {
    return FrameFooter{load_u32(in), load_u32(in + 4), load_u64(in + 8)};
}

// The order matters. The payload CRC goes into the header first, the header is encoded next, and
// only then are the chain hash and the footer CRC taken, since both cover the finished header
// bytes.
Hash seal_frame(std::uint8_t* frame, std::uint8_t kind, std::uint64_t seq, const Hash& prev_hash, std::size_t len) {
    FrameHeader h;
    h.kind = kind;
    h.seq = seq;
    // The length is narrowed to 32 bits. Readers refuse anything over kMaxPayloadSize, which is 1
    // MiB.
    h.payload_len = static_cast<std::uint32_t>(len);
    h.payload_crc = crc32(frame + kFrameHeaderSize, len);
    h.prev_hash = prev_hash;
    encode_frame_header(h, frame);
    // Header and payload are contiguous here, so one pass covers both.
    Hash head = sha256_pair(frame, kFrameHeaderSize + len, nullptr, 0);
    FrameFooter foot;
    foot.frame_crc = frame_crc(frame, len);
    foot.seq = seq;
    encode_frame_footer(foot, frame + kFrameHeaderSize + len);
    // The returned head hashes a header that embeds prev_hash. Each frame's head therefore depends
    // on every earlier frame, and the next frame is passed this value as its prev_hash.
    return head;
}

Hash append_frame(std::vector<std::uint8_t>& out, std::uint8_t kind, std::uint64_t seq, const Hash& prev_hash,
                  const std::uint8_t* payload, std::size_t len) {
    const std::size_t at = out.size();
    // The vector is resized before its data pointer is taken, because the resize may move the
    // storage. The new bytes are header, payload and footer: 76 bytes plus len.
    out.resize(at + kFrameOverhead + len);
    std::uint8_t* p = out.data() + at;
    // Skipping an empty copy allows a null payload when len is 0.
    if (len > 0) std::memcpy(p + kFrameHeaderSize, payload, len);
    return seal_frame(p, kind, seq, prev_hash, len);
}

BuiltFrame build_frame(std::uint8_t kind, std::uint64_t seq, const Hash& prev_hash,
                       const std::uint8_t* payload, std::size_t len) {
    BuiltFrame f;
    f.chain_head = append_frame(f.bytes, kind, seq, prev_hash, payload, len);
    return f;
}

// Version-1 records store the version in four bytes and carry no chain hash. Their CRC covers only
// the payload, unlike frame_crc.
void encode_v1_record_header(std::uint64_t seq, const std::uint8_t* payload, std::size_t len, std::uint8_t* out) {
    store_u32(out, kMagic);
    store_u32(out + 4, kVersion1);
    store_u64(out + 8, seq);
    store_u32(out + 16, static_cast<std::uint32_t>(len));
    store_u32(out + 20, crc32(payload, len));
}

std::array<std::uint8_t, kCheckpointPayloadSize> build_checkpoint_payload(
    const Hash& chain_head, std::uint64_t seq, std::uint64_t wall_ns, const Key& key) {
    // Layout: 0-31 chain head, 32 seq, 40 wall time, and 48-79 an HMAC over the first 48 bytes.
    std::array<std::uint8_t, kCheckpointPayloadSize> p{};
    std::memcpy(p.data(), chain_head.data(), 32);
    store_u64(p.data() + 32, seq);
    store_u64(p.data() + 40, wall_ns);
    Hash seal = hmac_sha256(key, p.data(), kSealedBytes);
    std::memcpy(p.data() + kSealedBytes, seal.data(), 32);
    return p;
}

// `payload` must hold at least 80 bytes. The seal is recomputed over bytes 0-47 and compared with
// bytes 48-79.
bool checkpoint_seal_matches(const std::uint8_t* payload, const Key& key) {
    Hash seal = hmac_sha256(key, payload, kSealedBytes);
    // Constant-time compare: the seal is a MAC.
    unsigned diff = 0;
    // Differences are ORed together, so all 32 bytes are always visited whatever the first
    // mismatch is.
    for (std::size_t i = 0; i < 32; ++i) diff |= seal[i] ^ payload[kSealedBytes + i];
    return diff == 0;
}

namespace {

constexpr char kTwoDigits[] =
    "0001020304050607080910111213141516171819202122232425262728293031323334353637383940414243444546474849"
    "5051525354555657585960616263646566676869707172737475767778798081828384858687888990919293949596979899";

// Largest decimal u64 is 20 digits; callers size their buffers for that. Ids
// and times run to 19 or 20 digits, so the digits are made in 32-bit chunks of
// eight, two at a time: every record encodes four such numbers.
char* put_num(char* out, std::uint64_t v) {
    // The digits are produced right to left from the end of buf, and only the used tail is copied
    // out at the end.
    char buf[20];
    char* p = buf + sizeof buf;
    auto two = [&p](std::uint32_t d) {
        p -= 2;
        // kTwoDigits holds "00" through "99" in order, so offset 2*d is the two characters of d.
        std::memcpy(p, kTwoDigits + 2 * d, 2);
    };
    while (v >= 100000000u) {
        std::uint32_t chunk = static_cast<std::uint32_t>(v % 100000000u);
        v /= 100000000u;
        // A full chunk always gives four pairs, which keeps its inner zeros. For 100000005 the
        // chunk 5 becomes "00000005", then the leftover 1 is written as "1", giving "100000005".
        for (int i = 0; i < 4; ++i) {
            two(chunk % 100);
            chunk /= 100;
        }
    }
    std::uint32_t w = static_cast<std::uint32_t>(v);
    while (w >= 100) {
        two(w % 100);
        w /= 100;
    }
    // Only the leading group may be a single digit, so 0 encodes as "0" and never as "00".
    if (w >= 10)
        two(w);
    else
        *--p = static_cast<char>('0' + w);
    const std::size_t n = static_cast<std::size_t>(buf + sizeof buf - p);
    std::memcpy(out, p, n);
    return out + n;
}

char* put_text(char* out, std::string_view s) {
    if (!s.empty()) std::memcpy(out, s.data(), s.size());
    return out + s.size();
}

}  // namespace

std::string_view logged_name(std::string_view name) {
    if (name.size() <= kMaxNameBytes) return name;
    std::size_t n = kMaxNameBytes;
    // Back off continuation bytes so the cut falls between characters.
    while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
    return name.substr(0, n);
}

// `out` must hold add_record_max_size(src_name.size(), dst_name.size()) bytes. Names go in as
// given, so callers apply logged_name beforehand. An example output is "ADD 3 7 a b 12 c 100 200".
std::size_t encode_add_record(const AddRecordView& r, char* out) {
    char* p = put_text(out, "ADD ");
    p = put_num(p, r.type);
    *p++ = ' ';
    p = put_num(p, r.src_id);
    *p++ = ' ';
    p = put_text(p, r.src_name);
    *p++ = ' ';
    p = put_num(p, r.dst_id);
    *p++ = ' ';
    p = put_text(p, r.dst_name);
    *p++ = ' ';
    p = put_num(p, r.start_ts);
    *p++ = ' ';
    p = put_num(p, r.key);
    return static_cast<std::size_t>(p - out);
}

std::size_t encode_close_record(const CloseRecord& r, char* out) {
    char* p = put_text(out, "CLOSE ");
    p = put_num(p, r.type);
    // Gives "CLOSE type src dst key end_ts", with one space before each number.
    for (std::uint64_t v : {r.src, r.dst, r.key, r.end_ts}) {
        *p++ = ' ';
        p = put_num(p, v);
    }
    return static_cast<std::size_t>(p - out);
}

std::string encode_add_record(const AddRecord& r) {
    // The buffer is sized for the worst case and then shrunk to the length actually written.
    std::string s(add_record_max_size(r.src_name.size(), r.dst_name.size()), '\0');
    s.resize(encode_add_record(
        AddRecordView{r.type, r.src_id, r.src_name, r.dst_id, r.dst_name, r.start_ts, r.key}, s.data()));
    return s;
}

std::string encode_close_record(const CloseRecord& r) {
    std::string s(kCloseRecordMaxSize, '\0');
    s.resize(encode_close_record(r, s.data()));
    return s;
}

TextKind text_record_kind(std::string_view text) {
    // Any whitespace ends the first word here, while the parsers split on single spaces only.
    // Empty text gives an empty word and therefore OTHER.
    std::string_view first = text.substr(0, text.find_first_of(" \t\r\n\v\f"));
    if (first == "ADD") return TextKind::ADD;
    if (first == "CLOSE") return TextKind::CLOSE;
    return TextKind::OTHER;
}

std::optional<AddRecordView> parse_add_record_view(std::string_view text) {
    // ADD type src_id <src name...> dst_id <dst name...> start key
    AddRecordView r;
    std::size_t pos = 0;
    std::string_view word, type, src_id;
    // pos > text.size() means src_id was the last piece, so nothing remains for the names and the
    // numbers after them.
    if (!next_piece(text, pos, word) || word != "ADD" || !next_piece(text, pos, type) ||
        !next_piece(text, pos, src_id) || pos > text.size())
        return std::nullopt;
    if (!parse_type(type, r.type) || !parse_u64(src_id, r.src_id)) return std::nullopt;
    // The last two pieces are the times; what lies between holds the names and
    // dst_id, at least three pieces.
    std::string_view rest = text.substr(pos);
    // Times are found from the right, so spaces in the names cannot shift them. With rest "a b 12
    // c 100 200", key is "200" and start_ts is "100".
    const std::size_t key_sp = rest.rfind(' ');
    if (key_sp == std::string_view::npos || key_sp == 0) return std::nullopt;
    const std::size_t start_sp = rest.rfind(' ', key_sp - 1);
    if (start_sp == std::string_view::npos) return std::nullopt;
    if (!parse_u64(rest.substr(start_sp + 1, key_sp - start_sp - 1), r.start_ts) ||
        !parse_u64(rest.substr(key_sp + 1), r.key))
        return std::nullopt;
    const std::string_view middle = rest.substr(0, start_sp);
    const std::size_t first_sp = middle.find(' ');
    const std::size_t last_sp = middle.rfind(' ');
    // middle needs at least two spaces: a source-name piece, dst_id, and a destination-name piece.
    if (first_sp == std::string_view::npos || first_sp == last_sp) return std::nullopt;
    // dst_id is one of the pieces strictly inside `middle`; each name takes at
    // least one piece.
    std::size_t dst_at = std::string_view::npos;
    std::size_t dst_end = 0;
    // The scan starts after the first piece and stops before the last, because both always belong
    // to a name. With middle "a b 12 c" only "b" and "12" are tested, and "12" becomes dst_id.
    for (std::size_t at = first_sp + 1; at <= last_sp;) {
        const std::size_t sp = middle.find(' ', at);
        std::uint64_t v = 0;
        if (parse_u64(middle.substr(at, sp - at), v)) {
            if (dst_at != std::string_view::npos) return std::nullopt;  // two readings: refuse to guess
            dst_at = at;
            dst_end = sp;
            r.dst_id = v;
        }
        at = sp + 1;
    }
    if (dst_at == std::string_view::npos) return std::nullopt;
    // dst_at - 1 drops the space before dst_id. The example gives src_name "a b" and dst_name "c".
    r.src_name = middle.substr(0, dst_at - 1);
    r.dst_name = middle.substr(dst_end + 1);
    return r;
}

std::optional<AddRecord> parse_add_record(std::string_view text) {
    auto v = parse_add_record_view(text);
    if (!v) return std::nullopt;
    return AddRecord{v->type, v->src_id, std::string(v->src_name), v->dst_id, std::string(v->dst_name),
                     v->start_ts, v->key};
}

// Exactly six single-space-separated pieces are required: the keyword and five decimal numbers.
std::optional<CloseRecord> parse_close_record(std::string_view text) {
    CloseRecord r;
    std::size_t pos = 0;
    std::string_view word, type, src, dst, key, end_ts;
    if (!next_piece(text, pos, word) || word != "CLOSE" || !next_piece(text, pos, type) ||
        !next_piece(text, pos, src) || !next_piece(text, pos, dst) || !next_piece(text, pos, key) ||
        !next_piece(text, pos, end_ts) || pos <= text.size())  // a seventh piece follows
        return std::nullopt;
    if (!parse_type(type, r.type) || !parse_u64(src, r.src) || !parse_u64(dst, r.dst) || !parse_u64(key, r.key) ||
        !parse_u64(end_ts, r.end_ts))
        return std::nullopt;
    return r;
}

std::vector<std::uint8_t> encode_claim_record(const AgentClaim& c) {
    std::vector<std::uint8_t> out;
    // The 12 extra bytes are the six 2-byte length prefixes. A string over 65535 bytes is still
    // counted at its full size here, although only 65535 bytes of it are written.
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
    // The float's bit pattern is stored as it is, so the value reads back exactly, NaNs included.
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

// Fixed offsets: 17-20 the four one-byte fields, 21 window, 25 reported time, 33 and 41 the two
// ids, 49 confidence, 53 pid, 57 port, and the strings from 59. Each need() checks that its field
// ends within len.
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
    // The four one-byte fields and the window are checked as one: a record cut
    // anywhere before the end of the window is "truncated u32".
    need(25, "truncated u32");
    c.claim_type = static_cast<ClaimType>(data[17]);
    c.claimed_outcome = static_cast<ClaimedOutcome>(data[18]);
    c.status = static_cast<ClaimStatus>(data[19]);
    c.conflict_type = static_cast<ConflictType>(data[20]);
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
    // The six strings follow in the order they were written. read_str throws on the first one cut
    // short.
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
