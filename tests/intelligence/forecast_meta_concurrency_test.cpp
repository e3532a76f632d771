// The orchestrator's cycle thread forecasts and records learning events while
// web workers read both engines and the graph builder writes the graph.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "graph/temporal_graph.h"
#include "intelligence/orchestration/causal_forecaster.h"
#include "intelligence/orchestration/meta_learning_engine.h"
#include "support/manual_clock.h"

using velmor::CausalEdge;
using velmor::TemporalGraph;
using velmor::intelligence::CausalForecast;
using velmor::intelligence::CausalForecaster;
using velmor::intelligence::MetaLearningEngine;
using velmor::intelligence::MetaLearningEvent;

// Five threads share one clock, graph, forecaster and meta engine. The test passes only if every
// join returns and the final counts hold, so every call made here must be callable concurrently.
TEST(ForecastMetaConcurrency, CycleWritersAndWebReadersShareTheEngines) {
    // Every entity and edge time is offset from this start.
    constexpr std::uint64_t kStart = 1'700'000'000'000'000'000ULL;
    velmor::testing::ManualClock clock{kStart};
    auto graph = std::make_unique<TemporalGraph>(3600, 0.0f, clock, std::chrono::milliseconds(1));
    {
        // restore_entity is called under the graph's exclusive lock, as the builder does for
        // edges.
        std::unique_lock lock(graph->mutex);
        // Entities 1 to 4 exist before any thread starts, so every edge below joins two existing
        // entities.
        for (std::uint64_t id = 1; id <= 4; ++id) graph->restore_entity(id, 100 + id, "p", kStart);
    }
    CausalForecaster forecaster(clock);
    forecaster.set_graph(graph.get());
    MetaLearningEngine meta(clock);

    std::atomic<bool> done{false};
    std::atomic<std::uint64_t> next_edge{1};

    // The builder: new edges under the graph's exclusive lock.
    std::thread builder([&] {
        for (int i = 0; i < 400; ++i) {
            CausalEdge e;
            // The id is taken before the lock is held, so the cycle can see an id whose edge is
            // not yet in the graph, and forecasting must cope with it.
            e.id = next_edge.fetch_add(1);
            // Edges run 1→2, 2→3 and 3→4 in turn.
            e.src_id = 1 + static_cast<std::uint64_t>(i % 3);
            e.dst_id = 2 + static_cast<std::uint64_t>(i % 3);
            e.start_ts = kStart + static_cast<std::uint64_t>(i) * 1000;
            e.confidence = 0.9f;
            std::unique_lock lock(graph->mutex);
            graph->restore_edge(e);
        }
    });

    // The cycle: forecast chains of open edges, hand the confident ones over,
    // record a learning event and a strategy change.
    std::thread cycle([&] {
        for (int round = 0; round < 200; ++round) {
            // A snapshot of the ids handed out so far; chains only use ids below it.
            const std::uint64_t top = next_edge.load();
            std::vector<CausalForecast> kept;
            // Consecutive id pairs starting at every seventh id, with at most ten forecasts kept.
            for (std::uint64_t a = 1; a + 1 < top && kept.size() < 10; a += 7) {
                auto f = forecaster.forecast_chain({a, a + 1});
                if (f.confidence > 0.1) kept.push_back(std::move(f));
            }
            // Hands this round's forecasts over while readers may be iterating the held ones.
            forecaster.set_cycle_forecasts(std::move(kept));
            MetaLearningEvent e;
            e.event_type = "calibration_loop";
            e.effect = round % 2 ? 0.1 : -0.1;
            meta.record_event(e);
            velmor::intelligence::StrategyRecord r;
            r.parameter = "p";
            const auto id = meta.record_strategy_change(r);
            meta.evaluate_strategy(id, 0.01, 0.0, 1);
            // One millisecond per round, so event times differ.
            clock.advance_ns(1'000'000);
        }
        // Readers stop only after this, so reading overlaps the whole cycle.
        done = true;
    });

    // Web workers: Mirror Lens reads.
    std::vector<std::thread> readers;
    std::atomic<std::uint64_t> reads{0};
    for (int w = 0; w < 3; ++w) {
        readers.emplace_back([&] {
            // At least one pass each, however the threads are scheduled.
            do {
                // Readers also write: each forecast they see is evaluated.
                for (const auto& f : forecaster.get_all_forecasts()) forecaster.evaluate_forecast(f.id, true);
                forecaster.get_forecasts_for_entity(2);
                forecaster.get_nearest_forecast();
                forecaster.get_summary();
                meta.get_learning_effectiveness();
                meta.get_event_count();
                meta.get_recent_events(5);
                meta.get_learning_narrative();
                reads.fetch_add(1);
            } while (!done.load());
        });
    }

    builder.join();
    cycle.join();
    // Readers are joined last because they loop until the cycle sets done.
    for (auto& r : readers) r.join();

    EXPECT_GE(reads.load(), 3u);
    EXPECT_LE(forecaster.get_all_forecasts().size(), CausalForecaster::kMaxHeldForecasts);
    // Two hundred rounds end at 600 events, so each round adds three.
    EXPECT_EQ(meta.get_event_count(), 600u);
    // Each round records exactly one strategy.
    EXPECT_EQ(meta.get_strategy_count(), 200u);
}
