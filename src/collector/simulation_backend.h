// The backend that plays a fixed demonstration script instead of observing the
// machine: four spawns from pid 1, then rounds of a contention, two blocking
// waits and a feed, each ended in the same round. Chosen when simulation is
// forced or the configured backend is unknown, and as the fallback of a live
// backend that cannot start.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "collector/collector_backend.h"
#include "collector/collector_event.h"
#include "util/thread_safe_queue.h"

namespace velmor {

class SimulationBackend final : public ICollectorBackend {
public:
    using SleepFn = std::function<void(std::chrono::milliseconds)>;
    struct Options {
        // Where live process names are looked up (a scripted pid that is live
        // shows its real name, as every normalized record does).
        std::string proc_root = "/proc";
        // The script's pauses. Unset: a wait that stop() cuts short, so a
        // stopping round emits its remaining end records at once.
        SleepFn sleep;
    };

    explicit SimulationBackend(ThreadSafeQueue<VelmorEvent>& queue) : SimulationBackend(queue, Options{}) {}
    SimulationBackend(ThreadSafeQueue<VelmorEvent>& queue, Options options);
    ~SimulationBackend() override;

    bool start() override;
    // Joins once the round in progress has emitted its end records.
    void stop() override;
    const char* id() const override { return "simulation"; }
    const char* mode() const override { return "simulation"; }
    bool is_simulation() const override { return true; }
    CollectorCapabilities capabilities() const override { return {1, 1, 1, 1, 0}; }
    bool is_running() const { return running_.load(); }

private:
    void run_loop();
    void step(std::uint8_t kind, std::uint32_t pid, const char* name, std::uint32_t target_pid,
              const char* target_name, std::uint64_t address = 0, std::uint64_t inode = 0,
              std::uint32_t dev_major = 0, std::uint32_t dev_minor = 0);
    void pause(int ms);

    ThreadSafeQueue<VelmorEvent>& queue_;
    Options options_;
    std::atomic<bool> running_{false};
    std::mutex mutex_;
    std::condition_variable wake_;
    std::thread thread_;
};

}  // namespace velmor
