// Construction, registrations, the cycle thread and its lifecycle, the phase
// frame, the health table, notifications, the getters and the knowledge
// store's file. The phases themselves live in their own files.

#include "intelligence/orchestration/intelligence_orchestrator.h"

#include <exception>
#include <memory>
#include <numeric>

#include "event_bus/event_bus.h"
#include "intelligence/knowledge/knowledge_store.h"
#include "logging/logging.h"
#include "util/json_escape.h"

namespace velmor::intelligence {

// Prefixed: the library builds in unity batches, where these share a scope
// with other files' helpers.
namespace {

constexpr const char* kOrchestratorComponent = "IntelligenceOrchestrator";

// key names the phase's entry in phase_durations_. failure is the name used in the health table
// and in diagnostics. prefix opens the error log line.
struct OrchPhaseNames {
    const char* key;
    const char* failure;
    const char* prefix;
};

// orch_phase_names indexes this table by the enum's numeric value, so the rows must follow
// ExecutionPhase's order.
constexpr OrchPhaseNames kOrchPhaseNames[] = {
    {"perception", "Perception", "Perception phase failed: "},
    {"reasoning", "Reasoning", "Reasoning phase failed: "},
    {"decision", "Decision", "Decision phase failed: "},
    {"learning", "Learning", "Learning phase failed: "},
    {"coordination", "Coordination", "Coordination phase failed: "},
    {"cognitive", "Cognitive", "Cognitive phase failed: "},
};

// The order in which a cycle runs its phases. run_cycle pairs this array with its kWork array by
// index, so the two must keep the same order.
constexpr ExecutionPhase kOrchPhases[] = {ExecutionPhase::PERCEPTION, ExecutionPhase::REASONING,
                                      ExecutionPhase::DECISION,   ExecutionPhase::LEARNING,
                                      ExecutionPhase::COORDINATION, ExecutionPhase::COGNITIVE};

const OrchPhaseNames& orch_phase_names(ExecutionPhase phase) {
    const auto i = static_cast<std::size_t>(phase);
    // A value past the table falls back to the perception row instead of reading out of bounds.
    return kOrchPhaseNames[i < std::size(kOrchPhaseNames) ? i : 0];
}

// steady_clock does not jump with wall-clock changes, so the phase and cycle durations taken from
// it stay non-negative.
std::uint64_t orch_steady_ns() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

OrchestratorState::TimePoint orch_wall_time_point(std::uint64_t wall_ns) {
    // Wall nanoseconds are truncated to microseconds: 1,999 ns becomes 1 µs.
    return OrchestratorState::TimePoint(std::chrono::microseconds(static_cast<std::int64_t>(wall_ns / 1000)));
}

core::ConfidenceDecayConfig orch_default_decay_config() {
    core::ConfidenceDecayConfig config;
    config.decay_rate_per_hour = 0.05f;
    config.minimum_confidence = 0.1f;
    config.reinforcement_boost = 0.15f;
    // 86,400 × 10^9 ns, a one-day window.
    config.decay_window_ns = 86'400'000'000'000ULL;
    return config;
}

}  // namespace

const char* execution_phase_key(ExecutionPhase phase) { return orch_phase_names(phase).key; }
const char* execution_phase_failure_name(ExecutionPhase phase) { return orch_phase_names(phase).failure; }

IntelligenceOrchestrator& IntelligenceOrchestrator::get_instance() {
    // A function-local static is built once, even when several threads call first. true makes its
    // first cycle wait for load_from_disk.
    static IntelligenceOrchestrator instance(util::SystemClock::instance(), {}, true);
    return instance;
}

IntelligenceOrchestrator::IntelligenceOrchestrator(const util::Clock& clock, MetricsSource metrics,
                                                   bool first_cycle_waits_for_load)
    : confidence_propagator(orch_default_decay_config(), clock),
      clock_(clock),
      metrics_source_(std::move(metrics)),
      first_cycle_waits_for_load_(first_cycle_waits_for_load),
      diagnostics_(DiagnosticsConfig{}, clock) {
    // An empty metrics source is replaced by a SystemMetricsCollector, so metrics_source_ is
    // always callable after construction.
    if (!metrics_source_) {
        metrics_source_ = [collector = SystemMetricsCollector()] { return collector.collect(); };
    }
    phase_budgets_ms_ = {{ExecutionPhase::PERCEPTION, 5000}, {ExecutionPhase::REASONING, 10000},
                         {ExecutionPhase::DECISION, 5000},   {ExecutionPhase::LEARNING, 10000},
                         {ExecutionPhase::COORDINATION, 5000}, {ExecutionPhase::COGNITIVE, 8000}};
    // Every phase starts enabled. enable_phase can later turn one off, or add a phase the map does
    // not hold yet.
    for (ExecutionPhase phase : kOrchPhases) phase_enabled_[phase] = true;
    state_.phase_started_at = orch_wall_time_point(clock_.now_ns());
    Logger::log(LogLevel::INFO, kOrchestratorComponent, "IntelligenceOrchestrator initialized");
}

IntelligenceOrchestrator::~IntelligenceOrchestrator() {
    // stop joins the cycle thread, so the total logged next is final.
    stop();
    // The daemon's instance is built after the logger's own state, so the
    // logger is still whole when this runs at process exit.
    Logger::log(LogLevel::INFO, kOrchestratorComponent,
                "IntelligenceOrchestrator shutting down. Total cycles: " + std::to_string(total_cycles_.load()));
}

// ---- lifecycle ----------------------------------------------------------------

void IntelligenceOrchestrator::start() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (running_.load()) {
        Logger::log(LogLevel::WARN, kOrchestratorComponent, "Orchestrator already running");
        return;
    }
    // A thread from an earlier run has returned already: stop() joins it.
    if (thread_.joinable()) thread_.join();
    // The flag is cleared before running_ is set, so a new loop is not cancelled by the previous
    // stop.
    cancel_.store(false);
    running_.store(true);
    state_.active = true;
    state_.current_phase = ExecutionPhase::PERCEPTION;
    state_.phase_started_at = orch_wall_time_point(clock_.now_ns());
    // The thread starts while mutex_ is held. Its first wait or lock in execution_loop blocks
    // until start returns.
    thread_ = std::thread([this] { execution_loop(); });
    Logger::log(LogLevel::INFO, kOrchestratorComponent, "IntelligenceOrchestrator started");
}

