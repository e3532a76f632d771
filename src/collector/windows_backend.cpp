// The Windows backend outside Windows: an idle thread.

#include "collector/windows_backend.h"

#include <chrono>

#include "logging/logging.h"

namespace velmor {

WindowsProcWatcher::WindowsProcWatcher(ThreadSafeQueue<VelmorEvent>& queue, std::uint32_t poll_interval_ms)
    : queue_(queue), emitter_(queue), poll_interval_ms_(poll_interval_ms) {}

WindowsBackend::WindowsBackend(ThreadSafeQueue<VelmorEvent>& queue, const VelmorConfig& config)
    : queue_(queue), config_(config) {}

WindowsBackend::~WindowsBackend() { stop(); }

bool WindowsBackend::start() {
    if (running_.exchange(true)) return true;
    Logger::log(LogLevel::WARN, "Collector", "Windows backend only available on WIN32 — no events collected");
    // The thread waits in one-second slices. The predicate is re-checked on every wake, so stop's
    // notify ends the wait at once.
    thread_ = std::thread([this] {
        std::unique_lock lock(mutex_);
        while (running_.load()) wake_.wait_for(lock, std::chrono::seconds(1), [this] { return !running_.load(); });
    });
    return true;
}

void WindowsBackend::stop() {
    {
        std::lock_guard lock(mutex_);
        // Clearing running_ under the mutex keeps the idle thread from missing the notify. A
        // second stop returns at once.
        if (!running_.exchange(false)) return;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

}  // namespace velmor
