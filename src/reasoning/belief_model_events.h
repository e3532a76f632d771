// Bus events of the belief model and the belief decay system: a belief formed
// from a pattern, and a tracked belief's confidence lowered by decay.
#pragma once

#include <string>
#include <utility>

#include "event_bus/event.h"
#include "reasoning/belief_model.h"

namespace velmor::reasoning {

class BeliefFormationEvent : public event_bus::Event {
    VELMOR_EVENT_TYPE(BeliefFormationEvent)
public:
    BeliefFormationEvent(Belief belief, std::string pattern_id)
        : Event("BeliefModel", event_bus::EventPriority::NORMAL),
          belief(std::move(belief)),
          pattern_id(std::move(pattern_id)) {}

    Belief belief;
    std::string pattern_id;
};

class BeliefDecayEvent : public event_bus::Event {
    VELMOR_EVENT_TYPE(BeliefDecayEvent)
public:
    BeliefDecayEvent(std::string belief_id, float old_confidence, float new_confidence)
        : Event("BeliefDecaySystem", event_bus::EventPriority::NORMAL),
          belief_id(std::move(belief_id)),
          old_confidence(old_confidence),
          new_confidence(new_confidence) {}

    std::string belief_id;
    float old_confidence;
    float new_confidence;
};

}  // namespace velmor::reasoning
