// pidfd_open / pidfd_send_signal / poll, and the uid from /proc/PID/status.

#include "platform/process_control.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <utility>

namespace velmor::platform {

ProcessHandle ProcessHandle::open(int pid) {
    ProcessHandle handle;
    if (pid <= 0) return handle;
    // pidfd_open is called through syscall. Any error, including a kernel without it, leaves the
    // handle invalid with pid 0.
    long fd = syscall(SYS_pidfd_open, pid, 0);
    if (fd < 0) return handle;
    handle.fd_ = static_cast<int>(fd);
    handle.pid_ = pid;
    return handle;
}

// A moved-from handle becomes invalid with pid 0, so only one owner ever closes the descriptor.
ProcessHandle::ProcessHandle(ProcessHandle&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), pid_(std::exchange(other.pid_, 0)) {}

ProcessHandle& ProcessHandle::operator=(ProcessHandle&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        pid_ = std::exchange(other.pid_, 0);
    }
    return *this;
}

ProcessHandle::~ProcessHandle() {
    if (fd_ >= 0) close(fd_);
}

bool ProcessHandle::alive() const {
    if (fd_ < 0) return false;
    // Signal 0 checks without delivering anything. Any failure other than ESRCH, such as lacking
    // permission, still counts as alive.
    if (syscall(SYS_pidfd_send_signal, fd_, 0, nullptr, 0) == 0) return true;
    return errno != ESRCH;
}

bool ProcessHandle::send(int signum) const {
    if (fd_ < 0) return false;
    return syscall(SYS_pidfd_send_signal, fd_, signum, nullptr, 0) == 0;
}

bool ProcessHandle::wait_exit(std::chrono::milliseconds limit) const {
    // An invalid handle has nothing to wait for and reports the process as ended.
    if (fd_ < 0) return true;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        // The remaining time is recomputed on each pass, so an interrupted poll resumes with what
        // is left rather than the full limit. A deadline already passed polls with 0.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() < 0) left = std::chrono::milliseconds(0);
        pollfd p{fd_, POLLIN, 0};
        int rc = poll(&p, 1, static_cast<int>(left.count()));
        if (rc > 0) return true;  // a pidfd becomes readable when its process ends
        // On a timeout, or a poll error other than EINTR, the answer falls back to a signal-0
        // probe.
        if (rc == 0) return !alive();
        if (errno != EINTR) return !alive();
    }
}

std::optional<uid_t> process_uid(int pid, const std::string& proc_root) {
    if (pid <= 0) return std::nullopt;
    std::ifstream in(proc_root + "/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        // rfind at position 0 is a prefix test. The first number after "Uid:" is taken as the real
        // uid; a bad value gives nothing without looking at later lines.
        if (line.rfind("Uid:", 0) != 0) continue;
        std::istringstream fields(line.substr(4));
        long long real = -1;
        if (fields >> real && real >= 0) return static_cast<uid_t>(real);
        return std::nullopt;
    }
    return std::nullopt;
}

bool pid_exists(int pid) {
    if (pid <= 0) return false;
    return kill(pid, 0) == 0 || errno != ESRCH;
}

}  // namespace velmor::platform
