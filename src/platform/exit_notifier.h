// Exit notes for watched processes (the Linux stand-in for kqueue's NOTE_EXIT):
// one pidfd per watched pid, all in one epoll set. A pidfd holds the process it
// was opened for, so a later process reusing the pid is never mistaken for it.
// An interface so tests can give the watcher fake notes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace velmor::platform {

enum class WatchOutcome {
    WATCHING,     // the process is held and its exit will be noted
    GONE,         // no such process (ESRCH)
    UNAVAILABLE,  // could not watch it (error says why: EMFILE, ENFILE, ENOSYS, ...)
};

struct WatchResult {
    WatchOutcome outcome = WatchOutcome::UNAVAILABLE;
    int error = 0;
};

class ExitNotifier {
public:
    virtual ~ExitNotifier() = default;
    // Creates the wait set. False, with errno set, when it cannot.
    virtual bool open() = 0;
    // Releases every watch and the wait set; open() may follow.
    virtual void close() = 0;
    virtual WatchResult watch(std::uint32_t pid) = 0;
    // True while the watched process has not exited; false when not watched.
    virtual bool running(std::uint32_t pid) = 0;
    virtual void unwatch(std::uint32_t pid) = 0;
    // Waits at most timeout_ms for exit notes or a wake(); returns the pids
    // whose process exited (at most max_events), whose watches are released.
    virtual std::vector<std::uint32_t> wait(int timeout_ms, std::size_t max_events) = 0;
    // Ends a current or the next wait early. Safe from any thread.
    virtual void wake() = 0;
    virtual std::size_t watch_count() const = 0;
};

class PidfdExitNotifier final : public ExitNotifier {
public:
    PidfdExitNotifier() = default;
    ~PidfdExitNotifier() override;
    PidfdExitNotifier(const PidfdExitNotifier&) = delete;
    PidfdExitNotifier& operator=(const PidfdExitNotifier&) = delete;

    bool open() override;
    void close() override;
    WatchResult watch(std::uint32_t pid) override;
    bool running(std::uint32_t pid) override;
    void unwatch(std::uint32_t pid) override;
    std::vector<std::uint32_t> wait(int timeout_ms, std::size_t max_events) override;
    void wake() override;
    std::size_t watch_count() const override { return pidfds_.size(); }

private:
    int epoll_fd_ = -1;
    int wake_fd_ = -1;
    std::unordered_map<std::uint32_t, int> pidfds_;
};

// Raises the soft limit on open descriptors to the hard limit (once per
// process) and returns the soft limit then in force; 0 when unknown.
std::uint64_t raise_nofile_soft_limit();

}  // namespace velmor::platform
