// The bus notice of a pattern the engine has just kept, with the detector
// that found it. Published only while discovery notifications are on.
#pragma once

#include <string>
#include <utility>

#include "event_bus/event.h"
#include "reasoning/pattern.h"

namespace velmor::reasoning {

class PatternDiscoveryEvent : public event_bus::Event {
    VELMOR_EVENT_TYPE(PatternDiscoveryEvent)
public:
    PatternDiscoveryEvent(Pattern pattern, std::string detector_name)
        : Event("PatternEngine", event_bus::EventPriority::NORMAL),
          pattern(std::move(pattern)),
          detector_name(std::move(detector_name)) {}

    Pattern pattern;
    std::string detector_name;
};

}  // namespace velmor::reasoning
