// Structural walk of a log file through the shared frame reader, without
// checking checksums: where its readable frames end (exactly where replay stops
// reading), their sequence range and the chain head. The writer restores its
// state from it and decides whether the file can be appended to; replay uses it
// to find the files that hold later frames.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "wal/frame_reader.h"
#include "wal/wal_format.h"

namespace velmor::wal {

enum class LogFormat { MISSING, EMPTY, V1, V2, UNKNOWN_VERSION, FOREIGN, NOT_REGULAR };

struct LogScan {
    LogFormat format = LogFormat::MISSING;
    std::uint16_t version = 0;          // header version as read (V2, UNKNOWN_VERSION)
    std::uint64_t size = 0;             // file size in bytes
    std::uint64_t valid_end = 0;        // end of the last readable frame or record
    FrameStop stop = FrameStop::END;    // why the readable frames end there
    std::optional<std::uint64_t> first_seq;
    std::optional<std::uint64_t> last_seq;
    std::optional<std::uint64_t> max_seq;  // highest sequence number of a readable frame
    std::uint64_t data_frames = 0;      // readable data frames (v2) or records (v1)
    // Readable data frames after the last checkpoint frame (v2): what the next
    // checkpoint seals.
    std::uint64_t unsealed_data_frames = 0;
    Hash chain_head{};                  // SHA-256 of the last readable frame (v2)
    // Readable frames end before the file does, other than in one frame cut
    // short by a torn final write: appending would put frames where replay
    // never reaches them.
    bool damaged = false;
    // Highest sequence number found in any frame of a damaged file, beyond the
    // break included, so a log started in its place never reuses one.
    std::optional<std::uint64_t> max_seq_anywhere;

    bool torn_tail() const { return !damaged && valid_end < size; }
};

LogScan scan_log(const std::string& path);

}  // namespace velmor::wal
