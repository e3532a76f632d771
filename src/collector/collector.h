// The front of observation: chooses one backend from the configuration, starts
// it, falls back to the simulation backend when a live backend cannot start,
// and hands the daemon's mode, idle and priority collaborators to the backend
// that runs. It owns no thread; backends feed the collector queue directly.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "collector/collector_backend.h"
#include "collector/collector_event.h"
#include "collector/darwin_proc_watcher.h"
#include "collector/simulation_backend.h"
#include "config/velmor_config.h"
#include "util/thread_safe_queue.h"

namespace velmor {

class IdleMonitor;
namespace activity {
class ActivityStore;
}

// How backends touch the machine; tests point these at fixtures.
struct CollectorOptions {
    SimulationBackend::Options simulation;
    DarwinProcWatcher::Options proc_watcher;
};

// "simulation" when simulation is forced; else collector_backend lower-cased,
// with "auto" read as "darwin".
std::string resolve_collector_backend_kind(const VelmorConfig& config);

// Always returns a backend: an unknown kind gets the simulation backend.
std::unique_ptr<ICollectorBackend> create_collector_backend(const VelmorConfig& config,
                                                            ThreadSafeQueue<VelmorEvent>& queue,
                                                            activity::ActivityStore* store,
                                                            const CollectorOptions& options = {});

class Collector {
public:
    Collector(ThreadSafeQueue<VelmorEvent>& queue, const VelmorConfig& config, activity::ActivityStore* store,
              CollectorOptions options = {});
    ~Collector();
    Collector(const Collector&) = delete;
    Collector& operator=(const Collector&) = delete;

    void start();
    // Stops and discards the fallback, then stops the primary.
    void stop();

    // Answered by the active backend: the fallback when one runs, else the primary.
    std::string backend_id() const;
    std::string mode() const;
    bool is_simulation() const;
    CollectorCapabilities capabilities() const;
    std::uint32_t fd_last_sampled_count() const;
    ICollectorBackend* active_backend() const { return active_.load(); }

    void set_adaptive_sampler(AdaptiveSampler* sampler);
    void set_fd_priority_context(FdSamplerPriorityContext context);
    // Reaches only a live-darwin primary, whichever backend is active.
    void set_idle_monitor(IdleMonitor* monitor);

private:
    bool start_backend(ICollectorBackend& backend);

    ThreadSafeQueue<VelmorEvent>& queue_;
    VelmorConfig config_;
    activity::ActivityStore* store_;
    CollectorOptions options_;
    std::unique_ptr<ICollectorBackend> primary_;
    std::unique_ptr<ICollectorBackend> fallback_;
    // Read by the daemon's providers on other threads; changes only in start and stop.
    std::atomic<ICollectorBackend*> active_{nullptr};
};

}  // namespace velmor