void IntelligenceOrchestrator::stop() {
    // The exchange lets only the first of several concurrent callers go on. Later callers, and
    // calls made while stopped, return at once.
    if (!running_.exchange(false)) return;
    // Raised before the lock so a cycle in progress sees it between phases.
    cancel_.store(true);
    std::thread thread;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        state_.active = false;
        // The thread is moved out under the lock and joined after it is released. The loop takes
        // mutex_ after each cycle, so joining with the lock held would deadlock.
        thread = std::move(thread_);
        // Wakes both the wait for the store to load and the sleep between cycles.
        wake_.notify_all();
    }
    if (thread.joinable()) {
        // Joining its own thread would throw std::system_error.
        if (thread.get_id() == std::this_thread::get_id())
            thread.detach();  // stop() from a phase's collaborator: the loop ends on its own
        else
            thread.join();
    }
    Logger::log(LogLevel::INFO, kOrchestratorComponent, "IntelligenceOrchestrator stopped");
}

void IntelligenceOrchestrator::enable_auto_execution(bool enabled) {
    bool start_it = false;
    bool stop_it = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        start_it = enabled && !running_.load();
        stop_it = !enabled && running_.load();
    }
    // start and stop take the mutex themselves, and stop joins a thread that
    // takes it too.
    if (start_it) start();
    if (stop_it) stop();
    Logger::log(LogLevel::INFO, kOrchestratorComponent, std::string("Auto execution ") + (enabled ? "enabled" : "disabled"));
}

