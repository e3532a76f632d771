// Structural walk of a log file; see log_scan.h.
#include "wal/log_scan.h"

#include <cstring>
#include <vector>

#include "wal/file_reader.h"

namespace velmor::wal {
namespace {

// One torn write leaves one frame cut short: its own magic at the start and,
// at most, its footer's magic. Any other magic in the tail means frames further
// on, i.e. damage rather than a torn write.
bool tail_has_magic(FileReader& r, std::size_t header_size, std::size_t len_at) {
    static const std::uint8_t m[4] = {0x4D, 0x4C, 0x45, 0x56};
    std::size_t left = static_cast<std::size_t>(r.remaining());
    const std::uint8_t* p = r.view(left);
    if (!p || left < 5) return false;
    std::uint64_t footer_at = UINT64_MAX;
    if (left >= header_size && len_at != 0) footer_at = header_size + static_cast<std::uint64_t>(load_u32(p + len_at));
    for (std::size_t i = 1; i + 4 <= left; ++i)
        if (i != footer_at && std::memcmp(p + i, m, 4) == 0) return true;
    return false;
}

void scan_v2(FileReader& r, LogScan& s) {
    r.consume(kFileHeaderSize);
    s.valid_end = kFileHeaderSize;
    std::uint64_t last_at = 0;
    std::size_t last_hashed = 0;
    while (r.remaining() > 0) {
        const std::uint8_t* h = r.view(kFrameHeaderSize);
        if (!h) break;
        std::uint32_t len = load_u32(h + 16);
        std::uint64_t seq = load_u64(h + 8);
        std::uint8_t kind = h[6];
        if (static_cast<std::uint64_t>(len) + kFrameOverhead > r.remaining()) break;
        last_at = r.offset();
        last_hashed = kFrameHeaderSize + len;
        r.consume(kFrameOverhead + len);
        s.valid_end = r.offset();
        if (!s.first_seq) s.first_seq = seq;
        s.last_seq = seq;
        if (kind == kDataFrame) ++s.data_frames;
    }
    if (s.valid_end < s.size) s.tail_holds_magic = tail_has_magic(r, kFrameHeaderSize, 16);
    if (s.last_seq) {
        std::vector<std::uint8_t> frame;
        if (r.read_at(last_at, last_hashed, frame))
            s.chain_head = sha256_pair(frame.data(), frame.size(), nullptr, 0);
    }
}

void scan_v1(FileReader& r, LogScan& s) {
    while (r.remaining() > 0) {
        const std::uint8_t* h = r.view(kV1RecordHeaderSize);
        if (!h || load_u32(h) != kMagic || load_u32(h + 4) != kVersion1) break;
        std::uint64_t seq = load_u64(h + 8);
        std::uint32_t len = load_u32(h + 16);
        if (static_cast<std::uint64_t>(len) + kV1RecordHeaderSize > r.remaining()) break;
        r.consume(kV1RecordHeaderSize + len);
        s.valid_end = r.offset();
        if (!s.first_seq) s.first_seq = seq;
        s.last_seq = seq;
        ++s.data_frames;
    }
    // A v1 log is recognised by its first record; without one it is foreign.
    if (!s.last_seq) {
        s.format = LogFormat::FOREIGN;
        return;
    }
    if (s.valid_end < s.size) s.tail_holds_magic = tail_has_magic(r, kV1RecordHeaderSize, 0);
}

}  // namespace

LogScan scan_log(const std::string& path) {
    LogScan s;
    FileReader r;
    if (!r.open(path)) return s;
    s.size = r.size();
    if (s.size == 0) {
        s.format = LogFormat::EMPTY;
        return s;
    }
    const std::uint8_t* h = r.view(kFileHeaderSize);
    if (!h || load_u32(h) != kMagic) {
        s.format = LogFormat::FOREIGN;
        return s;
    }
    s.version = load_u16(h + 4);
    if (s.version == kVersion2) {
        s.format = LogFormat::V2;
        scan_v2(r, s);
    } else if (s.version == kVersion1) {
        s.format = LogFormat::V1;
        scan_v1(r, s);
    } else {
        s.format = LogFormat::UNKNOWN_VERSION;
    }
    return s;
}

}  // namespace velmor::wal
