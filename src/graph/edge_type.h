// The four kinds of causal relation; stored and sent as the number.
#pragma once

#include <cstdint>

namespace velmor {

enum class EdgeType : std::uint8_t { BLOCKS = 0, FEEDS = 1, SPAWNS = 2, CONTENDS = 3 };

inline const char* edge_type_to_string(EdgeType type) {
    switch (type) {
        case EdgeType::BLOCKS: return "BLOCKS";
        case EdgeType::FEEDS: return "FEEDS";
        case EdgeType::SPAWNS: return "SPAWNS";
        case EdgeType::CONTENDS: return "CONTENDS";
    }
    return "UNKNOWN";
}

}  // namespace velmor
