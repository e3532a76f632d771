// The Windows backend. Outside Windows it starts an idle thread, reports no
// capabilities and produces nothing; the collector does not fall back.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "collector/collector_backend.h"
#include "collector/collector_event.h"
#include "collector/observation_emitter.h"
#include "config/velmor_config.h"
#include "util/thread_safe_queue.h"

namespace velmor {

class WindowsProcWatcher {
public:
    WindowsProcWatcher(ThreadSafeQueue<VelmorEvent>& queue, std::uint32_t poll_interval_ms);
    bool start() { return false; }
    void stop() {}

private:
    ThreadSafeQueue<VelmorEvent>& queue_;
    ObservationEmitter emitter_;
    std::uint32_t poll_interval_ms_;
    std::atomic<bool> running_{false};
    std::thread thread_;
    std::set<std::uint32_t> pids_;
};

class WindowsBackend final : public ICollectorBackend {
public:
    WindowsBackend(ThreadSafeQueue<VelmorEvent>& queue, const VelmorConfig& config);
    ~WindowsBackend() override;

    // Logs its WARN once per start and idles until stopped.
    bool start() override;
    void stop() override;
    const char* id() const override { return "windows"; }
    const char* mode() const override { return "live-windows"; }
    CollectorCapabilities capabilities() const override { return {}; }

private:
    ThreadSafeQueue<VelmorEvent>& queue_;
    VelmorConfig config_;
    std::unique_ptr<WindowsProcWatcher> watcher_;
    std::unique_ptr<WindowsProcWatcher> idle_source_;
    std::atomic<bool> running_{false};
    std::mutex mutex_;
    std::condition_variable wake_;
    std::thread thread_;
};

}  // namespace velmor
