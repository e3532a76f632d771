// Reads /proc/PID/comm for the short process name.

#include "platform/proc_name.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace velmor::platform {

std::string proc_name(std::uint32_t pid, const std::string& proc_root) {
    if (pid == 0) return {};
    std::string path = proc_root + "/" + std::to_string(pid) + "/comm";
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return {};
    // comm holds at most 15 characters and a newline; the buffer leaves room
    // for a longer fixture without ever reading an unbounded file.
    char buf[256];
    ssize_t n;
    do {
        n = ::read(fd, buf, sizeof buf);
    } while (n < 0 && errno == EINTR);
    ::close(fd);
    if (n <= 0) return {};
    std::string name(buf, static_cast<std::size_t>(n));
    if (!name.empty() && name.back() == '\n') name.pop_back();
    return name;
}

}  // namespace velmor::platform
