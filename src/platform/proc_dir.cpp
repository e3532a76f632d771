// Directory-relative reads below /proc/PID and the process-table scan.

#include "platform/proc_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <utility>

namespace velmor::platform {

namespace {

constexpr std::uint32_t kKernelThreadFlag = 0x00200000;  // PF_KTHREAD

// Skips blanks, then returns the run up to the next blank or newline, leaving pos on the character
// that ended it. A newline is not skipped as a separator, so a token asked for at a newline comes
// back empty.
std::string_view next_token(std::string_view text, std::size_t& pos) {
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) ++pos;
    std::size_t start = pos;
    while (pos < text.size() && text[pos] != ' ' && text[pos] != '\t' && text[pos] != '\n') ++pos;
    return text.substr(start, pos - start);
}

// Succeeds only when the whole token is a number in range for T, so "12x" or an out-of-range value
// fails.
template <typename T>
bool to_number(std::string_view token, T& out) {
    if (token.empty()) return false;
    auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), out);
    return ec == std::errc{} && end == token.data() + token.size();
}

// Only positive whole numbers count as pids, which drops ".", ".." and names such as "self".
bool parse_pid_name(const char* name, int& pid) {
    std::string_view text(name);
    return to_number(text, pid) && pid > 0;
}

}  // namespace

std::optional<StatFields> parse_stat_fields(std::string_view line) {
    // Using the last ")" means a name like "a) b" still leaves the real field list after it.
    std::size_t close = line.rfind(')');
    if (close == std::string_view::npos) return std::nullopt;
    std::size_t pos = close + 1;
    StatFields out;
    // Fields counted from 3 (state), as proc(5) numbers them.
    for (int field = 3; field <= 22; ++field) {
        std::string_view token = next_token(line, pos);
        if (token.empty()) return std::nullopt;
        bool ok = true;
        switch (field) {
            case 3: break;
            case 4: ok = to_number(token, out.parent_pid); break;
            case 9: ok = to_number(token, out.flags); break;
            case 14: ok = to_number(token, out.user_ticks); break;
            case 15: ok = to_number(token, out.system_ticks); break;
            case 22: ok = to_number(token, out.start_ticks); break;
            default: {
                std::int64_t skipped;
                ok = to_number(token, skipped);
            }
        }
        if (!ok) return std::nullopt;
    }
    return out;
}

std::optional<ProcDir> ProcDir::open(const std::string& proc_root, int pid) {
    if (pid <= 0) return std::nullopt;
    std::string path = proc_root + "/" + std::to_string(pid);
    // O_DIRECTORY makes a plain file at that path fail the open.
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    return ProcDir(fd, pid);
}

std::optional<ProcDir> ProcDir::open_at(int root_fd, int pid) {
    if (pid <= 0) return std::nullopt;
    char name[16];
    // One byte is held back for the terminator. A positive int has at most ten digits, so the
    // 16-byte buffer always fits.
    auto [end, ec] = std::to_chars(name, name + sizeof name - 1, pid);
    if (ec != std::errc{}) return std::nullopt;
    *end = '\0';
    int fd = ::openat(root_fd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    return ProcDir(fd, pid);
}

// The moved-from object gets fd -1, so its destructor closes nothing; the pid is copied, not
// reset.
ProcDir::ProcDir(ProcDir&& other) noexcept : fd_(std::exchange(other.fd_, -1)), pid_(other.pid_) {}

ProcDir& ProcDir::operator=(ProcDir&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        pid_ = other.pid_;
    }
    return *this;
}

ProcDir::~ProcDir() {
    if (fd_ >= 0) ::close(fd_);
}

// O_NOFOLLOW refuses a symlink as the last component, so the read stays on an entry of this
// folder.
ssize_t ProcDir::read_file(const char* name, char* buf, std::size_t cap) const {
    // O_NONBLOCK: a fixture may put a FIFO where a file belongs.
    int fd = ::openat(fd_, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0) return -1;
    std::size_t used = 0;
    while (used < cap) {
        ssize_t n = ::read(fd, buf + used, cap - used);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return -1;
        }
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
        // The kernel hands a small proc file over whole in one read, so a short
        // read is the end; this saves the extra read that would return 0.
        if (static_cast<std::size_t>(n) < cap - (used - static_cast<std::size_t>(n))) break;
    }
    ::close(fd);
    return static_cast<ssize_t>(used);
}

std::optional<std::string> ProcDir::read_link(const char* name) const {
    char buf[4096];
    ssize_t n = ::readlinkat(fd_, name, buf, sizeof buf);
    // A result equal to the buffer size may be truncated, so it is refused along with errors and
    // empty targets.
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return std::nullopt;
    return std::string(buf, static_cast<std::size_t>(n));
}

std::optional<StatFields> ProcDir::stat() const {
    char buf[4096];
    ssize_t n = read_file("stat", buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    // The name may hold a newline, so the line ends at the last one.
    std::string_view text(buf, static_cast<std::size_t>(n));
    // Dropping it keeps the parser's last token from carrying the newline. A newline inside the
    // name lies before the last ")" and is never tokenized.
    if (text.back() == '\n') text.remove_suffix(1);
    return parse_stat_fields(text);
}

std::vector<ProcEntry> scan_processes(const std::string& proc_root, std::size_t max_entries) {
    std::vector<ProcEntry> out;
    int root_fd = ::open(proc_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root_fd < 0) return out;
    // fdopendir owns the duplicate and closes it, so root_fd stays open for the openat calls below
    // and is closed separately.
    DIR* dir = ::fdopendir(::dup(root_fd));
    if (dir == nullptr) {
        ::close(root_fd);
        return out;
    }
    std::size_t examined = 0;
    while (dirent* entry = ::readdir(dir)) {
        int pid;
        if (!parse_pid_name(entry->d_name, pid)) continue;
        // The limit counts numeric entries examined, not entries kept, so kernel threads and
        // vanished processes still use it up.
        if (examined++ >= max_entries) break;
        auto proc = ProcDir::open_at(root_fd, pid);
        if (!proc) continue;
        auto stat = proc->stat();
        // A process that ended between the listing and the open or stat read fails here and is
        // skipped.
        if (!stat || (stat->flags & kKernelThreadFlag) != 0) continue;
        out.push_back({pid, stat->parent_pid, stat->start_ticks});
    }
    ::closedir(dir);
    ::close(root_fd);
    // Newest first: a larger start_ticks sorts first, and between equal start times the larger pid
    // sorts first.
    std::sort(out.begin(), out.end(), [](const ProcEntry& a, const ProcEntry& b) {
        if (a.start_ticks != b.start_ticks) return a.start_ticks > b.start_ticks;
        return a.pid > b.pid;
    });
    return out;
}

std::uint64_t clock_ticks_per_second() {
    // sysconf runs once, on the first call. A non-positive result falls back to 100 ticks per
    // second.
    static const std::uint64_t ticks = [] {
        long v = ::sysconf(_SC_CLK_TCK);
        return v > 0 ? static_cast<std::uint64_t>(v) : 100u;
    }();
    return ticks;
}

}  // namespace velmor::platform
