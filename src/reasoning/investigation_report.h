// The record of one investigation and the event that announces a finished one.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "event_bus/event.h"
#include "intelligence/knowledge/provenance.h"
#include "reasoning/hypothesis.h"
#include "reasoning/reasoning_result.h"

namespace velmor::intelligence {

struct InvestigationReport {
    std::uint64_t id = 0;
    std::string query;
    std::string answer;
    std::vector<Hypothesis> hypotheses;  // highest confidence first
    // A copy of the first hypothesis that also carries the answer's evidence lines.
    Hypothesis best_hypothesis;
    std::vector<std::string> recommended_next_steps;
    std::uint64_t started_at_ns = 0;
    std::uint64_t completed_at_ns = 0;  // 0 while running
    Provenance provenance;
    reasoning::ReasoningResult reasoning_result;  // empty when the question names no entity
};

class InvestigationCompleteEvent : public event_bus::Event {
    VELMOR_EVENT_TYPE(InvestigationCompleteEvent)
public:
    explicit InvestigationCompleteEvent(InvestigationReport finished)
        : Event("InvestigationEngine", event_bus::EventPriority::HIGH), report(std::move(finished)) {}

    InvestigationReport report;
};

}  // namespace velmor::intelligence
