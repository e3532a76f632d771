// The attention engine's priority events; the pipeline orchestrator follows
// all three by type.
#pragma once

#include <cstdint>
#include <utility>

#include "event_bus/event.h"
#include "perception/attention_priority.h"

namespace velmor::attention {

// Carries its own copy of the priority and is published at HIGH bus priority with source
// "AttentionEngine".
class AttentionPriorityEvent : public event_bus::Event {
    VELMOR_EVENT_TYPE(AttentionPriorityEvent)

public:
    explicit AttentionPriorityEvent(AttentionPriority priority)
        : event_bus::Event("AttentionEngine", event_bus::EventPriority::HIGH), priority(std::move(priority)) {}

    AttentionPriority priority;
};

// NORMAL priority. It identifies a priority by id and records when it was processed, in clock
// nanoseconds.
class AttentionProcessedEvent : public event_bus::Event {
    VELMOR_EVENT_TYPE(AttentionProcessedEvent)

public:
    AttentionProcessedEvent(std::uint64_t priority_id, std::uint64_t processed_at_ns)
        : event_bus::Event("AttentionEngine", event_bus::EventPriority::NORMAL),
          priority_id(priority_id),
          processed_at_ns(processed_at_ns) {}

    std::uint64_t priority_id;
    std::uint64_t processed_at_ns;
};

// HIGH priority. It carries the unprocessed count together with the threshold it was compared
// against, both as given to the constructor.
class AttentionBacklogEvent : public event_bus::Event {
    VELMOR_EVENT_TYPE(AttentionBacklogEvent)

public:
    AttentionBacklogEvent(std::uint64_t unprocessed_count, std::uint64_t backlog_threshold)
        : event_bus::Event("AttentionEngine", event_bus::EventPriority::HIGH),
          unprocessed_count(unprocessed_count),
          backlog_threshold(backlog_threshold) {}

    std::uint64_t unprocessed_count;
    std::uint64_t backlog_threshold;
};

}  // namespace velmor::attention
