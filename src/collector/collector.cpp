// Backend selection, start with fallback, and the accessors.

#include "collector/collector.h"

#include "collector/darwin_backend.h"
#include "collector/linux_ebpf_backend.h"
#include "collector/windows_backend.h"
#include "logging/logging.h"
#include "util/json_escape.h"

namespace velmor {

namespace {

constexpr const char* kComponent = "Collector";

}  // namespace

// Each set flag appends its name, with a comma before every name but the first. For example,
// spawns=1, feeds=1 and proc_exit=1 give "spawns,feeds,proc_exit".
std::string format_collector_capabilities(const CollectorCapabilities& caps) {
    std::string text;
    auto add = [&](std::uint8_t flag, const char* name) {
        if (!flag) return;
        if (!text.empty()) text += ',';
        text += name;
    };
    add(caps.spawns, "spawns");
    add(caps.blocks, "blocks");
    add(caps.feeds, "feeds");
    add(caps.contends, "contends");
    add(caps.proc_exit, "proc_exit");
    return text.empty() ? "none" : text;
}

std::string resolve_collector_backend_kind(const VelmorConfig& config) {
    // Forced simulation wins before collector_backend is read at all.
    if (config.force_simulation) return "simulation";
    std::string kind = config.collector_backend;
    // Only ASCII A–Z are lowered and other bytes are kept, so "Linux-EBPF" becomes "linux-ebpf".
    for (char& c : kind) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    // Only an exact "auto" after lowering maps to darwin. An empty value stays empty, reaches the
    // unknown branch of create_collector_backend and gets the simulation backend there.
    return kind == "auto" ? "darwin" : kind;
}

std::unique_ptr<ICollectorBackend> create_collector_backend(const VelmorConfig& config,
                                                            ThreadSafeQueue<VelmorEvent>& queue,
                                                            activity::ActivityStore* store,
                                                            const CollectorOptions& options) {
    const std::string kind = resolve_collector_backend_kind(config);
    Logger::log(LogLevel::INFO, kComponent, "Selected backend: " + util::log_safe(kind));
    if (kind == "simulation") return std::make_unique<SimulationBackend>(queue, options.simulation);
    // Both spellings select the same backend.
    if (kind == "ebpf" || kind == "linux-ebpf") return std::make_unique<LinuxEbpfBackend>(queue, config);
    if (kind == "darwin") return std::make_unique<DarwinBackend>(queue, config, store, options.proc_watcher);
    if (kind == "windows") return std::make_unique<WindowsBackend>(queue, config);
    Logger::log(LogLevel::WARN, kComponent, "Unknown collector_backend='" + util::log_safe(kind) + "', using simulation");
    return std::make_unique<SimulationBackend>(queue, options.simulation);
}

Collector::Collector(ThreadSafeQueue<VelmorEvent>& queue, const VelmorConfig& config, activity::ActivityStore* store,
                     CollectorOptions options)
    : queue_(queue), config_(config), store_(store), options_(std::move(options)) {
    // The primary is built here but not started. active_ points at it from now on, so the
    // accessors answer for the primary even before start.
    primary_ = create_collector_backend(config_, queue_, store_, options_);
    active_.store(primary_.get());
}

Collector::~Collector() {
    // Stopping first lets stop swap active_ back to the primary before the fallback is freed.
    // Clearing it afterwards makes later loads see null, so the accessors give "none", "unknown",
    // true, empty capabilities and 0.
    stop();
    active_.store(nullptr);
}

void Collector::start() {
    // The result of start_backend is dropped; whether the collector ended in simulation shows
    // through is_simulation and active_backend.
    if (primary_) start_backend(*primary_);
}

bool Collector::start_backend(ICollectorBackend& backend) {
    if (backend.start()) return true;
    // A failing simulation backend gets no fallback, since the fallback would be another
    // simulation backend.
    if (backend.is_simulation()) return false;
    Logger::log(LogLevel::WARN, kComponent,
                std::string("Backend '") + backend.id() + "' failed to start — falling back to simulation");
    auto fallback = std::make_unique<SimulationBackend>(queue_, options_.simulation);
    // An earlier fallback is replaced. active_ goes back to the primary before that fallback is
    // stopped and destroyed, so a later load never returns the backend being freed.
    if (fallback_) {
        active_.store(primary_.get());
        fallback_->stop();
    }
    fallback_ = std::move(fallback);
    // active_ points at the fallback before its start, so the accessors answer for the simulation
    // even when that start fails too.
    active_.store(fallback_.get());
    return fallback_->start();
}

void Collector::stop() {
    if (fallback_) {
        fallback_->stop();
        // active_ is moved off the fallback before reset frees it.
        active_.store(primary_.get());
        fallback_.reset();
    }
    if (primary_) primary_->stop();
}

std::string Collector::backend_id() const {
    ICollectorBackend* b = active_.load();
    return b ? b->id() : "none";
}

std::string Collector::mode() const {
    ICollectorBackend* b = active_.load();
    return b ? b->mode() : "unknown";
}

bool Collector::is_simulation() const {
    ICollectorBackend* b = active_.load();
    return b ? b->is_simulation() : true;
}

CollectorCapabilities Collector::capabilities() const {
    ICollectorBackend* b = active_.load();
    return b ? b->capabilities() : CollectorCapabilities{};
}

std::uint32_t Collector::fd_last_sampled_count() const {
    ICollectorBackend* b = active_.load();
    return b ? b->fd_last_sampled_count() : 0;
}

void Collector::set_adaptive_sampler(AdaptiveSampler* sampler) {
    // Only backends that exist now get the sampler. A fallback created later by start_backend is
    // not handed it unless this is called again; the same holds for the priority context.
    if (primary_) primary_->set_adaptive_sampler(sampler);
    if (fallback_) fallback_->set_adaptive_sampler(sampler);
}

void Collector::set_fd_priority_context(FdSamplerPriorityContext context) {
    if (primary_) primary_->set_fd_priority_context(context);
    if (fallback_) fallback_->set_fd_priority_context(context);
}

void Collector::set_idle_monitor(IdleMonitor* monitor) {
    // dynamic_cast yields null for any other backend type, so the call is then a no-op; a running
    // fallback never receives the monitor.
    if (auto* darwin = dynamic_cast<DarwinBackend*>(primary_.get())) darwin->set_idle_monitor(monitor);
}

}  // namespace velmor
