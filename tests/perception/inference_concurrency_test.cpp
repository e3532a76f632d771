// The inference engine reached from several threads at once: publishers on a
// bus without its dispatcher, the main thread's settings and the query
// threads' counter reads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "event_bus/event_bus.h"
#include "graph/temporal_graph.h"
#include "intelligence/orchestration/pipeline_gate.h"
#include "normalization/unified_event.h"
#include "perception/inference_engine.h"
#include "perception/inference_events.h"
#include "support/manual_clock.h"

namespace velmor::inference::concurrency_test {

using intelligence::PipelineGate;

// Four threads publish spawn events for 800 distinct children of one parent while a fifth keeps
// changing the minimum confidence and reading counters; at the end there must be exactly one
// result, one pattern and one L1 edge per child.
TEST(InferenceConcurrency, SynchronousPublishersOnSeveralThreadsLoseAndDoubleNothing) {
    constexpr std::uint32_t kThreads = 4;
    constexpr std::uint32_t kChildrenPerThread = 200;
    constexpr std::uint32_t kParent = 1;
    constexpr std::uint32_t kFirstChild = 1000;

    // The gate is a process-wide singleton: INVESTIGATE lets the engine record, and it is put back
    // to OBSERVE only after the threads are joined and the engine is stopped.
    PipelineGate::instance().store(OperationalMode::INVESTIGATE);
    velmor::testing::ManualClock clock;
    TemporalGraph graph{3600, 0.0f, clock, std::chrono::milliseconds(1)};
    {
        // Every entity exists before any thread starts, so each lookup by pid finds a live entity:
        // the parent, pid 1, and the children 1000 to 1799.
        std::lock_guard<GraphMutex> lock(graph.mutex);
        graph.get_or_create_entity(kParent, "shell", clock.now_ns());
        for (std::uint32_t i = 0; i < kThreads * kChildrenPerThread; ++i) {
            graph.get_or_create_entity(kFirstChild + i, "child", clock.now_ns());
        }
    }
    event_bus::EventBus bus;  // never started: delivery on each publisher's thread
    // Atomic because the handler runs on whichever publisher thread delivered the result.
    std::atomic<std::uint64_t> results{0};
    auto watch = bus.subscribe<InferenceResultEvent>([&](const InferenceResultEvent&) { results.fetch_add(1); },
                                                     "watch");
    InferenceEngine engine{graph, bus, clock};
    engine.start();

    std::atomic<bool> done{false};
    std::thread settings([&] {
        while (!done.load()) {
            // Both values stay below the 0.8 a spawn relationship carries, so the race changes the
            // threshold but never which relationships pass.
            engine.set_min_confidence(0.5f);
            engine.set_min_confidence(0.6f);
            (void)engine.patterns_detected();
            (void)engine.is_running();
        }
    });
    std::vector<std::thread> publishers;
    for (std::uint32_t t = 0; t < kThreads; ++t) {
        publishers.emplace_back([&, t] {
            for (std::uint32_t i = 0; i < kChildrenPerThread; ++i) {
                // Three spawn events per child: one edge, then a pattern.
                for (int repeat = 0; repeat < 3; ++repeat) {
                    auto event = std::make_unique<normalization::UnifiedEvent>("test", event_bus::EventPriority::NORMAL);
                    event->set_category(normalization::SemanticCategory::ProcessSpawn);
                    normalization::Actor actor;
                    // Thread t owns pids 1000 + 200t to 1199 + 200t (thread 3: 1600 to 1799), so
                    // no child is shared between threads and any loss or doubling shows in the
                    // totals.
                    actor.id = "pid:" + std::to_string(kFirstChild + t * kChildrenPerThread + i);
                    event->set_source_actor(actor);
                    event->add_feature("parent_pid", static_cast<float>(kParent));
                    bus.publish(std::move(event));
                }
            }
        });
    }
    for (auto& p : publishers) p.join();
    // Set only after every publisher has joined, so the settings thread races the whole publishing
    // run.
    done.store(true);
    settings.join();
    engine.stop();
    PipelineGate::instance().store(OperationalMode::OBSERVE);

    EXPECT_EQ(results.load(), kThreads * kChildrenPerThread);
    EXPECT_EQ(engine.patterns_detected(), kThreads * kChildrenPerThread);
    std::lock_guard<GraphMutex> lock(graph.mutex);
    std::size_t inferred = 0;
    for (const auto& [id, edge] : graph.edges) inferred += edge.evidence_grade == EvidenceGrade::L1 ? 1 : 0;
    EXPECT_EQ(inferred, kThreads * kChildrenPerThread);
}

}  // namespace velmor::inference::concurrency_test
