// Readers of /proc/PID/stat and /proc/PID/fd.

#include "platform/proc_pidinfo.h"
#include "platform/proc_fields.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

namespace velmor::platform {

std::optional<ProcStat> parse_proc_stat(std::string_view line) {
    std::size_t close = line.rfind(')');
    if (close == std::string_view::npos) return std::nullopt;
    std::size_t pos = close + 1;
    ProcStat stat;
    // Only the first character of the state token is kept.
    std::string_view state = next_token(line, pos);
    if (state.empty()) return std::nullopt;
    stat.state = state.front();
    if (!to_number(next_token(line, pos), stat.parent_pid)) return std::nullopt;
    // These nine tokens are fields 5 to 13. Index 4 is field 9, the flags; the others are only
    // checked to be numbers.
    for (int i = 0; i < 9; ++i) {
        std::string_view token = next_token(line, pos);
        if (i == 4) {
            if (!to_number(token, stat.flags)) return std::nullopt;
            continue;
        }
        std::int64_t skipped;
        if (!to_number(token, skipped)) return std::nullopt;
    }
    if (!to_number(next_token(line, pos), stat.user_ticks)) return std::nullopt;
    if (!to_number(next_token(line, pos), stat.system_ticks)) return std::nullopt;
    // Older fixtures end here; a line that goes on must carry a valid start time.
    for (int i = 0; i < 6; ++i) {
        std::string_view token = next_token(line, pos);
        // An empty token here means the line ended early. The fields read so far are returned,
        // with start_time left at 0.
        if (token.empty()) return stat;
        std::int64_t skipped;
        if (!to_number(token, skipped)) return std::nullopt;
    }
    std::string_view start = next_token(line, pos);
    if (start.empty()) return stat;
    if (!to_number(start, stat.start_time)) return std::nullopt;
    return stat;
}

std::optional<ProcStat> read_proc_stat(std::uint32_t pid, const std::string& proc_root) {
    if (pid == 0) return std::nullopt;
    std::string path = proc_root + "/" + std::to_string(pid) + "/stat";
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    // A stat line is well under 1 KiB; the cap keeps a strange file from
    // costing more than one bounded read.
    char buf[4096];
    std::size_t used = 0;
    // Reads until end of file, an error or 4096 bytes. An error after some data keeps what was
    // read, and an error on the first read leaves the text empty, which is refused below.
    while (used < sizeof buf) {
        ssize_t n = ::read(fd, buf + used, sizeof buf - used);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        used += static_cast<std::size_t>(n);
    }
    ::close(fd);
    std::string_view text(buf, used);
    // Only the text up to the first newline is parsed.
    std::size_t eol = text.find('\n');
    if (eol != std::string_view::npos) text = text.substr(0, eol);
    if (text.empty()) return std::nullopt;
    return parse_proc_stat(text);
}

std::int32_t count_open_fds(std::uint32_t pid, const std::string& proc_root) {
    if (pid == 0) return -1;
    std::string path = proc_root + "/" + std::to_string(pid) + "/fd";
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) return -1;
    std::int32_t count = 0;
    while (dirent* entry = ::readdir(dir)) {
        // Every other entry counts as a descriptor; its name is not checked.
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        ++count;
    }
    ::closedir(dir);
    return count;
}

}  // namespace velmor::platform
