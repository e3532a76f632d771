// The orchestrator's thread writes health and propagations while web workers
// read them: both companions must stay consistent under concurrent callers.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "intelligence/orchestration/confidence_propagator.h"
#include "intelligence/orchestration/engine_health_diagnostics.h"
#include "support/manual_clock.h"

using velmor::core::ConfidenceDecayConfig;
using velmor::core::ConfidencePropagator;
using velmor::core::ConfidenceStage;
using velmor::intelligence::DiagnosticsConfig;
using velmor::intelligence::EngineHealthDiagnostics;
using velmor::intelligence::HealthMetric;
using velmor::testing::ManualClock;

// Four writers each record 2000 operations on "shared", every tenth a failure, plus 2000 on their
// own engine. They also churn "scratch" through reset and register. One reader checks report and
// score invariants throughout, and the final totals must show no lost updates.
TEST(OrchestrationHealthConcurrency, DiagnosticsCountEveryOperationUnderConcurrentReaders) {
    ManualClock clock;
    EngineHealthDiagnostics diag(DiagnosticsConfig{}, clock);
    constexpr int kWriters = 4;
    constexpr int kOps = 2000;
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w) {
        threads.emplace_back([&, w] {
            const std::string own = "engine_" + std::to_string(w);
            for (int i = 0; i < kOps; ++i) {
                diag.record_operation("shared", i % 10 != 0, 1.0f);
                diag.record_operation(own, true, static_cast<float>(i));
                diag.update_confidence(own, 0.5f + static_cast<float>(i % 5) / 10.0f);
                // Freshness alternates between the current time and 1000 ns ahead of it, so
                // readers see both a current and a future stamp.
                diag.update_freshness("shared", clock.now_ns() + ((i % 2) ? 1000 : 0));
                clock.advance_ns(1000);
                if (i % 100 == 0) diag.reset_engine("scratch");
                diag.register_engine("scratch");
            }
        });
    }
    threads.emplace_back([&] {
        // The reader runs until done is set, which happens only after every writer is joined, so
        // the totals read afterwards include all writes.
        while (!done.load()) {
            for (const auto& r : diag.get_all_reports()) {
                EXPECT_TRUE(std::isfinite(r.score));
                EXPECT_LE(r.failed_operations, r.total_operations);
            }
            const float s = diag.get_system_health_score();
            EXPECT_TRUE(s >= 0.0f && s <= 1.0f);
            EXPECT_LE(diag.get_history("shared", HealthMetric::LATENCY, 50).size(), 50u);
            diag.get_unhealthy_engines();
        }
    });
    for (int w = 0; w < kWriters; ++w) threads[w].join();
    done = true;
    threads.back().join();

    const auto shared = diag.get_report("shared");
    // Each writer fails when i % 10 == 0, which is 200 of its 2000 operations, so four writers
    // give 8000 operations and 800 failures.
    EXPECT_EQ(shared.total_operations, std::uint64_t(kWriters) * kOps);
    EXPECT_EQ(shared.failed_operations, std::uint64_t(kWriters) * kOps / 10);
    // After 8000 latency samples plus freshness updates, the four histories of "shared" together
    // hold exactly 1000 entries.
    EXPECT_EQ(diag.get_history("shared", HealthMetric::LATENCY, 100000).size() +
                  diag.get_history("shared", HealthMetric::THROUGHPUT, 100000).size() +
                  diag.get_history("shared", HealthMetric::ERROR_RATE, 100000).size() +
                  diag.get_history("shared", HealthMetric::FRESHNESS, 100000).size(),
              1000u);
    for (int w = 0; w < kWriters; ++w) {
        EXPECT_EQ(diag.get_report("engine_" + std::to_string(w)).total_operations, std::uint64_t(kOps));
    }
}

// Four writers each propagate to 1500 keys of their own and to the shared key "common". Every
// seventh step clears one earlier key of the same writer. A reader meanwhile reads history and
// uncertainty and also calls decay, reinforce and a config read-write, so these race with the
// writers.
TEST(OrchestrationHealthConcurrency, PropagatorKeepsItsBoundsUnderConcurrentCallers) {
    ManualClock clock;
    ConfidencePropagator prop(ConfidenceDecayConfig{}, clock);
    constexpr int kWriters = 4;
    constexpr int kKeys = 1500;
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w) {
        threads.emplace_back([&, w] {
            for (int i = 0; i < kKeys; ++i) {
                const std::string key = "w" + std::to_string(w) + "_" + std::to_string(i);
                prop.propagate_confidence(0.8f, ConfidenceStage::STAGE_1, ConfidenceStage::STAGE_3, key, "c");
                prop.propagate_confidence(0.8f, ConfidenceStage::STAGE_1, ConfidenceStage::STAGE_3, "common", "c");
                // The cleared key has index i / 2, never above i, so it was already written by
                // this writer unless the key limit has evicted it.
                if (i % 7 == 0) prop.clear_propagation_history("w" + std::to_string(w) + "_" + std::to_string(i / 2));
            }
        });
    }
    threads.emplace_back([&] {
        while (!done.load()) {
            EXPECT_LE(prop.get_propagation_history("common").size(), ConfidencePropagator::kMaxRecordsPerKey);
            const float u = prop.calculate_uncertainty("common");
            EXPECT_TRUE(u >= 0.0f && u <= 1.0f);
            prop.apply_decay(0.8f, 1, clock.now_ns());
            prop.reinforce_confidence(0.5f, 0.5f);
            auto config = prop.get_decay_config();
            prop.set_decay_config(config);
        }
    });
    for (int w = 0; w < kWriters; ++w) threads[w].join();
    done = true;
    threads.back().join();

    // "common" is the oldest key again and again, so it leaves and returns;
    // what is checked is the bound on keys.
    std::size_t keys = prop.get_propagation_history("common").empty() ? 0 : 1;
    EXPECT_LE(prop.get_propagation_history("common").size(), ConfidencePropagator::kMaxRecordsPerKey);
    for (int w = 0; w < kWriters; ++w) {
        for (int i = 0; i < kKeys; ++i) {
            keys += prop.get_propagation_history("w" + std::to_string(w) + "_" + std::to_string(i)).empty() ? 0 : 1;
        }
    }
    EXPECT_LE(keys, ConfidencePropagator::kMaxKeys);
    // Each clear removes at most one key.
    EXPECT_GE(keys, ConfidencePropagator::kMaxKeys - std::size_t(kWriters) * (kKeys / 7 + 1));
}
