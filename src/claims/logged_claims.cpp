// Reading the claim frames of the log generations; see logged_claims.h. Only
// what a claim needs is checked: both checksums (a corrupt frame is never
// applied) and a sequence that rises within the file (a repeated number is a
// copy or a forgery). Chain links and seals are start-up replay's and verify's.
#include "claims/logged_claims.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "logging/logging.h"
#include "wal/file_reader.h"
#include "wal/frame_reader.h"
#include "wal/wal_format.h"

namespace velmor {

namespace {

enum class Kind { NONE, V1, V2 };

// The file opened and positioned at its first frame or record, and its kind.
Kind open_log(const std::string& path, wal::FileReader& r) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return Kind::NONE;
    if (!r.open(path)) return Kind::NONE;
    const std::uint8_t* h = r.view(wal::kFileHeaderSize);
    if (h == nullptr || wal::load_u32(h) != wal::kMagic) return Kind::NONE;
    const std::uint16_t version = wal::load_u16(h + 4);
    if (version == wal::kVersion1) return Kind::V1;
    if (version != wal::kVersion2) return Kind::NONE;
    r.consume(wal::kFileHeaderSize);
    return Kind::V2;
}

// Orders the generations: the first frame's number, or 0 for a version-1
// log, which is older than any framed one.
std::optional<std::uint64_t> first_seq(const std::string& path) {
    wal::FileReader r;
    switch (open_log(path, r)) {
        case Kind::NONE: return std::nullopt;
        case Kind::V1: return 0;
        case Kind::V2: break;
    }
    wal::FrameReader frames(r);
    wal::FrameView f;
    if (!frames.next(f)) return std::nullopt;
    return f.header.seq;
}

std::size_t restore_claim_payload(const std::uint8_t* payload, std::size_t len, wal::ClaimSink& sink) {
    if (!wal::is_claim_record(payload, len)) return 0;
    AgentClaim claim;
    try {
        claim = wal::decode_claim_record(payload, len);
    } catch (const std::exception&) {
        return 0;  // replay passes over an undecodable claim silently as well
    }
    sink.restore_claim(claim);
    return 1;
}

std::size_t restore_generation(const std::string& path, wal::ClaimSink& sink) {
    wal::FileReader r;
    const Kind kind = open_log(path, r);
    std::size_t handed = 0;
    if (kind == Kind::V1) {
        wal::RecordReader records(r);
        wal::RecordView rec;
        while (records.next(rec)) {
            if (wal::crc32(rec.payload(), rec.len) == rec.payload_crc)
                handed += restore_claim_payload(rec.payload(), rec.len, sink);
        }
    } else if (kind == Kind::V2) {
        wal::FrameReader frames(r);
        wal::FrameView f;
        bool any = false;
        std::uint64_t highest = 0;
        while (frames.next(f)) {
            const std::uint64_t seq = f.header.seq;
            const bool repeated = any && seq <= highest;
            any = true;
            highest = std::max(highest, seq);
            if (repeated || f.header.kind != wal::kDataFrame) continue;
            if (wal::frame_crc(f.bytes, f.len()) != f.footer_crc) continue;
            if (wal::crc32(f.payload(), f.len()) != f.header.payload_crc) continue;
            handed += restore_claim_payload(f.payload(), f.len(), sink);
        }
    }
    return handed;
}

}  // namespace

std::size_t restore_logged_claims(const std::string& log_path, wal::ClaimSink& sink) {
    std::vector<std::pair<std::uint64_t, std::string>> generations;
    for (std::string path : {log_path + wal::kPreSnapshotSuffix, log_path + wal::kRotatedSuffix, log_path}) {
        if (auto seq = first_seq(path)) generations.emplace_back(*seq, std::move(path));
    }
    std::stable_sort(generations.begin(), generations.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::size_t handed = 0;
    for (const auto& generation : generations) handed += restore_generation(generation.second, sink);
    if (handed > 0)
        Logger::log(LogLevel::INFO, "AgentIngest", "Read " + std::to_string(handed) + " logged claim(s) back");
    return handed;
}

}  // namespace velmor
