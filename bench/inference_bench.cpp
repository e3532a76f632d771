// What inferring a spawn costs beside the graph insertion it ends in: the
// inference engine's handler for a fresh process's spawn event (extraction,
// pattern window, open-edge check under the shared lock, insertion under the
// exclusive lock, the result event) against TemporalGraph::add_edge of the
// same edge under the exclusive lock alone. Goal: at most 3x.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "event_bus/event_bus.h"
#include "graph/temporal_graph.h"
#include "intelligence/orchestration/pipeline_gate.h"
#include "normalization/unified_event.h"
#include "perception/inference_engine.h"

namespace {

using velmor::CausalEdge;
using velmor::EdgeType;
using velmor::TemporalGraph;
using velmor::normalization::UnifiedEvent;

constexpr std::uint32_t kParent = 1;
constexpr std::uint32_t kFirstChild = 1000;
// Children per graph: each is spawned once, then a new graph takes over.
constexpr std::uint32_t kChildren = 4096;

// A graph already holding the parent and every child, as the graph builder
// leaves it before the spawn's UnifiedEvent reaches the bus.
struct World {
    World() : graph(3600, 0.0f) {
        std::unique_lock lock(graph.mutex);
        parent_id = graph.get_or_create_entity(kParent, "launchd").id;
        for (std::uint32_t i = 0; i < kChildren; ++i) {
            child_ids.push_back(graph.get_or_create_entity(kFirstChild + i, "worker").id);
        }
    }
    TemporalGraph graph;
    std::uint64_t parent_id = 0;
    std::vector<std::uint64_t> child_ids;
};

std::vector<UnifiedEvent> spawn_events() {
    std::vector<UnifiedEvent> events;
    events.reserve(kChildren);
    for (std::uint32_t i = 0; i < kChildren; ++i) {
        UnifiedEvent event("GraphBuilder", velmor::event_bus::EventPriority::NORMAL);
        event.set_category(velmor::normalization::SemanticCategory::ProcessSpawn);
        velmor::normalization::Actor actor;
        actor.type = 0;
        actor.id = "pid:" + std::to_string(kFirstChild + i);
        actor.name = "worker";
        event.set_source_actor(actor);
        event.add_feature("parent_pid", static_cast<float>(kParent));
        event.add_feature("cpu_burst_count", 1.0f);
        events.push_back(std::move(event));
    }
    return events;
}

void BM_InferenceEngineSpawn(benchmark::State& state) {
    auto& gate = velmor::intelligence::PipelineGate::instance();
    gate.store(velmor::OperationalMode::INVESTIGATE);
    const std::vector<UnifiedEvent> events = spawn_events();
    velmor::event_bus::EventBus bus;  // synchronous, nobody subscribed but the engine's own publications
    auto world = std::make_unique<World>();
    auto engine = std::make_unique<velmor::inference::InferenceEngine>(world->graph, bus);
    std::uint32_t next = 0;
    for (auto _ : state) {
        if (next == kChildren) {
            state.PauseTiming();
            engine.reset();
            world = std::make_unique<World>();
            engine = std::make_unique<velmor::inference::InferenceEngine>(world->graph, bus);
            next = 0;
            state.ResumeTiming();
        }
        engine->on_event(events[next++]);
    }
    if (engine->patterns_detected() != 0) state.SkipWithError("a fresh spawn completed a pattern");
    state.SetItemsProcessed(state.iterations());
    gate.store(velmor::OperationalMode::OBSERVE);
}
BENCHMARK(BM_InferenceEngineSpawn);

void BM_GraphAddEdgeSameEdge(benchmark::State& state) {
    auto world = std::make_unique<World>();
    std::uint32_t next = 0;
    for (auto _ : state) {
        if (next == kChildren) {
            state.PauseTiming();
            world = std::make_unique<World>();
            next = 0;
            state.ResumeTiming();
        }
        const std::uint64_t now = world->graph.clock().now_ns();
        CausalEdge edge;
        edge.confidence = 0.8f;
        edge.confidence_updated_ns = now;
        edge.type = EdgeType::SPAWNS;
        edge.src_id = world->parent_id;
        edge.dst_id = world->child_ids[next++];
        edge.start_ts = now;
        edge.end_ts = 0;
        edge.metadata = 2;
        edge.decay_rate = 0.01f;
        edge.evidence_grade = velmor::EvidenceGrade::L1;
        std::unique_lock lock(world->graph.mutex);
        world->graph.add_edge(edge);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GraphAddEdgeSameEdge);

}  // namespace

BENCHMARK_MAIN();
