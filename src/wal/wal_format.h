// Byte layout of the write-ahead log, shared by the writer, replay and `verify`
// so the three can never disagree: file header, frame header and footer, the
// checkpoint payload, the text records and the binary claim record.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "claims/agent_claim.h"
#include "graph/edge_type.h"

namespace velmor::wal {

inline constexpr std::uint32_t kMagic = 0x56454C4D;  // bytes 4D 4C 45 56
inline constexpr std::uint16_t kVersion1 = 1;
inline constexpr std::uint16_t kVersion2 = 2;

inline constexpr std::size_t kFileHeaderSize = 8;
inline constexpr std::size_t kFrameHeaderSize = 60;
inline constexpr std::size_t kFrameFooterSize = 16;
inline constexpr std::size_t kFrameOverhead = kFrameHeaderSize + kFrameFooterSize;
inline constexpr std::size_t kV1RecordHeaderSize = 24;

inline constexpr std::uint8_t kDataFrame = 0;
inline constexpr std::uint8_t kCheckpointFrame = 1;
inline constexpr std::size_t kCheckpointPayloadSize = 80;
inline constexpr std::size_t kSealedBytes = 48;  // checkpoint bytes covered by the seal

inline constexpr std::uint8_t kClaimTag = 3;
inline constexpr std::size_t kClaimIdBytes = 16;
inline constexpr std::size_t kClaimFixedSize = 59;  // tag up to and including the port

// Names in an "ADD" record are cut to this many bytes, at a character
// boundary, as the snapshot stores them.
inline constexpr std::size_t kMaxNameBytes = 0xFFFF;
// A claim record whose six strings all stand at their 16-bit cap.
inline constexpr std::size_t kMaxClaimRecordSize = kClaimFixedSize + 6 * (2 + 0xFFFF);
// The longest payload a reader takes from a frame or version-1 record. The
// writer's longest is a claim record at its cap (393,281 bytes; an "ADD" record
// with both names at theirs is 131,163); the rest is margin for the names that
// writers before the cut wrote whole. A frame claiming more never came from a
// writer: it is damage, and no reader holds more than this for one frame.
inline constexpr std::size_t kMaxPayloadSize = 1 << 20;

inline constexpr std::uint64_t kDefaultMaxBytes = 52428800;
inline constexpr std::size_t kKeySize = 32;

inline constexpr const char* kRotatedSuffix = ".1";
inline constexpr const char* kPreSnapshotSuffix = ".pre-snapshot";
// A damaged log moved aside: path + this + UTC time.
inline constexpr const char* kDamagedInfix = ".damaged-";

using Hash = std::array<std::uint8_t, 32>;
using Key = std::array<std::uint8_t, kKeySize>;

// Little-endian helpers.
void write_u16(std::vector<std::uint8_t>& out, std::uint16_t v);
void write_u32(std::vector<std::uint8_t>& out, std::uint32_t v);
void write_u64(std::vector<std::uint8_t>& out, std::uint64_t v);
std::uint16_t load_u16(const std::uint8_t* p);
std::uint32_t load_u32(const std::uint8_t* p);
std::uint64_t load_u64(const std::uint8_t* p);

// Reads a u16 length and that many bytes, advancing `cur`. Throws
// std::runtime_error "truncated u16" / "truncated string".
std::string read_str(const std::uint8_t*& cur, const std::uint8_t* end);

// zlib CRC-32; 0 for an empty range.
std::uint32_t crc32(const std::uint8_t* data, std::size_t len);
std::uint32_t crc32_extend(std::uint32_t crc, const std::uint8_t* data, std::size_t len);

// CRC-32 of a frame's header and payload (contiguous at `frame`, `len` payload
// bytes), taken in one pass: zlib checksums a short run byte by byte, so one
// pass over both costs less than combining the header's CRC with the payload's.
std::uint32_t frame_crc(const std::uint8_t* frame, std::size_t len);

// SHA-256 of a followed by b: the chain link of a frame (header, payload).
Hash sha256_pair(const std::uint8_t* a, std::size_t a_len, const std::uint8_t* b, std::size_t b_len);
Hash hmac_sha256(const Key& key, const std::uint8_t* data, std::size_t len);

std::array<std::uint8_t, kFileHeaderSize> encode_file_header(std::uint16_t version);

struct FrameHeader {
    std::uint32_t magic = kMagic;
    std::uint16_t version = kVersion2;
    std::uint8_t kind = kDataFrame;
    std::uint64_t seq = 0;
    std::uint32_t payload_len = 0;
    std::uint32_t payload_crc = 0;
    Hash prev_hash{};
};

struct FrameFooter {
    std::uint32_t magic = kMagic;
    std::uint32_t frame_crc = 0;
    std::uint64_t seq = 0;
};

void encode_frame_header(const FrameHeader& h, std::uint8_t* out);  // writes 60 bytes
FrameHeader decode_frame_header(const std::uint8_t* in);            // reads 60 bytes
void encode_frame_footer(const FrameFooter& f, std::uint8_t* out);  // writes 16 bytes
FrameFooter decode_frame_footer(const std::uint8_t* in);            // reads 16 bytes

// One whole frame (header, payload, footer) and the chain head after it.
struct BuiltFrame {
    std::vector<std::uint8_t> bytes;
    Hash chain_head{};
};
// Fills in the header and footer of a frame whose `len` payload bytes already
// sit at frame + kFrameHeaderSize, and returns the chain head after it. The
// writer encodes records straight into the frame this way, without a copy.
Hash seal_frame(std::uint8_t* frame, std::uint8_t kind, std::uint64_t seq, const Hash& prev_hash, std::size_t len);
// Appends one whole frame to `out` and returns the chain head after it.
Hash append_frame(std::vector<std::uint8_t>& out, std::uint8_t kind, std::uint64_t seq, const Hash& prev_hash,
                  const std::uint8_t* payload, std::size_t len);
BuiltFrame build_frame(std::uint8_t kind, std::uint64_t seq, const Hash& prev_hash,
                       const std::uint8_t* payload, std::size_t len);

// The 24-byte header of a v1 record carrying `len` payload bytes.
void encode_v1_record_header(std::uint64_t seq, const std::uint8_t* payload, std::size_t len, std::uint8_t* out);

// The 80-byte checkpoint payload: chain head, own sequence, wall time, seal.
std::array<std::uint8_t, kCheckpointPayloadSize> build_checkpoint_payload(
    const Hash& chain_head, std::uint64_t seq, std::uint64_t wall_ns, const Key& key);
bool checkpoint_seal_matches(const std::uint8_t* payload, const Key& key);

// Text records. Names go in verbatim; numbers in decimal.
struct AddRecord {
    std::uint8_t type = 0;
    std::uint64_t src_id = 0;
    std::string src_name;
    std::uint64_t dst_id = 0;
    std::string dst_name;
    std::uint64_t start_ts = 0;
    std::uint64_t key = 0;
};
struct CloseRecord {
    std::uint8_t type = 0;
    std::uint64_t src = 0;  // entity id, or a pid when the graph has no such entity; 0 = none
    std::uint64_t dst = 0;
    std::uint64_t key = 0;
    std::uint64_t end_ts = 0;
};

// An "ADD" record whose names are borrowed: what the writer encodes from and
// what replay parses into, without copying the names.
struct AddRecordView {
    std::uint8_t type = 0;
    std::uint64_t src_id = 0;
    std::string_view src_name;
    std::uint64_t dst_id = 0;
    std::string_view dst_name;
    std::uint64_t start_ts = 0;
    std::uint64_t key = 0;
};

std::string encode_add_record(const AddRecord& r);
std::string encode_close_record(const CloseRecord& r);

// Encoding into a caller's buffer of at least the stated size; returns the
// bytes written.
constexpr std::size_t add_record_max_size(std::size_t src_name_len, std::size_t dst_name_len) {
    // "ADD " type, two ids and two times with their spaces, and the names.
    return 4 + 3 + 4 * 21 + 2 + src_name_len + dst_name_len;
}
inline constexpr std::size_t kCloseRecordMaxSize = 6 + 3 + 4 * 21;
static_assert(add_record_max_size(kMaxNameBytes, kMaxNameBytes) <= kMaxPayloadSize);
static_assert(kMaxClaimRecordSize <= kMaxPayloadSize && kCheckpointPayloadSize <= kMaxPayloadSize);

// The part of a name an "ADD" record carries: all of it, or the longest prefix
// of whole UTF-8 characters within kMaxNameBytes.
std::string_view logged_name(std::string_view name);
std::size_t encode_add_record(const AddRecordView& r, char* out);
std::size_t encode_close_record(const CloseRecord& r, char* out);

enum class TextKind { ADD, CLOSE, OTHER };
// The first word of a text record.
TextKind text_record_kind(std::string_view text);

// Parse a whole record or nothing. Names may hold spaces: an "ADD" record is
// read when exactly one split puts decimal numbers at every id and time
// position; an ambiguous or malformed record gives nullopt.
std::optional<AddRecord> parse_add_record(std::string_view text);
// The same reading; the names point into `text`.
std::optional<AddRecordView> parse_add_record_view(std::string_view text);
std::optional<CloseRecord> parse_close_record(std::string_view text);

// Binary claim record.
std::vector<std::uint8_t> encode_claim_record(const AgentClaim& claim);
bool is_claim_record(const std::uint8_t* data, std::size_t len);
// Throws std::runtime_error naming the first field that is cut short.
AgentClaim decode_claim_record(const std::uint8_t* data, std::size_t len);

}  // namespace velmor::wal
