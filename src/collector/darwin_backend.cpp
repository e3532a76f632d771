// Live backend composition.

#include "collector/darwin_backend.h"

#include "logging/logging.h"

namespace velmor {

DarwinBackend::DarwinBackend(ThreadSafeQueue<VelmorEvent>& queue, const VelmorConfig& config,
                             activity::ActivityStore* store, DarwinProcWatcher::Options watcher_options)
    : queue_(queue),
      config_(config),
      store_(store),
      watcher_options_(std::move(watcher_options)),
      anchor_(std::make_shared<Anchor>()) {
    anchor_->backend = this;
}

DarwinBackend::~DarwinBackend() {
    {
        std::lock_guard lock(anchor_->mutex);
        anchor_->backend = nullptr;
    }
    stop();
}

bool DarwinBackend::start() {
    if (running_.load()) return true;
    auto watcher = std::make_unique<DarwinProcWatcher>(queue_, config_.darwin_proc_poll_interval_ms, watcher_options_);
    // Restarted after a mode was set: the mode decides, not the configuration.
    if (AdaptiveSampler* sampler = sampler_.load()) {
        watcher->poll_interval_ms.store(static_cast<std::uint32_t>(sampler->interval(SamplerType::PROC_WATCHER)));
    }
    if (!watcher->start()) return false;
    {
        std::lock_guard lock(anchor_->mutex);
        watcher_ = std::move(watcher);
    }
    running_.store(true);
    Logger::log(LogLevel::INFO, "Collector", "Darwin proc watcher backend active");
    return true;
}

void DarwinBackend::stop() {
    if (!running_.load()) return;
    std::unique_ptr<DarwinProcWatcher> watcher;
    {
        std::lock_guard lock(anchor_->mutex);
        watcher = std::move(watcher_);
    }
    if (watcher) watcher->stop();
    running_.store(false);
}

CollectorCapabilities DarwinBackend::capabilities() const {
    CollectorCapabilities caps;
    caps.spawns = 1;
    caps.proc_exit = 1;
    return caps;
}

void DarwinBackend::set_adaptive_sampler(AdaptiveSampler* sampler) {
    sampler_.store(sampler);
    if (sampler == nullptr) return;
    std::weak_ptr<Anchor> weak = anchor_;
    sampler->register_callback([weak](OperationalMode) {
        auto anchor = weak.lock();
        if (!anchor) return;
        std::lock_guard lock(anchor->mutex);
        if (anchor->backend) anchor->backend->apply_locked();
    });
    apply_operational_mode(sampler->current_mode());
}

// The sampler answers for its current mode, which is the one being applied:
// set_mode stores it before calling back.
void DarwinBackend::apply_operational_mode(OperationalMode) {
    std::lock_guard lock(anchor_->mutex);
    apply_locked();
}

void DarwinBackend::apply_locked() {
    AdaptiveSampler* sampler = sampler_.load();
    if (sampler == nullptr) return;
    if (watcher_) {
        watcher_->poll_interval_ms.store(static_cast<std::uint32_t>(sampler->interval(SamplerType::PROC_WATCHER)));
    }
}

}  // namespace velmor
