// Space of a mounted volume (the Linux stand-in for statfs on "/"), and the
// listing of a report folder with each regular entry's modification time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velmor::platform {

struct DiskSpace {
    std::uint64_t total_bytes = 0;
    std::uint64_t free_bytes = 0;
    std::uint64_t available_bytes = 0;  // free to unprivileged users
};

// statvfs of the path (fragment size times block counts); nothing when it fails.
std::optional<DiskSpace> disk_space(const std::string& path = "/");

struct FolderEntry {
    std::string name;
    std::int64_t mtime_seconds = 0;
};

// Entries of a folder that stat succeeds on, in listing order; empty when the
// folder cannot be read.
std::vector<FolderEntry> list_folder_with_mtimes(const std::string& folder);

}  // namespace velmor::platform
