// The live backend: for now it composes only the process watcher (spawns and
// exits), tuned by the operational mode through a callback on the adaptive
// sampler. The samplers and watchers of the full composition join it later.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "collector/collector_backend.h"
#include "collector/collector_event.h"
#include "collector/darwin_proc_watcher.h"
#include "config/velmor_config.h"
#include "modes/adaptive_sampler.h"
#include "util/thread_safe_queue.h"

namespace velmor {

class IdleMonitor;
namespace activity {
class ActivityStore;
}

class DarwinBackend final : public ICollectorBackend {
public:
    DarwinBackend(ThreadSafeQueue<VelmorEvent>& queue, const VelmorConfig& config, activity::ActivityStore* store,
                  DarwinProcWatcher::Options watcher_options = {});
    ~DarwinBackend() override;

    // Starts the process watcher (false, with nothing running, when it cannot).
    bool start() override;
    void stop() override;
    const char* id() const override { return "darwin"; }
    const char* mode() const override { return "live-darwin"; }
    CollectorCapabilities capabilities() const override;
    // Registers the mode callback and applies the current mode at once.
    void set_adaptive_sampler(AdaptiveSampler* sampler) override;
    void set_idle_monitor(IdleMonitor* monitor) { idle_monitor_.store(monitor); }
    IdleMonitor* idle_monitor() const { return idle_monitor_.load(); }

    // Sets the components' intervals from the sampler's answer for its mode.
    void apply_operational_mode(OperationalMode mode);

    // The watcher while running, else null. For status and tests.
    const DarwinProcWatcher* proc_watcher() const { return watcher_.get(); }

    // Pid of the last application-focus sample (0 until one arrives).
    std::atomic<int> last_focus_pid{0};

private:
    // The sampler keeps callbacks for its whole life; this anchor lets a
    // callback outliving the backend do nothing instead of touching freed memory.
    struct Anchor {
        std::mutex mutex;
        DarwinBackend* backend = nullptr;
    };

    // With the anchor's mutex held (it also guards the watcher pointer).
    void apply_locked();

    ThreadSafeQueue<VelmorEvent>& queue_;
    VelmorConfig config_;
    activity::ActivityStore* store_;
    DarwinProcWatcher::Options watcher_options_;
    std::unique_ptr<DarwinProcWatcher> watcher_;
    std::atomic<AdaptiveSampler*> sampler_{nullptr};
    std::atomic<IdleMonitor*> idle_monitor_{nullptr};
    std::atomic<bool> running_{false};
    std::shared_ptr<Anchor> anchor_;
};

}  // namespace velmor
