// The poll thread the git and calendar connectors share: one round of work at
// once, then one every interval, until stopped. A round that throws ends the
// thread with a WARN and clears the running flag, so the daemon's supervision
// loop sees the connector stopped and restarts it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace velmor::connectors {

class PollWorker {
public:
    PollWorker(std::string owner, std::chrono::milliseconds interval);
    ~PollWorker();
    PollWorker(const PollWorker&) = delete;
    PollWorker& operator=(const PollWorker&) = delete;

    // Starts the thread on round unless it is running already; false then.
    bool start(std::function<void()> round);
    // Ends the wait between rounds at once and joins; a round in progress must
    // notice stop_requested() itself. Harmless when not running.
    void stop();
    bool is_running() const { return running_.load(); }
    bool stop_requested() const { return stop_requested_.load(); }

private:
    void loop();

    const std::string owner_;
    const std::chrono::milliseconds interval_;
    std::function<void()> round_;
    std::atomic<bool> running_{false};
    std::atomic<bool> stop_requested_{false};
    std::mutex mutex_;
    std::condition_variable wake_;
    std::thread thread_;
};

}  // namespace velmor::connectors
