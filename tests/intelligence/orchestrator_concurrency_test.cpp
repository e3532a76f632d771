// The cycle thread beside its neighbours: stop() during a long cycle, health
// readers calling the getters while cycles run, and a writer adding edges to
// the graph between the cycle's slices.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "graph/temporal_graph.h"
#include "intelligence/knowledge/knowledge_store.h"
#include "intelligence/orchestration/intelligence_orchestrator.h"
#include "support/manual_clock.h"
#include "support/wait_until.h"

namespace velmor::intelligence {
namespace {

// Runs `fn` with stdout captured and throws the captured text away, so the orchestrator's console
// output never reaches the test log.
template <class Fn>
void quietly(Fn fn) {
    ::testing::internal::CaptureStdout();
    fn();
    ::testing::internal::GetCapturedStdout();
}

// Each test gets a fresh manual clock, graph and knowledge store, plus an orchestrator registered
// with both before any test code runs; the orchestrator is the last member declared, so it is also
// destroyed before the graph and store it points at.
class CycleThread : public ::testing::Test {
protected:
    CycleThread() {
        quietly([&] {
            // The metrics callback returns a default-constructed SystemMetrics on every call, so
            // no cycle depends on the machine the test runs on.
            orchestrator = std::make_unique<IntelligenceOrchestrator>(clock, [] { return SystemMetrics{}; });
            orchestrator->register_graph(&graph);
            orchestrator->register_knowledge_store(&store);
        });
    }
    ~CycleThread() override {
        // Resetting here rather than leaving it to member destruction lets `quietly` swallow
        // whatever the orchestrator prints while it shuts down.
        quietly([&] { orchestrator.reset(); });
    }

    // `count` edges among `names` processes, every relation a few times over.
    void add_edges(std::size_t count, std::uint32_t names) {
        // The whole fill runs under one exclusive hold of the graph mutex, so no running cycle can
        // see the graph half built.
        std::unique_lock<GraphMutex> lock(graph.mutex);
        std::vector<std::uint64_t> ids;
        for (std::uint32_t i = 0; i < names; ++i)
            ids.push_back(graph.get_or_create_entity(1000 + i, "p" + std::to_string(i), clock.now_ns()).id);
        for (std::size_t i = 0; i < count; ++i) {
            CausalEdge e;
            // For a given pair the index is a + names·b + names²·k, and with names = 40 or 30 both
            // names and names² are multiples of 4 or 2. With 40 names, i % 4 equals a % 4, so each
            // ordered pair keeps a single relation type.
            e.type = static_cast<EdgeType>(i % 4);
            // Source and destination walk all names² ordered pairs, self-pairs included. With 40
            // names, i = 41 gives ids[1]→ids[1] and i = 1 gives ids[1]→ids[0], and the pattern
            // repeats every 1600 edges. So 80'000 edges cover each pair 50 times.
            e.src_id = ids[i % names];
            e.dst_id = ids[(i / names) % names];
            e.start_ts = clock.now_ns();
            // Each edge here gets an end time equal to its start, unlike the writer test's edges.
            e.end_ts = e.start_ts;
            e.metadata = i;
            graph.add_edge(e);
        }
    }

    // Counts OBSERVATION items only. Asking for up to kMaxItems keeps the count bounded only by
    // what the store can hold.
    std::size_t observations() const {
        KnowledgeStore::QueryFilter f;
        f.type = KnowledgeItem::Type::OBSERVATION;
        f.limit = KnowledgeStore::kMaxItems;
        return store.query(f).size();
    }

