// One attention priority: a scored record about an event, a belief update, an
// investigation result or a world change, waiting to be processed. The member
// names are the attention history file's keys.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velmor::attention {

struct AttentionPriority {
    std::uint64_t id = 0;
    std::int32_t target_type = 0;  // 1 event, 2 belief update, 3 investigation result, 4 world change
    float attention_score = 0.0f;
    float novelty = 0.0f;
    float uncertainty = 0.0f;
    float importance = 0.0f;
    float time_sensitivity = 0.0f;
    std::uint64_t timestamp_ns = 0;
    std::uint64_t entity_id = 0;
    std::string description;
    std::vector<std::string> contributing_factors;
    bool is_processed = false;
    std::uint64_t processed_at_ns = 0;
};

}  // namespace velmor::attention
