// The connectors' poll thread.

#include "connectors/poll_worker.h"

#include <exception>

#include "logging/logging.h"
#include "util/json_escape.h"

namespace velmor::connectors {

PollWorker::PollWorker(std::string owner, std::chrono::milliseconds interval)
    : owner_(std::move(owner)), interval_(interval) {}

PollWorker::~PollWorker() { stop(); }

bool PollWorker::start(std::function<void()> round) {
    // exchange turns false into true only once, so of two concurrent start calls only one creates
    // a thread.
    if (running_.exchange(true)) return false;
    // A thread that ended by failing is still to be joined.
    if (thread_.joinable()) thread_.join();
    stop_requested_.store(false);
    round_ = std::move(round);
    thread_ = std::thread([this] { loop(); });
    return true;
}

void PollWorker::stop() {
    {
        std::lock_guard lock(mutex_);
        // Setting the flag under the mutex keeps it from falling between the waiter's predicate
        // check and its sleep. A wake-up lost there would delay the stop by a whole interval.
        stop_requested_.store(true);
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
    // Cleared only after the join, so is_running stays true until the thread has ended.
    running_.store(false);
}

void PollWorker::loop() {
    while (!stop_requested_.load()) {
        try {
            round_();
        } catch (const std::exception& e) {
            Logger::log(LogLevel::WARN, owner_, "Poll thread ended by an error: " + util::log_safe(e.what()));
            running_.store(false);
            return;
        } catch (...) {
            Logger::log(LogLevel::WARN, owner_, "Poll thread ended by an unknown error");
            running_.store(false);
            return;
        }
        std::unique_lock lock(mutex_);
        // The predicate also absorbs spurious wake-ups. An interval of zero runs the rounds back
        // to back.
        wake_.wait_for(lock, interval_, [this] { return stop_requested_.load(); });
    }
}

}  // namespace velmor::connectors