    velmor::testing::ManualClock clock;
    TemporalGraph graph{3600, 0.01f, clock};
    KnowledgeStore store{clock};
    std::unique_ptr<IntelligenceOrchestrator> orchestrator;
};

// 80'000 edges make a cycle long enough to be caught inside its COGNITIVE phase. stop() must
// return within 1.5 s, and one later cycle must finish the work exactly once.
TEST_F(CycleThread, StopDuringALongCycleReturnsWithinASecondOrSo) {
    add_edges(80'000, 40);
    quietly([&] {
        orchestrator->set_cycle_interval(600'000);
        orchestrator->start();
    });
    // Waiting for COGNITIVE makes sure stop() lands in the middle of a cycle rather than before
    // one has begun.
    ASSERT_TRUE(velmor::testing::wait_until(
        [&] { return orchestrator->get_state().current_phase == ExecutionPhase::COGNITIVE; }));
    const auto t0 = std::chrono::steady_clock::now();
    quietly([&] { orchestrator->stop(); });
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1500));
    EXPECT_FALSE(orchestrator->is_running());

    // What the interrupted cycle left undone, the next one finishes, once.
    quietly([&] { orchestrator->execute_single_cycle(); });
    // 40 × 40 = 1600: one observation per ordered pair, self-pairs included. That is the count
    // whether or not the interrupted cycle stored some pairs first, so nothing is duplicated.
    EXPECT_EQ(observations(), 40u * 40u);
}

// Three reader threads call every getter in a loop while cycles run back to back, until the
// orchestrator has completed at least five cycles.
TEST_F(CycleThread, GettersAnswerBesideRunningCycles) {
    add_edges(2'000, 10);
    quietly([&] {
        orchestrator->set_cycle_interval(1);
        orchestrator->start();
    });
    std::atomic<bool> done{false};
    std::atomic<std::uint64_t> reads{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&] {
            while (!done.load()) {
                (void)orchestrator->get_state();
                (void)orchestrator->get_last_phase_durations();
                (void)orchestrator->get_average_cycle_duration();
                (void)orchestrator->get_last_system_metrics();
                (void)orchestrator->get_engine_healths();
                (void)orchestrator->diagnostics().get_all_reports();
                (void)orchestrator->diagnostics().get_system_health_score();
                (void)orchestrator->get_total_operations_processed();
                // Counts finished rounds, so the test can show that the readers actually ran while
                // cycles were executing.
                reads.fetch_add(1);
            }
        });
    }
    EXPECT_TRUE(velmor::testing::wait_until([&] { return orchestrator->get_total_cycles_executed() >= 5; }));
    // The readers are stopped and joined before stop(), so the getters only ever overlap running
    // cycles, never the shutdown.
    done = true;
    for (auto& t : readers) t.join();
    quietly([&] { orchestrator->stop(); });
    EXPECT_GT(reads.load(), 0u);
    // No phase failed. The stop may end a cycle between two phases, so the
    // count of completed phases need not be a whole number of cycles.
    EXPECT_GE(orchestrator->get_total_operations_processed(), 5u * 6u);
    // Each engine's report must show zero failed operations; the engine name is printed with any
    // failure.
    for (const auto& report : orchestrator->diagnostics().get_all_reports()) {
        EXPECT_EQ(report.failed_operations, 0u) << report.engine_name;
    }
}

// The graph starts with three times kEdgesPerHold edges, so one cycle needs several holds of the
// graph lock, and the writer can take the lock between them.
TEST_F(CycleThread, AWriterAddsEdgesBetweenTheCyclesSlices) {
    add_edges(IntelligenceOrchestrator::kEdgesPerHold * 3, 30);
    quietly([&] {
        orchestrator->set_cycle_interval(1);
        orchestrator->start();
    });
    std::thread writer([&] {
        for (int round = 0; round < 200; ++round) {
            std::unique_lock<GraphMutex> lock(graph.mutex);
            // Keys 5000+ and 6000+ with fresh names give each round two new entities, which cannot
            // collide with the 1000+ processes from add_edges. So all 200 writer edges are
            // distinct pairs.
            const std::uint64_t a = graph.get_or_create_entity(5000 + round, "w" + std::to_string(round), 0).id;
            const std::uint64_t b = graph.get_or_create_entity(6000 + round, "x" + std::to_string(round), 0).id;
            CausalEdge e;
            e.type = EdgeType::FEEDS;
            e.src_id = a;
            e.dst_id = b;
            e.start_ts = clock.now_ns();
            graph.add_edge(e);  // left open
        }
    });
    // The writer finishes before the wait, so all 200 edges are in the graph before the final
    // cycles run.
    writer.join();
    EXPECT_TRUE(velmor::testing::wait_until([&] { return orchestrator->get_total_cycles_executed() >= 3; }));
    quietly([&] { orchestrator->stop(); });
    // One more cycle, run after stop(), picks up any writer edge that the threaded cycles passed
    // over. The expected count is then every initial ordered pair, 30 × 30 = 900, plus one per
    // writer edge: 1100.
    quietly([&] { orchestrator->execute_single_cycle(); });
    EXPECT_EQ(observations(), 30u * 30u + 200u);
}

}  // namespace
}  // namespace velmor::intelligence
