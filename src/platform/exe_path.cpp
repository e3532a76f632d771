// readlink-based stand-in for the per-process executable path query.

#include "platform/exe_path.h"

#include <unistd.h>

#include <string_view>

namespace velmor::platform {

std::optional<std::string> exe_path(int pid, const std::string& proc_root) {
    if (pid <= 0) return std::nullopt;
    std::string link = proc_root + "/" + std::to_string(pid) + "/exe";
    char buf[4096];
    ssize_t n = readlink(link.c_str(), buf, sizeof buf);
    // A result filling the whole buffer may have been cut short.
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return std::nullopt;
    std::string path(buf, static_cast<std::size_t>(n));
    constexpr std::string_view deleted = " (deleted)";
    if (path.size() > deleted.size() && path.ends_with(deleted)) path.resize(path.size() - deleted.size());
    return path;
}

}  // namespace velmor::platform
