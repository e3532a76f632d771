#include "reasoning/confidence_model.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace velmor::learning {

bool weights_usable(const ScorerWeights& w) {
    for (float v : {w.w1_temporal, w.w2_hold, w.w3_resource, w.lambda}) {
        if (!std::isfinite(v) || v < 0.0f) return false;
    }
    return true;
}

ScorerWeights normalized(ScorerWeights w) {
    // Summed in double: three weights near the float maximum would overflow a
    // float sum to infinity and turn every weight into 0.
    const double sum = static_cast<double>(w.w1_temporal) + w.w2_hold + w.w3_resource;
    if (sum > 0.0) {
        w.w1_temporal = static_cast<float>(w.w1_temporal / sum);
        w.w2_hold = static_cast<float>(w.w2_hold / sum);
        w.w3_resource = static_cast<float>(w.w3_resource / sum);
    }
    return w;
}

void ConfidenceModel::set_weights(const ScorerWeights& w) { weights = normalized(w); }

void ConfidenceModel::update_weights(FeedbackVerdict verdict, float predicted, float temporal, float hold,
                                     float resource, float rate) {
    float error = 0.0f;
    switch (verdict) {
        case FeedbackVerdict::CORRECT: error = 1.0f - predicted; break;
        case FeedbackVerdict::INCORRECT: error = predicted - 1.0f; break;
        default: error = (1.0f - predicted) * 0.5f; break;  // PARTIAL and any unknown verdict
    }
    const float step = rate * error;
    // max(0, nan) is 0: a nan prediction would zero every weight rather than
    // show up as nan, so such a step is no step.
    if (!std::isfinite(step)) return;
    // A factor not given (-1), not a number or infinite counts as 0.1; an
    // infinite one would make the normalised weights nan.
    auto factor = [](float f) { return (std::isfinite(f) && f >= 0.0f) ? f : 0.1f; };
    ScorerWeights next = weights;
    next.w1_temporal = std::max(0.0f, weights.w1_temporal + step * factor(temporal));
    next.w2_hold = std::max(0.0f, weights.w2_hold + step * factor(hold));
    next.w3_resource = std::max(0.0f, weights.w3_resource + step * factor(resource));
    next = normalized(next);
    // A prediction or factor large enough to overflow leaves the weights as
    // they were rather than letting infinity or nan reach the scorer.
    if (weights_usable(next)) weights = next;
}

void ConfidenceModel::reset_to_defaults() { weights = ScorerWeights{}; }

float ConfidenceModel::get_calibration_error(const std::vector<float>& predicted,
                                             const std::vector<float>& actual) const {
    if (predicted.empty() || actual.empty() || predicted.size() != actual.size()) return 0.0f;
    double total = 0.0;
    for (std::size_t i = 0; i < predicted.size(); ++i) total += std::fabs(predicted[i] - actual[i]);
    return static_cast<float>(total / static_cast<double>(predicted.size()));
}

}  // namespace velmor::learning
