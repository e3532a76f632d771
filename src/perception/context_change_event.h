// Announced by the context service when a watched value changes, once a bus is
// set and change notifications are switched on.
#pragma once

#include <string>
#include <utility>

#include "event_bus/event.h"

namespace velmor::context {

class ContextChangeEvent : public event_bus::Event {
    VELMOR_EVENT_TYPE(ContextChangeEvent)

public:
    ContextChangeEvent(std::string key, std::string old_value, std::string new_value,
                       event_bus::EventPriority priority)
        : event_bus::Event("ContextService", priority),
          key(std::move(key)),
          old_value(std::move(old_value)),
          new_value(std::move(new_value)) {}

    std::string key;
    std::string old_value;
    std::string new_value;
};

}  // namespace velmor::context
