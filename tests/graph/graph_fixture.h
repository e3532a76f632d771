// Shared helpers for the graph tests: a graph on a manual clock and edge builders.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "graph/temporal_graph.h"
#include "support/manual_clock.h"

namespace velmor::testing {

constexpr std::uint64_t kT0 = 1'700'000'000'000'000'000ULL;

inline CausalEdge make_edge(std::uint64_t src, std::uint64_t dst, EdgeType type, std::uint64_t key,
                            std::uint64_t start, float confidence = 1.0f) {
    CausalEdge e;
    e.type = type;
    e.src_id = src;
    e.dst_id = dst;
    e.start_ts = start;
    e.end_ts = type == EdgeType::SPAWNS ? start : 0;
    e.metadata = key;
    e.confidence = confidence;
    return e;
}

struct GraphFixture {
    ManualClock clock{kT0};
    // Decay effectively off; tests that want decay build their own graph.
    std::unique_ptr<TemporalGraph> graph =
        std::make_unique<TemporalGraph>(3600, 0.0f, clock, std::chrono::milliseconds(1));

    TemporalGraph& g() { return *graph; }
    std::uint64_t entity(std::uint32_t pid, const std::string& name = "", std::uint64_t ts = kT0) {
        return graph->get_or_create_entity(pid, name, ts).id;
    }
    std::uint64_t add(std::uint64_t src, std::uint64_t dst, EdgeType type, std::uint64_t key, std::uint64_t start,
                      float confidence = 1.0f) {
        CausalEdge e = make_edge(src, dst, type, key, start, confidence);
        graph->add_edge(e);
        return e.id;
    }
};

}  // namespace velmor::testing
