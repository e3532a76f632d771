// The event-driven side of orchestration. It follows every event on the bus:
// it tracks which stage of the processing pipeline the system is in and how
// often and how long each is entered, copies every graph edge into the world
// model, starts a background investigation about the strongest belief when a
// belief changes (a question is asked again only five minutes after its last
// start), and switches to refusing observations when the attention engine
// reports a backlog beyond its threshold.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "event_bus/subscription.h"
#include "util/clock.h"

namespace velmor {
class TemporalGraph;
namespace event_bus {
class Event;
class EventBus;
}  // namespace event_bus
namespace graph_stream {
class GraphStreamEvent;
}
namespace attention {
class AttentionEngine;
class AttentionPriorityEvent;
class AttentionProcessedEvent;
class AttentionBacklogEvent;
}  // namespace attention
}  // namespace velmor

namespace velmor::intelligence {

class WorldModel;
class BeliefEngine;
class InvestigationEngine;
class ConnectorObservationEvent;

enum class PipelinePhase : std::int32_t {
    Observation = 0,
    FeatureExtraction = 1,
    GraphUpdate = 2,
    BeliefUpdate = 3,
    MemoryUpdate = 4,
    Reasoning = 5,
    Investigation = 6,
    Learning = 7,
    Prediction = 8,
    Planning = 9,
    Recommendation = 10,
    Attention = 11,
    Complete = 12,
};

// "Observation" … "Complete"; "Unknown" for any other value.
const char* pipeline_phase_to_string(PipelinePhase phase);

struct PipelineMetrics {
    std::uint64_t events_processed = 0;
    std::uint64_t events_dropped = 0;
    std::uint64_t processing_errors = 0;
    std::uint64_t total_processing_ns = 0;
    std::uint64_t avg_processing_ns = 0;  // total / processed, 0 before the first event
    std::unordered_map<PipelinePhase, std::uint64_t> phase_entries;
    std::unordered_map<PipelinePhase, std::uint64_t> phase_time_ns;
    std::uint64_t backpressure_events = 0;
    std::uint64_t errors_reported = 0;
};

class PipelineOrchestrator {
public:
    // A question is asked again only this long after its last start: without
    // it, nearly every observed edge would start the same investigation anew.
    static constexpr std::uint64_t kRepeatAfterNs = 300ULL * 1'000'000'000ULL;
    // Questions remembered for the repeat rule; beyond it the oldest is forgotten.
    static constexpr std::size_t kMaxRememberedQuestions = 1024;
    // Under backpressure every event is refused; the refusals are logged at
    // most this often, with their count.
    static constexpr std::uint64_t kDropReportIntervalNs = 60ULL * 1'000'000'000ULL;
    static constexpr std::uint64_t kDefaultBackpressureThreshold = 10'000;

    // (phase name, message)
    using ErrorHandler = std::function<void(const std::string&, const std::string&)>;

    PipelineOrchestrator(event_bus::EventBus& bus, TemporalGraph& graph, WorldModel& world_model,
                         BeliefEngine& belief_engine, InvestigationEngine& investigation_engine,
                         attention::AttentionEngine& attention_engine,
                         const util::Clock& clock = util::SystemClock::instance());
    ~PipelineOrchestrator();
    PipelineOrchestrator(const PipelineOrchestrator&) = delete;
    PipelineOrchestrator& operator=(const PipelineOrchestrator&) = delete;

    // Both idempotent. stop() returns once no handler of this orchestrator
    // runs any more (unless called from one of them).
    void start();
    void stop();
    bool is_running() const { return running_.load(); }

    PipelinePhase get_current_phase() const { return current_phase_.load(); }
    bool is_under_backpressure() const { return backpressure_.load(); }

    // A value outside the named phases is ignored.
    void advance_to_phase(PipelinePhase phase);
    void process_event(const event_bus::Event& event);
    void process_world_model_update(const event_bus::Event& event);
    void report_error(const std::string& phase, const std::string& message);

    PipelineMetrics get_metrics() const;
    void reset_metrics();
    void set_backpressure_threshold(std::uint64_t threshold);
    std::uint64_t get_backpressure_threshold() const { return backpressure_threshold_.load(); }
    // An empty handler takes the handler away again.
    void set_error_handler(ErrorHandler handler);

    void on_observation_event(const event_bus::Event& event);
    void on_graph_updated(const event_bus::Event& event);
    void on_belief_updated(const event_bus::Event& event);
    void on_graph_stream_event(const graph_stream::GraphStreamEvent& event);
    void on_connector_observation(const ConnectorObservationEvent& event);
    void on_attention_priority(const attention::AttentionPriorityEvent& event);
    void on_attention_processed(const attention::AttentionProcessedEvent& event);
    void on_attention_backlog(const attention::AttentionBacklogEvent& event);
    void trigger_investigation_if_needed(double min_confidence);

private:
    // Shared by the subscriptions of one start(): a delivery that copied a
    // callback before it was unsubscribed finds the gate closed, and stop()
    // waits for those already past it, so no handler outlives the object.
    struct HandlerGate {
        std::atomic<bool> open{true};
        std::atomic<int> in_flight{0};
    };
    template <typename E>
    std::function<void(const E&)> gated(void (PipelineOrchestrator::*handler)(const E&));

    // Microseconds of the monotonic clock; spans are credited in nanoseconds.
    std::uint64_t now_us() const;
    static std::uint64_t span_ns(std::uint64_t t0_us, std::uint64_t t1_us);
    void add_phase_time(PipelinePhase phase, std::uint64_t t0_us);
    void count_processing_error();

    event_bus::EventBus& bus_;
    TemporalGraph& graph_;
    WorldModel& world_model_;
    BeliefEngine& belief_engine_;
    InvestigationEngine& investigation_engine_;
    attention::AttentionEngine& attention_engine_;
    const util::Clock& clock_;

    std::atomic<bool> running_{false};
    std::atomic<PipelinePhase> current_phase_{PipelinePhase::Observation};
    std::atomic<std::uint64_t> backpressure_threshold_{kDefaultBackpressureThreshold};
    // Set by a backlog beyond its threshold and never cleared.
    std::atomic<bool> backpressure_{false};

    // Guards the counters and both phase maps; never held across a call into
    // another engine, the error handler or the logger.
    mutable std::shared_mutex metrics_mutex_;
    PipelineMetrics metrics_;
    std::uint64_t drops_unreported_ = 0;
    std::uint64_t last_drop_report_ns_ = 0;
    bool drop_reported_ = false;

    std::mutex handler_mutex_;
    ErrorHandler error_handler_;

    // start() and stop() are serialised; the gate belongs to the current start.
    std::mutex lifecycle_mutex_;
    std::shared_ptr<HandlerGate> gate_;
    std::unique_ptr<event_bus::Subscription> subscriptions_[8];

    // Question → wall-clock time of its last start, for the repeat rule. The bus dispatcher is the usual caller; a direct publisher's thread
    // may race it, so the check and the reservation are one step.
    std::mutex asked_mutex_;
    std::unordered_map<std::string, std::uint64_t> last_asked_ns_;
};

}  // namespace velmor::intelligence
