// Bus events of the reasoning engine: one ReasoningCompleteEvent per analysis
// (the learning engine and the web event stream subscribe to it) and the
// influence tracker's change notice.
#pragma once

#include <cstdint>
#include <utility>

#include "event_bus/event.h"
#include "reasoning/reasoning_result.h"

namespace velmor::reasoning {

class ReasoningCompleteEvent : public event_bus::Event {
    VELMOR_EVENT_TYPE(ReasoningCompleteEvent)
public:
    ReasoningCompleteEvent(std::uint64_t entity_id, ReasoningResult result, std::uint64_t analyzed_at_ns)
        : Event("ReasoningEngine", event_bus::EventPriority::HIGH),
          entity_id(entity_id),
          result(std::move(result)),
          analyzed_at_ns(analyzed_at_ns) {}

    std::uint64_t entity_id;
    ReasoningResult result;
    std::uint64_t analyzed_at_ns;  // wall-clock ns when the analysis began
};

class InfluenceChangeEvent : public event_bus::Event {
    VELMOR_EVENT_TYPE(InfluenceChangeEvent)
public:
    InfluenceChangeEvent(std::uint64_t entity_id, float old_influence, float new_influence, std::uint64_t timestamp_ns)
        : Event("InfluenceTracker", event_bus::EventPriority::NORMAL),
          entity_id(entity_id),
          old_influence(old_influence),
          new_influence(new_influence),
          timestamp_ns(timestamp_ns) {}

    std::uint64_t entity_id;
    float old_influence;
    float new_influence;
    std::uint64_t timestamp_ns;
};

}  // namespace velmor::reasoning
