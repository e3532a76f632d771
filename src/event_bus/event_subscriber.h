// Interface for objects that want every event on the bus; EventBus::subscribe
// registers one as a subscriber to all events under its own name.
#pragma once

#include <string>

#include "event_bus/event.h"

namespace velmor::event_bus {

class EventSubscriber {
public:
    virtual ~EventSubscriber() = default;
    virtual void on_event(const Event& event) = 0;
    virtual const std::string& get_subscriber_name() const = 0;
};

}  // namespace velmor::event_bus
