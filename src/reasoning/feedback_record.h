// One user judgement of an explanation, as the query language's FEEDBACK and the
// web feedback route build it and the learning engine keeps it.
#pragma once

#include <cstdint>
#include <string>

namespace velmor::learning {

enum class FeedbackVerdict : std::uint8_t { CORRECT = 0, INCORRECT = 1, PARTIAL = 2 };

struct FeedbackRecord {
    std::string event_id;  // what was judged, as the caller names it; empty when not given
    FeedbackVerdict verdict = FeedbackVerdict::CORRECT;
    std::uint64_t true_root_cause_entity_id = 0;  // 0 when not given
    std::uint64_t timestamp_ns = 0;
    float confidence = 0.0f;
    // The judged explanation's terms; -1 when not given.
    float factor_temporal = -1.0f;
    float factor_hold = -1.0f;
    float factor_resource = -1.0f;
};

}  // namespace velmor::learning
