// How a connector describes an outside entity (and optionally a relationship
// to a second one) to the world model: the git and calendar connectors
// publish it, the world model learns entities from it.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "event_bus/event.h"

namespace velmor::intelligence {

class ConnectorObservationEvent : public event_bus::Event {
    VELMOR_EVENT_TYPE(ConnectorObservationEvent)

public:
    ConnectorObservationEvent() : event_bus::Event("ConnectorObservation", event_bus::EventPriority::NORMAL) {}

    std::string connector_id;
    std::string entity_name;
    std::string entity_id;
    std::string entity_type;  // one of the world model's entity-type names
    std::string related_entity_name;
    std::string related_entity_id;
    std::string relationship;
    std::unordered_map<std::string, std::string> properties;
    std::uint64_t timestamp_ns = 0;  // wall clock; 0: leave the last-seen time alone
    // Also the strength of the relationship, when there is one.
    double confidence = 0.8;
};

}  // namespace velmor::intelligence
