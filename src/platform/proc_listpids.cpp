// Listing of the proc root's numeric entries.

#include "platform/proc_listpids.h"

#include <dirent.h>

#include <charconv>

namespace velmor::platform {

std::vector<std::uint32_t> list_pid_entries(const std::string& proc_root) {
    std::vector<std::uint32_t> pids;
    DIR* dir = ::opendir(proc_root.c_str());
    if (dir == nullptr) return pids;
    while (dirent* entry = ::readdir(dir)) {
        const char* name = entry->d_name;
        // Requiring a first character from 1 to 9 drops ".", "..", names like "self" and any name
        // with a leading zero before parsing.
        if (name[0] < '1' || name[0] > '9') continue;
        std::uint32_t pid = 0;
        const char* end = name + std::char_traits<char>::length(name);
        auto [ptr, ec] = std::from_chars(name, end, pid);
        // A name with trailing non-digits, or a value beyond uint32 range, is skipped.
        if (ec != std::errc{} || ptr != end || pid == 0) continue;
        pids.push_back(pid);
    }
    ::closedir(dir);
    return pids;
}

}  // namespace velmor::platform
