// Start-up guards, component wiring with crash recovery, supervision loop and
// the ordered shutdown of the daemon.

#include "daemon/daemon.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <ostream>
#include <thread>
#include <utility>

#include "activity/activity_store.h"
#include "briefing/store_journal.h"
#include "claims/agent_corroborator.h"
#include "claims/agent_ingestion_service.h"
#include "claims/logged_claims.h"
#include "collector/collector.h"
#include "collector/normalizer.h"
#include "config/config_reload.h"
#include "daemon/alert_rules.h"
#include "daemon/data_wipe.h"
#include "daemon/intelligence_stack.h"
#include "daemon/monitor_readers.h"
#include "daemon/sampler_priority.h"
#include "daemon/shutdown_watchdog.h"
#include "daemon/signals.h"
#include "graph/graph_builder.h"
#include "graph/pruner.h"
#include "graph/snapshot_format.h"
#include "graph/temporal_graph.h"
#include "intelligence/orchestration/pipeline_gate.h"
#include "ipc/ipc_server.h"
#include "logging/logging.h"
#include "modes/adaptive_sampler.h"
#include "collector/proc_stats.h"
#include "modes/explanation_engine.h"
#include "normalization/feature_extractor_registry.h"
#include "normalization/io_feature_extractor.h"
#include "normalization/network_feature_extractor.h"
#include "normalization/process_feature_extractor.h"
#include "privacy/privacy_startup.h"
#include "modes/idle_monitor.h"
#include "modes/power_monitor.h"
#include "modes/proactive_alerts.h"
#include "modes/system_signals.h"
#include "modes/temporal_delta_tracker.h"
#include "privacy/privacy_manager.h"
#include "query/collaborator_adapters.h"
#include "query/query_engine.h"
#include "storage/archive_storage.h"
#include "storage/storage_engine.h"
#include "storage/warm_storage.h"
#include "web/server.h"
#include "web/web_handler.h"
#include "util/identity.h"
#include "util/file_io.h"
#include "util/json_escape.h"
#include "util/thread_safe_queue.h"
#include "graph/snapshot_format.h"
#include "wal/sealed_snapshot.h"
#include "wal/snapshot_seal.h"
#include "wal/wal.h"