void IntelligenceOrchestrator::execution_loop() {
    if (first_cycle_waits_for_load_) {
        std::unique_lock<std::mutex> lock(mutex_);
        // If load_from_disk is never called, the loop stays here until stop.
        wake_.wait(lock, [this] { return store_loaded_ || !running_.load(); });
    }
    while (running_.load()) {
        const std::uint64_t t0 = orch_steady_ns();
        run_cycle(true);
        std::unique_lock<std::mutex> lock(mutex_);
        if (!running_.load()) break;  // a cycle cut short by stop() is not counted
        // Only this loop advances cycle_count; execute_single_cycle leaves it unchanged.
        ++state_.cycle_count;
        const std::uint64_t interval =
            cycle_interval_ms_ == 0 ? kZeroIntervalFallbackMs : cycle_interval_ms_;
        // Signed: a cycle slower than the interval leaves a negative rest,
        // never an unsigned wrap into an endless sleep.
        const std::int64_t elapsed_ms = static_cast<std::int64_t>((orch_steady_ns() - t0) / 1'000'000);
        // Example: a 1,000 ms interval and a 1,200 ms cycle give -200, so the next cycle starts at
        // once.
        const std::int64_t remaining = static_cast<std::int64_t>(interval) - elapsed_ms;
        if (remaining > 0)
            wake_.wait_for(lock, std::chrono::milliseconds(remaining), [this] { return !running_.load(); });
    }
}

// ---- one cycle ------------------------------------------------------------------

IntelligenceOrchestrator::Collaborators IntelligenceOrchestrator::collaborators() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // A copy, so the cycle works with one snapshot of the registrations. Engines registered
    // mid-cycle take part from the next cycle.
    return registered_;
}

void IntelligenceOrchestrator::execute_single_cycle() { run_cycle(false); }

void IntelligenceOrchestrator::run_cycle(bool cancellable) {
    // Serializes the loop's cycles with manual ones. cancellable_ is set under this lock, so it
    // always describes the cycle that is running.
    std::lock_guard<std::mutex> cycle(cycle_mutex_);
    cancellable_ = cancellable;
    const std::uint64_t cycle_start = orch_steady_ns();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Cleared first, so a cycle cut short leaves only the phases it finished, with no "total".
        phase_durations_.clear();
    }
    const Collaborators c = collaborators();
    static constexpr PhaseWork kWork[] = {
        &IntelligenceOrchestrator::execute_perception_phase,   &IntelligenceOrchestrator::execute_reasoning_phase,
        &IntelligenceOrchestrator::execute_decision_phase,     &IntelligenceOrchestrator::execute_learning_phase,
        &IntelligenceOrchestrator::execute_coordination_phase, &IntelligenceOrchestrator::execute_cognitive_phase,
    };
    for (std::size_t i = 0; i < std::size(kOrchPhases); ++i) {
        // Returning here also skips the total, the cycle counters and the autosave.
        if (cancelled()) return;
        const std::uint64_t t0 = orch_steady_ns();
        run_phase(kOrchPhases[i], kWork[i], c);
        std::lock_guard<std::mutex> lock(mutex_);
        const std::uint64_t t1 = orch_steady_ns();
        // Nanoseconds to milliseconds, keeping the fraction: 2,500,000 ns becomes 2.5. The time
        // includes the phase transition and any event published for it.
        phase_durations_[execution_phase_key(kOrchPhases[i])] = static_cast<float>(static_cast<double>(t1 - t0) / 1e6);
    }
    const std::uint64_t t2 = orch_steady_ns();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Whole milliseconds, truncated: 2,999,999 ns gives 2.
        const auto total_ms = static_cast<std::int64_t>((t2 - cycle_start) / 1'000'000);
        phase_durations_["total"] = static_cast<float>(total_ms);
        cycle_totals_ms_.push_back(total_ms);
        while (cycle_totals_ms_.size() > kMaxCycleTotals) cycle_totals_ms_.pop_front();
    }
    total_cycles_.fetch_add(1);
    // Checked only after a cycle that ran all its phases.
    maybe_autosave();
}

