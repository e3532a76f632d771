// A belief engine over a real temporal graph and event bus, with helpers that
// add named entities and edges the way the graph builder does and a recorder
// of the engine's announcements.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "event_bus/event_bus.h"
#include "event_bus/subscription.h"
#include "graph/graph_stream.h"
#include "graph/temporal_graph.h"
#include "intelligence/knowledge/belief_engine.h"
#include "support/manual_clock.h"

namespace velmor::intelligence::testing_support {

// Keeps a copy of the old belief, new belief and reason from every BeliefUpdatedEvent the bus
// delivers to it. Tests read them back with events() or count().
class BeliefRecorder {
public:
    explicit BeliefRecorder(event_bus::EventBus& bus)
        : sub_(bus.subscribe<BeliefUpdatedEvent>(
              [this](const BeliefUpdatedEvent& e) {
                  // The same mutex guards events() and count(), so a reader never sees the vector
                  // while a push is in progress.
                  std::lock_guard lock(m_);
                  events_.push_back({e.old_belief, e.new_belief, e.reason});
              },
              "test_recorder")) {}

    struct Seen {
        Belief old_belief;
        Belief new_belief;
        BeliefUpdateReason reason;
    };
    // Returns a copy taken under the lock, so the caller can iterate without holding m_.
    std::vector<Seen> events() const {
        std::lock_guard lock(m_);
        return events_;
    }
    std::size_t count() const {
        std::lock_guard lock(m_);
        return events_.size();
    }

private:
    // Declared mutable so the const readers can lock it.
    mutable std::mutex m_;
    std::vector<Seen> events_;
    // Declared last, so it is constructed after m_ and events_ exist and destroyed before them.
    // The callback stored with it uses both.
    std::unique_ptr<event_bus::Subscription> sub_;
};

class BeliefFixture : public ::testing::Test {
protected:
    // Initializers run in member declaration order: clock, bus, graph, engine, then the recorder.
    // So graph and engine always get a built clock and bus, and the recorder subscribes after the
    // engine exists.
    BeliefFixture() : graph(3600, 0.0f, clock, std::chrono::milliseconds(1)), engine(bus, graph, clock) {}

    // Takes the graph mutex exclusively, as get_or_create_entity is called with it held, and
    // returns only the entity's id.
    std::uint64_t add_entity(std::uint32_t pid, const std::string& name) {
        std::lock_guard lock(graph.get_mutex());
        return graph.get_or_create_entity(pid, name, 1).id;
    }

    // Fills a CausalEdge with a fixed start time of 1000 and adds it under the graph mutex. It
    // returns the id field of the local edge after add_edge.
    std::uint64_t add_edge(std::uint64_t src, std::uint64_t dst, float confidence, std::uint8_t type = 0,
                           std::uint64_t key = 0) {
        CausalEdge edge;
        edge.type = static_cast<EdgeType>(type);
        edge.src_id = src;
        edge.dst_id = dst;
        edge.start_ts = 1000;
        // A key of 0 means "pick one": default calls take 1, 2, 3 in turn from next_key. Passing
        // an explicit key lets two edges share metadata. closed() hands the metadata to
        // close_edge_by_entities, which also matches on it.
        edge.metadata = key == 0 ? next_key++ : key;
        edge.confidence = confidence;
        std::lock_guard lock(graph.get_mutex());
        graph.add_edge(edge);
        return edge.id;
    }

    float edge_confidence(std::uint64_t id) {
        std::shared_lock lock(graph.get_mutex());
        return graph.edges.at(id).confidence;
    }
    std::vector<ConfidenceChange> edge_history(std::uint64_t id) { return graph.get_edge_confidence_history(id); }

    // Builds only the add event, without touching the graph. Its timestamp 1000 matches add_edge's
    // start_ts.
    static graph_stream::GraphStreamEvent opened(std::uint64_t edge_id, std::uint64_t src, std::uint64_t dst,
                                                 std::uint8_t type = 0) {
        graph_stream::GraphStreamEvent e;
        e.kind = graph_stream::GraphStreamEvent::kEdgeAdd;
        e.edge_id = edge_id;
        e.src_id = src;
        e.dst_id = dst;
        e.edge_type = static_cast<EdgeType>(type);
        e.timestamp_ns = 1000;
        return e;
    }

    // What the builder publishes after closing: no edge id, the close time twice.
    graph_stream::GraphStreamEvent closed(std::uint64_t edge_id, std::uint64_t end_ts, bool with_source = true) {
        // The graph is closed here before the event is returned, so a test that publishes the
        // event sees an already closed edge. With with_source false, only the event's src_id
        // becomes 0; the graph is still closed by the real source.
        std::lock_guard lock(graph.get_mutex());
        // The reference into graph.edges is used only while the lock above is held.
        CausalEdge& edge = graph.edges.at(edge_id);
        graph_stream::GraphStreamEvent e;
        e.kind = graph_stream::GraphStreamEvent::kEdgeClose;
        e.src_id = with_source ? edge.src_id : 0;
        e.dst_id = edge.dst_id;
        e.edge_type = edge.type;
        e.metadata = edge.metadata;
        e.timestamp_ns = e.end_ts = end_ts;
        graph.close_edge_by_entities(edge.src_id, edge.dst_id, edge.type, edge.metadata, end_ts);
        return e;
    }

    // A belief over the given evidence without any announcement.
    Belief restored(std::uint64_t id, double confidence, std::vector<std::uint64_t> evidence = {}) {
        Belief b;
        b.id = id;
        b.subject = "s" + std::to_string(id);
        b.predicate = "blocks";
        b.object = "o";
        b.confidence = confidence;
        // Uncertainty is the complement of confidence, e.g. 0.8 gives 0.2.
        b.uncertainty = 1.0 - confidence;
        b.evidence_fact_ids = std::move(evidence);
        // EXPECT_TRUE is non-fatal, so the belief is returned even when the restore is refused.
        EXPECT_TRUE(engine.restore_belief(b));
        return b;
    }

    velmor::testing::ManualClock clock;
    event_bus::EventBus bus;
    TemporalGraph graph;
    BeliefEngine engine;
    BeliefRecorder recorder{bus};
    // Starts at 1 because 0 is the add_edge key that asks for an automatic value.
    std::uint64_t next_key = 1;
};

}  // namespace velmor::intelligence::testing_support
