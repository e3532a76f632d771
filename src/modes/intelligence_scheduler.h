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

namespace velmor {

class IntelligenceScheduler {
public:
    using Pass = std::function<void()>;

    IntelligenceScheduler() = default;
    ~IntelligenceScheduler() { stop(); }
    IntelligenceScheduler(const IntelligenceScheduler&) = delete;
    IntelligenceScheduler& operator=(const IntelligenceScheduler&) = delete;

    void start(Pass full_pass, Pass light_pass, std::int64_t period_ms);
    void stop();
    void set_mode(OperationalMode mode);
    // Runs the full pass on the caller's thread in investigate.
    void on_event();

    OperationalMode mode() const { return mode_.load(); }
    bool running() const { return running_.load(); }
    std::int64_t last_run_ms() const { return last_run_ms_.load(); }
    bool busy() const { return busy_.load(); }

private:
    void sched_loop();
    void run_pass(const Pass& pass);

    std::atomic<OperationalMode> mode_{OperationalMode::OBSERVE};
    std::atomic<bool> running_{false};
    std::atomic<std::int64_t> last_run_ms_{0};
    std::atomic<bool> busy_{false};
    std::int64_t period_ms_ = 30000;
    Pass full_pass_;
    Pass light_pass_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::thread thread_;
};

}  // namespace velmor
