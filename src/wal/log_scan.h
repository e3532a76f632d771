// Structural walk of a log file without checking checksums: where its complete
// frames end, their sequence range and the chain head. The writer restores its
// state from it; replay uses it to find the files that hold later frames.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "wal/wal_format.h"

namespace velmor::wal {

enum class LogFormat { MISSING, EMPTY, V1, V2, UNKNOWN_VERSION, FOREIGN };

struct LogScan {
    LogFormat format = LogFormat::MISSING;
    std::uint16_t version = 0;          // header version as read (V2, UNKNOWN_VERSION)
    std::uint64_t size = 0;             // file size in bytes
    std::uint64_t valid_end = 0;        // end of the last complete frame or record
    std::optional<std::uint64_t> first_seq;
    std::optional<std::uint64_t> last_seq;
    std::uint64_t data_frames = 0;      // complete data frames (v2) or records (v1)
    Hash chain_head{};                  // SHA-256 of the last complete frame (v2)
    // The bytes after valid_end hold another frame magic: a damaged frame in the
    // middle rather than one torn final write.
    bool tail_holds_magic = false;
};

LogScan scan_log(const std::string& path);

}  // namespace velmor::wal
