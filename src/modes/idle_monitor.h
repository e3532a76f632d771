// Tells the daemon when the user has been inactive for a threshold and when
// activity resumes, so the automatic mode rules can quiet and wake collection.
// Activity is reported by focus samples and queries; a thread polls for idleness.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "util/clock.h"

namespace velmor {

class IdleMonitor {
public:
    // true: became idle; false: active again.
    using Callback = std::function<void(bool)>;

    IdleMonitor() = default;
    IdleMonitor(const IdleMonitor&) = delete;
    IdleMonitor& operator=(const IdleMonitor&) = delete;
    ~IdleMonitor() { stop(); }

    // Tests drive time; must be called before start().
    void set_clock(const util::Clock& clock) { clock_ = &clock; }

    void start(std::int64_t threshold_ms, Callback callback);
    void stop();
    bool running() const { return running_.load(); }

    // Stamps activity now; ends an idle period (callback false, on this thread).
    void record_activity();
    // Whole seconds since the last activity; 0 when none or the clock reads earlier.
    std::int64_t idle_seconds() const;
    bool is_idle() const { return idle_.load(); }

    // One check of the poll thread: signals idleness once per idle period.
    void poll_once();
    // The poll thread's sleep for a threshold: 5000 ms from 5000 ms up, else
    // half the threshold but at least 50 ms.
    static std::int64_t poll_interval_ms(std::int64_t threshold_ms);

private:
    void run();
    void notify(bool idle);

    const util::Clock* clock_ = &util::SystemClock::instance();
    std::atomic<std::int64_t> last_activity_ns_{0};
    std::atomic<std::int64_t> threshold_ms_{600000};
    std::atomic<bool> idle_{false};
    std::atomic<bool> running_{false};
    std::mutex callback_mutex_;
    Callback callback_;
    std::mutex wait_mutex_;
    std::condition_variable wake_;
    std::thread thread_;
};

}  // namespace velmor
