// The analysis side of the daemon when intelligence_enabled is on: the bus
// dispatcher, the inference, attention and memory engines, the knowledge
// objects, the intelligence scheduler and the mode controller's subscription,
// with the process-wide context, working memory, memory layer and orchestrator
// wired to them. One object builds and configures them at start-up, starts
// them, health-checks them in the supervision loop and stops them in the
// shutdown's order, so the daemon holds one member.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "connectors/connector.h"
#include "event_bus/subscription.h"
#include "intelligence/knowledge/belief_engine.h"
#include "intelligence/knowledge/evidence_narrator.h"
#include "intelligence/knowledge/identity_model.h"
#include "intelligence/knowledge/knowledge_store.h"
#include "intelligence/knowledge/uncertainty_manager.h"
#include "intelligence/knowledge/world_model.h"
#include "intelligence/orchestration/causal_forecaster.h"
#include "intelligence/orchestration/decision_coach.h"
#include "intelligence/orchestration/decision_replay_engine.h"
#include "intelligence/orchestration/meta_learning_engine.h"
#include "intelligence/orchestration/pipeline_orchestrator.h"
#include "modes/intelligence_scheduler.h"
#include "perception/attention_engine.h"
#include "perception/inference_engine.h"
#include "perception/memory_engine.h"
#include "query/collaborator_adapters.h"
#include "reasoning/investigation_engine.h"
#include "reasoning/learning_engine.h"
#include "reasoning/reasoning_engine.h"
#include "util/clock.h"
#include "web/mirror_lens.h"

namespace velmor {
struct VelmorConfig;
class AdaptiveSampler;
class ExplanationEngine;
class PowerMonitor;
class TemporalDeltaTracker;
class TemporalGraph;
namespace event_bus {
class EventBus;
}
namespace query {
class QueryEngine;
}
namespace storage {
class StorageEngine;
}
namespace activity {
class ActivityStore;
}
}  // namespace velmor

namespace velmor::daemon {

class ModeRules;

// What the investigation engine reads of the daemon's other objects; each
// outlives the stack. Null members leave the answers without that source.
struct InvestigationSources {
    const PowerMonitor* power = nullptr;
    TemporalDeltaTracker* delta_tracker = nullptr;
    ExplanationEngine* explanations = nullptr;
};

class IntelligenceStack {
public:
    IntelligenceStack(TemporalGraph& graph, event_bus::EventBus& bus,
                      const util::Clock& clock = util::SystemClock::instance());
    // Stops whatever is still running, without saving, and takes its objects
    // back from the process-wide instances that were handed them.
    ~IntelligenceStack();
    IntelligenceStack(const IntelligenceStack&) = delete;
    IntelligenceStack& operator=(const IntelligenceStack&) = delete;

    // Start-up step 17: the dispatcher, the engines configured from the keys
    // with the attention and episode histories loaded, the working memory,
    // the orchestrator's registrations, the knowledge objects wired to each
    // other and to the memory layer, the scheduler started in the sampler's
    // mode and registered as its third mode callback, and the mode
    // controller's subscription; then hand_to(query).
    void build(const VelmorConfig& config, AdaptiveSampler& sampler, ModeRules& rules, query::QueryEngine& query,
               storage::StorageEngine* storage, const InvestigationSources& sources = {});
    // The query engine's views of the engines and the scheduler (SHOW INFO,
    // PATTERNS, SET MODE).
    void hand_to(query::QueryEngine& engine);
    // Start-up step 20: inference, attention and memory, then the orchestrator
    // with its autosave settings and the knowledge store's load.
    void start_engines(const VelmorConfig& config);

    // Start-up step 20, after the engines: each connector whose switch is on,
    // started and announced.
    void start_connectors(const VelmorConfig& config, activity::ActivityStore& journal);

    // Shutdown step 2, after the collector.
    void stop_scheduler();
    // Shutdown step 8: the connectors, the orchestrator; with saves, its lines, the knowledge
    // store, the attention and the episode histories; then the engines in
    // reverse order, the mode controller and the dispatcher.
    void shut_down(const VelmorConfig& config, bool with_saves);

    // The supervision loop's health check: an engine found stopped three
    // checks running is restarted; a stopped dispatcher or connector at once.
    void check_health();

    // The configuration reload's live settings.
    void set_attention_weights(float rarity, float confidence, float rate, float recency);
    void set_attention_alert_threshold(float threshold);
    void set_attention_window_ns(std::uint64_t ns);
    void set_inference_min_confidence(float value);
    void set_reasoning_timeout_ms(std::uint64_t ms);

