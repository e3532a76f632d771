// The analysis side of the daemon when intelligence_enabled is on: the bus
// dispatcher, the inference and attention engines, the intelligence scheduler
// and the mode controller's subscription. One object builds and configures
// them at start-up, starts them, health-checks them in the supervision loop
// and stops them in the shutdown's order, so the daemon holds one member.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "event_bus/subscription.h"
#include "modes/intelligence_scheduler.h"
#include "perception/attention_engine.h"
#include "perception/inference_engine.h"
#include "query/collaborator_adapters.h"
#include "util/clock.h"

namespace velmor {
struct VelmorConfig;
class AdaptiveSampler;
class TemporalGraph;
namespace event_bus {
class EventBus;
}
namespace query {
class QueryEngine;
}
}  // namespace velmor

namespace velmor::daemon {

class ModeRules;

class IntelligenceStack {
public:
    IntelligenceStack(TemporalGraph& graph, event_bus::EventBus& bus,
                      const util::Clock& clock = util::SystemClock::instance());
    // Stops whatever is still running, without saving.
    ~IntelligenceStack();
    IntelligenceStack(const IntelligenceStack&) = delete;
    IntelligenceStack& operator=(const IntelligenceStack&) = delete;

    // Start-up step 17: the dispatcher, both engines configured from the keys
    // with the attention history loaded, the scheduler started in the
    // sampler's mode and registered as its third mode callback, and the mode
    // controller's subscription; then hand_to(query).
    void build(const VelmorConfig& config, AdaptiveSampler& sampler, ModeRules& rules, query::QueryEngine& query);
    // The query engine's views of the engines and the scheduler (SHOW INFO,
    // PATTERNS, SET MODE).
    void hand_to(query::QueryEngine& engine);
    // Start-up step 20: inference, then attention.
    void start_engines();

    // Shutdown step 2, after the collector.
    void stop_scheduler();
    // Shutdown step 8: with saves, its lines and the attention history; then
    // the engines in reverse order, the mode controller and the dispatcher.
    void shut_down(const std::string& attention_history_path, bool with_saves);

    // The supervision loop's health check: an engine found stopped three
    // checks running is restarted; a stopped dispatcher at once.
    void check_health();

    // The configuration reload's live settings.
    void set_attention_weights(float rarity, float confidence, float rate, float recency);
    void set_attention_alert_threshold(float threshold);
    void set_attention_window_ns(std::uint64_t ns);
    void set_inference_min_confidence(float value);

    inference::InferenceEngine* inference() const { return inference_.get(); }
    attention::AttentionEngine* attention() const { return attention_.get(); }
    IntelligenceScheduler* scheduler() const { return scheduler_.get(); }
    int strikes(const std::string& engine) const;

private:
    template <class Engine>
    void check_engine(const char* name, Engine* engine);

    TemporalGraph& graph_;
    event_bus::EventBus& bus_;
    const util::Clock& clock_;
    std::unique_ptr<inference::InferenceEngine> inference_;
    std::unique_ptr<attention::AttentionEngine> attention_;
    // Shared with the sampler's mode callback, which cannot be removed and so
    // may outlive this object.
    std::shared_ptr<IntelligenceScheduler> scheduler_;
    std::unique_ptr<query::InferencePatterns> patterns_view_;
    std::unique_ptr<query::AttentionEntities> entities_view_;
    std::unique_ptr<query::SchedulerHandle> scheduler_view_;
    std::unique_ptr<event_bus::Subscription> mode_controller_;
    // Consecutive health checks that found each engine stopped.
    std::map<std::string, int> strikes_;
};

}  // namespace velmor::daemon
