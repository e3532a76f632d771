// Feeding graph-stream events through a bus in chunks and waiting until the
// dispatcher has handled them and the announcements they caused: shared by
// the benchmarks of the handlers that follow the graph stream.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>

#include "event_bus/event.h"
#include "event_bus/event_bus.h"
#include "graph/graph_stream.h"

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
