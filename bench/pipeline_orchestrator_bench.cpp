// What the pipeline orchestrator adds to each bus event, delivered on the
// calling thread (no dispatcher): an event of any class passes its three
// all-event handlers; a graph-stream event also feeds the world model. Beside
// each, the same publish with the orchestrator stopped, the bus's own cost.
#include <benchmark/benchmark.h>

#include <memory>

#include "event_bus/event_bus.h"
#include "graph/graph_stream.h"
#include "graph/temporal_graph.h"
#include "intelligence/knowledge/belief_engine.h"
#include "intelligence/knowledge/world_model.h"
#include "intelligence/orchestration/pipeline_orchestrator.h"
#include "logging/logging.h"
#include "perception/attention_engine.h"
#include "perception/inference_engine.h"
#include "reasoning/investigation_engine.h"
#include "reasoning/reasoning_engine.h"

namespace {

using namespace velmor;
using namespace velmor::intelligence;

class PlainEvent : public event_bus::Event {
    VELMOR_EVENT_TYPE(PlainEvent)

public:
    PlainEvent() : event_bus::Event("bench", event_bus::EventPriority::NORMAL) {}
};

constexpr std::uint32_t kProcesses = 200;

struct Stack {
    Stack() {
        std::unique_lock<GraphMutex> lock(graph.get_mutex());
        for (std::uint32_t i = 1; i <= kProcesses; ++i) graph.restore_entity(i, 1000 + i, "proc" + std::to_string(i), i);
    }
    event_bus::EventBus bus;
    TemporalGraph graph{3600, 0.0f};
    WorldModel world{bus, graph};
    BeliefEngine beliefs{bus, graph};
    attention::AttentionEngine attention{bus};
    inference::InferenceEngine inference{graph, bus};
    reasoning::ReasoningEngine reasoning{graph, bus};
    InvestigationEngine investigations{bus, graph, attention, reasoning, inference, beliefs, world};
    PipelineOrchestrator pipeline{bus, graph, world, beliefs, investigations, attention};
};

// range(0): 1 with the orchestrator running, 0 without.
void BM_PlainEvent(benchmark::State& state) {
    Logger::set_min_level(LogLevel::WARN);
    Stack s;
    if (state.range(0) != 0) s.pipeline.start();
    for (auto _ : state) s.bus.publish(std::make_unique<PlainEvent>());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlainEvent)->Arg(0)->Arg(1);

void BM_GraphStreamEvent(benchmark::State& state) {
    Logger::set_min_level(LogLevel::WARN);
    Stack s;
    if (state.range(0) != 0) s.pipeline.start();
    std::uint64_t i = 0;
    for (auto _ : state) {
        auto event = std::make_unique<graph_stream::GraphStreamEvent>();
        event->src_id = 1 + i % kProcesses;
        event->dst_id = 1 + (i * 7 + 3) % kProcesses;
        event->edge_type = static_cast<EdgeType>(i % 4);
        event->timestamp_ns = 1'700'000'000'000'000'000ULL + i;
        ++i;
        s.bus.publish(std::move(event));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GraphStreamEvent)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
