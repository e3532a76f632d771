// The process-wide registry of the analysis engines and the owner of the
// periodic cognitive cycle: six timed phases on a thread of its own, the
// engine-health tables, the knowledge store's file (load, autosave, save at
// shutdown) and the last reading of the machine's load for the health readers.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "event_bus/event.h"
#include "intelligence/orchestration/confidence_propagator.h"
#include "intelligence/orchestration/engine_health_diagnostics.h"
#include "intelligence/orchestration/system_metrics.h"
#include "util/clock.h"

namespace velmor {
class TemporalGraph;
namespace event_bus { class EventBus; }
namespace context { class ContextService; }
namespace perception { class WorkingMemory; }
namespace inference { class InferenceEngine; }
namespace attention { class AttentionEngine; }
namespace memory {
class MemoryEngine;
class MemoryLayer;
}  // namespace memory
namespace storage { class StorageEngine; }
namespace reasoning {
class PatternEngine;
class BeliefModel;
class BeliefDecaySystem;
class ReasoningEngine;
}  // namespace reasoning
namespace learning { class LearningEngine; }
}  // namespace velmor

namespace velmor::intelligence {

class KnowledgeStore;
struct KnowledgeItem;
class WorldModel;
class BeliefEngine;
class InvestigationEngine;
class PipelineOrchestrator;
class UncertaintyManager;
class IdentityModel;
class EvidenceNarrator;
class CausalForecaster;
class DecisionReplayEngine;
class DecisionCoach;
class MetaLearningEngine;

enum class ExecutionPhase : std::uint8_t {
    PERCEPTION = 0,
    REASONING = 1,
    DECISION = 2,
    LEARNING = 3,
    COORDINATION = 4,
    COGNITIVE = 5,
};

// "perception" … "cognitive": the phase's key in the durations table.
const char* execution_phase_key(ExecutionPhase phase);
// "Perception" … "Cognitive": the engine name a failed phase is recorded under.
const char* execution_phase_failure_name(ExecutionPhase phase);

struct EngineHealth {
    std::string engine_name;
    bool healthy = true;
    float score = 1.0f;
    std::uint64_t last_update_ns = 0;  // wall-clock ns
    std::uint64_t update_count = 0;
    std::string message;
};

struct OrchestratorState {
    using TimePoint = std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds>;

    ExecutionPhase current_phase = ExecutionPhase::PERCEPTION;
    TimePoint phase_started_at{};
    std::uint64_t cycle_count = 0;
    std::vector<EngineHealth> engine_health;  // in order of first report
    bool active = false;
};

class OrchestratorEvent : public event_bus::Event {
    VELMOR_EVENT_TYPE(OrchestratorEvent)
public:
    OrchestratorEvent(ExecutionPhase phase, std::uint64_t cycle)
        : Event("IntelligenceOrchestrator", event_bus::EventPriority::NORMAL), phase(phase), cycle(cycle) {}

    ExecutionPhase phase;
    std::uint64_t cycle;
};

class IntelligenceOrchestrator {
public:
    // Where the perception phase reads the machine's load.
    using MetricsSource = std::function<SystemMetrics()>;

    // A cycle walks the graph in holds of at most this many edges, so the
    // builder and queries wait for one slice, never for the whole table.
    static constexpr std::size_t kEdgesPerHold = 1024;
    static constexpr std::size_t kMaxCycleTotals = 100;
    // An interval of 0 would spin; cycles then run this far apart.
    static constexpr std::uint64_t kZeroIntervalFallbackMs = 1000;
    static constexpr std::uint64_t kDecayEveryNs = 300ULL * 1'000'000'000ULL;
    static constexpr std::size_t kDecayBatch = 200;

    // The daemon's instance: system clock, /proc, and a first cycle that
    // waits for load_from_disk so it never stores what the load then imports.
    static IntelligenceOrchestrator& get_instance();

    // Tests and tools build their own. `clock` gives every stamp and the
    // autosave clock and must outlive the orchestrator; with
    // first_cycle_waits_for_load false the cycle thread starts at once.
    explicit IntelligenceOrchestrator(const util::Clock& clock, MetricsSource metrics = {},
                                      bool first_cycle_waits_for_load = false);
    ~IntelligenceOrchestrator();
    IntelligenceOrchestrator(const IntelligenceOrchestrator&) = delete;
    IntelligenceOrchestrator& operator=(const IntelligenceOrchestrator&) = delete;

    void start();
    // Returns within about a second whatever the interval: the wait between
    // cycles wakes, and a cycle in progress ends at its next step or slice.
    void stop();
    bool is_running() const { return running_.load(); }
    void enable_auto_execution(bool enabled);
    // One full cycle on the caller's thread.
    void execute_single_cycle();

    void set_cycle_interval(std::uint64_t milliseconds);
    void set_phase_timeout(ExecutionPhase phase, std::uint64_t milliseconds);
    void enable_phase(ExecutionPhase phase, bool enabled);
    void set_event_bus(event_bus::EventBus* bus);
    void enable_orchestration_notifications(bool enabled);

