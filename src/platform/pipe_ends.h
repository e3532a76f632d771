// The pipe descriptors of one process (the Linux stand-in for the per-descriptor
// pipe query): links "pipe:[inode]" under /proc/PID/fd, the access mode from
// /proc/PID/fdinfo/N. Everything is read relative to one open /proc/PID folder.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/proc_dir.h"

namespace velmor::platform {

// Both ends of a pipe show the same inode. The read end's handle is the inode,
// the write end's the inode with the top bit set, so each names the other.
constexpr std::uint64_t kPipeWriteBit = 1ULL << 63;

struct PipeEnd {
    std::uint64_t handle = 0;
    std::uint64_t peer_handle = 0;
};

// The inode of a descriptor link "pipe:[digits]"; nothing for any other text,
// for an inode of 0, or for one that does not fit below 2^63.
std::optional<std::uint64_t> parse_pipe_link(std::string_view link);

struct FdInfo {
    std::uint32_t flags = 0;
    std::optional<std::uint64_t> inode;  // the "ino:" line, when the kernel writes one
};

// Parses an fdinfo file: "flags:" in octal is required; "ino:" in decimal is
// taken when present. Nothing when flags are missing or any read value is bad.
std::optional<FdInfo> parse_fdinfo(std::string_view text);

// Appends the pipe ends the process holds, in descriptor-listing order. A
// descriptor whose link or fdinfo cannot be read, or whose fdinfo names another
// inode (the descriptor was replaced between the two reads), is skipped. False
// when the descriptor folder itself cannot be listed.
bool collect_pipe_ends(const ProcDir& proc, std::vector<PipeEnd>& out);

}  // namespace velmor::platform