namespace velmor::daemon {

namespace {

constexpr const char* kComponent = "Daemon";
constexpr auto kSleepSlice = std::chrono::milliseconds(100);
constexpr int kSlicesPerTick = 10;

// One tick's wait: ten short sleeps, each only while running, so a stop signal
// is noticed within one slice.
void wait_one_tick() {
    for (int i = 0; i < kSlicesPerTick && keep_running.load(); ++i) std::this_thread::sleep_for(kSleepSlice);
}

void info(const std::string& message) { Logger::log(LogLevel::INFO, kComponent, message); }

std::uint64_t steady_ns() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// The running components as the reload reaches them; without the
// intelligence stack the engines' settings stop at the record.
class RunningTargets final : public ReloadTargets {
public:
    RunningTargets(Pruner* pruner, AdaptiveSampler* sampler, storage::StorageEngine* storage,
                   IntelligenceStack* intelligence)
        : pruner_(pruner), sampler_(sampler), storage_(storage), intelligence_(intelligence) {}
    void set_ttl_ns(std::uint64_t ns) override {
        if (pruner_) pruner_->ttl_ns.store(ns, std::memory_order_release);
    }
    void set_prune_interval(std::uint64_t s) override {
        if (pruner_) pruner_->interval_seconds.store(s, std::memory_order_release);
    }
    void set_compress_interval(std::uint64_t s) override {
        if (pruner_) pruner_->compress_interval_seconds.store(s, std::memory_order_release);
    }
    void set_mode(OperationalMode mode, bool pinned) override {
        if (sampler_) sampler_->set_mode(mode, pinned);
    }
    void set_max_pids_observe(int n) override {
        if (sampler_) sampler_->max_pids_observe.store(n);
    }
    void set_max_pids_quiet(int n) override {
        if (sampler_) sampler_->max_pids_quiet.store(n);
    }
    void set_storage_promotion_interval(std::int64_t s) override {
        if (storage_) storage_->promotion_interval.store(s);
    }
    void set_attention_weights(float rarity, float confidence, float rate, float recency) override {
        if (intelligence_) intelligence_->set_attention_weights(rarity, confidence, rate, recency);
    }
    void set_attention_alert_threshold(float threshold) override {
        if (intelligence_) intelligence_->set_attention_alert_threshold(threshold);
    }
    void set_attention_window_ns(std::uint64_t ns) override {
        if (intelligence_) intelligence_->set_attention_window_ns(ns);
    }
    void set_inference_min_confidence(float value) override {
        if (intelligence_) intelligence_->set_inference_min_confidence(value);
    }
    void set_reasoning_timeout_ms(std::uint32_t ms) override {
        if (intelligence_) intelligence_->set_reasoning_timeout_ms(ms);
    }

private:
    Pruner* pruner_;
    AdaptiveSampler* sampler_;
    storage::StorageEngine* storage_;
    IntelligenceStack* intelligence_;
};

std::unique_ptr<query::ClaimService> g_claim_query;
std::unique_ptr<query::StorageTiers> g_edge_tiers;

}  // namespace

std::string resolve_path_relative_config(const std::string& config_path, const std::string& path) {
    namespace fs = std::filesystem;
    if (path.empty() || path.front() == '/') return path;
    fs::path base = fs::path(config_path).parent_path();
    if (base.empty()) base = ".";
    std::error_code ec;
    fs::path joined = fs::absolute(base / path, ec);
    if (ec) return (base / path).lexically_normal().string();
    fs::path canonical = fs::weakly_canonical(joined, ec);
    if (ec) return joined.lexically_normal().string();
    return canonical.string();
}

int validate_config_file(const std::string& path, std::ostream& out, std::ostream& err) {
    VelmorConfig config;
    if (!config.load_file(path)) {
        err << "Error: Could not load config file: " << path << '\n' << std::flush;
        return 1;
    }
    config.apply_env();
    if (!config.validate()) {
        err << "Error: Configuration validation failed" << '\n' << std::flush;
        return 1;
    }
    out << "Configuration file is valid: " << path << '\n' << std::flush;
    return 0;
}

void apply_logging(const VelmorConfig& config) {
    // Validation has already refused any level but these four.
    Logger::set_min_level(Logger::level_from_string(config.log_level));
    Logger::set_json_format(config.log_json_format);
    if (config.log_to_file) {
        Logger::set_log_file(config.log_file_path);
        Logger::enable_file_logging(true);
    }
}

Daemon::Daemon(VelmorConfig config, CommandLine command_line)
    : config_(std::move(config)), command_line_(std::move(command_line)) {}

Daemon::~Daemon() {
    g_claim_query.reset();
    g_edge_tiers.reset();
}

int Daemon::run() {
    if (!load_configuration()) return 1;
    configure_logging();

    // Start-up guards, before the signal handlers, so a stop signal during them
    // keeps its default action.
    run_privacy_startup(config_);
    if (!lock_.acquire(config_.instance_lock_path, true)) {
        std::cerr << "Error: velmord is already running";
        if (lock_.pid > 0) std::cerr << " (pid " << lock_.pid << ")";
        std::cerr << ". Stop it first or remove a stale lock at " << config_.instance_lock_path << '\n' << std::flush;
        return 1;
    }
    // Before any store reads its file: a wipe a crash interrupted is finished first.
    if (complete_interrupted_wipe(configured_wipe_targets(config_, command_line_.config_path)))
        restart_file_logging(config_);
    g_start_time = std::chrono::steady_clock::now();
    Normalizer::calibrate();
    info("Clock calibrated (monotonic → realtime offset applied).");

    config_path_ = command_line_.config_path;
    install_signal_handlers();

    if (int status = start_components(); status != 0) {
        stop_components(false);
        return status;
    }
    supervise();
    return shut_down();
}

bool Daemon::load_configuration() {
    const std::string& path = command_line_.config_path;
    const VelmorConfig::FileStatus file = config_.read_file(path);
    if (file == VelmorConfig::FileStatus::REFUSED) {
        // A file that is there but refused (a FIFO, a device, too large) is not
        // "no file": running on defaults would ignore what the user pointed at.
        Logger::log(LogLevel::ERROR, kComponent,
                    "Configuration validation failed. Please check your config file and environment variables.");
        return false;
    }
    if (file == VelmorConfig::FileStatus::LOADED) {
        info("Loaded config from: " + path);
    } else {
        info("No config file found at '" + path + "', using defaults.");
    }
    config_.apply_env();
    config_.resolve_paths();
    config_.ensure_api_token();
    config_.ensure_ipc_secret();
    config_.web_root = resolve_path_relative_config(path, config_.web_root);
    // The command line outranks both the file and the environment.
    if (command_line_.simulate) config_.force_simulation = true;

    if (!config_.validate()) {
        Logger::log(LogLevel::ERROR, kComponent,
                    "Configuration validation failed. Please check your config file and environment variables.");
        return false;
    }
    return true;
}

void Daemon::configure_logging() {
    apply_logging(config_);
    config_.print();
}

bool Daemon::write_snapshot() const {
    // The daemon's own snapshots run without the time budget: with it a graph
    // of a few hundred thousand edges was never saved, the log could never let
    // go of a generation, and every start replayed all. The position the file
    // notes is read under the same lock as the graph it copies, so however
    // long the copy takes, the two agree.
    // A wipe waits for a snapshot under way and holds the next one off.
    std::lock_guard snapshot_hold(snapshot_mutex_);
    errno = 0;
    const wal::SealedSnapshot written = wal::write_sealed_snapshot(*graph_, *wal_, config_.snapshot_path);
    if (!written.written) {
        const int err = errno;
        const std::string why = !written.why.empty() ? written.why : err != 0 ? std::strerror(err) : "not written";
        snapshot_failure_log_.log(LogLevel::WARN, kComponent,
                                  "Snapshot write to " + util::log_safe(config_.snapshot_path) + " failed: " + why);
        // The callers that answer a request name the cause from it.
        errno = err;
    }
    return written.written;
}

namespace {

// Whether a snapshot file is the daemon's own: with a log key, its seal over
// every byte (computed as the file is read, never holding it whole) and a log
// position the log has reached; without one, no seal at all, since a sealed
// file whose key is gone cannot be checked. `distrust` says why it is not.
class SnapshotTrust final : public TemporalGraph::SnapshotCheck {
public:
    SnapshotTrust(std::string path, const wal::Key* key, std::uint64_t issued)
        : path_(std::move(path)), issued_(issued) {
        try {
            if (key != nullptr) hasher_.emplace(*key);
        } catch (const std::exception& e) {
            failed_ = e.what();
        }
    }
    void update(const unsigned char* data, std::size_t size) override {
        if (!hasher_ || !failed_.empty()) return;
        try {
            hasher_->update(data, size);
        } catch (const std::exception& e) {
            failed_ = e.what();
        }
    }
    bool accept(const unsigned char* header, std::string& why) override {
        const std::string seal = wal::snapshot_seal_path(path_);
        if (!failed_.empty()) {
            distrust = "its seal cannot be checked: " + failed_;
        } else if (!hasher_) {
            std::error_code ec;
            if (std::filesystem::symlink_status(seal, ec).type() == std::filesystem::file_type::not_found) return true;
            distrust = "it is sealed (" + seal + "), but there is no log key to check the seal with";
        } else {
            wal::Hash computed{};
            try {
                computed = hasher_->finish();
            } catch (const std::exception& e) {
                why = distrust = std::string("its seal cannot be checked: ") + e.what();
                return false;
            }
            switch (wal::check_snapshot_seal(path_, computed)) {
                case wal::SealCheck::MATCHES: break;
                case wal::SealCheck::MISSING: distrust = "it has no seal (" + seal + " is missing)"; break;
                case wal::SealCheck::MISMATCH: distrust = "it does not match its seal " + seal; break;
            }
            // The position names the first frame the snapshot does not hold: at
            // most the next number the log will issue.
            const std::uint64_t position = snapshot_format::load_u64(header + snapshot_format::kOffWalPosition);
            if (distrust.empty() && position > issued_)
                distrust = "it notes log position " + std::to_string(position) +
                           ", beyond the highest sequence number the log has issued (" + std::to_string(issued_ - 1) +
                           ")";
        }
        why = distrust;
        return distrust.empty();
    }
    std::string distrust;

private:
    std::string path_;
    std::uint64_t issued_;
    std::optional<wal::SealHasher> hasher_;
    std::string failed_;  // why the seal could not be computed
};

}  // namespace

void Daemon::report_integrity_breaks(const wal::ReplayResult& result) {
    const wal::IntegrityBreak& first = result.breaks.front();
    const std::string where = result.broken_files.empty() ? config_.wal_path : result.broken_files.front();
    Logger::log(LogLevel::ERROR, "Wal",
                "Integrity breaks in " + util::log_safe(where) + ": " + std::to_string(result.break_count()) +
                    " (first: " + first.kind + " at " + std::to_string(first.seq) + ": " +
                    util::log_safe(first.message) + ")");
    wal_->note_integrity_breaks(result.break_count());
    // Kept as evidence under names no reset or rotation replaces; the log goes
    // on in a new file, so no checkpoint of ours ever seals what was found.
    for (const std::string& file : result.broken_files) {
        const std::string aside = wal_->keep_broken_aside(file);
        if (!aside.empty())
            Logger::log(LogLevel::ERROR, "Wal", "Kept " + util::log_safe(file) + " as " + util::log_safe(aside));
    }
}

void Daemon::recover_graph() {
    const std::string& path = config_.snapshot_path;
    bool loaded = false;
    std::uint64_t position = 0;
    const util::GuardedRead probe = util::inspect_guarded(path, snapshot_format::kMaxFileBytes);
    if (probe.status == util::ReadStatus::REFUSED)
        util::keep_aside(path, kComponent, "Snapshot " + util::log_safe(path) + " " + probe.refusal + ", not read");
    if (probe.status == util::ReadStatus::OK) {
        // Once a key exists only a snapshot the daemon sealed, at a position the
        // log has reached, is loaded; any other is kept aside and the log rebuilds all.
        std::optional<wal::Key> key;
        std::string no_key;
        if (wal_->keys().has_key()) {
            try {
                key = wal_->keys().get_key();
            } catch (const std::exception& e) {
                no_key = std::string("its seal cannot be checked: ") + e.what();
            }
        }
        SnapshotTrust trust(path, key ? &*key : nullptr, wal_->snapshot_position());
        std::string why = no_key;
        if (why.empty() && graph_->load_snapshot(path, &position, &trust, &why)) {
            loaded = true;
            std::shared_lock<GraphMutex> lock(graph_->mutex);
            info("Snapshot loaded from: " + path + " (" + std::to_string(graph_->entities.size()) + " entities, " +
                 std::to_string(graph_->edges.size()) + " edges)");
        } else {
            // Kept aside before anything can be written over it, once: the
            // next start finds no file in its place.
            const bool untrusted = !trust.distrust.empty() || !no_key.empty();
            const std::string aside =
                wal::keep_snapshot_aside(path, graph_->clock().now_ns(), untrusted ? ".untrusted-" : ".bad-");
            const std::string kept =
                aside.empty() ? std::string("it could not be moved aside") : "kept it as " + util::log_safe(aside);
            if (untrusted) {
                Logger::log(LogLevel::ERROR, kComponent,
                            "Snapshot " + util::log_safe(path) + " is not trusted: " + util::log_safe(why) + "; " +
                                kept + " — rebuilding the graph from the WAL.");
            } else {
                Logger::log(LogLevel::ERROR, kComponent,
                            "Snapshot " + util::log_safe(path) + " cannot be loaded: " + util::log_safe(why) + "; " +
                                kept);
                Logger::log(LogLevel::WARN, kComponent,
                            "Snapshot corrupt or version mismatch at: " + path + " — falling back to WAL replay.");
            }
        }
    }

    auto progress = [this](std::uint64_t seq, std::uint64_t start_ns) { query_engine_->wal_seq_time[seq] = start_ns; };
    wal::ReplayResult result;
    if (loaded) wal_->note_snapshot_covers(position);
    if (loaded && position == 0) {
        // A snapshot from before positions were noted covers the whole log.
    } else if (loaded) {
        result = wal_->replay(*graph_, nullptr, progress, position);
    } else {
        // Without a usable snapshot every generation on disk is read (from the
        // first sequence number of a framed log).
        result = wal_->replay(*graph_, nullptr, progress, wal_->is_v2() ? 1 : 0);
    }
    query_engine_->replay_summary = result;
    wal_->chain_trusted = true;
    if (!result.ok) report_integrity_breaks(result);
    // The snapshot holds no claims: they are read from every generation on
    // disk, whatever position it notes, so the graph replay leaves them be.
    // Read once a file with integrity breaks is kept aside, so no claim of a
    // forged file is listed and sealed again into the next generation.
    restore_logged_claims(config_.wal_path, *ingestion_);

    if (loaded) {
        // The replayed frames are in the graph only: the log may be reset only
        // once a snapshot holding them is on disk, or a second crash loses them.
        if (position == 0 || write_snapshot()) {
            wal_->start_fresh_after_snapshot();
            info("Snapshot is authoritative — WAL reset for new delta log");
        } else {
            Logger::log(LogLevel::WARN, kComponent,
                        "Could not write the recovered snapshot; keeping the log and appending to it.");
        }
    }
    graph_->restoring = false;
}

int Daemon::start_components() {
    // 1-2: graph, log, corroborator, claim service.
    graph_ = std::make_unique<TemporalGraph>(config_.decay_interval_seconds, config_.decay_factor);
    graph_->restoring = true;
    graph_->retention_threshold = config_.min_importance_threshold;
    wal_ = std::make_unique<wal::Wal>(config_.wal_path, config_.wal_checkpoint_interval);
    corroborator_ = std::make_unique<AgentCorroborator>(config_.claim_attribution_window_ms);
    ingestion_ = std::make_unique<AgentIngestionService>(*wal_, *graph_, *corroborator_, config_.agent_claims_dir,
                                                         config_.claim_attribution_window_ms,
                                                         config_.agent_ingestion_enabled,
                                                         config_.parsed_agent_allowlist());
    wal_->set_claim_source(
        [this] { return ingestion_ ? ingestion_->query_claims({}, 0, {}) : std::vector<AgentClaim>{}; });
    // 3-6: query engine, then the snapshot and the log frames after it.
    query_engine_ = std::make_unique<query::QueryEngine>(*graph_);
    query_engine_->wal_position = [this] { return wal_->snapshot_position(); };
    query_engine_->wal_frames_dropped = [this] { return wal_->frames_dropped(); };
    query_engine_->wal_integrity_breaks = [this] { return wal_->integrity_breaks_found(); };
    query_engine_->write_snapshot = [this] { return write_snapshot(); };
    recover_graph();
    ingestion_->start();

    // 8-11.
    queue_ = std::make_unique<ThreadSafeQueue<VelmorEvent>>();
    activity_ = std::make_unique<activity::ActivityStore>(config_.activity_path);
    activity_->load();
    journal_ = std::make_unique<briefing::StoreJournal>(*activity_);
    query_engine_->activity_store = journal_.get();
    ingestion_->set_journal(activity_.get());
    identity_ = std::make_unique<identity::LocalIdentity>(identity::LocalIdentity::default_path());
    identity_->ensure();
    collector_ = std::make_unique<Collector>(*queue_, config_, activity_.get());
    builder_ = std::make_unique<GraphBuilder>(*graph_, *queue_, *wal_, config_.batch_size);
    builder_->corroborator = corroborator_.get();
    pruner_ = std::make_unique<Pruner>(*graph_, config_.ttl_seconds, config_.prune_interval);

    // 12: query engine items, mode holder.
    query_engine_->start_time_ns = steady_ns();
    query_engine_->events_processed = &g_event_count;
    query_engine_->snapshot_path = config_.snapshot_path;
    query_engine_->wal_path = config_.wal_path;
    g_claim_query = std::make_unique<query::ClaimService>(*ingestion_);
    query_engine_->agent_ingestion = g_claim_query.get();
    query_engine_->web_budget_ms = static_cast<int>(config_.web_query_timeout_ms);
    query_engine_->event_bus = &event_bus::EventBus::get_instance();
    sampler_ = std::make_unique<AdaptiveSampler>();
    idle_ = std::make_unique<IdleMonitor>();
    power_ = std::make_unique<PowerMonitor>();
    signals_ = std::make_unique<SystemSignalsCollector>();
    alerts_ = std::make_unique<ProactiveAlerts>();
    init_alerts(*alerts_);
    sampler_->max_pids_observe = config_.max_pids_fd_sample;
    sampler_->max_pids_investigate = static_cast<int>(config_.darwin_fd_max_pids);
    sampler_->max_pids_quiet = config_.max_pids_fd_sample_quiet;
    delta_tracker_ = std::make_unique<TemporalDeltaTracker>();
    explanations_ = std::make_unique<ExplanationEngine>();

    // 13-14: initial mode, then the rules' callbacks and the query hook.
    mode_settings_.publish(config_);
    OperationalMode mode = OperationalMode::OBSERVE;
    bool pinned = false;
    initial_mode(config_.velmor_mode, mode, pinned);
    sampler_->set_mode(mode, pinned);
    intelligence::PipelineGate::instance().store(mode);
    wal_->set_flush_mode(mode != OperationalMode::QUIET);
    rules_ = std::make_unique<ModeRules>(*sampler_, mode_settings_, util::SystemClock::instance());
    rules_->set_flush_mode = [this](bool immediate) { wal_->set_flush_mode(immediate); };
    rules_->recalibrate = [] { Normalizer::calibrate(); };
    rules_->publish_power = [this](const query::PowerState& p) { query_engine_->set_power_state(p); };
    rules_->install_callbacks();
    query_engine_->adaptive_sampler = sampler_.get();
    query_engine_->on_user_activity = [this] { rules_->on_query(); };
    rules_->record_activity = [this] { idle_->record_activity(); };

    // 15-16: the monitors, whose threads may call the rules from now on.
    power_->start([this](const PowerState& p) { rules_->on_power(PowerReport{p.battery_percent, p.on_ac, p.lid_open}); });
    {
        const PowerState now = power_->current();
        query_engine_->set_power_state(query::PowerState{now.battery_percent, now.on_ac, now.lid_open});
    }
    signals_->start([this](const SystemSignals& s) { check_signals(*alerts_, s, power_->current()); });
    alerts_->start(log_alert);
    idle_->start(static_cast<std::int64_t>(config_.quiet_on_idle_minutes) * 60000,
                 [this](bool idle) { rules_->on_idle(idle); });

    // 17: the storage tiers are always built, so pruned edges are kept warm.
    storage_ = std::make_unique<storage::StorageEngine>(config_.warm_storage_path);
    storage_->promotion_interval = static_cast<std::int64_t>(config_.storage_promotion_interval_seconds);
    g_edge_tiers = std::make_unique<query::StorageTiers>(*storage_);
    query_engine_->storage_engine = g_edge_tiers.get();
    storage_->start();
    // 17: the dispatcher, the perception engines and the scheduler.
    if (config_.intelligence_enabled) {
        intelligence_ = std::make_unique<IntelligenceStack>(*graph_, event_bus::EventBus::get_instance());
        intelligence_->build(config_, *sampler_, *rules_, *query_engine_, storage_.get(),
                             InvestigationSources{power_.get(), delta_tracker_.get(), explanations_.get()});
    }
    attention::AttentionEngine* attention = intelligence_ ? intelligence_->attention() : nullptr;
    memory::MemoryEngine* memory = intelligence_ ? intelligence_->memory() : nullptr;

    // 18: the IPC socket's server.
    ipc_server_ = std::make_unique<IpcServer>(*query_engine_, config_.socket_path, config_.thread_pool_size,
                                              graph_.get(), activity_.get(), memory, attention);
    ipc_server_->set_agent_ingestion(ingestion_.get());
    power_reader_ = std::make_unique<PowerMonitorReader>(*power_);
    signals_reader_ = std::make_unique<SignalsCollectorReader>(*signals_);
    ipc_server_->set_power_monitor(power_reader_.get());
    ipc_server_->set_system_signals(signals_reader_.get());
    if (intelligence_) {
        // Without the stack no cycle measures, so every HEALTH measures anew.
        metrics_reader_ = std::make_unique<OrchestratorMetricsReader>();
        ipc_server_->set_metrics_reader(metrics_reader_.get());
    }
    ipc_server_->set_log_health([this] {
        return ipc::LogReading{wal_->frames_dropped(), wal_->integrity_breaks_found()};
    });
    ipc_server_->set_query_timeout_ms(config_.ipc_query_timeout_ms);
    ipc_server_->set_ipc_secret(config_.ipc_secret);
    ipc_server_->set_auth_required(config_.ipc_auth_required);
    // The web handler and server, with the engines built so far.
    if (config_.web_enabled) {
        web_handler_ = std::make_unique<web::WebHandler>(
            query_engine_.get(), graph_.get(), memory, attention, storage_.get(),
            intelligence_ ? intelligence_->learning() : nullptr, activity_.get(),
            identity_.get(), ingestion_.get(), nullptr, config_.web_root, config_.api_token);
        if (intelligence_) {
            web_handler_->knowledge_store = intelligence_->knowledge_store();
            web_handler_->decision_engine = intelligence_->decisions();
            web_handler_->mirror_lens = intelligence_->mirror_lens();
            web_handler_->belief_engine = intelligence_->beliefs();
        }
        web_handler_->auth_localhost_bypass = config_.auth_localhost_bypass;
        web_handler_->cors_origin = config_.cors_origin;
        web_handler_->subscribe_graph_events(event_bus::EventBus::get_instance());
        web_handler_->power_monitor = power_.get();
        web_handler_->signals_collector = signals_.get();
        web_handler_->delta_tracker = delta_tracker_.get();
        build_data_wipe();
        web_handler_->data_wipe = [this] { return data_wipe_->run().not_removed.size(); };
        web_handler_->write_graph_snapshot = [this] { return write_snapshot(); };
        web_server_ = std::make_unique<web::Server>(*web_handler_, config_.web_bind, config_.web_port,
                                                    config_.web_root, config_.web_pool_workers,
                                                    config_.web_max_concurrent, config_.web_keep_alive);
    }

    // 19: feature extractors.
    auto& registry = normalization::FeatureExtractorRegistry::get_instance();
    registry.register_extractor("process", std::make_unique<normalization::ProcessFeatureExtractor>());
    registry.register_extractor("io", std::make_unique<normalization::IoFeatureExtractor>());
    registry.register_extractor("network", std::make_unique<normalization::NetworkFeatureExtractor>());

    // 20: the engines, then the orchestrator and the knowledge store's load.
    if (intelligence_) {
        intelligence_->start_engines(config_);
        intelligence_->start_connectors(config_, *activity_);
    }

    // 21: builder and collector.
    builder_->start();
    collector_->start();
    collector_->set_idle_monitor(idle_.get());
    collector_->set_adaptive_sampler(sampler_.get());
    collector_->set_fd_priority_context(make_fd_priority_context(*collector_, *graph_));
    query_engine_->fd_sample_count = [this] { return collector_->fd_last_sampled_count(); };
    query_engine_->collector_mode = collector_->mode();
    query_engine_->collector_backend = collector_->backend_id();
    query_engine_->set_collector_capabilities(format_collector_capabilities(collector_->capabilities()));
    info("Collector mode: " + collector_->mode() + " (backend=" + collector_->backend_id() + ")");

    // 22: pruner with the warm tier.
    pruner_->compress_interval_seconds = config_.compress_interval_seconds;
    pruner_->warm = storage_->warm.get();
    pruner_->start();

    // 23.
    ipc_server_->start();

    // 24: the web port, last.
    if (config_.web_enabled) {
        if (!daemon_util::reclaim_web_port(config_.web_bind, config_.web_port,
                                           static_cast<int>(daemon_util::kStopWait.count()))) {
            Logger::log(LogLevel::ERROR, kComponent,
                        "Port " + std::to_string(config_.web_port) +
                            " is in use by a non-velmord process. Change web_port in velmor.conf " +
                            "or stop the other listener.");
            return 1;
        }
        const std::string where = config_.web_bind + ":" + std::to_string(config_.web_port);
        web_server_->start();
        if (!web_server_->is_running()) {
            Logger::log(LogLevel::ERROR, kComponent, "Web server failed to bind on " + where);
            return 1;
        }
        info("Web UI: http://" + where);
    }

    g_event_count.store(builder_->events_processed.load());
    info("All services started. Press Ctrl+C to terminate.");
    return 0;
}

void Daemon::step(const char* name) { current_step_.store(name); }

void Daemon::build_data_wipe() {
    data_wipe_ = std::make_unique<DataWipe>(
        configured_wipe_targets(config_, command_line_.config_path),
        DataWipe::Stores{&snapshot_mutex_, pruner_.get(), graph_.get(), wal_.get(), storage_.get(), activity_.get(),
                         ingestion_.get(), corroborator_.get(), intelligence_ ? intelligence_->memory() : nullptr,
                         intelligence_ ? intelligence_->knowledge_store() : nullptr,
                         intelligence_ ? intelligence_->attention() : nullptr,
                         [this] { restart_file_logging(config_); }});
    // What the stores above cannot reach: nothing learnt before the wipe may
    // be saved or answered after it.
    data_wipe_->add_participant("delta tracker", [this] { delta_tracker_->clear(); });
    if (!intelligence_) return;
    data_wipe_->add_participant("beliefs", [this] { intelligence_->beliefs()->clear_all(); });
    data_wipe_->add_participant("world model", [this] { intelligence_->world()->clear(); });
    // The learnt weights are the user's judgements: the defaults come back,
    // and the shutdown's save writes only those.
    data_wipe_->add_participant("learning engine", [this] { intelligence_->learning()->reset_to_defaults(); });
    // The user's questions live on in both: the feedback decisions quote them.
    data_wipe_->add_participant("decision history", [this] { intelligence_->decisions()->clear_all(); });
    data_wipe_->add_participant("investigation reports", [this] { intelligence_->investigations()->clear_reports(); });
}

void Daemon::stop_components(bool with_saves) {
    if (with_saves) info("Stopping collector...");
    step("collector");
    if (collector_) collector_->stop();
    step("intelligence scheduler");
    if (intelligence_) intelligence_->stop_scheduler();
    if (with_saves) info("Stopping graph builder...");
    step("graph builder");
    if (builder_) builder_->stop();
    // Frames the builder deferred in quiet mode reach the disk as soon as it has stopped.
    if (with_saves && wal_) wal_->flush_deferred();
    if (with_saves) info("Stopping web server...");
    step("web server");
    if (web_server_) web_server_->stop();
    if (with_saves) info("Stopping IPC server...");
    step("IPC server");
    if (ipc_server_) ipc_server_->stop();
    if (with_saves) info("Stopping pruner...");
    step("pruner");
    if (pruner_) pruner_->stop();
    step("monitors");
    if (power_) power_->stop();
    if (signals_) signals_->stop();
    if (alerts_) alerts_->stop();
    if (idle_) idle_->stop();
    if (with_saves) info("Stopping agent ingestion...");
    step("agent ingestion");
    if (ingestion_) ingestion_->stop();
    step("intelligence pipeline");
    if (intelligence_) intelligence_->shut_down(config_, with_saves);
    step("storage engine");
    if (storage_) storage_->stop();
}

void Daemon::supervise() {
    int calibration_ticks = 0;
    int quiet_flush_ticks = 0;
    int capability_ticks = 0;
    int health_ticks = 0;
    int snapshot_ticks = 0;
    int app_snapshot_ticks = 0;
    while (keep_running.load()) {
        wait_one_tick();
        if (!keep_running.load()) break;
        g_event_count.store(builder_->events_processed.load());

        if (calibration_ticks >= 599) {
            Normalizer::calibrate();
            calibration_ticks = 0;
        } else {
            ++calibration_ticks;
        }

        if (sampler_->current_mode() == OperationalMode::QUIET) {
            const int threshold = std::max(1, config_.wal_flush_interval_quiet_ms / 1000);
            if (++quiet_flush_ticks >= threshold) {
                wal_->flush_deferred();
                quiet_flush_ticks = 0;
            }
        } else {
            quiet_flush_ticks = 0;
        }
        wal_->seal_if_due();
        // Records dropped to fit a state file that a throttled WARN held back
        // are reported once its window has passed, even with no save to come.
        activity_->report_drops();
        PrivacyManager::get_instance().report_drops();
        if (storage_ && storage_->warm) storage_->warm->report_drops();

        if (capability_ticks >= 29) {
            query_engine_->set_collector_capabilities(format_collector_capabilities(collector_->capabilities()));
            capability_ticks = 0;
        } else {
            ++capability_ticks;
        }

        if (app_snapshot_ticks >= 29) {
            if (config_.intelligence_enabled) record_application_snapshot(*delta_tracker_, darwin::all_process_stats());
            app_snapshot_ticks = 0;
        } else {
            ++app_snapshot_ticks;
        }

        // The investigate expiry runs whether or not the intelligence stack is on:
        // otherwise an investigate period would never end with it off.
        if (health_ticks >= 59) {
            rules_->expire_investigate();
            if (intelligence_) intelligence_->check_health();
            health_ticks = 0;
        } else {
            ++health_ticks;
        }

        if (snapshot_requested.exchange(false)) {
            info("SIGUSR1: writing snapshot to " + config_.snapshot_path);
            if (write_snapshot()) info("Snapshot written successfully.");
            else Logger::log(LogLevel::WARN, kComponent, "Snapshot write failed (timeout or disk error).");
        }

        if (snapshot_ticks >= 59) {
            write_snapshot();
            // Settings a full disk kept from their file are saved once it has room.
            (void)PrivacyManager::get_instance().save_if_unsaved();
            snapshot_ticks = 0;
        } else {
            ++snapshot_ticks;
        }

        if (config_reload_requested.exchange(false)) reload_configuration();
    }
}

void Daemon::reload_configuration() {
    info("Reloading config from " + config_path_);
    VelmorConfig next;
    next.load_file(config_path_);
    next.apply_env();
    next.resolve_paths();
    // The secret files are never created or rewritten by a reload: where the
    // fresh record names none, the running value is kept.
    if (next.api_token.empty()) next.api_token = config_.api_token;
    if (next.ipc_secret.empty() && next.ipc_auth_required) next.ipc_secret = config_.ipc_secret;
    next.web_root = resolve_path_relative_config(config_path_, next.web_root);
    if (!next.validate()) {
        Logger::log(LogLevel::ERROR, kComponent, "Config reload failed: validation failed. Keeping old config.");
        return;
    }
    RunningTargets targets(pruner_.get(), sampler_.get(), storage_.get(), intelligence_.get());
    for (const std::string& line : config_.diff_and_apply(next, targets)) {
        Logger::log(LogLevel::INFO, "Config", line);
    }
    mode_settings_.publish(config_);
}

int Daemon::shut_down() {
    // The bound counts from the stop signal itself: a tick's snapshot or reload
    // may have kept the loop from noticing it at once.
    const std::int64_t signalled = stop_signal_ns.load();
    const auto from = signalled > 0
                          ? std::chrono::steady_clock::time_point(std::chrono::nanoseconds(signalled))
                          : std::chrono::steady_clock::now();
    // Held by the daemon, so it also bounds the components' destruction after
    // this returns; disarmed once the last of them is gone.
    watchdog_ = std::make_unique<ShutdownWatchdog>(current_step_, from + std::chrono::seconds(kShutdownBoundSeconds),
                                                   kShutdownBoundSeconds);
    info("Received signal " + std::to_string(last_signal.load()) + ", shutting down...");
    info("Shutting down...");
    stop_components(true);
    info("Flushing WAL...");
    step("final snapshot");
    wal_->seal();
    if (!write_snapshot()) Logger::log(LogLevel::WARN, kComponent, "Final snapshot write failed.");
    info("Saving activity store...");
    step("activity store");
    activity_->save();
    // The privacy manager outlives the daemon: what it held back is told now,
    // and settings whose save failed get one more try.
    (void)PrivacyManager::get_instance().save_if_unsaved();
    PrivacyManager::get_instance().report_drops(true);
    info("Shutdown complete.");
    step("releasing components");
    return 0;
}

}  // namespace velmor::daemon