    // Each stores the pointer (null included); a non-null one enters the
    // diagnostics and, for the first sixteen, is announced.
    void register_context_service(context::ContextService* service);
    void register_working_memory(perception::WorkingMemory* memory);
    void register_pattern_engine(reasoning::PatternEngine* engine);
    void register_belief_model(reasoning::BeliefModel* model);
    void register_decay_system(reasoning::BeliefDecaySystem* system);
    void register_inference_engine(inference::InferenceEngine* engine);
    void register_attention_engine(attention::AttentionEngine* engine);
    void register_memory_engine(memory::MemoryEngine* engine);
    void register_reasoning_engine(reasoning::ReasoningEngine* engine);
    void register_learning_engine(learning::LearningEngine* engine);
    void register_storage_engine(storage::StorageEngine* engine);
    void register_world_model(WorldModel* model);
    void register_belief_engine(BeliefEngine* engine);
    void register_investigation_engine(InvestigationEngine* engine);
    void register_pipeline_orchestrator(PipelineOrchestrator* orchestrator);
    void register_graph(TemporalGraph* graph);
    void register_knowledge_store(KnowledgeStore* store);
    void register_uncertainty_manager(UncertaintyManager* manager);
    void register_identity_model(IdentityModel* model);
    void register_evidence_narrator(EvidenceNarrator* narrator);
    void register_causal_forecaster(CausalForecaster* forecaster);
    void register_decision_replay(DecisionReplayEngine* engine);
    void register_decision_coach(DecisionCoach* coach);
    void register_meta_learning(MetaLearningEngine* engine);
    void register_memory_layer(memory::MemoryLayer* layer);

    void update_engine_health(const std::string& name, bool healthy, const std::string& message);

    OrchestratorState get_state() const;
    std::vector<EngineHealth> get_engine_healths() const;
    EngineHealth get_engine_health(const std::string& name) const;
    std::uint64_t get_total_cycles_executed() const { return total_cycles_.load(); }
    std::uint64_t get_total_operations_processed() const { return total_operations_.load(); }
    std::int64_t get_average_cycle_duration() const;
    std::map<std::string, float> get_last_phase_durations() const;
    SystemMetrics get_last_system_metrics() const;
    // True once a cycle's perception phase has measured.
    bool has_system_metrics() const;

    EngineHealthDiagnostics& diagnostics() { return diagnostics_; }
    const EngineHealthDiagnostics& diagnostics() const { return diagnostics_; }

    void set_autosave_config(const std::string& path, std::uint64_t interval_seconds);
    // The registered store from the autosave path; logs a count above 0. Its
    // return releases the first cycle.
    void load_from_disk();
    // The registered store to the autosave path, with its line either way.
    void save_now();

    KnowledgeStore* knowledge_store() const;
    std::string autosave_path() const;
    std::uint64_t autosave_interval_seconds() const;

    // Read by the health routes; set only while wiring, before the cycle runs.
    core::ConfidencePropagator confidence_propagator;

private:
    // The collaborators as one cycle sees them, copied under the mutex when
    // it starts, so a registration mid-cycle never tears a phase.
    struct Collaborators {
        context::ContextService* context_service = nullptr;
        perception::WorkingMemory* working_memory = nullptr;
        reasoning::PatternEngine* pattern_engine = nullptr;
        reasoning::BeliefModel* belief_model = nullptr;
        reasoning::BeliefDecaySystem* decay_system = nullptr;
        inference::InferenceEngine* inference_engine = nullptr;
        attention::AttentionEngine* attention_engine = nullptr;
        memory::MemoryEngine* memory_engine = nullptr;
        reasoning::ReasoningEngine* reasoning_engine = nullptr;
        learning::LearningEngine* learning_engine = nullptr;
        storage::StorageEngine* storage_engine = nullptr;
        WorldModel* world_model = nullptr;
        BeliefEngine* belief_engine = nullptr;
        InvestigationEngine* investigation_engine = nullptr;
        PipelineOrchestrator* pipeline_orchestrator = nullptr;
        TemporalGraph* graph = nullptr;
        KnowledgeStore* knowledge_store = nullptr;
        UncertaintyManager* uncertainty_manager = nullptr;
        IdentityModel* identity_model = nullptr;
        EvidenceNarrator* evidence_narrator = nullptr;
        CausalForecaster* causal_forecaster = nullptr;
        DecisionReplayEngine* decision_replay = nullptr;
        DecisionCoach* decision_coach = nullptr;
        MetaLearningEngine* meta_learning = nullptr;
        memory::MemoryLayer* memory_layer = nullptr;
    };

    struct StoreFile {
        KnowledgeStore* store;
        std::string path;
    };

    using PhaseWork = void (IntelligenceOrchestrator::*)(const Collaborators&, std::uint64_t start_mono_ns);

    template <class T>
    void enter(T*& slot, T* value, const char* diagnostics_name, const char* line);

