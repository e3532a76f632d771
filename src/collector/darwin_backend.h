// The live backend: composes the process watcher (spawns and exits), the
// pipe-link sampler (feeds), the Endpoint Security client (kernel records),
// the application-focus sampler and the file-activity watcher (both into the
// activity journal), and retunes them when the operational mode changes.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "collector/app_focus_sampler.h"
#include "collector/collector_backend.h"
#include "collector/collector_event.h"
#include "collector/darwin_proc_watcher.h"
#include "collector/esf_client.h"
#include "collector/fd_link_sampler.h"
#include "collector/file_activity_watcher.h"
#include "config/velmor_config.h"
#include "modes/adaptive_sampler.h"
#include "util/clock.h"
#include "util/thread_safe_queue.h"

namespace velmor {

class IdleMonitor;
namespace activity {
class ActivityStore;
}

class DarwinBackend final : public ICollectorBackend {
public:
    // How the components touch the machine; tests point these at fixtures.
    struct Options {
        DarwinProcWatcher::Options proc_watcher;
        EsfAttestor::Options esf;
        // Empty: the display's frontmost application.
        AppFocusSampler::FrontmostSource frontmost;
        // Where the pipe-link sampler reads descriptors.
        std::string proc_root = "/proc";
        const util::Clock* clock = &util::SystemClock::instance();
    };

    DarwinBackend(ThreadSafeQueue<VelmorEvent>& queue, const VelmorConfig& config, activity::ActivityStore* store,
                  DarwinProcWatcher::Options watcher_options = {});
    DarwinBackend(ThreadSafeQueue<VelmorEvent>& queue, const VelmorConfig& config, activity::ActivityStore* store,
                  Options options);
    ~DarwinBackend() override;

    // Starts the process watcher (false, with nothing running, when it
    // cannot), then the other components as the configuration asks.
    bool start() override;
    void stop() override;
    const char* id() const override { return "darwin"; }
    const char* mode() const override { return "live-darwin"; }
    CollectorCapabilities capabilities() const override;
    // Registers the mode callback and applies the current mode at once.
    void set_adaptive_sampler(AdaptiveSampler* sampler) override;
    void set_fd_priority_context(FdSamplerPriorityContext context) override;
    std::uint32_t fd_last_sampled_count() const override;
    void set_idle_monitor(IdleMonitor* monitor) { idle_monitor_.store(monitor); }
    IdleMonitor* idle_monitor() const { return idle_monitor_.load(); }

    // Sets the components' intervals and the pid limit from the sampler's
    // answer for its mode.
    void apply_operational_mode(OperationalMode mode);

    // What a focus sample does: remembers the pid, records the focus in the
    // journal and counts as user activity.
    void on_focus(const std::string& app_name, const std::string& bundle_id, int pid, std::uint64_t time_ms);

    // Components while running, else null. For status and tests; only the
    // main thread (which alone starts and stops) may follow these pointers.
    const DarwinProcWatcher* proc_watcher() const;
    DarwinFdLinkSampler* fd_sampler() const;
    const AppFocusSampler* focus_sampler() const;
    const FileActivityWatcher* file_watcher() const;
    const EsfAttestor* esf_client() const;

    // Pid of the last application-focus sample (0 until one arrives).
    std::atomic<int> last_focus_pid{0};

private:
    // The sampler keeps callbacks for its whole life; this anchor lets a
    // callback outliving the backend do nothing instead of touching freed
    // memory. Its mutex is the one lock of the component pointers: the mode
    // callback, the count and the capabilities read them from other threads.
    struct Anchor {
        std::mutex mutex;
        DarwinBackend* backend = nullptr;
    };

    // With the anchor's mutex held.
    void apply_locked();

    ThreadSafeQueue<VelmorEvent>& queue_;
    VelmorConfig config_;
    activity::ActivityStore* store_;
    Options options_;
    std::unique_ptr<DarwinProcWatcher> watcher_;
    std::unique_ptr<DarwinFdLinkSampler> fd_sampler_;
    std::unique_ptr<EsfAttestor> esf_;
    std::unique_ptr<AppFocusSampler> focus_;
    std::unique_ptr<FileActivityWatcher> files_;
    std::atomic<AdaptiveSampler*> sampler_{nullptr};
    std::atomic<IdleMonitor*> idle_monitor_{nullptr};
    std::atomic<bool> running_{false};
    std::atomic<bool> fd_active_{false};
    std::shared_ptr<Anchor> anchor_;
};

}  // namespace velmor
