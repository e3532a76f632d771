// Child processes through posix_spawn: the child gets only /dev/null and the
// output pipe, and the parent waits on the pipe, a pidfd for the exit and the
// canceller's eventfd in one poll, so a hanging child costs no more than its limit.

#include "platform/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace velmor::platform {

namespace {

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    (void)pid;
    errno = ENOSYS;
    return -1;
#endif
}

bool secret_name(std::string_view name) { return name.rfind("VELMOR_", 0) == 0; }

// Built from nothing rather than filtered from the daemon's, so a secret under
// a name nobody thought of cannot slip through either.
std::vector<std::string> child_environment(const ChildOptions& options) {
    std::vector<std::pair<std::string, std::string>> entries;
    const auto set = [&entries](std::string_view name, std::string_view value) {
        if (secret_name(name)) return;
        for (auto& [n, v] : entries) {
            if (n == name) {
                v = value;
                return;
            }
        }
        entries.emplace_back(name, value);
    };
    const char* path = ::getenv("PATH");
    set("PATH", path && *path ? path : "/usr/local/bin:/usr/bin:/bin");
    if (const char* home = ::getenv("HOME")) set("HOME", home);
    set("LANG", "C");
    set("LC_ALL", "C");
    for (const auto& [name, value] : options.environment) set(name, value);
    std::vector<std::string> env;
    env.reserve(entries.size());
    for (const auto& [name, value] : entries) env.push_back(name + "=" + value);
    return env;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    out.reserve(texts.size() + 1);
    for (auto& t : texts) out.push_back(t.data());
    out.push_back(nullptr);
    return out;
}

class FileActions {
public:
    FileActions() { ok_ = ::posix_spawn_file_actions_init(&actions_) == 0; }
    ~FileActions() {
        if (ok_) ::posix_spawn_file_actions_destroy(&actions_);
    }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;

    bool prepare(int out_fd) {
        return ok_ && ::posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0) == 0 &&
               ::posix_spawn_file_actions_adddup2(&actions_, out_fd, 1) == 0 &&
               ::posix_spawn_file_actions_addopen(&actions_, 2, "/dev/null", O_WRONLY, 0) == 0 &&
               // Descriptors opened elsewhere without close-on-exec must not
               // reach the child either.
               ::posix_spawn_file_actions_addclosefrom_np(&actions_, 3) == 0;
    }
    const posix_spawn_file_actions_t* get() const { return &actions_; }

private:
    posix_spawn_file_actions_t actions_{};
    bool ok_ = false;
};

class SpawnAttributes {
public:
    SpawnAttributes() { ok_ = ::posix_spawnattr_init(&attr_) == 0; }
    ~SpawnAttributes() {
        if (ok_) ::posix_spawnattr_destroy(&attr_);
    }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;

    // The calling thread may block signals or the daemon ignore SIGPIPE; the
    // child starts as from a shell, so a closed pipe ends it rather than
    // leaving it writing.
    bool prepare() {
        if (!ok_) return false;
        sigset_t none;
        sigset_t defaults;
        sigemptyset(&none);
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        return ::posix_spawnattr_setsigmask(&attr_, &none) == 0 &&
               ::posix_spawnattr_setsigdefault(&attr_, &defaults) == 0 &&
               ::posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) == 0;
    }
    const posix_spawnattr_t* get() const { return &attr_; }

private:
    posix_spawnattr_t attr_{};
    bool ok_ = false;
};

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

void reap(pid_t pid, ChildResult& result) {
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    if (r == pid && WIFEXITED(status)) {
        result.exited = true;
        result.exit_status = WEXITSTATUS(status);
    }
}

// Reads what the pipe holds now; false at end of file or on an error.
bool drain(int fd, ChildResult& result, std::size_t cap) {
    char buf[16384];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            const std::size_t room = cap > result.output.size() ? cap - result.output.size() : 0;
            const std::size_t keep = std::min(room, static_cast<std::size_t>(n));
            result.output.append(buf, keep);
            if (keep < static_cast<std::size_t>(n)) result.truncated = true;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        return false;
    }
}

}  // namespace

ChildCanceller::ChildCanceller() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

ChildCanceller::~ChildCanceller() {
    if (fd_ >= 0) ::close(fd_);
}

void ChildCanceller::cancel() {
    if (fd_ < 0) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd_, &one, sizeof one);
}

