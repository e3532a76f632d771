// Feeding graph-stream events through a bus in chunks and waiting until the
// dispatcher has handled them and the announcements they caused: shared by
// the benchmarks of the handlers that follow the graph stream.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "event_bus/event.h"
#include "event_bus/event_bus.h"
#include "graph/graph_stream.h"
#include "graph/temporal_graph.h"

namespace velmor::bench {

// Published after a chunk; its subscriber counts it.
class StreamMarker : public event_bus::Event {
    VELMOR_EVENT_TYPE(StreamMarker)

public:
    StreamMarker() : event_bus::Event("bench", event_bus::EventPriority::HIGH) {}
};

inline std::unique_ptr<graph_stream::GraphStreamEvent> copy_stream_event(const graph_stream::GraphStreamEvent& t) {
    auto e = std::make_unique<graph_stream::GraphStreamEvent>();
    e->kind = t.kind;
    e->edge_id = t.edge_id;
    e->src_id = t.src_id;
    e->dst_id = t.dst_id;
    e->edge_type = t.edge_type;
    e->metadata = t.metadata;
    e->timestamp_ns = t.timestamp_ns;
    e->end_ts = t.end_ts;
    return e;
}

// A graph of `edges` edges among `entities` processes, half of them closed,
// and the stream event of each edge as the builder would publish it. Built
// before any run, so the publisher never reads the graph the dispatcher writes.
inline std::vector<graph_stream::GraphStreamEvent> fill_stream_graph(TemporalGraph& graph, std::uint32_t entities,
                                                                     std::size_t edges) {
    using graph_stream::GraphStreamEvent;
    std::mt19937_64 rng(7);
    std::vector<std::uint64_t> ids;
    {
        std::lock_guard lock(graph.get_mutex());
        for (std::uint32_t pid = 1; pid <= entities; ++pid) {
            ids.push_back(graph.get_or_create_entity(pid, "proc-" + std::to_string(pid), 1).id);
        }
        for (std::size_t i = 0; i < edges; ++i) {
            CausalEdge edge;
            edge.src_id = ids[rng() % ids.size()];
            edge.dst_id = ids[rng() % ids.size()];
            edge.type = static_cast<EdgeType>(rng() % 4);
            edge.metadata = i;
            edge.start_ts = 1'000 + i;
            edge.confidence = 0.3f + static_cast<float>(rng() % 60) / 100.0f;
            graph.add_edge(edge);
            // Half the edges are closed, for the close events to find.
            if (i % 2 == 1) graph.close_edge_by_entities(edge.src_id, edge.dst_id, edge.type, edge.metadata, 2'000'000 + i);
        }
    }
    std::vector<GraphStreamEvent> templates;
    templates.reserve(edges);
    for (std::uint64_t id = 1; id <= edges; ++id) {
        const CausalEdge& edge = graph.edges.at(id);
        GraphStreamEvent e;
        e.dst_id = edge.dst_id;
        e.edge_type = edge.type;
        e.metadata = edge.metadata;
        if (edge.is_open()) {
            e.kind = GraphStreamEvent::kEdgeAdd;
            e.edge_id = edge.id;
            e.src_id = edge.src_id;
            e.timestamp_ns = edge.start_ts;
        } else {
            // As the builder publishes a close: no edge id; no source in one
            // close of ten, where the collector did not know it.
            e.kind = GraphStreamEvent::kEdgeClose;
            e.src_id = id % 20 == 0 ? 0 : edge.src_id;
            e.timestamp_ns = e.end_ts = edge.end_ts;
        }
        templates.push_back(e);
    }
    return templates;
}

// Two markers: the first follows the events, the second the announcements
// those events queued while the first was on its way.
inline void drain_stream(event_bus::EventBus& bus, const std::atomic<std::uint64_t>& markers) {
    for (int round = 0; round < 2; ++round) {
        const auto seen = markers.load();
        bus.publish(std::make_unique<StreamMarker>());
        while (markers.load() == seen) std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
}

}  // namespace velmor::bench
