// A uniform record of an explained result, with the one-line JSON form that
// shows it.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "intelligence/knowledge/provenance.h"

namespace velmor::intelligence {

struct EngineOutput {
    std::string result_type;
    std::string result;
    double confidence = 0.0;
    std::pair<double, double> uncertainty_bounds{0.0, 0.0};  // low, high
    std::vector<EvidenceEntry> evidence;
    std::vector<std::pair<std::string, double>> alternatives;  // description, confidence
    Provenance provenance;
    std::string reasoning_steps;

    // One line of JSON without white space; numbers as %g writes them, a
    // non-finite number as 0 so the text always parses.
    std::string to_json() const;
};

}  // namespace velmor::intelligence