void ChildCanceller::reset() {
    if (fd_ < 0) return;
    std::uint64_t value = 0;
    [[maybe_unused]] ssize_t n = ::read(fd_, &value, sizeof value);
}

bool ChildCanceller::cancelled() const {
    if (fd_ < 0) return false;
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

ChildResult run_child(const std::vector<std::string>& argv, const ChildOptions& options) {
    ChildResult result;
    if (argv.empty() || argv[0].empty()) return result;
    if (options.canceller && options.canceller->cancelled()) {
        result.cancelled = true;
        return result;
    }
    const auto deadline = std::chrono::steady_clock::now() + options.time_limit;

    std::vector<std::string> args = argv;
    std::vector<std::string> env = child_environment(options);
    std::vector<char*> arg_ptrs = pointers(args);
    std::vector<char*> env_ptrs = pointers(env);

    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return result;
    int out_r = pipe_fds[0];
    int out_w = pipe_fds[1];
    FileActions actions;
    SpawnAttributes attributes;
    pid_t pid = -1;
    const bool ready = actions.prepare(out_w) && attributes.prepare();
    const int spawned = ready ? ::posix_spawnp(&pid, args[0].c_str(), actions.get(), attributes.get(), arg_ptrs.data(),
                                               env_ptrs.data())
                              : -1;
    close_fd(out_w);
    if (spawned != 0) {
        close_fd(out_r);
        return result;
    }
    result.started = true;
    ::fcntl(out_r, F_SETFL, ::fcntl(out_r, F_GETFL) | O_NONBLOCK);

    // Unreaped, the pid cannot be reused, so both the pidfd and a later kill
    // name this child.
    int pidfd = open_pidfd(pid);
    const int cancel_fd = options.canceller ? options.canceller->wait_fd() : -1;
    bool exited = false;
    bool killed = false;
    while (out_r >= 0 || !exited) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            result.timed_out = true;
            killed = true;
            break;
        }
        pollfd fds[3];
        nfds_t n = 0;
        const int pipe_slot = out_r >= 0 ? static_cast<int>(n) : -1;
        if (out_r >= 0) fds[n++] = {out_r, POLLIN, 0};
        const int pid_slot = pidfd >= 0 && !exited ? static_cast<int>(n) : -1;
        if (pid_slot >= 0) fds[n++] = {pidfd, POLLIN, 0};
        const int cancel_slot = cancel_fd >= 0 ? static_cast<int>(n) : -1;
        if (cancel_slot >= 0) fds[n++] = {cancel_fd, POLLIN, 0};
        auto wait_ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
        // Without a pidfd the exit is looked for now and then.
        if (pidfd < 0 && out_r < 0) wait_ms = std::min<long long>(wait_ms, 10);
        const int ready_count = ::poll(fds, n, static_cast<int>(std::min<long long>(wait_ms, 1'000'000)));
        if (ready_count < 0 && errno != EINTR) {
            killed = true;
            break;
        }
        if (cancel_slot >= 0 && (fds[cancel_slot].revents & POLLIN)) {
            result.cancelled = true;
            killed = true;
            break;
        }
        if (pipe_slot >= 0 && fds[pipe_slot].revents != 0) {
            if (!drain(out_r, result, options.max_output_bytes)) close_fd(out_r);
        }
        if (pid_slot >= 0 && fds[pid_slot].revents != 0) exited = true;
        if (pidfd < 0 && out_r < 0) {
            int status = 0;
            pid_t r = ::waitpid(pid, &status, WNOHANG);
            if (r == pid) {
                if (WIFEXITED(status)) {
                    result.exited = true;
                    result.exit_status = WEXITSTATUS(status);
                }
                pid = -1;
                exited = true;
            }
        }
        // A grandchild may hold the pipe open after the child ended; what the
        // child wrote is in the pipe already, so one more read finishes.
        if (exited && out_r >= 0) {
            drain(out_r, result, options.max_output_bytes);
            close_fd(out_r);
        }
    }
    if (killed && pid > 0) {
        ::kill(pid, SIGKILL);
        result.output.clear();
    }
    if (pid > 0) reap(pid, result);
    if (killed) {
        result.exited = false;
        result.exit_status = -1;
    }
    close_fd(out_r);
    close_fd(pidfd);
    return result;
}

}  // namespace velmor::platform
