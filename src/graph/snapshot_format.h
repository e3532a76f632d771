// Layout of the graph snapshot file, shared by its writer and its reader so the
// two cannot disagree: a 56-byte little-endian header, then counted entity and
// edge records and, after them, a section of what each edge was (grade,
// backend, claim), which readers of older files skip as trailing bytes.
// Strings are a u16 length followed by the bytes.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace velmor::snapshot_format {

constexpr std::uint32_t kMagic = 0x56524753;  // bytes 53 47 52 56
constexpr std::uint32_t kVersion = 2;         // written; 1 (no touch counts) and 2 are read
constexpr std::size_t kHeaderSize = 56;
constexpr std::size_t kOffMagic = 0;
constexpr std::size_t kOffVersion = 4;
constexpr std::size_t kOffCreated = 8;
constexpr std::size_t kOffWalPosition = 16;  // log position the snapshot covers; 0 without a log
// Written in space older writers left zero, so a reader knows before reading the
// body how long it is and how many records it holds; 0 there means "not noted".
constexpr std::size_t kOffBodySize = 24;
constexpr std::size_t kOffBodyCrc = 32;
constexpr std::size_t kOffEntityCount = 36;
constexpr std::size_t kOffEdgeCount = 44;

// The edge section after the last edge record, written only when there are
// edges: its tag, the number of edges it describes (the body's edge count), a
// table of the backend names the edges came from (u16 count, at most
// kMaxBackendNames, then the strings), then per edge, in the order of the edge
// records, three bytes: grade, flags, the backend's index in the table; after
// them the edge's strings its flags announce, backend first, then claim id.
// The few backends share one table, so the common edge costs three bytes.
constexpr std::uint32_t kEdgeSectionTag = 0x54474445;  // bytes "EDGT"
constexpr std::uint8_t kEdgeUnclaimed = 0x01;
constexpr std::uint8_t kEdgeHasClaim = 0x02;        // a claim id follows
constexpr std::uint8_t kEdgeBackendInline = 0x04;   // its backend follows (the table was full)
constexpr std::uint8_t kEdgeKnownFlags = kEdgeUnclaimed | kEdgeHasClaim | kEdgeBackendInline;
constexpr std::size_t kMaxBackendNames = 256;       // what an index byte can name
// The section's first layout, still read: per edge grade (u8), flags (u8, bit
// 0 unclaimed), source backend and claim id (strings).
constexpr std::uint32_t kEdgeSectionTagStrings = 0x58474445;  // bytes "EDGX"
// The smallest records, so a count can be checked against the bytes there are.
constexpr std::size_t kMinEntityRecord = 8 + 1 + 4 + 8 + 2 + 8 * 4 + 4 + 4 + 4;
constexpr std::size_t kMinEdgeRecordV1 = 8 * 7 + 1 + 4 + 4 + 4 + 4;
constexpr std::size_t kMinEdgeRecordV2 = kMinEdgeRecordV1 + 8;
constexpr std::size_t kInitialBodyReserve = 65536;
constexpr std::size_t kMaxReserve = 1'048'576;      // entries reserved up front per map
// The graph never adds to an entity's attributes or state history, nor more
// than one activity period to an edge: these lists hold only what a snapshot
// brought. Each keeps at most this many entries, the same as an edge's
// history, when it is written and when it is read (the newest state changes
// and periods, the first distinct attribute keys), so a file holds no more
// than its reader keeps and a file's lists cost no more than that to load.
constexpr std::size_t kMaxStateChanges = 16;
constexpr std::size_t kMaxAttributes = 16;
constexpr std::size_t kMaxPeriods = 16;
// Evidence grades the edge section may hold (L0 to L4).
constexpr std::uint8_t kMaxEvidenceGrade = 4;
// The only flag the section's first layout carries.
constexpr std::uint8_t kEdgeKnownFlagsStrings = kEdgeUnclaimed;
constexpr std::size_t kMaxStringBytes = 0xFFFF;
constexpr std::uint64_t kMaxFileBytes = 2ULL << 30;  // larger files are refused unread

// Standard CRC-32 (reflected 0xEDB88320, as zlib computes it).
std::uint32_t crc32(const void* data, std::size_t size);

// Bytes of `s` that are written: all of it, or the longest prefix of whole UTF-8
// characters that a u16 can count.
inline std::size_t stored_length(const std::string& s) {
    std::size_t n = s.size();
    if (n > kMaxStringBytes) {
        n = kMaxStringBytes;
        while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
    }
    return n;
}

// Writer over memory the caller has already sized: no bounds checks, no
// allocation, each field one store. The caller reserves room per record.
class RawWriter {
public:
    explicit RawWriter(char* at) : p_(at) {}
    void u8(std::uint8_t v) { *p_++ = static_cast<char>(v); }
    void u16(std::uint16_t v) { put(v); }
    void u32(std::uint32_t v) { put(v); }
    void u64(std::uint64_t v) { put(v); }
    void f32(float v) { put(std::bit_cast<std::uint32_t>(v)); }
    void str(const std::string& s) {
        const std::size_t n = stored_length(s);
        u16(static_cast<std::uint16_t>(n));
        std::memcpy(p_, s.data(), n);
        p_ += n;
    }
    char* position() const { return p_; }

private:
    template <class T>
    void put(T v) {
        if constexpr (std::endian::native != std::endian::little) {
            for (std::size_t i = 0; i < sizeof(T); ++i) p_[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
        } else {
            std::memcpy(p_, &v, sizeof(T));
        }
        p_ += sizeof(T);
    }
    char* p_;
};

class BufWriter {
public:
    explicit BufWriter(std::string& out) : out_(out) {}
    void u8(std::uint8_t v) { out_.push_back(static_cast<char>(v)); }
    void u32(std::uint32_t v) { put(v); }
    void u64(std::uint64_t v) { put(v); }
    void f32(float v) {
        std::uint32_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        put(bits);
    }
    // Texts longer than a u16 can count are cut to the longest whole-character prefix.
    void str(const std::string& s);

private:
    template <class T>
    void put(T v) {
        char bytes[sizeof(T)];
        for (std::size_t i = 0; i < sizeof(T); ++i) bytes[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
        out_.append(bytes, sizeof(T));
    }
    std::string& out_;
};

inline std::uint32_t load_u32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
inline std::uint64_t load_u64(const unsigned char* p) {
    return static_cast<std::uint64_t>(load_u32(p)) | static_cast<std::uint64_t>(load_u32(p + 4)) << 32;
}
inline void store_u32(unsigned char* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
inline void store_u64(unsigned char* p, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

}  // namespace velmor::snapshot_format