// A phase that throws is logged, marked unhealthy in the health table and recorded in diagnostics
// as a failure of 0 ms. The cycle then goes on to the next phase. total_operations_ counts only
// phases that return normally.
void IntelligenceOrchestrator::run_phase(ExecutionPhase phase, PhaseWork work, const Collaborators& c) {
    transition_phase(phase);
    const std::uint64_t start = orch_steady_ns();
    try {
        (this->*work)(c, start);
    } catch (const std::exception& e) {
        const std::string text = util::log_safe(e.what());
        Logger::log(LogLevel::ERROR, kOrchestratorComponent, std::string(orch_phase_names(phase).prefix) + text);
        update_engine_health(orch_phase_names(phase).failure, false, text);
        diagnostics_.record_operation(orch_phase_names(phase).failure, false, 0.0f);
        return;
    } catch (...) {
        const std::string text = "unknown exception";
        Logger::log(LogLevel::ERROR, kOrchestratorComponent, std::string(orch_phase_names(phase).prefix) + text);
        update_engine_health(orch_phase_names(phase).failure, false, text);
        diagnostics_.record_operation(orch_phase_names(phase).failure, false, 0.0f);
        return;
    }
    total_operations_.fetch_add(1);
}

void IntelligenceOrchestrator::transition_phase(ExecutionPhase phase) {
    bool notify = false;
    std::uint64_t cycle = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = phase_enabled_.find(phase);
        // A disabled phase, or one missing from the map, leaves current_phase unchanged and
        // publishes no event.
        if (it == phase_enabled_.end() || !it->second) return;
        state_.current_phase = phase;
        state_.phase_started_at = orch_wall_time_point(clock_.now_ns());
        notify = true;
        // The number of cycles completed so far, so events during the first cycle carry 0.
        cycle = state_.cycle_count;
    }
    // Published with no lock held: a subscriber may read the getters.
    if (notify) notify_orchestration_event(phase, cycle);
}

void IntelligenceOrchestrator::notify_orchestration_event(ExecutionPhase phase, std::uint64_t cycle) {
    event_bus::EventBus* bus = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!notifications_) return;
        // The pointer is copied under the lock and used after it is released, so set_event_bus
        // during a publish does not block the cycle.
        bus = bus_;
    }
    if (bus == nullptr) return;
    try {
        bus->publish(std::make_unique<OrchestratorEvent>(phase, cycle));
    } catch (const std::exception& e) {
        // Only std::exception is caught here. A publish failure is logged and does not fail the
        // phase.
        Logger::log(LogLevel::WARN, kOrchestratorComponent,
                    "Failed to publish orchestration event: " + util::log_safe(e.what()));
    }
}

float IntelligenceOrchestrator::elapsed_ms(std::uint64_t start_mono_ns) const {
    return static_cast<float>(static_cast<double>(orch_steady_ns() - start_mono_ns) / 1e6);
}

void IntelligenceOrchestrator::record_op(const char* name, std::uint64_t start_mono_ns) {
    diagnostics_.record_operation(name, true, elapsed_ms(start_mono_ns));
}

void IntelligenceOrchestrator::maybe_autosave() {
    bool due = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (autosave_interval_seconds_ != 0 && registered_.knowledge_store != nullptr && !autosave_path_.empty()) {
            const std::uint64_t now = clock_.monotonic_ns();
            // A monotonic reading at or below the last save counts as 0 elapsed.
            const std::uint64_t since = now > last_save_mono_ns_ ? now - last_save_mono_ns_ : 0;
            // Whole seconds, rounded down: with a 300 s interval, 299.9 s gives 299 and no save is
            // due yet.
            due = since / 1'000'000'000ULL >= autosave_interval_seconds_;
        }
    }
    // Saved outside the lock; save_now takes its own snapshot of the store and path.
    if (due) save_now();
}

