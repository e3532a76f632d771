// pidfd + epoll exit notes.

#include "platform/exit_notifier.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace velmor::platform {

namespace {

// The wake descriptor's tag; pids are at most 2^22, so it never collides.
constexpr std::uint64_t kWakeTag = ~std::uint64_t{0};

// Reaches pidfd_open through syscall(); where the build headers lack its number it fails with
// ENOSYS, which watch() reports as UNAVAILABLE.
int pidfd_open(std::uint32_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
#else
    errno = ENOSYS;
    return -1;
#endif
}

}  // namespace

PidfdExitNotifier::~PidfdExitNotifier() { close(); }

bool PidfdExitNotifier::open() {
    // A second open() keeps the existing set and its watches.
    if (epoll_fd_ >= 0) return true;
    epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll_fd_ < 0) return false;
    // The eventfd is nonblocking so wait() can drain its counter until read fails instead of
    // blocking.
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kWakeTag;
    if (wake_fd_ < 0 || ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &ev) != 0) {
        // close() makes further system calls, so errno is saved first to keep the cause open()
        // promises.
        int saved = errno;
        close();
        errno = saved;
        return false;
    }
    return true;
}

void PidfdExitNotifier::close() {
    for (const auto& [pid, fd] : pidfds_) ::close(fd);
    pidfds_.clear();
    if (wake_fd_ >= 0) ::close(wake_fd_);
    if (epoll_fd_ >= 0) ::close(epoll_fd_);
    wake_fd_ = -1;
    epoll_fd_ = -1;
}

WatchResult PidfdExitNotifier::watch(std::uint32_t pid) {
    // A pid already held reports WATCHING without opening a second pidfd, so one unwatch()
    // releases it however often it was watched.
    if (pidfds_.count(pid)) return {WatchOutcome::WATCHING, 0};
    if (epoll_fd_ < 0) return {WatchOutcome::UNAVAILABLE, EBADF};
    int fd = pidfd_open(pid);
    if (fd < 0) {
        int err = errno;
        // ESRCH means the process has already gone; any other error leaves it merely unwatchable.
        return {err == ESRCH ? WatchOutcome::GONE : WatchOutcome::UNAVAILABLE, err};
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    // The pid itself is the epoll tag; wait() maps it back through pidfds_.
    ev.data.u64 = pid;
    if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
        int err = errno;
        ::close(fd);
        return {WatchOutcome::UNAVAILABLE, err};
    }
    pidfds_.emplace(pid, fd);
    return {WatchOutcome::WATCHING, 0};
}

bool PidfdExitNotifier::running(std::uint32_t pid) {
    auto it = pidfds_.find(pid);
    if (it == pidfds_.end()) return false;
    // A zero timeout only samples readiness: rc 1 means the process exited, rc 0 that it still
    // runs.
    pollfd p{it->second, POLLIN, 0};
    int rc;
    do {
        rc = ::poll(&p, 1, 0);
    } while (rc < 0 && errno == EINTR);
    // A pidfd turns readable when its process exits.
    return rc == 0;
}

void PidfdExitNotifier::unwatch(std::uint32_t pid) {
    auto it = pidfds_.find(pid);
    if (it == pidfds_.end()) return;
    // Closing the last reference also drops it from the epoll set.
    ::close(it->second);
    pidfds_.erase(it);
}

std::vector<std::uint32_t> PidfdExitNotifier::wait(int timeout_ms, std::size_t max_events) {
    std::vector<std::uint32_t> exited;
    if (epoll_fd_ < 0) return exited;
    constexpr int kBatch = 16;
    epoll_event events[kBatch];
    // At most kBatch (16) events per call; a max_events of 0 still asks for one, because
    // epoll_wait refuses a zero count.
    int limit = static_cast<int>(max_events < kBatch ? max_events : kBatch);
    if (limit <= 0) limit = 1;
    int n = ::epoll_wait(epoll_fd_, events, limit, timeout_ms);
    for (int i = 0; i < n; ++i) {
        if (events[i].data.u64 == kWakeTag) {
            std::uint64_t drained;
            // Reading resets the counter so a later wait() is not woken by an old wake(); EAGAIN
            // ends the loop.
            while (::read(wake_fd_, &drained, sizeof drained) > 0) {
            }
            continue;
        }
        auto pid = static_cast<std::uint32_t>(events[i].data.u64);
        // A pid no longer in pidfds_ is skipped rather than reported.
        if (!pidfds_.count(pid)) continue;
        // The pidfd is closed here, so each returned pid is already released as the interface
        // states.
        unwatch(pid);
        exited.push_back(pid);
    }
    return exited;
}

void PidfdExitNotifier::wake() {
    if (wake_fd_ < 0) return;
    std::uint64_t one = 1;
    // A failed write is ignored; it can only fail while the counter is already nonzero, and the
    // descriptor is then readable anyway.
    [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
}

std::uint64_t raise_nofile_soft_limit() {
    static std::once_flag once;
    // call_once raises the limit only on the first call, even when several threads call at once.
    std::call_once(once, [] {
        rlimit limit{};
        if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
            limit.rlim_cur = limit.rlim_max;
            (void)::setrlimit(RLIMIT_NOFILE, &limit);
        }
    });
    rlimit limit{};
    // The limit is read again on every call, so the value in force is returned whether or not
    // raising succeeded.
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    // An unlimited soft limit is reported as the largest 64-bit value.
    if (limit.rlim_cur == RLIM_INFINITY) return ~std::uint64_t{0};
    return static_cast<std::uint64_t>(limit.rlim_cur);
}

}  // namespace velmor::platform
