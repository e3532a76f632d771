// Live backend composition.

#include "collector/darwin_backend.h"

#include "activity/activity_store.h"
#include "logging/logging.h"
#include "modes/idle_monitor.h"

namespace velmor {

namespace {

constexpr const char* kComponent = "Collector";

}  // namespace

// Delegates with empty ESF options and frontmost source, "/proc" as the descriptor root, and the
// system clock.
DarwinBackend::DarwinBackend(ThreadSafeQueue<VelmorEvent>& queue, const VelmorConfig& config,
                             activity::ActivityStore* store, DarwinProcWatcher::Options watcher_options)
    : DarwinBackend(queue, config, store, Options{std::move(watcher_options), {}, {}, "/proc",
                                                  &util::SystemClock::instance()}) {}

DarwinBackend::DarwinBackend(ThreadSafeQueue<VelmorEvent>& queue, const VelmorConfig& config,
                             activity::ActivityStore* store, Options options)
    : queue_(queue),
      config_(config),
      store_(store),
      options_(std::move(options)),
      anchor_(std::make_shared<Anchor>()) {
    // start dereferences the clock for the pipe-link sampler and the file watcher, so a null clock
    // is replaced rather than kept.
    if (options_.clock == nullptr) options_.clock = &util::SystemClock::instance();
    // The anchor is shared so that mode callbacks can hold a weak reference to it; its backend
    // pointer is the only route from a callback back to this object.
    anchor_->backend = this;
}

DarwinBackend::~DarwinBackend() {
    {
        // Clearing the pointer under the mutex before stop means a mode callback either finishes
        // apply_locked first or later finds null and skips it.
        std::lock_guard lock(anchor_->mutex);
        anchor_->backend = nullptr;
    }
    stop();
}

bool DarwinBackend::start() {
    // Calling start twice while running is a no-op that reports success.
    if (running_.load()) return true;
    AdaptiveSampler* sampler = sampler_.load();

    auto watcher = std::make_unique<DarwinProcWatcher>(queue_, config_.darwin_proc_poll_interval_ms, options_.proc_watcher);
    // Restarted after a mode was set: the mode decides, not the configuration.
    if (sampler) watcher->poll_interval_ms.store(static_cast<std::uint32_t>(sampler->interval(SamplerType::PROC_WATCHER)));
    // A watcher that cannot start returns false before any other component is made, so running_
    // stays false and stop has nothing to undo.
    if (!watcher->start()) return false;
    {
        std::lock_guard lock(anchor_->mutex);
        watcher_ = std::move(watcher);
    }

    if (config_.darwin_fd_sampling) {
        auto fd = std::make_unique<DarwinFdLinkSampler>(queue_, config_.darwin_fd_poll_interval_ms,
                                                        config_.darwin_fd_max_pids, options_.proc_root, *options_.clock);
        const bool ok = fd->start();
        // The sampler is kept even when its start failed, so set_fd_priority_context and
        // fd_last_sampled_count still reach it. Only fd_active_ tells capabilities whether feeds
        // are reported.
        fd_active_.store(ok);
        {
            std::lock_guard lock(anchor_->mutex);
            fd_sampler_ = std::move(fd);
        }
        if (ok) Logger::log(LogLevel::INFO, kComponent, "Darwin FD link sampler active (pipe FEEDS edges)");
    }

    {
        // The ESF attestor is made on every start, whatever the configuration, and kept even when
        // unconnected. capabilities reports blocks from its connected state.
        auto esf = std::make_unique<EsfAttestor>(queue_, options_.esf);
        const bool connected = esf->start();
        {
            std::lock_guard lock(anchor_->mutex);
            esf_ = std::move(esf);
        }
        if (connected) Logger::log(LogLevel::INFO, kComponent, "ESF attestor active alongside proc watcher");
    }

    // The focus callback writes to the store, so without a store the sampler is not made.
    if (config_.darwin_app_focus && store_ != nullptr) {
        AppFocusSampler::Options focus_options;
        focus_options.frontmost = options_.frontmost;
        focus_options.clock = options_.clock;
        auto focus = std::make_unique<AppFocusSampler>(
            config_.darwin_app_focus_interval_ms,
            [this](const std::string& app, const std::string& bundle, int pid, std::uint64_t time_ms) {
                on_focus(app, bundle, pid, time_ms);
            },
            std::move(focus_options));
        // Only a started sampler is kept; a failed one is destroyed at the end of this block.
        if (focus->start()) {
            std::lock_guard lock(anchor_->mutex);
            focus_ = std::move(focus);
        }
        if (focus_) Logger::log(LogLevel::INFO, kComponent, "App focus sampler active (frontmost app → activity store)");
    }

    if (config_.darwin_fsevents && store_ != nullptr) {
        auto paths = FileActivityWatcher::parse_path_list(config_.darwin_fsevents_paths);
        // A configured list that parses to nothing falls back to the default paths.
        if (paths.empty()) paths = FileActivityWatcher::default_watch_paths();
        // The callback captures the store pointer, not this.
        activity::ActivityStore* store = store_;
        auto files = std::make_unique<FileActivityWatcher>(
            std::move(paths), config_.darwin_fsevents_debounce_ms,
            [store](const std::string& path, std::uint64_t time_ms) { store->record_file_touch(path, time_ms); },
            *options_.clock);
        if (files->start()) {
            {
                std::lock_guard lock(anchor_->mutex);
                files_ = std::move(files);
            }
            Logger::log(LogLevel::INFO, kComponent, "FSEvents file activity watcher active");
        }
    }

    // The components just made get the current mode, not the configuration.
    if (sampler) {
        // set_adaptive_sampler may have applied the mode while these components were still null,
        // so the mode is applied again now that they exist.
        std::lock_guard lock(anchor_->mutex);
        apply_locked();
    }
    // running_ turns true only after every component is in place; stop checks it before doing
    // anything.
    running_.store(true);
    Logger::log(LogLevel::INFO, kComponent, "Darwin proc watcher backend active");
    return true;
}

void DarwinBackend::stop() {
    if (!running_.load()) return;
    // Taken out under the one lock, stopped (joined) after releasing it: a
    // focus sample may change the mode through the idle monitor, and the mode
    // callback takes this lock on the very thread being joined.
    std::unique_ptr<AppFocusSampler> focus;
    std::unique_ptr<FileActivityWatcher> files;
    std::unique_ptr<DarwinFdLinkSampler> fd;
    std::unique_ptr<DarwinProcWatcher> watcher;
    std::unique_ptr<EsfAttestor> esf;
    {
        std::lock_guard lock(anchor_->mutex);
        focus = std::move(focus_);
        files = std::move(files_);
        fd = std::move(fd_sampler_);
        watcher = std::move(watcher_);
        esf = std::move(esf_);
        // fd_active_ is cleared along with taking the pointers, so capabilities stops reporting
        // feeds as soon as the sampler is detached.
        fd_active_.store(false);
    }
    // Each component is stopped here, then destroyed when its local pointer leaves scope at the
    // end of stop.
    if (focus) focus->stop();
    if (files) files->stop();
    if (fd) fd->stop();
    if (watcher) watcher->stop();
    if (esf) esf->stop();
    // Cleared only after every component has been stopped and joined.
    running_.store(false);
}

CollectorCapabilities DarwinBackend::capabilities() const {
    CollectorCapabilities caps;
    caps.spawns = 1;
    caps.proc_exit = 1;
    // feeds comes from the atomic without the lock; blocks needs the lock because it follows the
    // esf_ pointer.
    caps.feeds = fd_active_.load() ? 1 : 0;
    std::lock_guard lock(anchor_->mutex);
    caps.blocks = esf_ && esf_->connected() ? 1 : 0;
    return caps;
}

void DarwinBackend::on_focus(const std::string& app_name, const std::string& bundle_id, int pid,
                             std::uint64_t time_ms) {
    last_focus_pid.store(pid);
    if (store_) store_->record_app_focus(app_name, bundle_id, time_ms);
    // The idle monitor is optional; when it is set, each focus sample counts as user activity.
    if (IdleMonitor* idle = idle_monitor_.load()) idle->record_activity();
}

void DarwinBackend::set_adaptive_sampler(AdaptiveSampler* sampler) {
    sampler_.store(sampler);
    // A null sampler is stored too, so apply_locked returns early from then on, even for callbacks
    // registered before.
    if (sampler == nullptr) return;
    // The sampler keeps this callback after the backend is gone. The weak reference fails once the
    // anchor is freed, and a null backend pointer is skipped while it is still alive.
    std::weak_ptr<Anchor> weak = anchor_;
    sampler->register_callback([weak](OperationalMode) {
        auto anchor = weak.lock();
        if (!anchor) return;
        std::lock_guard lock(anchor->mutex);
        if (anchor->backend) anchor->backend->apply_locked();
    });
    // Before start, every component pointer is null and this applies nothing; start applies the
    // mode again.
    apply_operational_mode(sampler->current_mode());
}

void DarwinBackend::set_fd_priority_context(FdSamplerPriorityContext context) {
    std::lock_guard lock(anchor_->mutex);
    // Without a sampler the context is dropped: a later start needs a new one.
    if (fd_sampler_) fd_sampler_->set_priority_context(std::move(context));
}

std::uint32_t DarwinBackend::fd_last_sampled_count() const {
    std::lock_guard lock(anchor_->mutex);
    // 0 when no pipe-link sampler is held, as after stop.
    return fd_sampler_ ? fd_sampler_->last_sampled_count() : 0;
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
        // The watcher reads this atomic when its next interval begins.
        watcher_->poll_interval_ms.store(static_cast<std::uint32_t>(sampler->interval(SamplerType::PROC_WATCHER)));
    }
    if (fd_sampler_) {
        fd_sampler_->set_poll_interval_ms(static_cast<std::uint32_t>(sampler->interval(SamplerType::FD_LINK)));
        const int limit = sampler->max_pids_current();
        // A non-positive limit from the sampler is passed on as 0.
        fd_sampler_->set_max_pids(limit > 0 ? static_cast<std::uint32_t>(limit) : 0);
        // Wakes the sampler so the new interval and limit take effect without waiting out the old
        // interval.
        fd_sampler_->wake_reschedule();
    }
    if (focus_) focus_->interval_ms.store(static_cast<std::uint32_t>(sampler->interval(SamplerType::APP_FOCUS)));
}

const DarwinProcWatcher* DarwinBackend::proc_watcher() const {
    std::lock_guard lock(anchor_->mutex);
    return watcher_.get();
}
DarwinFdLinkSampler* DarwinBackend::fd_sampler() const {
    std::lock_guard lock(anchor_->mutex);
    return fd_sampler_.get();
}
const AppFocusSampler* DarwinBackend::focus_sampler() const {
    std::lock_guard lock(anchor_->mutex);
    return focus_.get();
}
const FileActivityWatcher* DarwinBackend::file_watcher() const {
    std::lock_guard lock(anchor_->mutex);
    return files_.get();
}
const EsfAttestor* DarwinBackend::esf_client() const {
    std::lock_guard lock(anchor_->mutex);
    return esf_.get();
}

}  // namespace velmor
