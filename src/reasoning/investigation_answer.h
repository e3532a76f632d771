// The plain-language answer of an investigation and its evidence lines, from the
// machine's figures gathered once by the engine (one process-list fetch per
// investigation, shared with the evidence collection).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "reasoning/investigation_records.h"

namespace velmor {
class TemporalDeltaTracker;
class ExplanationEngine;
}  // namespace velmor

namespace velmor::intelligence {

struct AnswerInputs {
    // The provider's list as fetched; empty when there is no provider.
    std::vector<ProcessStats> processes;
    std::uint64_t process_total = 0;   // graph entities
    std::uint64_t blocking_total = 0;  // open BLOCKS edges
    double battery_percent = -1.0;     // -1: no battery line anywhere
    bool charging = false;
    const TemporalDeltaTracker* delta_tracker = nullptr;
    const ExplanationEngine* explanation_engine = nullptr;
};

// Per-application totals keyed by the lower-cased process name.
std::vector<AggregatedAppStats> aggregate_by_name(const std::vector<ProcessStats>& processes);

// "1.5 GB", "512 MB".
std::string format_memory(double mb);

// The answer text; every non-empty evidence line is appended to `evidence`
// when it is not null.
std::string generate_answer(const std::string& question, const AnswerInputs& inputs,
                            std::vector<std::string>* evidence);

}  // namespace velmor::intelligence
