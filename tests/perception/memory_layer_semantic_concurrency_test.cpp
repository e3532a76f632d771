// Threads at once through the pattern engine, its weekly detector, the belief
// engine and the memory layer's semantic queries, as the orchestrator, the
// layer's readers and start-up code may: nothing races and the counters add up.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "event_bus/event_bus.h"
#include "graph/temporal_graph.h"
#include "intelligence/knowledge/belief_engine.h"
#include "perception/memory_layer.h"
#include "reasoning/pattern_discovery_event.h"
#include "reasoning/pattern_engine.h"
#include "reasoning/weekly_pattern_detector.h"
#include "support/manual_clock.h"

namespace velmor::memory::memory_layer_semantic_concurrency_test {
namespace {

using velmor::testing::ManualClock;

// One week in microseconds: 7 × 24 × 3600 × 1'000'000 = 604'800'000'000.
constexpr std::uint64_t kWeekUs = 7ULL * 24 * 3600 * 1'000'000;

TEST(SemanticConcurrency, ObservationsChangesAndQueriesRunTogether) {
    ManualClock clock;
    event_bus::EventBus bus;
    TemporalGraph graph(3600, 0.0f, clock, std::chrono::milliseconds(1));
    intelligence::BeliefEngine beliefs(bus, graph, clock);
    reasoning::PatternEngine patterns(clock);
    MemoryLayer layer(clock);
    layer.set_graph(&graph);
    layer.set_belief_engine(&beliefs);
    layer.set_pattern_engine(&patterns);
    auto owned = std::make_unique<reasoning::WeeklyPatternDetector>(clock);
    // The pattern engine takes ownership of the detector; the raw pointer lets threads read the
    // detector directly while the engine, which outlives every thread here, holds it.
    reasoning::WeeklyPatternDetector* detector = owned.get();
    patterns.register_detector(std::move(owned));
    patterns.set_event_bus(&bus);
    patterns.enable_discovery_notifications(true);
    std::atomic<int> discovered{0};
    auto sub = bus.subscribe<reasoning::PatternDiscoveryEvent>(
        [&](const reasoning::PatternDiscoveryEvent& e) {
            // Called in place on the observing thread: reading back must not
            // deadlock (the pattern itself may already be gone to the limit).
            patterns.get_pattern(e.pattern.id);
            // The count is compared at the end with the engine's own discovery counter, so each
            // discovery must publish exactly one event.
            discovered.fetch_add(1);
        },
        "test");

    constexpr int kObservations = 400;
    std::atomic<bool> done{false};
    const auto observe = [&] {
        for (int i = 0; i < kObservations; ++i) {
            reasoning::PatternObservation o;
            // Four subjects, app0 to app3, each seen a hundred times; only the week varies, so
            // each subject keeps landing in the same weekly slot across ten weeks.
            o.subject = "app" + std::to_string(i % 4);
            // Monday 09:00 UTC on 5 January 2026 plus i % 10 weeks.
            o.timestamp = reasoning::PatternTime(
                std::chrono::microseconds(static_cast<std::int64_t>(1'767'603'600'000'000ULL + (i % 10) * kWeekUs)));
            o.strength = 0.5f;
            patterns.add_observation(o);
        }
        // Set after the last observation; the other three loops stop on it, so they run only while
        // observations are arriving.
        done = true;
    };
    const auto change = [&] {
        while (!done) {
            for (const auto& p : patterns.get_all_patterns()) {
                // Equal reinforce and decay steps on every listed pattern, which may already have
                // been dropped by the per-type limit set below.
                patterns.reinforce_pattern(p.id, 0.01f);
                patterns.decay_pattern_confidence(p.id, 0.01f);
            }
            // Setting the per-type limit to 3 on each pass can drop patterns while the observing
            // thread keeps adding them.
            patterns.set_max_patterns_per_type(3);
            patterns.match_patterns(reasoning::PatternObservation{});
            patterns.calculate_pattern_diversity();
            patterns.get_trending_patterns(std::chrono::milliseconds(1000));
            patterns.detect_patterns_from_observations({});
        }
    };
    const auto write_and_read_detector = [&] {
        std::uint64_t id = 1;
        while (!done) {
            intelligence::Belief b;
            // Rising ids make each pass restore a new belief while the query thread builds items
            // from the belief engine.
            b.id = id++;
            b.subject = "s";
            b.predicate = "p";
            b.object = "o";
            b.confidence = 0.5;
            beliefs.restore_belief(b);
            detector->get_weekly_patterns("");
            detector->get_peak_slots("app1");
            detector->calculate_slot_confidence("app2", reasoning::TimeSlot{1, 9});
        }
    };
    const auto query = [&] {
        while (!done) {
            layer.query_semantic(SemanticFilter{"", "", {}, 0.0f, 100});
            layer.get_recent_semantic(5);
            layer.get_semantic_for_entity(1, 5);
            // get_lineage is not counted as a query, so the final query count reflects only the
            // three calls above.
            layer.get_lineage("semantic", "pattern_weekly_app1_d1h9");
            layer.get_lineage("semantic", "belief_1");
        }
    };
    std::thread threads[] = {std::thread(observe), std::thread(change), std::thread(write_and_read_detector),
                             std::thread(query)};
    for (auto& t : threads) t.join();

    // Every observation reaches the engine and its detector exactly once, whatever the other
    // threads did meanwhile.
    EXPECT_EQ(patterns.get_total_observations_processed(), static_cast<std::uint64_t>(kObservations));
    EXPECT_EQ(detector->get_observation_count(), static_cast<std::uint64_t>(kObservations));
    EXPECT_EQ(static_cast<std::uint64_t>(discovered.load()), patterns.get_total_patterns_discovered());
    EXPECT_GT(patterns.get_total_patterns_discovered(), 0u);
    EXPECT_GT(layer.get_total_queries(), 0u);
}

}  // namespace
}  // namespace velmor::memory::memory_layer_semantic_concurrency_test
