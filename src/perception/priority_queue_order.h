// The order of the attention engine's priority queue, shared by the scoring
// operations that push onto it and the query that pops a copy of it.
#pragma once

#include <cstdint>
#include <unordered_map>

#include "perception/attention_priority.h"

namespace velmor::attention {

// a sorts below b only when both are in the table and a scores less; an id
// missing from the table sorts below nothing. Ids are never removed from the
// table, so the heap stays ordered.
struct PriorityQueueOrder {
    const std::unordered_map<std::uint64_t, AttentionPriority>* table;
    bool operator()(std::uint64_t a, std::uint64_t b) const {
        auto ia = table->find(a);
        auto ib = table->find(b);
        if (ia == table->end() || ib == table->end()) return false;
        return ia->second.attention_score < ib->second.attention_score;
    }
};

}  // namespace velmor::attention
