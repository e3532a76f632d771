// What the pattern engine asks of a detector: a name to store it under, the
// kind of pattern it finds, and patterns from a list of observations. The
// engine runs detectors one at a time, so an implementation needs no guard
// against a second detection running beside the first.
#pragma once

#include <string>
#include <vector>

#include "reasoning/pattern.h"

namespace velmor::reasoning {

class PatternDetector {
public:
    virtual ~PatternDetector() = default;

    virtual std::string get_detector_name() const = 0;
    virtual PatternType get_pattern_type() const = 0;
    virtual std::vector<Pattern> detect_patterns(const std::vector<PatternObservation>& observations) = 0;
    virtual float calculate_confidence(const Pattern& pattern) const = 0;
};

}  // namespace velmor::reasoning
