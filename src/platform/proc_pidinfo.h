// Per-process details that macOS gives through proc_pidinfo, read on Linux from
// "<proc_root>/<pid>/stat" and "<proc_root>/<pid>/fd". The root is a parameter so
// tests can use a fixture tree. Nothing here logs or decides anything.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmor::platform {

// The kernel's per-process flag marking a kernel thread (PF_KTHREAD).
inline constexpr std::uint64_t kProcFlagKernelThread = 0x00200000;

// The fields of /proc/PID/stat that callers use. Times are in clock ticks.
struct ProcStat {
    char state = '?';
    std::int32_t parent_pid = 0;
    std::uint64_t flags = 0;  // field 9
    std::uint64_t user_ticks = 0;
    std::uint64_t system_ticks = 0;
    // Field 22: ticks after boot at which the process started; with the pid it
    // tells a reused pid apart. 0 when the line ends before it.
    std::uint64_t start_time = 0;

    bool is_kernel_thread() const { return (flags & kProcFlagKernelThread) != 0; }
};

// Parses one stat line. The command name sits in parentheses and may itself
// hold ")" or blanks, so fields are read after the last ")": state, parent pid,
// four fields skipped, flags, four more skipped, user and system time, then
// (when present) six fields skipped and the start time. Nothing when a field up
// to the system time is missing or not a number.
std::optional<ProcStat> parse_proc_stat(std::string_view line);

// Reads and parses the first line of "<proc_root>/<pid>/stat"; nothing when the
// file cannot be read or does not parse.
std::optional<ProcStat> read_proc_stat(std::uint32_t pid, const std::string& proc_root = "/proc");

// Number of entries of "<proc_root>/<pid>/fd" ("." and ".." not counted); -1
// when the folder cannot be opened (no such process, or not ours to look at).
std::int32_t count_open_fds(std::uint32_t pid, const std::string& proc_root = "/proc");

}  // namespace velmor::platform
