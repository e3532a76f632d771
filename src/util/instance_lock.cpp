// Instance lock and web-port reclaim. Every other process is signalled through a
// pidfd after checking it is a daemon of ours, so a reused pid is never hit.

#include "util/instance_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "logging/logging.h"
#include "platform/exe_path.h"
#include "platform/process_control.h"
#include "platform/tcp_listeners.h"
#include "util/json_escape.h"
#include "util/paths.h"

namespace velmor::daemon_util {

namespace {

constexpr int kMaxPathRaces = 20;
constexpr auto kKillWait = std::chrono::milliseconds(5000);

std::string base_name(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

int read_pid(int fd) {
    char buf[32] = {};
    ssize_t n = pread(fd, buf, sizeof(buf) - 1, 0);
    if (n <= 0) return 0;
    const char* p = buf;
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r') ++p;
    long value = 0;
    bool any = false;
    while (*p >= '0' && *p <= '9') {
        value = value * 10 + (*p - '0');
        any = true;
        if (value > 0x7fffffff) return 0;
        ++p;
    }
    return any ? static_cast<int>(value) : 0;
}

// Opens the daemon of ours behind pid, or an invalid handle. The checks are made
// after the pidfd is open and the handle is still alive afterwards, so they were
// made on the process the handle names.
platform::ProcessHandle open_own_daemon(int pid) {
    if (!is_velmord_pid(pid)) return {};
    platform::ProcessHandle handle = platform::ProcessHandle::open(pid);
    if (!handle.valid() || !is_velmord_pid(pid) || !handle.alive()) return {};
    return handle;
}

// SIGTERM, a wait of up to stop_wait for the orderly shutdown, then SIGKILL.
void stop_process(const platform::ProcessHandle& handle, std::chrono::milliseconds stop_wait, const char* component,
                  const std::string& kill_line) {
    if (!handle.send(SIGTERM)) return;
    if (handle.wait_exit(stop_wait)) return;
    if (!kill_line.empty()) Logger::log(LogLevel::WARN, component, kill_line);
    handle.send(SIGKILL);
    handle.wait_exit(kKillWait);
}

}  // namespace

std::string InstanceLock::default_path() { return util::expand_home("~/.velmor/velmord.lock"); }

InstanceLock::Attempt InstanceLock::take_lock_file() {
    for (int race = 0; race < kMaxPathRaces; ++race) {
        int f = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
        if (f < 0) {
            Logger::log(LogLevel::ERROR, "InstanceLock", std::string("Cannot open lock file: ") + std::strerror(errno));
            return Attempt::FAILED;
        }
        struct stat st {};
        if (fstat(f, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
            Logger::log(LogLevel::ERROR, "InstanceLock",
                        "Cannot open lock file: not a regular file owned by this user: " + util::log_safe(path));
            ::close(f);
            return Attempt::FAILED;
        }
        if ((st.st_mode & 07777) != 0600) fchmod(f, 0600);
        if (flock(f, LOCK_EX | LOCK_NB) != 0) {
            pid = read_pid(f);
            ::close(f);
            return Attempt::HELD_BY_OTHER;
        }
        // The holder we waited for removes the file before unlocking; the file we
        // locked may be that unlinked one, or replaced since. Only the file still
        // at the path is the lock.
        struct stat now {};
        if (lstat(path.c_str(), &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino) {
            fd = f;
            return Attempt::LOCKED;
        }
        ::close(f);
    }
    Logger::log(LogLevel::ERROR, "InstanceLock", "Cannot open lock file: the file keeps being replaced");
    return Attempt::FAILED;
}

bool InstanceLock::acquire(const std::string& requested, bool replace) {
    if (fd >= 0) return true;
    path = util::expand_home(requested.empty() ? default_path() : requested);
    if (path.find('/') != std::string::npos) {
        std::string parent = util::parent_dir(path);
        mkdir(parent.c_str(), 0700);
    }

    Attempt first = take_lock_file();
    if (first != Attempt::LOCKED) {
        if (first == Attempt::HELD_BY_OTHER && pid > 0 && platform::pid_exists(pid)) {
            platform::ProcessHandle holder = replace ? open_own_daemon(pid) : platform::ProcessHandle{};
            if (!holder.valid()) {
                Logger::log(LogLevel::ERROR, "InstanceLock",
                            "Another velmord is already running (pid " + std::to_string(pid) + "). Lock: " +
                                util::log_safe(path));
                return false;
            }
            Logger::log(LogLevel::WARN, "InstanceLock", "Replacing running velmord (pid " + std::to_string(pid) + ")");
            stop_process(holder, stop_wait_, "InstanceLock", "");
        } else if (first == Attempt::HELD_BY_OTHER) {
            // The lock is held but the file names no live process: the holder
            // cannot be identified, so nothing is signalled; one more try below.
        }
        if (take_lock_file() != Attempt::LOCKED) {
            Logger::log(LogLevel::ERROR, "InstanceLock",
                        "Could not acquire lock after stale cleanup: " + util::log_safe(path));
            return false;
        }
    }

    if (ftruncate(fd, 0) == 0) {
        std::string text = std::to_string(getpid()) + "\n";
        if (pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
            Logger::log(LogLevel::WARN, "InstanceLock", "Cannot write the pid into " + util::log_safe(path));
        }
    }
    pid = getpid();
    Logger::log(LogLevel::INFO, "InstanceLock", "Acquired instance lock: " + util::log_safe(path));
    return true;
}

void InstanceLock::release() {
    if (fd < 0) return;
    if (!path.empty()) {
        struct stat mine {}, there {};
        if (fstat(fd, &mine) == 0 && lstat(path.c_str(), &there) == 0 && mine.st_dev == there.st_dev &&
            mine.st_ino == there.st_ino) {
            unlink(path.c_str());
        }
    }
    flock(fd, LOCK_UN);
    ::close(fd);
    fd = -1;
    path.clear();
    pid = 0;
}

bool is_velmord_pid(int pid) {
    if (pid <= 0 || pid == getpid()) return false;
    auto uid = platform::process_uid(pid);
    if (!uid || *uid != getuid()) return false;
    auto exe = platform::exe_path(pid);
    return exe && base_name(*exe) == "velmord";
}

bool reclaim_web_port(const std::string& /*host*/, std::uint16_t port, int grace_ms) {
    auto inodes = platform::listening_socket_inodes(port);
    if (inodes.empty()) return true;
    for (int id : platform::pids_holding_sockets(inodes)) {
        platform::ProcessHandle handle = open_own_daemon(id);
        if (!handle.valid()) continue;
        Logger::log(LogLevel::WARN, "PortReclaim", "Stopping stale velmord on port (pid " + std::to_string(id) + ")");
        stop_process(handle, std::chrono::milliseconds(grace_ms), "PortReclaim",
                     "Force killing velmord pid " + std::to_string(id));
    }
    // Judged by the sockets, not by the processes we can see: a listener of
    // another user holds the port just as well.
    return platform::listening_socket_inodes(port).empty();
}

}  // namespace velmor::daemon_util
