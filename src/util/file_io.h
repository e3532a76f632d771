// Whole-buffer reads and writes on a descriptor, the folder sync that makes a
// rename durable, and the guarded read every state file goes through: the
// loops and checks each file writer and reader here needs.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace velmor::util {

// Writes every byte, retrying short writes and EINTR. False on the first
// failure, with errno from the failing call.
bool write_all(int fd, const void* data, std::size_t size);

// Reads until `max` bytes or end of file, retrying short reads and EINTR.
// The number of bytes read, or -1 on an error (errno from the failing call).
ssize_t read_up_to(int fd, void* buf, std::size_t max);

// Syncs a file's data to disk; false (errno set) when the disk reports failure.
bool sync_file(int fd);

// Syncs a folder so that a rename or a new entry in it survives a power loss.
bool sync_directory(const std::string& dir);

// ---- a test seam for a full or failing disk ---------------------------------
//
// Every write and sync of the daemon's own files goes through write_all,
// sync_file and sync_directory, so a test can make them fail as a full or
// failing disk does (ENOSPC, EIO) for the files it chooses, and make the disk
// well again. Never set in the daemon; unset, a call costs one atomic load.
enum class DiskOp { WRITE, SYNC };
// The errno to fail the operation on `fd` with, or 0 to let it go ahead.
using DiskFaultHook = int (*)(int fd, DiskOp op);
void set_disk_fault_hook(DiskFaultHook hook);

// ---- guarded reads of state files ------------------------------------------
//
// A state file is read only when it is a regular file of at most the caller's
// cap, opened without following a link and without blocking: a link to
// /dev/zero, a FIFO or a sparse giant in its place must neither hang start-up
// nor fill memory.

enum class ReadStatus {
    OK,       // the content was read
    MISSING,  // nothing at the path (or a folder on the way is missing)
    REFUSED,  // something is there that must not be read; see `refusal`
};

struct GuardedRead {
    ReadStatus status = ReadStatus::MISSING;
    // For REFUSED, what is wrong, worded to follow the path in a log line:
    // "is a symbolic link", "is not a regular file", "is larger than 64 MiB",
    // "cannot be read (Permission denied)".
    std::string refusal;
};

// Checks what sits at the path without reading it.
GuardedRead inspect_guarded(const std::string& path, std::uint64_t max_bytes);
// Opens the path as the guarded reads do, for a caller that reads it a piece
// at a time: on OK the descriptor (the caller's to close) is in `fd` and the
// file's size in `size`; otherwise `fd` is -1.
GuardedRead open_guarded(const std::string& path, std::uint64_t max_bytes, int& fd, std::uint64_t& size);
// Reads the whole file into `out` (emptied unless OK). A file that grows past
// the cap while it is read is refused too.
GuardedRead read_guarded(const std::string& path, std::uint64_t max_bytes, std::string& out);
GuardedRead read_guarded(const std::string& path, std::uint64_t max_bytes, std::vector<std::uint8_t>& out);

// "64 MiB", "64 KiB" or "100 bytes": a cap as a log line shows it.
std::string describe_size(std::uint64_t bytes);

// Renames the entry at `path` (a link stays a link) to a name of its own,
// "<path>.bad-<UTC>" ("-N" added when two fall in one second), never over an
// earlier copy, so that nothing written later replaces the user's only copy;
// then removes all but the newest util::kMaxKeptAside copies of the file, with
// a WARN for `component` naming each. True when it is aside (`kept` names the
// copy) or no longer there (`kept` empty); false with errno otherwise.
bool move_aside(const std::string& path, const std::string& component, std::string& kept);

// move_aside with one WARN for `component`: "<problem>; kept as <copy>", or
// why it could not be kept aside.
bool keep_aside(const std::string& path, const std::string& component, const std::string& problem);

}  // namespace velmor::util
