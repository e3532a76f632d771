// Structural walk of a log file; see log_scan.h.
#include "wal/log_scan.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "wal/file_reader.h"

namespace velmor::wal {
namespace {

constexpr std::uint8_t kMagicBytes[4] = {0x4D, 0x4C, 0x45, 0x56};

// One torn write leaves one frame cut short: its own magic at the start and, at
// most, its footer's magic. A tail that does not begin like a frame, or holds
// any other magic, means frames further on: damage rather than a torn write.
bool tail_is_one_torn_write(FileReader& r, std::size_t header_size, std::size_t len_at) {
    const std::size_t left = static_cast<std::size_t>(r.remaining());
    const std::uint8_t* p = r.view(left);
    if (!p) return false;
    if (std::memcmp(p, kMagicBytes, std::min<std::size_t>(left, 4)) != 0) return false;
    std::uint64_t footer_at = UINT64_MAX;
    if (left >= header_size && len_at != 0) footer_at = header_size + static_cast<std::uint64_t>(load_u32(p + len_at));
    for (std::size_t i = 1; i + 4 <= left; ++i)
        if (i != footer_at && std::memcmp(p + i, kMagicBytes, 4) == 0) return false;
    return true;
}

// Every sequence number that a frame-shaped run of bytes carries, from `from`
// to the end: a frame header magic, a length the writer can write, and a
// footer magic where that length says. Damaged stretches are skipped by
// searching for the next magic. Reads at most kMaxDamagedRead bytes (far more
// than a log holds before it rotates) through a window of a few frames, so the
// memory it takes does not depend on the file.
constexpr std::uint64_t kMaxDamagedRead = 256ULL << 20;
constexpr std::size_t kWindow = (1 << 20) + kFrameOverhead + kMaxPayloadSize;

std::optional<std::uint64_t> highest_seq_from(const std::string& path, std::uint64_t from) {
    FileReader r;
    if (!r.open(path) || r.size() <= from) return std::nullopt;
    const std::uint64_t end = from + std::min(r.size() - from, kMaxDamagedRead);
    std::vector<std::uint8_t> b;
    std::uint64_t b_at = 0;  // file offset of b[0]
    // The n bytes at file offset `at` (at + n <= end), reading a new window
    // from `at` on when they are not all held.
    auto bytes_at = [&](std::uint64_t at, std::size_t n) -> const std::uint8_t* {
        if (b.empty() || at < b_at || at + n > b_at + b.size()) {
            const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(end - at, kWindow));
            if (!r.read_at(at, want, b)) return nullptr;
            b_at = at;
        }
        return &b[at - b_at];
    };
    std::optional<std::uint64_t> best;
    std::uint64_t at = from;
    while (at + kFrameOverhead <= end) {
        const std::uint8_t* p = bytes_at(at, kFrameHeaderSize);
        if (!p) break;
        if (*p != kMagicBytes[0]) {
            // On to the next byte that can open a magic, within what is held.
            const std::size_t held = b.size() - static_cast<std::size_t>(at - b_at);
            const void* next = std::memchr(p, kMagicBytes[0], held);
            at = next ? b_at + static_cast<std::uint64_t>(static_cast<const std::uint8_t*>(next) - b.data())
                      : b_at + b.size();
            continue;
        }
        if (std::memcmp(p, kMagicBytes, 4) == 0) {
            const std::uint64_t len = load_u32(p + 16);
            const std::uint64_t seq = load_u64(p + 8);
            const std::uint64_t foot = at + kFrameHeaderSize + len;
            if (len <= kMaxPayloadSize && foot + kFrameFooterSize <= end) {
                const std::uint8_t* f = bytes_at(at, kFrameOverhead + static_cast<std::size_t>(len));
                if (!f) break;
                f += kFrameHeaderSize + len;
                if (std::memcmp(f, kMagicBytes, 4) == 0) {
                    const std::uint64_t s = std::max(seq, load_u64(f + 8));
                    best = best ? std::max(*best, s) : s;
                    at = foot + kFrameFooterSize;
                    continue;
                }
            }
        }
        ++at;
    }
    return best;
}

void scan_v2(FileReader& r, LogScan& s) {
    r.consume(kFileHeaderSize);
    FrameReader frames(r);
    FrameView f;
    std::uint64_t last_at = 0;
    std::size_t last_hashed = 0;
    SealRule seals(0);  // structure only: any checkpoint frame ends a run here
    while (frames.next(f)) {
        last_at = f.offset;
        last_hashed = kFrameHeaderSize + f.len();
        if (!s.first_seq) s.first_seq = f.header.seq;
        s.last_seq = f.header.seq;
        s.max_seq = s.max_seq ? std::max(*s.max_seq, f.header.seq) : f.header.seq;
        if (f.header.kind == kDataFrame) {
            ++s.data_frames;
            seals.data_frame();
        } else if (f.header.kind == kCheckpointFrame) {
            seals.sealed();
        }
    }
    s.unsealed_data_frames = seals.unsealed();
    s.valid_end = frames.readable_end();
    s.stop = frames.stop();
    if (s.valid_end < s.size)
        s.damaged = !is_short_read(s.stop) || !tail_is_one_torn_write(r, kFrameHeaderSize, 16);
    if (s.last_seq) {
        std::vector<std::uint8_t> frame;
        if (r.read_at(last_at, last_hashed, frame)) s.chain_head = sha256_pair(frame.data(), frame.size(), nullptr, 0);
    }
}

void scan_v1(FileReader& r, LogScan& s) {
    RecordReader records(r);
    RecordView rec;
    while (records.next(rec)) {
        if (!s.first_seq) s.first_seq = rec.seq;
        s.last_seq = rec.seq;
        s.max_seq = s.max_seq ? std::max(*s.max_seq, rec.seq) : rec.seq;
        ++s.data_frames;
    }
    s.valid_end = records.readable_end();
    s.stop = records.stop();
    if (s.valid_end < s.size)
        s.damaged = !records.stopped_short() || !tail_is_one_torn_write(r, kV1RecordHeaderSize, 0);
}

}  // namespace

LogScan scan_log(const std::string& path) {
    LogScan s;
    FileReader r;
    if (!r.open(path)) {
        if (r.not_regular()) s.format = LogFormat::NOT_REGULAR;
        return s;
    }
    s.size = r.size();
    if (s.size == 0) {
        s.format = LogFormat::EMPTY;
        return s;
    }
    const std::uint8_t* h = r.view(s.size < kFileHeaderSize ? static_cast<std::size_t>(s.size) : kFileHeaderSize);
    if (!h || s.size < kFileHeaderSize || load_u32(h) != kMagic) {
        s.format = LogFormat::FOREIGN;
        s.damaged = true;
    } else {
        s.version = load_u16(h + 4);
        if (s.version == kVersion2) {
            s.format = LogFormat::V2;
            scan_v2(r, s);
        } else if (s.version == kVersion1) {
            s.format = LogFormat::V1;
            scan_v1(r, s);
        } else {
            s.format = LogFormat::UNKNOWN_VERSION;
            s.damaged = true;
        }
    }
    if (s.damaged) {
        auto beyond = highest_seq_from(path, s.format == LogFormat::V2 ? s.valid_end : 0);
        s.max_seq_anywhere = s.max_seq;
        if (beyond) s.max_seq_anywhere = s.max_seq_anywhere ? std::max(*s.max_seq_anywhere, *beyond) : *beyond;
    }
    return s;
}

}  // namespace velmor::wal
