// Test-side reading of a log file's frames, independent of the replay code, and
// a fixture that builds logs with a private key.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/byte_damage.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"
#include "wal/key_providers.h"
#include "wal/wal.h"
#include "wal/wal_format.h"

namespace velmor::wal::testing_support {

// One frame as read from disk; offset is where the frame starts in the file.
struct FrameInfo {
    std::uint64_t offset = 0;
    std::uint64_t seq = 0;
    std::uint8_t kind = 0;
    std::uint32_t len = 0;
    Hash prev{};
    std::string payload;
    // Full length on disk: the fixed header and footer plus the payload.
    std::uint64_t size() const { return kFrameOverhead + len; }
};

// Walks the file from just past its header, reading kind, sequence, length and previous hash at
// fixed offsets without checking magic, CRC or link, so tests can locate frames that replay would
// reject.
inline std::vector<FrameInfo> frames_of(const std::string& path) {
    auto b = velmor::testing::read_bytes(path);
    std::vector<FrameInfo> out;
    std::size_t at = kFileHeaderSize;
    // A frame is only read while a whole header and footer's worth of bytes remains; a shorter
    // tail ends the walk.
    while (at + kFrameOverhead <= b.size()) {
        FrameInfo f;
        f.offset = at;
        f.kind = b[at + 6];
        f.seq = load_u64(&b[at + 8]);
        f.len = load_u32(&b[at + 16]);
        std::copy(b.begin() + at + 24, b.begin() + at + 56, f.prev.begin());
        // A frame whose payload runs past the end of the file is dropped, and the walk stops
        // there.
        if (at + kFrameOverhead + f.len > b.size()) break;
        f.payload.assign(reinterpret_cast<const char*>(&b[at + 60]), f.len);
        out.push_back(f);
        at += kFrameOverhead + f.len;
    }
    return out;
}

// A negative kind selects every frame; otherwise only that kind's sequences are returned, in file
// order.
inline std::vector<std::uint64_t> seqs_of(const std::string& path, int kind = -1) {
    std::vector<std::uint64_t> s;
    for (auto& f : frames_of(path))
        if (kind < 0 || f.kind == kind) s.push_back(f.seq);
    return s;
}

class LogFixture {
public:
    velmor::testing::TempDir dir;  // first: the paths below are made from it
    std::string log = dir.file("velmor.wal");
    std::string key_path = dir.file("keys/hmac.key");
    velmor::testing::ManualClock clock;

    // The key cache is cleared at both ends so a key cached for one fixture is never served to the
    // next.
    LogFixture() { reset_key_cache_for_tests(); }
    ~LogFixture() { reset_key_cache_for_tests(); }

    // Every writer opened here shares the same key file and the fixture's manual clock; a
    // non-empty path overrides the default log.
    std::unique_ptr<Wal> open(std::uint32_t interval, std::uint64_t max_bytes = kDefaultMaxBytes,
                              const std::string& path = "") {
        WalOptions o;
        o.max_bytes = max_bytes;
        o.key_provider = std::make_unique<FileKeyProvider>(key_path);
        o.clock = &clock;
        // The interval sets checkpoint spacing: with 2 the tests see frames 1 2 cp3, with 0 no
        // checkpoint frames at all.
        return std::make_unique<Wal>(path.empty() ? log : path, interval, std::move(o));
    }
    // Replay providers use the same key path; the default access creates the key if it is missing.
    std::unique_ptr<FileKeyProvider> keys(KeyAccess access = KeyAccess::CREATE_IF_MISSING) {
        return std::make_unique<FileKeyProvider>(key_path, access);
    }
};

// A log split into its frames, for tests that rewrite it as an attacker would.
struct RawFrame {
    std::vector<std::uint8_t> header;   // 60 bytes
    std::vector<std::uint8_t> payload;
    std::vector<std::uint8_t> footer;   // 16 bytes
    // Same offsets frames_of uses: kind at header byte 6, sequence at byte 8.
    std::uint64_t seq() const { return load_u64(&header[8]); }
    std::uint8_t kind() const { return header[6]; }
};

struct RawLog {
    std::vector<std::uint8_t> file_header;
    std::vector<RawFrame> frames;

    // Frame boundaries come from frames_of, so a truncated final frame is left out of the split.
    static RawLog read(const std::string& path) {
        auto b = velmor::testing::read_bytes(path);
        RawLog log;
        log.file_header.assign(b.begin(), b.begin() + kFileHeaderSize);
        for (const FrameInfo& f : frames_of(path)) {
            RawFrame r;
            auto at = b.begin() + static_cast<std::ptrdiff_t>(f.offset);
            r.header.assign(at, at + kFrameHeaderSize);
            r.payload.assign(at + kFrameHeaderSize, at + kFrameHeaderSize + f.len);
            r.footer.assign(at + kFrameHeaderSize + f.len, at + static_cast<std::ptrdiff_t>(f.size()));
            log.frames.push_back(std::move(r));
        }
        return log;
    }

    // The frames as they stand.
    std::vector<std::uint8_t> bytes() const {
        // Reassembles the parts unchanged, so any edit to a header, payload or footer stays
        // visible to every replay check.
        std::vector<std::uint8_t> out = file_header;
        for (const RawFrame& f : frames) {
            out.insert(out.end(), f.header.begin(), f.header.end());
            out.insert(out.end(), f.payload.begin(), f.payload.end());
            out.insert(out.end(), f.footer.begin(), f.footer.end());
        }
        return out;
    }

    // What anyone without the key can do: every length, checksum and link
    // recomputed from the first frame on, so only the checkpoint seals can tell.
    std::vector<std::uint8_t> rechained_bytes() const {
        // Starts from a default hash; each append_frame returns the head the next frame links to.
        // Only kind, sequence and payload are kept, so every other header byte is rebuilt.
        std::vector<std::uint8_t> out = file_header;
        Hash head{};
        for (const RawFrame& f : frames) {
            FrameHeader h = decode_frame_header(f.header.data());
            head = append_frame(out, h.kind, h.seq, head, f.payload.data(), f.payload.size());
        }
        return out;
    }

    void write(const std::string& path, bool rechain) const {
        velmor::testing::write_bytes(path, rechain ? rechained_bytes() : bytes());
    }
};

// Appends a "CLOSE" record whose values identify frame i.
inline void log_n(Wal& wal, int n, int first = 0) {
    // Source 0, target i, type BLOCKS, metadata 0, end time i.
    for (int i = first; i < first + n; ++i)
        wal.log_close_edge(0, static_cast<std::uint64_t>(i), EdgeType::BLOCKS, 0, static_cast<std::uint64_t>(i));
}

}  // namespace velmor::wal::testing_support
