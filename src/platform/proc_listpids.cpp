// Listing of the proc root's numeric entries.

#include "platform/proc_listpids.h"

#include <dirent.h>

#include <algorithm>
#include <charconv>

#include "platform/proc_pidinfo.h"

namespace velmor::platform {

std::vector<std::uint32_t> list_pid_entries(const std::string& proc_root) {
    std::vector<std::uint32_t> pids;
    DIR* dir = ::opendir(proc_root.c_str());
    if (dir == nullptr) return pids;
    while (dirent* entry = ::readdir(dir)) {
        const char* name = entry->d_name;
        if (name[0] < '1' || name[0] > '9') continue;
        std::uint32_t pid = 0;
        const char* end = name + std::char_traits<char>::length(name);
        auto [ptr, ec] = std::from_chars(name, end, pid);
        if (ec != std::errc{} || ptr != end || pid == 0) continue;
        pids.push_back(pid);
    }
    ::closedir(dir);
    return pids;
}

void sort_newest_first(std::vector<ProcessEntry>& entries) {
    std::sort(entries.begin(), entries.end(), [](const ProcessEntry& a, const ProcessEntry& b) {
        if (a.start_time != b.start_time) return a.start_time > b.start_time;
        return a.pid > b.pid;
    });
}

std::vector<ProcessEntry> list_processes(const std::string& proc_root) {
    std::vector<ProcessEntry> entries;
    for (std::uint32_t pid : list_pid_entries(proc_root)) {
        auto stat = read_proc_stat(pid, proc_root);
        if (!stat || stat->is_kernel_thread()) continue;
        entries.push_back({pid, stat->parent_pid, stat->start_time});
    }
    sort_newest_first(entries);
    return entries;
}

}  // namespace velmor::platform
