// The bus event the graph builder publishes for every edge it opens or closes,
// so live views (the web event stream, the world model, the belief engine) can
// follow the graph without reading it under its lock.
#pragma once

#include <cstddef>
#include <cstdint>

#include "event_bus/event.h"
#include "graph/edge_type.h"
#include "util/hand_off_blocks.h"

namespace velmor::graph_stream {

class GraphStreamEvent : public event_bus::Event {
    VELMOR_EVENT_TYPE(GraphStreamEvent)

public:
    static constexpr std::uint8_t kEdgeAdd = 0;
    static constexpr std::uint8_t kEdgeClose = 1;

    GraphStreamEvent() : event_bus::Event("GraphBuilder", event_bus::EventPriority::HIGH) {}

    // kEdgeAdd ("edge_add") or kEdgeClose ("edge_close").
    std::uint8_t kind = kEdgeAdd;
    // Id the graph gave the new edge; 0 for a close (the closed edge is not looked up).
    std::uint64_t edge_id = 0;
    // 0 for a close whose observation named no source process.
    std::uint64_t src_id = 0;
    std::uint64_t dst_id = 0;
    EdgeType edge_type = EdgeType::BLOCKS;
    std::uint64_t metadata = 0;  // resource key
    // Added: the edge's start and end (0 while open, the start for SPAWNS).
    // Closed: the close time, both.
    std::uint64_t timestamp_ns = 0;
    std::uint64_t end_ts = 0;

    const char* kind_name() const { return kind == kEdgeClose ? "edge_close" : "edge_add"; }

    // Made by the publishing thread and destroyed by the bus's dispatcher,
    // one per edge change: their blocks pass back in batches rather than each
    // through the allocator's lock on the maker's arena. A subclass, of
    // another size, is left to the allocator.
    static void* operator new(std::size_t size);
    static void operator delete(void* p, std::size_t size) noexcept;
};

namespace detail {
// A batch per pass of the dispatcher and then some; at most 4,096 blocks wait.
using StreamEventBlocks = util::HandOffBlocks<sizeof(GraphStreamEvent), 64, 64>;
}  // namespace detail

inline void* GraphStreamEvent::operator new(std::size_t size) {
    return size == sizeof(GraphStreamEvent) ? detail::StreamEventBlocks::take() : ::operator new(size);
}

inline void GraphStreamEvent::operator delete(void* p, std::size_t size) noexcept {
    if (size == sizeof(GraphStreamEvent)) {
        detail::StreamEventBlocks::give(p);
    } else {
        ::operator delete(p, size);
    }
}

}  // namespace velmor::graph_stream
