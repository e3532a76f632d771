// One daemon per user: an exclusive advisory lock on a lock file held for the
// daemon's whole life, replacing a running daemon when asked, and the reclaim of
// the web port from a stale daemon just before the web server binds.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace velmor::daemon_util {

// How long a replaced daemon (or a stale one on the web port) gets to finish its
// orderly shutdown before SIGKILL: the shutdown bound plus 5 s.
inline constexpr std::chrono::milliseconds kStopWait{35000};

class InstanceLock {
public:
    explicit InstanceLock(std::chrono::milliseconds stop_wait = kStopWait) : stop_wait_(stop_wait) {}
    ~InstanceLock() { release(); }
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    // "~/.velmor/velmord.lock" with "~" expanded.
    static std::string default_path();

    // True when the lock is held afterwards. An empty path means the default.
    bool acquire(const std::string& path, bool replace);
    // Removes the file, then unlocks: a starting daemon that finds the file gone
    // creates a fresh one instead of sharing a file another daemon is about to lock.
    void release();

    int fd = -1;
    // Ours while held; after a failed attempt, the holder read from the file (0 when none).
    int pid = 0;
    std::string path;

private:
    enum class Attempt { LOCKED, HELD_BY_OTHER, FAILED };
    Attempt take_lock_file();

    std::chrono::milliseconds stop_wait_;
};

// A process is a daemon of ours when it is not this process, runs as our user and
// its executable's base name is exactly "velmord".
bool is_velmord_pid(int pid);

// Stops the daemons of ours listening on the port (SIGTERM, then SIGKILL after
// grace_ms) and reports whether nothing listens on it any more. host is not used.
bool reclaim_web_port(const std::string& host, std::uint16_t port, int grace_ms);

}  // namespace velmor::daemon_util