// ---- settings ---------------------------------------------------------------------

void IntelligenceOrchestrator::set_cycle_interval(std::uint64_t milliseconds) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        cycle_interval_ms_ = milliseconds;
    }
    Logger::log(LogLevel::INFO, kOrchestratorComponent, "Cycle interval set to: " + std::to_string(milliseconds) + "ms");
    if (milliseconds == 0)
        Logger::log(LogLevel::WARN, kOrchestratorComponent,
                    "Cycle interval 0ms would run cycles back to back; running them " +
                        std::to_string(kZeroIntervalFallbackMs) + "ms apart");
}

void IntelligenceOrchestrator::set_phase_timeout(ExecutionPhase phase, std::uint64_t milliseconds) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Inserts or replaces the phase's budget.
    phase_budgets_ms_[phase] = milliseconds;
}

void IntelligenceOrchestrator::enable_phase(ExecutionPhase phase, bool enabled) {
    std::lock_guard<std::mutex> lock(mutex_);
    phase_enabled_[phase] = enabled;
}

void IntelligenceOrchestrator::set_event_bus(event_bus::EventBus* bus) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // nullptr disconnects the bus; notify_orchestration_event then publishes nothing.
        bus_ = bus;
    }
    if (bus != nullptr) Logger::log(LogLevel::INFO, kOrchestratorComponent, "Event bus connected to IntelligenceOrchestrator");
}

void IntelligenceOrchestrator::enable_orchestration_notifications(bool enabled) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        notifications_ = enabled;
    }
    Logger::log(LogLevel::INFO, kOrchestratorComponent,
                std::string("Orchestration notifications ") + (enabled ? "enabled" : "disabled"));
}

// ---- registrations --------------------------------------------------------------

template <class T>
void IntelligenceOrchestrator::enter(T*& slot, T* value, const char* diagnostics_name, const char* line) {
    std::lock_guard<std::mutex> lock(mutex_);
    // nullptr clears the slot without logging or registering. A non-null value is registered in
    // diagnostics and logged, each only when its name is given.
    slot = value;
    if (value == nullptr) return;
    if (diagnostics_name != nullptr) diagnostics_.register_engine(diagnostics_name);
    if (line != nullptr) Logger::log(LogLevel::INFO, kOrchestratorComponent, line);
}