    void execution_loop();
    // Serialised by cycle_mutex_; the cycle thread's cycles end early once
    // stop() asks, a caller's own execute_single_cycle always runs whole.
    void run_cycle(bool cancellable);
    bool cancelled() const { return cancellable_ && cancel_.load(std::memory_order_relaxed); }
    Collaborators collaborators() const;
    void run_phase(ExecutionPhase phase, PhaseWork work, const Collaborators& c);
    void transition_phase(ExecutionPhase phase);
    void notify_orchestration_event(ExecutionPhase phase, std::uint64_t cycle);
    float elapsed_ms(std::uint64_t start_mono_ns) const;
    void record_op(const char* name, std::uint64_t start_mono_ns);
    void maybe_autosave();
    StoreFile store_file() const;

    void execute_perception_phase(const Collaborators& c, std::uint64_t start);
    void execute_reasoning_phase(const Collaborators& c, std::uint64_t start);
    void execute_decision_phase(const Collaborators& c, std::uint64_t start);
    void execute_learning_phase(const Collaborators& c, std::uint64_t start);
    void execute_coordination_phase(const Collaborators& c, std::uint64_t start);
    void execute_cognitive_phase(const Collaborators& c, std::uint64_t start);

    // Cognitive phase steps (cognitive_phase.cpp).
    struct IngestResult {
        std::uint64_t item_id = 0;
        bool changed = false;  // stored anew, or its confidence moved
    };
    IngestResult ingest_item(KnowledgeStore& store, KnowledgeItem item);
    std::uint64_t ingest_edges(const Collaborators& c, std::uint64_t now_ns);
    std::uint64_t ingest_beliefs(const Collaborators& c);
    void ingest_patterns(const Collaborators& c, std::uint64_t& items, std::uint64_t& traits);
    std::vector<std::uint64_t> graph_entities_with_traits(const Collaborators& c);
    void hand_over_episodes(const Collaborators& c, std::uint64_t now_ns);
    void forecast_open_chains(const Collaborators& c);
    void record_cycle_decision(const Collaborators& c, std::uint64_t items, std::uint64_t traits,
                               std::uint64_t now_ns);
    void calibrate_from_outcomes(const Collaborators& c, std::uint64_t now_ns);
    void decay_stale(const Collaborators& c, std::uint64_t now_ns);

    const util::Clock& clock_;
    MetricsSource metrics_source_;
    const bool first_cycle_waits_for_load_;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::atomic<bool> running_{false};
    std::atomic<bool> cancel_{false};
    bool store_loaded_ = false;
    std::thread thread_;

    OrchestratorState state_;
    Collaborators registered_;
    event_bus::EventBus* bus_ = nullptr;
    bool notifications_ = false;

    EngineHealthDiagnostics diagnostics_;

    std::uint64_t cycle_interval_ms_ = 10000;
    std::map<ExecutionPhase, std::uint64_t> phase_budgets_ms_;
    std::map<ExecutionPhase, bool> phase_enabled_;

    std::atomic<std::uint64_t> total_cycles_{0};
    std::atomic<std::uint64_t> total_operations_{0};
    std::deque<std::int64_t> cycle_totals_ms_;

    std::string autosave_path_;
    std::uint64_t autosave_interval_seconds_ = 300;
    std::uint64_t last_save_mono_ns_ = 0;

    std::map<std::string, float> phase_durations_;
    SystemMetrics last_metrics_;
    bool has_metrics_ = false;

    // Held for a whole cycle; everything below it belongs to the cycle holding it.
    std::mutex cycle_mutex_;
    bool cancellable_ = false;
    std::uint64_t edge_watermark_ = 0;
    const TemporalGraph* watermark_graph_ = nullptr;  // the graph edge_watermark_ counts in
    std::uint64_t calibration_watermark_ = 0;
    std::uint64_t episode_watermark_ = 0;  // highest item id handed to the memory layer
    std::deque<std::uint64_t> fresh_item_ids_;  // stored by the phase, not yet handed over
    std::uint64_t expected_item_count_ = UINT64_MAX;  // the store's count as the phase left it
    bool episode_backlog_ = false;  // items wait that only the query finds
    std::uint64_t forecast_cursor_ = 0;    // the source the last forecast step tried last
    std::uint64_t decay_cursor_ = 0;       // the next decay pass starts above this id
    std::uint64_t last_decay_ns_ = 0;
    std::uint32_t last_decay_count_ = 0;
    // Item id by type and natural key of what the phase stored, so an item
    // is stored once and afterwards only updated (see ingest_item).
    struct Ingested {
        std::uint64_t item_id = 0;
        double confidence = 0.0;   // as the source last gave it
        double uncertainty = 0.0;
    };
    std::unordered_map<std::string, Ingested> ingested_index_;
    bool ingested_index_built_ = false;
    const KnowledgeStore* indexed_store_ = nullptr;
    std::uint32_t feedback_since_check_ = 0;
    std::uint64_t last_feedback_count_ = 0;
    bool feedback_seen_ = false;
};

}  // namespace velmor::intelligence
