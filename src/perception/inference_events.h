// The two events the inference engine publishes. Nobody subscribes to them by
// type; subscribers of every event (the web stream, for one) receive them.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "event_bus/event.h"

namespace velmor::inference {

class PatternDetectedEvent : public event_bus::Event {
    VELMOR_EVENT_TYPE(PatternDetectedEvent)

public:
    PatternDetectedEvent(std::string pattern_name, std::uint64_t structural_hash, std::uint32_t occurrence_count,
                         std::vector<std::uint64_t> pids)
        : event_bus::Event("PatternRecognizer", event_bus::EventPriority::HIGH),
          pattern_name(std::move(pattern_name)),
          structural_hash(structural_hash),
          occurrence_count(occurrence_count),
          pids(std::move(pids)) {}

    std::string pattern_name;
    std::uint64_t structural_hash;
    std::uint32_t occurrence_count;
    std::vector<std::uint64_t> pids;
};

class InferenceResultEvent : public event_bus::Event {
    VELMOR_EVENT_TYPE(InferenceResultEvent)

public:
    InferenceResultEvent(std::uint64_t source_id, std::uint64_t target_id, std::string relationship_type,
                         float confidence, std::vector<std::string> evidence)
        : event_bus::Event("InferenceEngine", event_bus::EventPriority::NORMAL),
          source_id(source_id),
          target_id(target_id),
          relationship_type(std::move(relationship_type)),
          confidence(confidence),
          evidence(std::move(evidence)) {}

    std::uint64_t source_id;  // process ids, as the extractor gave them
    std::uint64_t target_id;
    std::string relationship_type;
    float confidence;  // as inferred, not clamped
    std::vector<std::string> evidence;
};

}  // namespace velmor::inference