void IntelligenceOrchestrator::register_context_service(context::ContextService* p) {
    enter(registered_.context_service, p, "ContextService", "ContextService registered");
}
void IntelligenceOrchestrator::register_working_memory(perception::WorkingMemory* p) {
    enter(registered_.working_memory, p, "WorkingMemory", "WorkingMemory registered");
}
void IntelligenceOrchestrator::register_pattern_engine(reasoning::PatternEngine* p) {
    enter(registered_.pattern_engine, p, "PatternEngine", "PatternEngine registered");
}
void IntelligenceOrchestrator::register_belief_model(reasoning::BeliefModel* p) {
    enter(registered_.belief_model, p, "BeliefModel", "BeliefModel registered");
}
void IntelligenceOrchestrator::register_decay_system(reasoning::BeliefDecaySystem* p) {
    enter(registered_.decay_system, p, "BeliefDecaySystem", "BeliefDecaySystem registered");
}
void IntelligenceOrchestrator::register_inference_engine(inference::InferenceEngine* p) {
    enter(registered_.inference_engine, p, "InferenceEngine", "InferenceEngine registered");
}
void IntelligenceOrchestrator::register_attention_engine(attention::AttentionEngine* p) {
    enter(registered_.attention_engine, p, "AttentionEngine", "AttentionEngine registered");
}
void IntelligenceOrchestrator::register_memory_engine(memory::MemoryEngine* p) {
    enter(registered_.memory_engine, p, "MemoryEngine", "MemoryEngine registered");
}
void IntelligenceOrchestrator::register_reasoning_engine(reasoning::ReasoningEngine* p) {
    enter(registered_.reasoning_engine, p, "ReasoningEngine", "ReasoningEngine registered");
}
void IntelligenceOrchestrator::register_learning_engine(learning::LearningEngine* p) {
    enter(registered_.learning_engine, p, "LearningEngine", "LearningEngine registered");
}
void IntelligenceOrchestrator::register_storage_engine(storage::StorageEngine* p) {
    enter(registered_.storage_engine, p, "StorageEngine", "StorageEngine registered");
}
void IntelligenceOrchestrator::register_world_model(WorldModel* p) {
    enter(registered_.world_model, p, "WorldModel", "WorldModel registered");
}
void IntelligenceOrchestrator::register_belief_engine(BeliefEngine* p) {
    enter(registered_.belief_engine, p, "BeliefEngine", "BeliefEngine registered");
}
void IntelligenceOrchestrator::register_investigation_engine(InvestigationEngine* p) {
    enter(registered_.investigation_engine, p, "InvestigationEngine", "InvestigationEngine registered");
}
void IntelligenceOrchestrator::register_pipeline_orchestrator(PipelineOrchestrator* p) {
    enter(registered_.pipeline_orchestrator, p, "PipelineOrchestrator", "PipelineOrchestrator registered");
}
void IntelligenceOrchestrator::register_graph(TemporalGraph* p) {
    // The graph gets a log line but no diagnostics entry. The registrations below get a
    // diagnostics entry but no log line.
    enter(registered_.graph, p, nullptr, "TemporalGraph registered");
}
void IntelligenceOrchestrator::register_knowledge_store(KnowledgeStore* p) {
    enter(registered_.knowledge_store, p, "KnowledgeStore", nullptr);
}
void IntelligenceOrchestrator::register_uncertainty_manager(UncertaintyManager* p) {
    enter(registered_.uncertainty_manager, p, "UncertaintyManager", nullptr);
}
void IntelligenceOrchestrator::register_identity_model(IdentityModel* p) {
    enter(registered_.identity_model, p, "IdentityModel", nullptr);
}
void IntelligenceOrchestrator::register_evidence_narrator(EvidenceNarrator* p) {
    enter(registered_.evidence_narrator, p, "EvidenceNarrator", nullptr);
}
void IntelligenceOrchestrator::register_causal_forecaster(CausalForecaster* p) {
    enter(registered_.causal_forecaster, p, "CausalForecaster", nullptr);
}
void IntelligenceOrchestrator::register_decision_replay(DecisionReplayEngine* p) {
    enter(registered_.decision_replay, p, "DecisionReplayEngine", nullptr);
}
void IntelligenceOrchestrator::register_decision_coach(DecisionCoach* p) {
    enter(registered_.decision_coach, p, "DecisionCoach", nullptr);
}
void IntelligenceOrchestrator::register_meta_learning(MetaLearningEngine* p) {
    enter(registered_.meta_learning, p, "MetaLearningEngine", nullptr);
}
void IntelligenceOrchestrator::register_memory_layer(memory::MemoryLayer* p) {
    enter(registered_.memory_layer, p, "MemoryLayer", nullptr);
}

// ---- health table and getters ------------------------------------------------------

void IntelligenceOrchestrator::update_engine_health(const std::string& name, bool healthy,
                                                    const std::string& message) {
    // The time is read before the lock. Entries are matched by exact name with a linear scan, and
    // a new name is appended with update_count 1.
    const std::uint64_t now = clock_.now_ns();
    std::lock_guard<std::mutex> lock(mutex_);
    for (EngineHealth& h : state_.engine_health) {
        if (h.engine_name != name) continue;
        h.healthy = healthy;
        h.last_update_ns = now;
        ++h.update_count;
        h.message = message;
        return;
    }
    state_.engine_health.push_back(EngineHealth{name, healthy, 1.0f, now, 1, message});
}

