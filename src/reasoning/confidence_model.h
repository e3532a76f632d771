// The scorer weights the learning engine tunes, and the rule that nudges them
// after one piece of feedback. The engine owns one model and serializes every
// call to it; the model itself holds no lock.
#pragma once

#include <cstdint>
#include <vector>

#include "reasoning/feedback_record.h"

namespace velmor::learning {

struct ScorerWeights {
    float w1_temporal = 0.4f;
    float w2_hold = 0.35f;
    float w3_resource = 0.25f;
    float lambda = 0.1f;
};

// True when every weight is a finite number of at least 0: anything else
// would reach the scorer as nan or infinity and be written back to the file.
bool weights_usable(const ScorerWeights& weights);

// Divides the first three by their sum when it is greater than 0; lambda is
// never normalised.
ScorerWeights normalized(ScorerWeights weights);

class ConfidenceModel {
public:
    static constexpr float kDefaultLearningRate = 0.01f;

    const ScorerWeights& get_weights() const { return weights; }
    void set_weights(const ScorerWeights& w);
    // One feedback step of size `rate`; predicted is the engine's p, the factors
    // are the record's (-1 when not given).
    void update_weights(FeedbackVerdict verdict, float predicted, float temporal, float hold, float resource,
                        float rate);
    void reset_to_defaults();
    // Mean absolute difference of corresponding elements; 0 when either list is
    // empty or their lengths differ.
    float get_calibration_error(const std::vector<float>& predicted, const std::vector<float>& actual) const;

    ScorerWeights weights;
    // Kept for the model's shape; every update is given its rate explicitly.
    float learning_rate = kDefaultLearningRate;
};

}  // namespace velmor::learning
