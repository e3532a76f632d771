// Build, start, health check and stop of the analysis side, in the orders the
// daemon's start-up, supervision loop and shutdown give them.

#include "daemon/intelligence_stack.h"

#include "config/velmor_config.h"
#include <chrono>

#include "connectors/calendar_connector.h"
#include "connectors/connector_observation_event.h"
#include "connectors/git_local_connector.h"
#include "connectors/macos_app_focus_connector.h"
#include "daemon/investigation_providers.h"
#include "daemon/mode_rules.h"
#include "event_bus/event_bus.h"
#include "intelligence/orchestration/intelligence_orchestrator.h"
#include "logging/logging.h"
#include "modes/adaptive_sampler.h"
#include "perception/context_service.h"
#include "perception/high_attention_event.h"
#include "perception/memory_layer.h"
#include "perception/working_memory.h"
#include "query/query_engine.h"
#include "reasoning/belief_decay_system.h"
#include "reasoning/belief_model.h"
#include "reasoning/pattern_engine.h"
#include "reasoning/weekly_pattern_detector.h"

namespace velmor::daemon {

namespace {

constexpr const char* kStackComponent = "Daemon";
constexpr int kStrikesBeforeRestart = 3;
// How long a shutdown lets the bus deliver what the connectors queued.
constexpr auto kConnectorBacklogBound = std::chrono::seconds(2);

// Whole hours as nanoseconds, the largest value instead of a wrapped one.
std::uint64_t saturating_hours_to_ns(std::uint64_t hours) {
    constexpr std::uint64_t kNsPerHour = 3'600'000'000'000ULL;
    // Caps the product instead of letting it wrap: UINT64_MAX / kNsPerHour is about 5,124,095
    // hours, so 1 hour gives 3,600,000,000,000 ns, 5,124,095 hours still fits, and 5,124,096 hours
    // or more returns UINT64_MAX.
    if (hours > UINT64_MAX / kNsPerHour) return UINT64_MAX;
    return hours * kNsPerHour;
}

}  // namespace

// Nothing is built here. Every engine pointer stays null until build runs, and the destructor,
// shut_down, check_health and the setters all skip the null ones.
IntelligenceStack::IntelligenceStack(TemporalGraph& graph, event_bus::EventBus& bus, const util::Clock& clock)
    : graph_(graph), bus_(bus), clock_(clock) {}

// Connectors go first so nothing new is published. The scheduler goes next because its passes call
// the attention engine through a raw pointer. Then the engines stop in the same order shut_down
// uses, with the pipeline and investigations before the engines they hold references to.
IntelligenceStack::~IntelligenceStack() {
    stop_connectors();
    if (scheduler_) scheduler_->stop();
    if (pipeline_) pipeline_->stop();
    if (investigations_) investigations_->stop();
    if (beliefs_) beliefs_->stop();
    if (world_) world_->stop();
    if (learning_) learning_->stop();
    if (reasoning_) reasoning_->stop();
    if (memory_) memory_->stop();
    if (attention_) attention_->stop();
    if (inference_) inference_->stop();
    // Drops the bus subscription whose handler holds the ModeRules by reference.
    mode_controller_.reset();
    // memory_ is set only when build gets past its creation, and no process-wide instance receives
    // a pointer into this stack before that point. Without memory_ there is nothing to unregister.
    if (!memory_) return;
    // The process-wide instances outlive this object: none may keep a pointer
    // into it.
    auto& orchestrator = intelligence::IntelligenceOrchestrator::get_instance();
    // The orchestrator is stopped before its registrations are cleared, so no cycle runs while the
    // pointers are being replaced with null.
    orchestrator.stop();
    orchestrator.set_event_bus(nullptr);
    orchestrator.register_pattern_engine(nullptr);
    orchestrator.register_belief_model(nullptr);
    orchestrator.register_decay_system(nullptr);
    orchestrator.register_reasoning_engine(nullptr);
    orchestrator.register_learning_engine(nullptr);
    orchestrator.register_investigation_engine(nullptr);
    orchestrator.register_pipeline_orchestrator(nullptr);
    orchestrator.register_causal_forecaster(nullptr);
    orchestrator.register_decision_replay(nullptr);
    orchestrator.register_decision_coach(nullptr);
    orchestrator.register_meta_learning(nullptr);
    orchestrator.register_memory_layer(nullptr);
    orchestrator.register_inference_engine(nullptr);
    orchestrator.register_attention_engine(nullptr);
    orchestrator.register_memory_engine(nullptr);
    orchestrator.register_storage_engine(nullptr);
    orchestrator.register_world_model(nullptr);
    orchestrator.register_belief_engine(nullptr);
    orchestrator.register_graph(nullptr);
    orchestrator.register_knowledge_store(nullptr);
    orchestrator.register_uncertainty_manager(nullptr);
    orchestrator.register_identity_model(nullptr);
    orchestrator.register_evidence_narrator(nullptr);
    auto& layer = memory::MemoryLayer::get_instance();
    layer.set_graph(nullptr);
    layer.set_memory_engine(nullptr);
    layer.set_belief_engine(nullptr);
    // The models stay for the process; the bus they were given may not.
    reasoning::PatternEngine::get_instance().set_event_bus(nullptr);
    reasoning::BeliefModel::get_instance().set_event_bus(nullptr);
    reasoning::BeliefDecaySystem::get_instance().set_event_bus(nullptr);
}

void IntelligenceStack::build(const VelmorConfig& config, AdaptiveSampler& sampler, ModeRules& rules,
                              query::QueryEngine& query, storage::StorageEngine* storage,
                              const InvestigationSources& sources) {
    // storage may be null. check_engine then skips it.
    storage_ = storage;
    // Asynchronous delivery starts before any engine exists. shut_down stops it last, after every
    // engine has stopped.
    bus_.start_async_processing();

    inference_ = std::make_unique<inference::InferenceEngine>(graph_, bus_, clock_);
    inference_->set_min_confidence(config.inference_min_confidence);

    attention_ = std::make_unique<attention::AttentionEngine>(bus_, clock_);
    attention_->set_weights(config.attention_weight_rarity, config.attention_weight_confidence,
                            config.attention_weight_rate, config.attention_weight_recency);
    attention_->set_alert_threshold(config.attention_alert_threshold);
    attention_->set_window_seconds(config.attention_window_seconds);
    attention_->set_attention_weights(config.attention_weight_novelty, config.attention_weight_uncertainty,
                                      config.attention_weight_importance, config.attention_weight_time_sensitivity);
    attention_->set_processing_capacity(config.attention_processing_capacity);
    attention_->set_backlog_threshold(config.attention_backlog_threshold);
    // Histories are loaded from the configured paths here. shut_down writes them back to the same
    // paths only when asked to save.
    attention_->load_attention_history(config.attention_history_path);

    memory_ = std::make_unique<memory::MemoryEngine>(bus_, config.memory_path, clock_);
    memory_->set_persist_path(config.episode_history_path);
    memory_->load_episodes(config.episode_history_path);
    reasoning_ = std::make_unique<reasoning::ReasoningEngine>(graph_, bus_, clock_);
    // The same atomic that set_reasoning_timeout_ms stores to at run time.
    reasoning_->timeout_ms.store(config.reasoning_timeout_ms);
    learning_ = std::make_unique<learning::LearningEngine>(bus_, config.learning_path);
    world_ = std::make_unique<intelligence::WorldModel>(bus_, graph_, clock_);
    beliefs_ = std::make_unique<intelligence::BeliefEngine>(bus_, graph_, clock_);
    // Must follow the five engines above, because the investigation engine and the pipeline take
    // references to each of them.
    build_investigations(sources);

    auto& working_memory = perception::WorkingMemory::get_instance();
    working_memory.set_event_bus(&bus_);
    working_memory.set_context_service(&context::ContextService::get_instance());
    // Models are configured before registration so the orchestrator receives singletons that
    // already have this bus.
    configure_models();

    register_with_orchestrator(config);
    // Registers the knowledge side with the orchestrator as well, after register_with_orchestrator
    // has set the bus and the core engines.
    build_knowledge();

    // Shared because the sampler callback below keeps its own copy. The scheduler stays alive as
    // long as the sampler holds that callback, even after this stack releases it.
    scheduler_ = std::make_shared<IntelligenceScheduler>();
    attention::AttentionEngine* engine = attention_.get();
    // The scheduler receives this one lambda for both of its passes. It calls the attention engine
    // through a raw pointer, which is why the destructor stops the scheduler before any engine.
    auto pass = [engine] { engine->run_scheduled_pass(); };
    scheduler_->start(pass, pass, config.intelligence_schedule_ms);
    // Takes the sampler's current mode now. The callback then follows every later change.
    scheduler_->set_mode(sampler.current_mode());
    sampler.register_callback([scheduler = scheduler_](OperationalMode mode) { scheduler->set_mode(mode); });

    // Views over the engines, handed to the query engine in place of the engines themselves.
    patterns_view_ = std::make_unique<query::InferencePatterns>(*inference_);
    entities_view_ = std::make_unique<query::AttentionEntities>(*attention_);
    scheduler_view_ = std::make_unique<query::SchedulerHandle>(*scheduler_);

    // The handle is kept in mode_controller_, which shut_down and the destructor reset. The
    // handler holds rules by reference, so rules must outlive that handle.
    mode_controller_ = bus_.subscribe<attention::HighAttentionEvent>(
        [&rules](const attention::HighAttentionEvent&) { rules.on_high_attention(); }, "ModeController");
    // Runs last so every view and engine it hands over already exists.
    hand_to(query);
}

void IntelligenceStack::build_investigations(const InvestigationSources& sources) {
    // Requires attention_, reasoning_, inference_, beliefs_ and world_ to be built. A null one
    // would be dereferenced here.
    investigations_ = std::make_unique<intelligence::InvestigationEngine>(bus_, graph_, *attention_, *reasoning_,
                                                                          *inference_, *beliefs_, *world_);
    investigations_->app_stats_provider = make_app_stats_provider();
    investigations_->process_list_provider = make_process_list_provider();
    // The system summary provider exists only when a power monitor was supplied. With no power
    // monitor that provider is left unset.
    if (sources.power != nullptr) {
        investigations_->system_summary_provider = make_system_summary_provider(*sources.power, graph_);
    }
    // Both of these are copied as given and may be null.
    investigations_->delta_tracker = sources.delta_tracker;
    investigations_->explanation_engine = sources.explanations;
    pipeline_ = std::make_unique<intelligence::PipelineOrchestrator>(bus_, graph_, *world_, *beliefs_,
                                                                     *investigations_, *attention_, clock_);
}

void IntelligenceStack::configure_models() {
    // The decay system first: the models are destroyed at exit in the reverse
    // order of their first use, so the belief model's closing line comes first.
    auto& decay = reasoning::BeliefDecaySystem::get_instance();
    decay.set_event_bus(&bus_);
    auto& patterns = reasoning::PatternEngine::get_instance();
    patterns.set_event_bus(&bus_);
    patterns.register_detector(std::make_unique<reasoning::WeeklyPatternDetector>());
    auto& model = reasoning::BeliefModel::get_instance();
    model.set_event_bus(&bus_);
    // The belief model decays through the same singleton that was configured first.
    model.set_decay_system(&decay);
}

void IntelligenceStack::register_with_orchestrator(const VelmorConfig& config) {
    auto& orchestrator = intelligence::IntelligenceOrchestrator::get_instance();
    orchestrator.set_event_bus(&bus_);
    orchestrator.register_context_service(&context::ContextService::get_instance());
    orchestrator.register_working_memory(&perception::WorkingMemory::get_instance());
    orchestrator.register_pattern_engine(&reasoning::PatternEngine::get_instance());
    orchestrator.register_belief_model(&reasoning::BeliefModel::get_instance());
    orchestrator.register_decay_system(&reasoning::BeliefDecaySystem::get_instance());
    orchestrator.register_inference_engine(inference_.get());
    orchestrator.register_attention_engine(attention_.get());
    orchestrator.register_memory_engine(memory_.get());
    orchestrator.register_reasoning_engine(reasoning_.get());
    orchestrator.register_learning_engine(learning_.get());
    orchestrator.register_storage_engine(storage_);
    orchestrator.register_world_model(world_.get());
    orchestrator.register_belief_engine(beliefs_.get());
    orchestrator.register_investigation_engine(investigations_.get());
    orchestrator.register_pipeline_orchestrator(pipeline_.get());
    orchestrator.register_graph(&graph_);

    // Confidence decay settings come from the configuration. The window is converted from hours
    // with saturation, so a very large setting becomes the longest possible window rather than a
    // short wrapped one.
    core::ConfidenceDecayConfig decay;
    decay.decay_rate_per_hour = config.confidence_decay_rate_per_hour;
    decay.minimum_confidence = config.confidence_minimum;
    decay.reinforcement_boost = config.confidence_reinforcement_boost;
    decay.decay_window_ns = saturating_hours_to_ns(config.confidence_decay_window_hours);
    orchestrator.confidence_propagator.set_decay_config(decay);
    orchestrator.set_cycle_interval(config.orchestrator_cycle_interval_ms);
    orchestrator.enable_orchestration_notifications(true);
}

// Builds nine objects that all share the stack's clock. Each wiring call below runs only after
// every object it passes exists.
void IntelligenceStack::build_knowledge() {
    store_ = std::make_unique<intelligence::KnowledgeStore>(clock_);
    uncertainty_ = std::make_unique<intelligence::UncertaintyManager>(clock_);
    identity_ = std::make_unique<intelligence::IdentityModel>(clock_);
    narrator_ = std::make_unique<intelligence::EvidenceNarrator>(clock_);
    forecaster_ = std::make_unique<intelligence::CausalForecaster>(clock_);
    decisions_ = std::make_unique<intelligence::DecisionReplayEngine>(clock_);
    coach_ = std::make_unique<intelligence::DecisionCoach>(clock_);
    meta_learning_ = std::make_unique<intelligence::MetaLearningEngine>(clock_);
    lens_ = std::make_unique<web::MirrorLens>(clock_);

    auto& layer = memory::MemoryLayer::get_instance();
    layer.set_graph(&graph_);
    layer.set_memory_engine(memory_.get());
    layer.set_belief_engine(beliefs_.get());
    layer.set_pattern_engine(&reasoning::PatternEngine::get_instance());
    uncertainty_->set_knowledge_store(store_.get());
    identity_->set_knowledge_store(store_.get());
    narrator_->set_knowledge_store(store_.get());
    narrator_->set_identity_model(identity_.get());
    narrator_->set_uncertainty_manager(uncertainty_.get());
    forecaster_->set_graph(&graph_);
    forecaster_->set_knowledge_store(store_.get());
    forecaster_->set_uncertainty_manager(uncertainty_.get());
    coach_->set_decision_engine(decisions_.get());
    coach_->set_knowledge_store(store_.get());
    coach_->set_identity_model(identity_.get());
    meta_learning_->set_decision_coach(coach_.get());
    meta_learning_->set_uncertainty_manager(uncertainty_.get());
    lens_->set_evidence_narrator(narrator_.get());
    lens_->set_knowledge_store(store_.get());
    lens_->set_identity_model(identity_.get());
    lens_->set_uncertainty_manager(uncertainty_.get());
    lens_->set_causal_forecaster(forecaster_.get());
    lens_->set_decision_engine(decisions_.get());
    lens_->set_decision_coach(coach_.get());
    lens_->set_meta_learning(meta_learning_.get());
    lens_->set_memory_layer(&layer);
    Logger::log(LogLevel::INFO, kStackComponent, "Personal Causal OS initialized (10 phases wired)");

    // Registration comes after the wiring, so the orchestrator never sees a half-connected object.
    auto& orchestrator = intelligence::IntelligenceOrchestrator::get_instance();
    orchestrator.register_knowledge_store(store_.get());
    orchestrator.register_uncertainty_manager(uncertainty_.get());
    orchestrator.register_identity_model(identity_.get());
    orchestrator.register_evidence_narrator(narrator_.get());
    orchestrator.register_causal_forecaster(forecaster_.get());
    orchestrator.register_decision_replay(decisions_.get());
    orchestrator.register_decision_coach(coach_.get());
    orchestrator.register_meta_learning(meta_learning_.get());
    orchestrator.register_memory_layer(&layer);
    // The memory engine gets these three engines only here, after build has created all of them.
    memory_->set_belief_engine(beliefs_.get());
    memory_->set_world_model(world_.get());
    memory_->set_investigation_engine(investigations_.get());
}

// The query engine receives non-owning pointers: three views and three engines. They are valid
// only while this stack and its members exist.
void IntelligenceStack::hand_to(query::QueryEngine& engine) {
    engine.inference_engine = patterns_view_.get();
    engine.attention_engine = entities_view_.get();
    engine.intelligence_scheduler = scheduler_view_.get();
    engine.reasoning_engine = reasoning_.get();
    engine.learning_engine = learning_.get();
    engine.investigation_engine = investigations_.get();
}

// inference_ and attention_ are checked on their own. Every other engine is built together with
// memory_ in build, so memory_ alone stands for all of them.
void IntelligenceStack::start_engines(const VelmorConfig& config) {
    if (inference_) inference_->start();
    if (attention_) attention_->start();
    if (!memory_) return;
    memory_->start();
    reasoning_->start();
    learning_->start();
    world_->start();
    beliefs_->start();
    investigations_->start();
    pipeline_->start();
    auto& orchestrator = intelligence::IntelligenceOrchestrator::get_instance();
    // The orchestrator starts after the pipeline. Its autosave path and interval are set, and its
    // saved state loaded, only once it is running.
    orchestrator.start();
    Logger::log(LogLevel::INFO, kStackComponent, "Intelligence pipeline started (full cognitive stack)");
    orchestrator.set_autosave_config(config.knowledge_store_path, config.knowledge_store_autosave_seconds);
    orchestrator.load_from_disk();
}

void IntelligenceStack::start_connectors(const VelmorConfig& config, activity::ActivityStore& journal) {
    // The stack owns each connector once it has started. The id is logged before ownership moves
    // into connectors_.
    auto launch = [this](std::unique_ptr<connectors::Connector> connector) {
        connector->start();
        Logger::log(LogLevel::INFO, kStackComponent, "Connector " + connector->manifest().id + " started");
        connectors_.push_back(std::move(connector));
    };
    if (config.git_local_enabled) {
        std::vector<std::string> roots;
        std::size_t from = 0;
        const std::string& paths = config.darwin_fsevents_paths;
        // Splits the comma-separated list and skips empty pieces. For "a,b", the first piece ends
        // at 1 and gives "a", then the end is clamped to 3 and gives "b", and the loop stops at 4.
        // For "" nothing is pushed. Spaces are kept as they are.
        while (from <= paths.size()) {
            const std::size_t comma = std::min(paths.find(',', from), paths.size());
            if (comma > from) roots.push_back(paths.substr(from, comma - from));
            from = comma + 1;
        }
        // The git connector starts only when at least one root was listed.
        if (!roots.empty()) launch(connectors::GitLocalConnector::create(journal, bus_, roots));
    }
    if (config.macos_app_focus_connector_enabled) {
        launch(connectors::MacosAppFocusConnector::create(bus_, config.darwin_app_focus_interval_ms));
    }
    if (config.calendar_connector_enabled) launch(connectors::CalendarConnector::create(journal, bus_));
}

void IntelligenceStack::stop_connectors() {
    // Every connector is stopped before any is destroyed. Destruction then runs in the reverse
    // order of start.
    for (auto& connector : connectors_) connector->stop();
    while (!connectors_.empty()) connectors_.pop_back();
}

void IntelligenceStack::stop_scheduler() {
    if (scheduler_) scheduler_->stop();
}

// With with_saves false, the same stops run but no progress lines are logged and nothing is saved.
void IntelligenceStack::shut_down(const VelmorConfig& config, bool with_saves) {
    if (with_saves) Logger::log(LogLevel::INFO, kStackComponent, "Stopping intelligence pipeline...");
    stop_connectors();
    // What the connectors observed they observe again at their next poll: a
    // backlog of it is not worth holding the shutdown for.
    const std::size_t dropped =
        bus_.discard_queued(intelligence::ConnectorObservationEvent::get_static_type_id(),
                            std::chrono::steady_clock::now() + kConnectorBacklogBound);
    if (dropped > 0) {
        Logger::log(LogLevel::INFO, kStackComponent,
                    "Dropped " + std::to_string(dropped) + " connector observations still queued at shutdown");
    }
    auto& orchestrator = intelligence::IntelligenceOrchestrator::get_instance();
    // Stopped only when memory_ exists, which is the same condition under which start_engines
    // started it. The saves below therefore run with no orchestrator cycle in progress.
    if (memory_) orchestrator.stop();
    if (with_saves && store_) {
        Logger::log(LogLevel::INFO, kStackComponent, "Saving knowledge store before shutdown...");
        orchestrator.save_now();
    }
    if (with_saves && attention_) {
        Logger::log(LogLevel::INFO, kStackComponent, "Saving attention history...");
        attention_->save_attention_history(config.attention_history_path);
    }
    if (with_saves && memory_) {
        Logger::log(LogLevel::INFO, kStackComponent, "Saving episode history...");
        memory_->save_episodes(config.episode_history_path);
    }
    // Engines stop only after the saves, so each save reads an engine that is still intact.
    if (pipeline_) pipeline_->stop();
    if (investigations_) investigations_->stop();
    if (beliefs_) beliefs_->stop();
    if (world_) world_->stop();
    if (learning_) learning_->stop();
    if (reasoning_) reasoning_->stop();
    if (memory_) memory_->stop();
    if (attention_) attention_->stop();
    if (inference_) inference_->stop();
    mode_controller_.reset();
    // The bus stops last, after every subscriber's engine and the mode subscription are gone.
    bus_.stop_async_processing();
}

template <class Engine>
void IntelligenceStack::check_engine(const char* name, Engine* engine) {
    if (engine == nullptr) return;
    int& strikes = strikes_[name];
    if (engine->is_running()) {
        strikes = 0;
        return;
    }
    if (++strikes >= kStrikesBeforeRestart) {
        strikes = 0;
        Logger::log(LogLevel::WARN, kStackComponent, std::string(name) + " stopped; restarting after 3 strikes");
        engine->stop();
        engine->start();
        return;
    }
    Logger::log(LogLevel::WARN, kStackComponent,
                std::string(name) + " not running (strike " + std::to_string(strikes) + "/3)");
}

void IntelligenceStack::check_health() {
    check_engine("InferenceEngine", inference_.get());
    check_engine("AttentionEngine", attention_.get());
    check_engine("MemoryEngine", memory_.get());
    check_engine("ReasoningEngine", reasoning_.get());
    check_engine("LearningEngine", learning_.get());
    check_engine("StorageEngine", storage_);
    // The bus gets no strikes: it is restarted on the first check that finds its delivery stopped.
    if (!bus_.is_async_processing()) {
        Logger::log(LogLevel::WARN, kStackComponent, "EventBus async processing stopped; restarting");
        bus_.stop_async_processing();
        bus_.start_async_processing();
    }
    // Connectors are also restarted on the first check that finds them stopped.
    for (auto& connector : connectors_) {
        if (connector->is_running()) continue;
        Logger::log(LogLevel::WARN, kStackComponent, "Connector " + connector->manifest().id + " stopped; restarting");
        connector->stop();
        connector->start();
    }
}

// An engine that was never checked, or was skipped as null, reports 0.
int IntelligenceStack::strikes(const std::string& engine) const {
    auto it = strikes_.find(engine);
    return it == strikes_.end() ? 0 : it->second;
}

// These setters take effect at run time once build has run. Before that they do nothing.
void IntelligenceStack::set_attention_weights(float rarity, float confidence, float rate, float recency) {
    if (attention_) attention_->set_weights(rarity, confidence, rate, recency);
}

void IntelligenceStack::set_attention_alert_threshold(float threshold) {
    if (attention_) attention_->set_alert_threshold(threshold);
}

void IntelligenceStack::set_attention_window_ns(std::uint64_t ns) {
    if (attention_) attention_->set_window_ns(ns);
}

void IntelligenceStack::set_inference_min_confidence(float value) {
    if (inference_) inference_->set_min_confidence(value);
}

void IntelligenceStack::set_reasoning_timeout_ms(std::uint64_t ms) {
    // The same atomic store build uses, so a running reasoning pass may see the new timeout
    // without any lock.
    if (reasoning_) reasoning_->timeout_ms.store(ms);
}

}  // namespace velmor::daemon