OrchestratorState IntelligenceOrchestrator::get_state() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_;
}

std::vector<EngineHealth> IntelligenceOrchestrator::get_engine_healths() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_.engine_health;
}

EngineHealth IntelligenceOrchestrator::get_engine_health(const std::string& name) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const EngineHealth& h : state_.engine_health)
        if (h.engine_name == name) return h;
    // An unknown name yields a healthy entry with an empty name and zero timestamps, not an error.
    return EngineHealth{"", true, 1.0f, 0, 0, ""};
}

std::int64_t IntelligenceOrchestrator::get_average_cycle_duration() const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (cycle_totals_ms_.empty()) return 0;
    const std::int64_t sum = std::accumulate(cycle_totals_ms_.begin(), cycle_totals_ms_.end(), std::int64_t{0});
    // Integer division, rounded toward zero: totals of 3 and 4 ms average to 3.
    return sum / static_cast<std::int64_t>(cycle_totals_ms_.size());
}

std::map<std::string, float> IntelligenceOrchestrator::get_last_phase_durations() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return phase_durations_;
}

SystemMetrics IntelligenceOrchestrator::get_last_system_metrics() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_metrics_;
}

bool IntelligenceOrchestrator::has_system_metrics() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // false until a metrics sample has been stored, in which case get_last_system_metrics returns
    // the default-built value.
    return has_metrics_;
}

// ---- the knowledge store's file ------------------------------------------------------

void IntelligenceOrchestrator::set_autosave_config(const std::string& path, std::uint64_t interval_seconds) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        autosave_path_ = path;
        // An interval of 0 turns autosave off in maybe_autosave.
        autosave_interval_seconds_ = interval_seconds;
        // Restarts the timer, so the first autosave comes one full interval after configuration.
        last_save_mono_ns_ = clock_.monotonic_ns();
    }
    Logger::log(LogLevel::INFO, kOrchestratorComponent,
                "Auto-save configured: " + util::log_safe(path) + " every " + std::to_string(interval_seconds) + "s");
}

IntelligenceOrchestrator::StoreFile IntelligenceOrchestrator::store_file() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return {registered_.knowledge_store, autosave_path_};
}

void IntelligenceOrchestrator::load_from_disk() {
    const auto [store, path] = store_file();
    // The store takes its own lock; holding ours through file work would stall
    // every getter for as long as the disk does.
    if (store != nullptr && !path.empty()) {
        const std::uint64_t count = store->load_from_file(path);
        if (count > 0)
            Logger::log(LogLevel::INFO, kOrchestratorComponent,
                        "Loaded " + std::to_string(count) + " items from " + util::log_safe(path));
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // Set even when there is no store, no path or nothing was loaded, so one call always releases
    // a loop waiting for its first cycle.
    store_loaded_ = true;
    wake_.notify_all();
}

void IntelligenceOrchestrator::save_now() {
    const auto [store, path] = store_file();
    if (store == nullptr || path.empty()) return;
    if (store->save_to_file(path)) {
        Logger::log(LogLevel::INFO, kOrchestratorComponent,
                    "Knowledge store saved to " + util::log_safe(path) + " (" +
                        std::to_string(store->get_item_count()) + " items)");
    } else {
        Logger::log(LogLevel::WARN, kOrchestratorComponent, "Failed to save knowledge store to " + util::log_safe(path));
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // Updated even after a failed save, so a failing save is retried one interval later, not after
    // every cycle.
    last_save_mono_ns_ = clock_.monotonic_ns();
}

KnowledgeStore* IntelligenceOrchestrator::knowledge_store() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return registered_.knowledge_store;
}

std::string IntelligenceOrchestrator::autosave_path() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return autosave_path_;
}

std::uint64_t IntelligenceOrchestrator::autosave_interval_seconds() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return autosave_interval_seconds_;
}

}  // namespace velmor::intelligence
