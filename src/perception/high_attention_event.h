// Announced by the attention engine when a process's attention score reaches
// the alert threshold; the mode controller and the web event stream follow it.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "event_bus/event.h"

namespace velmor::attention {

class HighAttentionEvent : public event_bus::Event {
    VELMOR_EVENT_TYPE(HighAttentionEvent)

public:
    HighAttentionEvent(std::uint64_t entity_id, float score, std::vector<std::string> reasons = {})
        : event_bus::Event("AttentionEngine", event_bus::EventPriority::HIGH),
          entity_id(entity_id),
          score(score),
          reasons(std::move(reasons)) {}

    std::uint64_t entity_id;  // the process id the engine keys its scores by
    float score;
    std::vector<std::string> reasons;
};

}  // namespace velmor::attention
