// Signalling another process without ever hitting a reused pid: every signal goes
// through a pidfd, which names one process for its whole life.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>

namespace velmor::platform {

// Owns a pidfd. Invalid when the process did not exist at opening.
class ProcessHandle {
public:
    // Opens a pidfd; an invalid handle when the pid names no process (or pidfds are unavailable).
    static ProcessHandle open(int pid);

    ProcessHandle() = default;
    ProcessHandle(ProcessHandle&& other) noexcept;
    ProcessHandle& operator=(ProcessHandle&& other) noexcept;
    ProcessHandle(const ProcessHandle&) = delete;
    ProcessHandle& operator=(const ProcessHandle&) = delete;
    ~ProcessHandle();

    bool valid() const { return fd_ >= 0; }
    int pid() const { return pid_; }
    // True while the process exists (signal-0 probe: only "no such process" means gone).
    bool alive() const;
    // False when the signal could not be sent (the process is gone, or not ours to signal).
    bool send(int signum) const;
    // Waits until the process has ended or the limit passed; true when it ended.
    bool wait_exit(std::chrono::milliseconds limit) const;

private:
    int fd_ = -1;
    int pid_ = 0;
};

// Real uid of a process from <proc>/PID/status; nothing when unreadable.
std::optional<uid_t> process_uid(int pid, const std::string& proc_root = "/proc");

// Whether a pid names an existing process (kill(pid, 0): only ESRCH means no).
bool pid_exists(int pid);

}  // namespace velmor::platform
