// One process's folder in the proc file system, held open so that every file
// read for that process comes from the same process: when the pid is reused
// mid-pass the reads fail instead of answering for the newcomer. Also the scan
// of the process table that the samplers and statistics start from.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::platform {

// The fields of a stat line the process-table scan needs. Parsed after the last
// ")" because the command name may hold ")", blanks and newlines.
struct StatFields {
    std::int32_t parent_pid = 0;
    std::uint32_t flags = 0;
    std::uint64_t user_ticks = 0;
    std::uint64_t system_ticks = 0;
    std::uint64_t start_ticks = 0;  // field 22: start time after boot
};

std::optional<StatFields> parse_stat_fields(std::string_view line);

class ProcDir {
public:
    // Opens "<root>/<pid>"; nothing when it does not exist or cannot be opened.
    static std::optional<ProcDir> open(const std::string& proc_root, int pid);
    // The same, relative to an already open proc root folder.
    static std::optional<ProcDir> open_at(int root_fd, int pid);

    ProcDir(ProcDir&& other) noexcept;
    ProcDir& operator=(ProcDir&& other) noexcept;
    ProcDir(const ProcDir&) = delete;
    ProcDir& operator=(const ProcDir&) = delete;
    ~ProcDir();

    int fd() const { return fd_; }
    int pid() const { return pid_; }

    // Reads at most `cap` bytes of a file below the folder; -1 when it cannot
    // be opened or read.
    ssize_t read_file(const char* name, char* buf, std::size_t cap) const;
    // Target of a link below the folder; nothing when unreadable or 4096 bytes
    // or longer.
    std::optional<std::string> read_link(const char* name) const;
    // The process's stat line, parsed.
    std::optional<StatFields> stat() const;

private:
    ProcDir(int fd, int pid) : fd_(fd), pid_(pid) {}
    int fd_ = -1;
    int pid_ = 0;
};

struct ProcEntry {
    int pid = 0;
    int parent_pid = 0;
    std::uint64_t start_ticks = 0;
};

// Numeric entries of the proc root whose stat parses, kernel threads left out,
// newest first (by start time, then by pid). At most `max_entries` folders are
// examined. Empty when the root cannot be opened.
std::vector<ProcEntry> scan_processes(const std::string& proc_root, std::size_t max_entries = 1u << 20);

// Clock ticks per second of the times in stat lines.
std::uint64_t clock_ticks_per_second();

}  // namespace velmor::platform
