// statvfs and stat-based folder listing.

#include "platform/disk_space.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cstring>

namespace velmor::platform {

std::optional<DiskSpace> disk_space(const std::string& path) {
    struct statvfs st {};
    if (::statvfs(path.c_str(), &st) != 0) return std::nullopt;
    // When f_frsize is 0 the block size serves as the unit, so the counts are never multiplied by
    // zero.
    std::uint64_t unit = st.f_frsize != 0 ? st.f_frsize : st.f_bsize;
    // Each count is widened to 64 bits before the multiply; with a 4096-byte unit, 1,000,000
    // available blocks give 4,096,000,000 bytes.
    return DiskSpace{unit * static_cast<std::uint64_t>(st.f_blocks), unit * static_cast<std::uint64_t>(st.f_bfree),
                     unit * static_cast<std::uint64_t>(st.f_bavail)};
}

std::vector<FolderEntry> list_folder_with_mtimes(const std::string& folder) {
    std::vector<FolderEntry> out;
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return out;
    while (dirent* entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        std::string path = folder + "/" + entry->d_name;
        struct stat st {};
        // stat follows links, so a link reports its target's time; an entry that vanished or a
        // dangling link is skipped rather than ending the listing.
        if (::stat(path.c_str(), &st) != 0) continue;
        out.push_back({entry->d_name, static_cast<std::int64_t>(st.st_mtim.tv_sec)});
    }
    ::closedir(dir);
    return out;
}

}  // namespace velmor::platform
