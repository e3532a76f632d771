// Runs the periodic background analysis at a pace set by the operational
// mode: one pass per period in quiet (light) and observe (full), none in
// investigate, where the engines work on each event as it comes.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "modes/operational_mode.h"
#include "util/clock.h"

namespace velmor {

class IntelligenceScheduler {
public:
    using Pass = std::function<void()>;

    IntelligenceScheduler() = default;
    ~IntelligenceScheduler() { stop(); }
    IntelligenceScheduler(const IntelligenceScheduler&) = delete;
    IntelligenceScheduler& operator=(const IntelligenceScheduler&) = delete;

    // Tests drive the monotonic time the periods and pass durations are read
    // from; must be called before start().
    void set_clock(const util::Clock& clock) { clock_ = &clock; }

    void start(Pass full_pass, Pass light_pass, std::int64_t period_ms);
    void stop();
    void set_mode(OperationalMode mode);
    // Runs the full pass on the caller's thread in investigate.
    void on_event();

    OperationalMode mode() const { return mode_.load(); }
    bool running() const { return running_.load(); }
    std::int64_t last_run_ms() const { return last_run_ms_.load(); }
    bool busy() const { return busy_.load(); }

    // Test hooks. How many times the thread has gone to sleep, and the
    // monotonic deadline of the latest sleep (0: the investigate wait, which
    // has none). wake() lets the thread look at a moved clock again.
    std::uint64_t sleeps() const { return sleeps_.load(); }
    std::uint64_t sleeping_until_ns() const { return sleeping_until_ns_.load(); }
    void wake();

private:
    void sched_loop();
    void run_pass(const Pass& pass);
    // Caller holds mutex_ through `lock`; both waits end at once on stop().
    void wait_while_investigating(std::unique_lock<std::mutex>& lock);
    void wait_for_period(std::unique_lock<std::mutex>& lock);
    void note_sleep(std::uint64_t deadline_ns);

    // Written under mutex_ (read anywhere), so a change can never fall between
    // the thread's test of it and its wait.
    std::atomic<OperationalMode> mode_{OperationalMode::OBSERVE};
    std::atomic<bool> running_{false};
    std::atomic<std::int64_t> last_run_ms_{0};
    std::atomic<bool> busy_{false};
    std::int64_t period_ms_ = 30000;
    Pass full_pass_;
    Pass light_pass_;
    const util::Clock* clock_ = &util::SystemClock::instance();
    std::atomic<std::uint64_t> sleeps_{0};
    std::atomic<std::uint64_t> sleeping_until_ns_{0};
    std::mutex mutex_;
    std::condition_variable wake_;
    std::thread thread_;
};

}  // namespace velmor
