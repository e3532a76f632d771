// The scheduler's thread: a period-long wait that only a stop cuts short, the
// mode read again at the deadline, and an open-ended wait through investigate.

#include "modes/intelligence_scheduler.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>

namespace velmor {

namespace {

constexpr std::uint64_t kNanosPerMilli = 1'000'000ULL;
constexpr std::uint64_t kLongestSleepNs = 3600ULL * 1'000'000'000ULL;

std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
    return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

void IntelligenceScheduler::start(Pass full_pass, Pass light_pass, std::int64_t period_ms) {
    std::lock_guard lock(mutex_);
    if (running_.load()) return;
    full_pass_ = std::move(full_pass);
    light_pass_ = std::move(light_pass);
    period_ms_ = period_ms;
    running_.store(true);
    thread_ = std::thread([this] { sched_loop(); });
}

void IntelligenceScheduler::stop() {
    {
        std::lock_guard lock(mutex_);
        if (!running_.exchange(false)) return;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void IntelligenceScheduler::set_mode(OperationalMode mode) {
    {
        std::lock_guard lock(mutex_);
        mode_.store(mode);
    }
    wake_.notify_all();
}

void IntelligenceScheduler::wake() {
    { std::lock_guard lock(mutex_); }
    wake_.notify_all();
}

void IntelligenceScheduler::on_event() {
    if (mode_.load() != OperationalMode::INVESTIGATE || !full_pass_) return;
    run_pass(full_pass_);
}

void IntelligenceScheduler::run_pass(const Pass& pass) {
    busy_.store(true);
    const std::uint64_t began = clock_->monotonic_ns();
    if (pass) pass();
    const std::uint64_t ended = clock_->monotonic_ns();
    busy_.store(false);
    const std::uint64_t took = ended > began ? ended - began : 0;
    last_run_ms_.store(static_cast<std::int64_t>(took / kNanosPerMilli));
}

void IntelligenceScheduler::note_sleep(std::uint64_t deadline_ns) {
    sleeping_until_ns_.store(deadline_ns);
    sleeps_.fetch_add(1);
}

void IntelligenceScheduler::wait_while_investigating(std::unique_lock<std::mutex>& lock) {
    while (running_.load() && mode_.load() == OperationalMode::INVESTIGATE) {
        note_sleep(0);
        wake_.wait(lock);
    }
}

void IntelligenceScheduler::wait_for_period(std::unique_lock<std::mutex>& lock) {
    const std::uint64_t period_ns =
        period_ms_ > 0 ? static_cast<std::uint64_t>(period_ms_) * kNanosPerMilli : std::uint64_t{0};
    const std::uint64_t deadline = add_saturating(clock_->monotonic_ns(), period_ns);
    // A mode change wakes the thread but keeps the deadline: a switch to quiet
    // takes effect at the next pass, a switch to investigate drops it there.
    while (running_.load()) {
        const std::uint64_t now = clock_->monotonic_ns();
        if (now >= deadline) return;
        note_sleep(deadline);
        // In slices of at most an hour, so no far deadline overflows the wait.
        wake_.wait_for(lock, std::chrono::nanoseconds(std::min(deadline - now, kLongestSleepNs)));
    }
}

void IntelligenceScheduler::sched_loop() {
    while (running_.load()) {
        std::unique_lock lock(mutex_);
        if (mode_.load() == OperationalMode::INVESTIGATE) {
            wait_while_investigating(lock);
            continue;  // leaving investigate starts a fresh period
        }
        wait_for_period(lock);
        lock.unlock();
        if (!running_.load()) break;
        const OperationalMode mode = mode_.load();
        if (mode == OperationalMode::INVESTIGATE) continue;  // the due pass is dropped
        if (mode == OperationalMode::QUIET && light_pass_) run_pass(light_pass_);
        else run_pass(full_pass_);
    }
}

}  // namespace velmor
