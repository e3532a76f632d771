// Announced on the bus each time the learning engine changes the scorer
// weights. Nothing subscribes to it by type; it reaches the bus's
// every-event subscribers (the web event stream).
#pragma once

#include <cstdint>

#include "event_bus/event.h"
#include "reasoning/confidence_model.h"

namespace velmor::learning {

class WeightUpdateEvent : public event_bus::Event {
    VELMOR_EVENT_TYPE(WeightUpdateEvent)
public:
    WeightUpdateEvent(const ScorerWeights& old_weights, const ScorerWeights& new_weights, std::uint64_t feedback_count,
                      std::uint64_t timestamp_ns)
        : Event("LearningEngine", event_bus::EventPriority::NORMAL),
          old_weights(old_weights),
          new_weights(new_weights),
          feedback_count(feedback_count),
          timestamp_ns(timestamp_ns) {}

    ScorerWeights old_weights;
    ScorerWeights new_weights;
    std::uint64_t feedback_count;  // records added since the previous announcement
    std::uint64_t timestamp_ns;
};

}  // namespace velmor::learning
