/*
 * Keeps track of which pipeline phase the system is in, with counts and timings, driven wholly by
 * event-bus handlers. start() subscribes eight handlers, each wrapped by gated() so that stop()
 * can close a shared HandlerGate and wait for handlers still running. The handlers move
 * current_phase_ forward and update metrics_ under metrics_mutex_. Belief updates may start an
 * investigation into the strongest belief, with repeated questions held back through
 * last_asked_ns_. Attention backlog events can switch on backpressure, after which observation
 * events are dropped and reported at intervals.
 */
#include "intelligence/orchestration/pipeline_orchestrator.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <optional>
#include <thread>

#include "connectors/connector_observation_event.h"
#include "event_bus/event.h"
#include "event_bus/event_bus.h"
#include "graph/graph_stream.h"
#include "graph/temporal_graph.h"
#include "intelligence/knowledge/belief_engine.h"
#include "intelligence/knowledge/world_model.h"
#include "logging/logging.h"
#include "perception/attention_engine.h"
#include "perception/attention_events.h"
#include "reasoning/investigation_engine.h"
#include "util/fixed_number.h"
#include "util/json_escape.h"

namespace velmor::intelligence {

namespace {

constexpr const char* kPipelineComponent = "PipelineOrchestrator";
// Number of named phases, Observation through Complete.
constexpr int kPhaseCount = 13;

// Named apart from the world model's helper: the two files may share one
// unity translation unit.
bool pipeline_debug_logging() { return Logger::get_min_level() <= LogLevel::DEBUG; }

// Accepts only the values 0 to 12, so a value cast in from outside never becomes a key in the
// metrics maps.
bool is_named_phase(PipelinePhase phase) {
    const auto value = static_cast<std::int32_t>(phase);
    return value >= 0 && value < kPhaseCount;
}

// The gate whose handler this thread is running, so stop() called from inside
// a handler does not wait for itself.
thread_local const void* t_current_gate = nullptr;

}  // namespace

const char* pipeline_phase_to_string(PipelinePhase phase) {
    switch (phase) {
        case PipelinePhase::Observation: return "Observation";
        case PipelinePhase::FeatureExtraction: return "FeatureExtraction";
        case PipelinePhase::GraphUpdate: return "GraphUpdate";
        case PipelinePhase::BeliefUpdate: return "BeliefUpdate";
        case PipelinePhase::MemoryUpdate: return "MemoryUpdate";
        case PipelinePhase::Reasoning: return "Reasoning";
        case PipelinePhase::Investigation: return "Investigation";
        case PipelinePhase::Learning: return "Learning";
        case PipelinePhase::Prediction: return "Prediction";
        case PipelinePhase::Planning: return "Planning";
        case PipelinePhase::Recommendation: return "Recommendation";
        case PipelinePhase::Attention: return "Attention";
        case PipelinePhase::Complete: return "Complete";
    }
    // Reached for any value outside the named cases.
    return "Unknown";
}

PipelineOrchestrator::PipelineOrchestrator(event_bus::EventBus& bus, TemporalGraph& graph, WorldModel& world_model,
                                           BeliefEngine& belief_engine, InvestigationEngine& investigation_engine,
                                           attention::AttentionEngine& attention_engine, const util::Clock& clock)
    : bus_(bus),
      graph_(graph),
      world_model_(world_model),
      belief_engine_(belief_engine),
      investigation_engine_(investigation_engine),
      attention_engine_(attention_engine),
      clock_(clock) {}

// stop() waits for running handlers before the members they use are destroyed, unless the
// destructor runs inside one of those handlers.
PipelineOrchestrator::~PipelineOrchestrator() { stop(); }

// ---- Lifecycle ----

template <typename E>
std::function<void(const E&)> PipelineOrchestrator::gated(void (PipelineOrchestrator::*handler)(const E&)) {
    // Copying the gate pointer keeps the gate alive for as long as the bus holds this callable,
    // even after stop() has dropped gate_. `this` is captured as a plain pointer.
    return [this, gate = gate_, handler](const E& event) {
        // Entered before the gate is read: stop() closes the gate and then
        // waits for the count, so whoever passes the gate is waited for.
        gate->in_flight.fetch_add(1);
        // Restores the outer gate marker and decrements the count on every way out, including the
        // closed-gate return and an exception thrown by the handler.
        struct Leave {
            HandlerGate& gate;
            const void* outer;
            ~Leave() {
                t_current_gate = outer;
                gate.in_flight.fetch_sub(1);
            }
        } leave{*gate, t_current_gate};
        if (!gate->open.load()) return;
        // Marks this thread as inside this gate, so a stop() called from the handler can recognise
        // itself.
        t_current_gate = gate.get();
        (this->*handler)(event);
    };
}

void PipelineOrchestrator::start() {
    std::lock_guard<std::mutex> lifecycle(lifecycle_mutex_);
    bool expected = false;
    // A second start() while running does nothing. lifecycle_mutex_ also keeps start() and stop()
    // from interleaving.
    if (!running_.compare_exchange_strong(expected, true)) return;
    Logger::log(LogLevel::INFO, kPipelineComponent, "Starting pipeline orchestration");
    // Each start gets a fresh gate, so callables left over from an earlier run stay bound to their
    // old, closed gate.
    gate_ = std::make_shared<HandlerGate>();
    // The first three subscriptions take every event on the bus. Any single event therefore passes
    // the observation, graph-update and belief-update handlers, which advance the phase in turn.
    subscriptions_[0] = bus_.subscribe_all(gated<event_bus::Event>(&PipelineOrchestrator::on_observation_event),
                                           "PipelineOrchestrator_Observation");
    subscriptions_[1] = bus_.subscribe_all(gated<event_bus::Event>(&PipelineOrchestrator::on_graph_updated),
                                           "PipelineOrchestrator_GraphUpdate");
    subscriptions_[2] = bus_.subscribe_all(gated<event_bus::Event>(&PipelineOrchestrator::on_belief_updated),
                                           "PipelineOrchestrator_BeliefUpdate");
    subscriptions_[3] = bus_.subscribe<graph_stream::GraphStreamEvent>(
        gated<graph_stream::GraphStreamEvent>(&PipelineOrchestrator::on_graph_stream_event),
        "PipelineOrchestrator_GraphStream");
    subscriptions_[4] = bus_.subscribe<ConnectorObservationEvent>(
        gated<ConnectorObservationEvent>(&PipelineOrchestrator::on_connector_observation),
        "PipelineOrchestrator_ConnectorObs");
    subscriptions_[5] = bus_.subscribe<attention::AttentionPriorityEvent>(
        gated<attention::AttentionPriorityEvent>(&PipelineOrchestrator::on_attention_priority),
        "PipelineOrchestrator_AttentionPriority");
    subscriptions_[6] = bus_.subscribe<attention::AttentionProcessedEvent>(
        gated<attention::AttentionProcessedEvent>(&PipelineOrchestrator::on_attention_processed),
        "PipelineOrchestrator_AttentionProcessed");
    subscriptions_[7] = bus_.subscribe<attention::AttentionBacklogEvent>(
        gated<attention::AttentionBacklogEvent>(&PipelineOrchestrator::on_attention_backlog),
        "PipelineOrchestrator_AttentionBacklog");
}

void PipelineOrchestrator::stop() {
    std::lock_guard<std::mutex> lifecycle(lifecycle_mutex_);
    bool expected = true;
    // Stopping twice, or stopping before a start, does nothing.
    if (!running_.compare_exchange_strong(expected, false)) return;
    Logger::log(LogLevel::INFO, kPipelineComponent, "Stopping pipeline orchestration");
    // Subscriptions are dropped before the gate closes. Callables already held by the bus still
    // reach the closed gate and return at once.
    for (auto& subscription : subscriptions_) subscription.reset();
    // Moved out, so gate_ is empty afterwards and the next start() must build a new one.
    std::shared_ptr<HandlerGate> gate = std::move(gate_);
    if (!gate) return;
    gate->open.store(false);
    // Called from inside this gate's handler, its own entry in the count would never drain, so the
    // wait is skipped.
    if (t_current_gate == gate.get()) return;
    // Handlers are short (a lock, a world-model call, an investigation start),
    // so this wait is brief.
    while (gate->in_flight.load() != 0) std::this_thread::sleep_for(std::chrono::microseconds(100));
}

// ---- Phases and metrics ----

std::uint64_t PipelineOrchestrator::now_us() const { return clock_.monotonic_ns() / 1000; }

std::uint64_t PipelineOrchestrator::span_ns(std::uint64_t t0_us, std::uint64_t t1_us) {
    // Microsecond stamps are turned into nanoseconds. A start of 1500 µs and an end of 1503 µs
    // give 3000 ns, and an end at or before the start gives 0.
    return t1_us > t0_us ? (t1_us - t0_us) * 1000 : 0;
}

void PipelineOrchestrator::advance_to_phase(PipelinePhase phase) {
    // Unnamed values are ignored outright and not counted.
    if (!is_named_phase(phase)) return;
    const std::uint64_t t0 = now_us();
    const PipelinePhase old_phase = current_phase_.exchange(phase);
    {
        std::unique_lock<std::shared_mutex> lock(metrics_mutex_);
        // Every call counts an entry, even when the phase does not change. Time is added to the
        // outgoing phase only on a change, measured from this call's entry to the point where the
        // lock is held.
        ++metrics_.phase_entries[phase];
        if (phase != old_phase) metrics_.phase_time_ns[old_phase] += span_ns(t0, now_us());
    }
    if (pipeline_debug_logging()) {
        Logger::log(LogLevel::DEBUG, kPipelineComponent,
                    std::string("Advanced to phase: ") + pipeline_phase_to_string(phase));
    }
}

void PipelineOrchestrator::add_phase_time(PipelinePhase phase, std::uint64_t t0_us) {
    std::unique_lock<std::shared_mutex> lock(metrics_mutex_);
    // Charges the span from t0_us to now to the given phase. Callers pass the time taken when
    // their handler began.
    metrics_.phase_time_ns[phase] += span_ns(t0_us, now_us());
}

void PipelineOrchestrator::count_processing_error() {
    std::unique_lock<std::shared_mutex> lock(metrics_mutex_);
    ++metrics_.processing_errors;
}

void PipelineOrchestrator::process_event(const event_bus::Event& /*event*/) {
    // Only writes a debug line naming the current phase. The event itself is not read.
    if (pipeline_debug_logging()) {
        Logger::log(LogLevel::DEBUG, kPipelineComponent,
                    std::string("Processing event in phase: ") + pipeline_phase_to_string(get_current_phase()));
    }
}

void PipelineOrchestrator::process_world_model_update(const event_bus::Event& /*event*/) {}

void PipelineOrchestrator::report_error(const std::string& phase, const std::string& message) {
    {
        std::unique_lock<std::shared_mutex> lock(metrics_mutex_);
        // Counted before the handler runs, so an error is counted even if the handler throws.
        ++metrics_.errors_reported;
    }
    ErrorHandler handler;
    {
        std::lock_guard<std::mutex> lock(handler_mutex_);
        // The handler is copied under handler_mutex_ and called outside it. A handler may then
        // call set_error_handler without deadlocking, and a concurrent swap cannot destroy the
        // copy while it runs.
        handler = error_handler_;
    }
    if (handler) {
        handler(phase, message);
        return;
    }
    // With no handler set, the phase and message go to the log through log_safe.
    Logger::log(LogLevel::ERROR, kPipelineComponent,
                "Error in phase " + util::log_safe(phase) + ": " + util::log_safe(message));
}

PipelineMetrics PipelineOrchestrator::get_metrics() const {
    std::shared_lock<std::shared_mutex> lock(metrics_mutex_);
    PipelineMetrics copy = metrics_;
    // Integer division on the copy: 10 events with 25,000 ns in total give 2500. Zero events give
    // 0 instead of dividing by zero.
    copy.avg_processing_ns = copy.events_processed == 0 ? 0 : copy.total_processing_ns / copy.events_processed;
    return copy;
}

void PipelineOrchestrator::reset_metrics() {
    {
        std::unique_lock<std::shared_mutex> lock(metrics_mutex_);
        // Only the metrics counters are cleared. The current phase, the backpressure flag and the
        // drop-report state are separate members and keep their values.
        metrics_ = PipelineMetrics{};
    }
    Logger::log(LogLevel::INFO, kPipelineComponent, "Pipeline metrics reset");
}

void PipelineOrchestrator::set_backpressure_threshold(std::uint64_t threshold) {
    // Stored atomically and logged.
    backpressure_threshold_.store(threshold);
    Logger::log(LogLevel::INFO, kPipelineComponent, "Backpressure threshold set to " + std::to_string(threshold));
}

void PipelineOrchestrator::set_error_handler(ErrorHandler handler) {
    {
        std::lock_guard<std::mutex> lock(handler_mutex_);
        std::swap(error_handler_, handler);
    }
    // The old handler, now in `handler`, is released outside the lock.
    Logger::log(LogLevel::INFO, kPipelineComponent, "Error handler set");
}

// ---- Handlers of every event ----

void PipelineOrchestrator::on_observation_event(const event_bus::Event& /*event*/) {
    // Checked as well as the gate, so a handler that races stop() returns before touching metrics.
    if (!running_.load()) return;
    const std::uint64_t t0 = now_us();
    if (backpressure_.load()) {
        std::optional<std::uint64_t> report;
        try {
            // All drop counters and the report decision share one lock, so concurrent drops fold
            // each count into exactly one report.
            std::unique_lock<std::shared_mutex> lock(metrics_mutex_);
            ++metrics_.events_dropped;
            ++metrics_.backpressure_events;
            ++drops_unreported_;
            // Every event is refused from now on: one line a minute, with the
            // count, instead of one line per event.
            const std::uint64_t now = clock_.monotonic_ns();
            // The first drop is reported at once. After that, a report comes at most once per
            // kDropReportIntervalNs. A monotonic reading below the last report time counts as not
            // yet due.
            if (!drop_reported_ || (now >= last_drop_report_ns_ && now - last_drop_report_ns_ >= kDropReportIntervalNs)) {
                // The report carries every drop since the previous one, the current drop included.
                report = drops_unreported_;
                drops_unreported_ = 0;
                last_drop_report_ns_ = now;
                drop_reported_ = true;
            }
        } catch (const std::exception& e) {
            report_error("Observation", e.what());
            count_processing_error();
            return;
        }
        // Logged after the lock is released.
        if (report) {
            Logger::log(LogLevel::WARN, kPipelineComponent,
                        "Event dropped due to backpressure (" + std::to_string(*report) +
                            " dropped since the last report)");
        }
        return;
    }
    // An accepted event counts as processed. Its time runs from handler entry to the point where
    // the lock is held, so the phase advance is included.
    advance_to_phase(PipelinePhase::Observation);
    try {
        std::unique_lock<std::shared_mutex> lock(metrics_mutex_);
        ++metrics_.events_processed;
        metrics_.total_processing_ns += span_ns(t0, now_us());
    } catch (const std::exception& e) {
        report_error("Observation", e.what());
        count_processing_error();
    }
}

void PipelineOrchestrator::on_graph_updated(const event_bus::Event& /*event*/) {
    if (!running_.load()) return;
    const std::uint64_t t0 = now_us();
    advance_to_phase(PipelinePhase::GraphUpdate);
    try {
        add_phase_time(PipelinePhase::GraphUpdate, t0);
    } catch (const std::exception& e) {
        report_error("GraphUpdate", e.what());
        count_processing_error();
    }
}

void PipelineOrchestrator::on_belief_updated(const event_bus::Event& event) {
    if (!running_.load()) return;
    const std::uint64_t t0 = now_us();
    advance_to_phase(PipelinePhase::BeliefUpdate);
    try {
        const char* type = event.get_type_name();
        // The type name may be null. Only events named exactly BeliefUpdatedEvent look for an
        // investigation, and only beliefs at confidence 0.9 or above qualify.
        if (type != nullptr && std::strcmp(type, "BeliefUpdatedEvent") == 0) trigger_investigation_if_needed(0.9);
        add_phase_time(PipelinePhase::BeliefUpdate, t0);
    } catch (const std::exception& e) {
        report_error("BeliefUpdate", e.what());
        count_processing_error();
    }
}

// ---- Investigation trigger ----

void PipelineOrchestrator::trigger_investigation_if_needed(double min_confidence) {
    // Does nothing while the investigation engine is not running or no belief reaches
    // min_confidence. The question is the belief's subject, predicate and object joined by spaces.
    if (!investigation_engine_.running.load()) return;
    const std::optional<Belief> found = belief_engine_.strongest_belief(min_confidence);
    if (!found) return;
    const Belief& strongest = *found;
    const std::string question = strongest.subject + " " + strongest.predicate + " " + strongest.object;
    // An empty subject is contained in every question: nothing starts while
    // any investigation runs.
    for (const InvestigationReport& active : investigation_engine_.get_active_investigations()) {
        // Any running investigation whose query contains the subject blocks a new start.
        if (active.query.find(strongest.subject) != std::string::npos) return;
    }
    const std::uint64_t now = clock_.now_ns();
    std::optional<std::uint64_t> previous;
    {
        std::lock_guard<std::mutex> lock(asked_mutex_);
        auto it = last_asked_ns_.find(question);
        if (it != last_asked_ns_.end()) {
            // A clock set back counts as recent rather than as a wrapped difference.
            if (now < it->second || now - it->second < kRepeatAfterNs) return;
            previous = it->second;
        } else if (last_asked_ns_.size() >= kMaxRememberedQuestions) {
            std::erase_if(last_asked_ns_, [now](const auto& entry) {
                return now >= entry.second && now - entry.second >= kRepeatAfterNs;
            });
            // Still full of recent questions: the oldest may be asked again early.
            if (last_asked_ns_.size() >= kMaxRememberedQuestions) {
                // Scans the whole table for the lowest stamp.
                last_asked_ns_.erase(std::min_element(last_asked_ns_.begin(), last_asked_ns_.end(),
                                                      [](const auto& a, const auto& b) { return a.second < b.second; }));
            }
        }
        // Reserved before the start, so a racing update cannot ask it twice.
        last_asked_ns_[question] = now;
    }
    // A start refused at the worker limit is not remembered: the next belief
    // update may try again.
    const std::uint64_t started = investigation_engine_.start_investigation(question);
    // A result of 0 is a refused start.
    if (started == 0) {
        std::lock_guard<std::mutex> lock(asked_mutex_);
        auto it = last_asked_ns_.find(question);
        // The stamp is undone only if it still holds this call's `now`. A newer reservation made
        // by a racing update is left in place.
        if (it != last_asked_ns_.end() && it->second == now) {
            if (previous) {
                // A question asked before gets its old stamp back, so the repeat interval counts
                // from the earlier ask.
                it->second = *previous;
            } else {
                last_asked_ns_.erase(it);
            }
        }
        return;
    }
    Logger::log(LogLevel::INFO, kPipelineComponent,
                "Triggered investigation " + std::to_string(started) + " for a high-confidence belief");
}

// ---- Typed handlers ----

void PipelineOrchestrator::on_graph_stream_event(const graph_stream::GraphStreamEvent& event) {
    if (!running_.load()) return;
    advance_to_phase(PipelinePhase::Observation);

    struct End {
        std::uint64_t graph_id;
        std::string name;
        std::string key;
    };
    // An end missing from the graph keeps the key "entity_<id>" and an empty name, and the key
    // then also serves as its name.
    End ends[2] = {{event.src_id, {}, "entity_" + std::to_string(event.src_id)},
                   {event.dst_id, {}, "entity_" + std::to_string(event.dst_id)}};
    {
        // Held for the two lookups only; the world model takes its own lock
        // after this one is released.
        std::shared_lock<GraphMutex> graph_lock(graph_.get_mutex());
        for (End& end : ends) {
            auto it = graph_.entities.find(end.graph_id);
            if (it == graph_.entities.end()) continue;
            end.name = it->second.name;
            // An end found in the graph is keyed by process pid and birth time, and takes the
            // graph's name.
            end.key = "process_" + std::to_string(it->second.pid) + "_" + std::to_string(it->second.birth_ts);
        }
    }
    std::uint64_t ids[2] = {0, 0};
    for (int i = 0; i < 2; ++i) {
        const End& end = ends[i];
        // Both ends are passed to create_entity on every stream event. Each returned id is used
        // for the last-seen update and the relationship that follow.
        ids[i] = world_model_.create_entity(EntityType::APPLICATION, end.name.empty() ? end.key : end.name, end.key);
    }
    // Last-seen is the event's own timestamp, not the time of handling.
    for (std::uint64_t id : ids) world_model_.update_entity_last_seen(id, event.timestamp_ns);
    world_model_.create_relationship(ids[0], ids[1],
                                     WorldModel::relationship_type_for_edge(static_cast<std::uint8_t>(event.edge_type)),
                                     0.9);
    advance_to_phase(PipelinePhase::GraphUpdate);
}

// Connector observations only advance the phase and, at debug level, log the connector and entity.
// Nothing is written to the world model.
void PipelineOrchestrator::on_connector_observation(const ConnectorObservationEvent& event) {
    if (!running_.load()) return;
    advance_to_phase(PipelinePhase::Observation);
    if (pipeline_debug_logging()) {
        Logger::log(LogLevel::DEBUG, kPipelineComponent,
                    "Connector observation from " + util::log_safe(event.connector_id) + ": " +
                        util::log_safe(event.entity_name) + " (" + util::log_safe(event.entity_type) + ")");
    }
    advance_to_phase(PipelinePhase::GraphUpdate);
}

// Relies on the gate alone and has no running_ check. mark_processed publishes the processed
// event, so on_attention_processed may run before this handler returns.
void PipelineOrchestrator::on_attention_priority(const attention::AttentionPriorityEvent& event) {
    const attention::AttentionPriority& priority = event.priority;
    Logger::log(LogLevel::INFO, kPipelineComponent,
                "High attention priority: " + std::to_string(priority.id) +
                    " score=" + util::fixed_number(static_cast<double>(priority.attention_score), 6) +
                    " type=" + std::to_string(priority.target_type));
    // Publishes the processed event; no lock of ours is held.
    attention_engine_.mark_processed(priority.id);
    std::unique_lock<std::shared_mutex> lock(metrics_mutex_);
    // Counted as a processed event, with no time added to total_processing_ns.
    ++metrics_.events_processed;
}

void PipelineOrchestrator::on_attention_processed(const attention::AttentionProcessedEvent& event) {
    if (pipeline_debug_logging()) {
        Logger::log(LogLevel::DEBUG, kPipelineComponent,
                    "Attention priority processed: " + std::to_string(event.priority_id) + " at " +
                        std::to_string(event.processed_at_ns));
    }
}

void PipelineOrchestrator::on_attention_backlog(const attention::AttentionBacklogEvent& event) {
    Logger::log(LogLevel::WARN, kPipelineComponent,
                "Attention backlog: " + std::to_string(event.unprocessed_count) + " / " +
                    std::to_string(event.backlog_threshold));
    {
        std::unique_lock<std::shared_mutex> lock(metrics_mutex_);
        // Every backlog event counts toward backpressure_events, whether or not it crosses the
        // threshold.
        ++metrics_.backpressure_events;
    }
    // Turns on only when strictly above the event's own threshold: 101 of 100 does, 100 of 100
    // does not.
    if (event.unprocessed_count > event.backlog_threshold) {
        backpressure_.store(true);
        Logger::log(LogLevel::WARN, kPipelineComponent, "Backpressure activated due to attention backlog");
    }
}

}  // namespace velmor::intelligence
