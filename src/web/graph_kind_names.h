// The text forms of the graph's edge and entity kinds in the data export
// document. The export writes them (edges with edge_type_to_string) and the
// import reads them back here, so the two can never disagree.
#pragma once

#include <cstdint>
#include <string_view>

#include "graph/edge_type.h"
#include "graph/graph_records.h"

namespace velmor::web::detail {

// Exact upper-case names only: any other text (a lower-case "blocks" too) is a
// kind outside the four, kept as 4 so the edge is still imported and exported
// again as "UNKNOWN".
inline EdgeType edge_type_from_str(std::string_view name) {
    if (name == "BLOCKS") return EdgeType::BLOCKS;
    if (name == "FEEDS") return EdgeType::FEEDS;
    if (name == "SPAWNS") return EdgeType::SPAWNS;
    if (name == "CONTENDS") return EdgeType::CONTENDS;
    return static_cast<EdgeType>(4);
}

inline const char* entity_kind_name(EntityKind kind) {
    switch (static_cast<std::uint8_t>(kind)) {
        case 1: return "THREAD";
        case 2: return "LOCK";
        case 3: return "CPU_CORE";
        default: return "PROCESS";
    }
}

inline EntityKind entity_kind_from_str(std::string_view name) {
    if (name == "THREAD") return EntityKind::THREAD;
    if (name == "LOCK") return EntityKind::LOCK;
    if (name == "CPU_CORE") return EntityKind::CPU_CORE;
    return EntityKind::PROCESS;
}

}  // namespace velmor::web::detail