    inference::InferenceEngine* inference() const { return inference_.get(); }
    attention::AttentionEngine* attention() const { return attention_.get(); }
    memory::MemoryEngine* memory() const { return memory_.get(); }
    reasoning::ReasoningEngine* reasoning() const { return reasoning_.get(); }
    learning::LearningEngine* learning() const { return learning_.get(); }
    intelligence::InvestigationEngine* investigations() const { return investigations_.get(); }
    intelligence::KnowledgeStore* knowledge_store() const { return store_.get(); }
    intelligence::BeliefEngine* beliefs() const { return beliefs_.get(); }
    intelligence::WorldModel* world() const { return world_.get(); }
    intelligence::UncertaintyManager* uncertainty() const { return uncertainty_.get(); }
    intelligence::IdentityModel* identity() const { return identity_.get(); }
    intelligence::EvidenceNarrator* narrator() const { return narrator_.get(); }
    intelligence::CausalForecaster* forecaster() const { return forecaster_.get(); }
    intelligence::DecisionReplayEngine* decisions() const { return decisions_.get(); }
    intelligence::DecisionCoach* coach() const { return coach_.get(); }
    intelligence::MetaLearningEngine* meta_learning() const { return meta_learning_.get(); }
    web::MirrorLens* mirror_lens() const { return lens_.get(); }
    IntelligenceScheduler* scheduler() const { return scheduler_.get(); }
    int strikes(const std::string& engine) const;
    const std::vector<std::unique_ptr<connectors::Connector>>& connectors() const { return connectors_; }

private:
    template <class Engine>
    void check_engine(const char* name, Engine* engine);
    void build_knowledge();
    void build_investigations(const InvestigationSources& sources);
    // The process-wide pattern engine, weekly detector, belief model and decay.
    void configure_models();
    // Stops every connector, then destroys them from the last to the first.
    void stop_connectors();
    // Step 17's third step: the bus, the first sixteen registrations and the
    // cycle's settings from the keys.
    void register_with_orchestrator(const VelmorConfig& config);

    TemporalGraph& graph_;
    event_bus::EventBus& bus_;
    const util::Clock& clock_;
    // Built by the daemon (the tiers outlive the stack); started, checked and
    // stopped with the engines.
    storage::StorageEngine* storage_ = nullptr;
    std::unique_ptr<inference::InferenceEngine> inference_;
    std::unique_ptr<attention::AttentionEngine> attention_;
    std::unique_ptr<memory::MemoryEngine> memory_;
    std::unique_ptr<reasoning::ReasoningEngine> reasoning_;
    std::unique_ptr<learning::LearningEngine> learning_;
    // Destroyed before the engines above; their handlers do nothing once
    // they have stopped, which shutdown does before the dispatcher stops.
    std::unique_ptr<intelligence::WorldModel> world_;
    std::unique_ptr<intelligence::BeliefEngine> beliefs_;
    std::unique_ptr<intelligence::KnowledgeStore> store_;
    std::unique_ptr<intelligence::UncertaintyManager> uncertainty_;
    std::unique_ptr<intelligence::IdentityModel> identity_;
    std::unique_ptr<intelligence::EvidenceNarrator> narrator_;
    std::unique_ptr<intelligence::CausalForecaster> forecaster_;
    std::unique_ptr<intelligence::DecisionReplayEngine> decisions_;
    std::unique_ptr<intelligence::DecisionCoach> coach_;
    std::unique_ptr<intelligence::MetaLearningEngine> meta_learning_;
    std::unique_ptr<web::MirrorLens> lens_;
    // Destroyed first: the pipeline starts investigations, whose workers read
    // everything above.
    std::unique_ptr<intelligence::InvestigationEngine> investigations_;
    std::unique_ptr<intelligence::PipelineOrchestrator> pipeline_;
    // Shared with the sampler's mode callback, which cannot be removed and so
    // may outlive this object.
    std::shared_ptr<IntelligenceScheduler> scheduler_;
    std::unique_ptr<query::InferencePatterns> patterns_view_;
    std::unique_ptr<query::AttentionEntities> entities_view_;
    std::unique_ptr<query::SchedulerHandle> scheduler_view_;
    std::unique_ptr<event_bus::Subscription> mode_controller_;
    // In the order they were started.
    std::vector<std::unique_ptr<connectors::Connector>> connectors_;
    // Consecutive health checks that found each engine stopped.
    std::map<std::string, int> strikes_;
};

}  // namespace velmor::daemon
