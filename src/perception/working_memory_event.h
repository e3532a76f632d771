// Announced by the working memory when a window, tab or activity changes, once
// a bus is set and change notifications are switched on.
#pragma once

#include <string>
#include <utility>

#include "event_bus/event.h"

namespace velmor::perception {

class WorkingMemoryEvent : public event_bus::Event {
    VELMOR_EVENT_TYPE(WorkingMemoryEvent)

public:
    WorkingMemoryEvent(std::string change_type, std::string item_id)
        : event_bus::Event("WorkingMemory", event_bus::EventPriority::NORMAL),
          change_type(std::move(change_type)),
          item_id(std::move(item_id)) {}

    std::string change_type;
    std::string item_id;
};

}  // namespace velmor::perception
