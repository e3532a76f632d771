// The event-driven side of orchestration. For now it does one thing: when a
// belief changes, it starts a background investigation about the strongest
// belief, unless one about the same subject is running or the same question
// was asked in the last five minutes.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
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
namespace attention {
class AttentionEngine;
}
}  // namespace velmor

namespace velmor::intelligence {

class WorldModel;
class BeliefEngine;
class InvestigationEngine;

class PipelineOrchestrator {
public:
    // A question is asked again only this long after its last start: without
    // it, nearly every observed edge would start the same investigation anew.
    static constexpr std::uint64_t kRepeatAfterNs = 300ULL * 1'000'000'000ULL;

    PipelineOrchestrator(event_bus::EventBus& bus, TemporalGraph& graph, WorldModel& world_model,
                         BeliefEngine& belief_engine, InvestigationEngine& investigation_engine,
                         attention::AttentionEngine& attention_engine,
                         const util::Clock& clock = util::SystemClock::instance());
    ~PipelineOrchestrator();
    PipelineOrchestrator(const PipelineOrchestrator&) = delete;
    PipelineOrchestrator& operator=(const PipelineOrchestrator&) = delete;

    void start();
    void stop();
    bool is_running() const { return running_.load(); }

    void on_belief_updated(const event_bus::Event& event);
    void trigger_investigation_if_needed(double min_confidence);

private:
    bool asked_recently(const std::string& question, std::uint64_t now);
    void remember_asked(const std::string& question, std::uint64_t now);

    event_bus::EventBus& bus_;
    TemporalGraph& graph_;
    WorldModel& world_model_;
    BeliefEngine& belief_engine_;
    InvestigationEngine& investigation_engine_;
    attention::AttentionEngine& attention_engine_;
    const util::Clock& clock_;

    std::atomic<bool> running_{false};
    std::unique_ptr<event_bus::Subscription> belief_update_;
    // The bus dispatcher is the only caller today; the lock keeps a direct
    // publisher's thread safe too.
    std::mutex asked_mutex_;
    std::unordered_map<std::string, std::uint64_t> last_asked_ns_;
};

}  // namespace velmor::intelligence
