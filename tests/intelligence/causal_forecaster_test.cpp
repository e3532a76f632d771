/*
 * Checks CausalForecaster against a real TemporalGraph on a manual clock. ForecasterGraph restores
 * four entities and wires the graph, a KnowledgeStore and an UncertaintyManager into the
 * forecaster. Each test then restores edges with chosen ids, starts, ends, confidences and
 * confidence histories. The tests read chain forecasts built from the product of edge confidences,
 * next-event and decay-rate estimates, threshold-crossing times, decay and pattern forecasts, and
 * forward tracing. They also check the held forecast set that set_cycle_forecasts replaces each
 * cycle, together with its readers.
 */
#include "intelligence/orchestration/causal_forecaster.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "graph/temporal_graph.h"
#include "intelligence/knowledge/knowledge_store.h"
#include "intelligence/knowledge/uncertainty_manager.h"
#include "support/manual_clock.h"

using velmor::CausalEdge;
using velmor::ConfidenceChange;
using velmor::TemporalGraph;
using velmor::intelligence::CausalForecast;
using velmor::intelligence::CausalForecaster;
using velmor::intelligence::ForecastType;
using velmor::intelligence::ProvenanceSource;

namespace {

// The manual clock starts here, and edge starts and history timestamps are placed relative to it,
// so expected times such as kNow + 1000 * kSec are exact.
constexpr std::uint64_t kNow = 1'700'000'000'000'000'000ULL;
constexpr std::uint64_t kSec = 1'000'000'000ULL;
// Entity ids; the fixture restores each with pid 100 + id and name proc<id>, so edges between them
// pass restore_edge's check for their end entities.
constexpr std::uint64_t kSrc = 1, kMid = 2, kDst = 3, kOther = 4;

// The defaults describe an open edge from kSrc to kDst starting at kNow with full confidence. id
// stays 0 unless set, and restore_edge refuses id 0, so every add call sets one.
struct EdgeSpec {
    std::uint64_t id = 0;
    std::uint64_t src = kSrc;
    std::uint64_t dst = kDst;
    std::uint64_t start = kNow;
    std::uint64_t end = 0;
    float confidence = 1.0f;
    std::vector<ConfidenceChange> history{};
    float decay_rate = 0.01f;
};

// A real graph on a manual clock (decay off), the forecaster wired as the
// daemon wires it.
struct ForecasterGraph {
    // Members are built in declaration order, so the clock must come first: the graph, store,
    // uncertainty manager and forecaster each take it in their constructors.
    velmor::testing::ManualClock clock{kNow};
    // Members are destroyed in reverse order, so the graph held here outlives the forecaster that
    // receives its raw pointer.
    std::unique_ptr<TemporalGraph> graph =
        std::make_unique<TemporalGraph>(3600, 0.0f, clock, std::chrono::milliseconds(1));
    velmor::intelligence::KnowledgeStore store{clock};
    velmor::intelligence::UncertaintyManager uncertainty{clock};
    CausalForecaster forecaster{clock};

    ForecasterGraph() {
        // Entities are restored while holding the graph's own mutex, and the lock is released
        // before the forecaster is wired.
        std::unique_lock lock(graph->mutex);
        for (std::uint64_t id : {kSrc, kMid, kDst, kOther}) {
            // Restored with fixed ids and first-seen time kNow, so edges can name them directly.
            graph->restore_entity(id, static_cast<std::uint32_t>(100 + id), "proc" + std::to_string(id), kNow);
        }
        lock.unlock();
        forecaster.set_graph(graph.get());
        forecaster.set_knowledge_store(&store);
        forecaster.set_uncertainty_manager(&uncertainty);
    }

    // Copies the spec into a CausalEdge and restores it under the mutex; restore_edge keeps the
    // given id, so tests can refer to edges by it. ASSERT_TRUE in a void helper only returns from
    // the helper, so a refused edge fails the test while the caller keeps running.
    void add(const EdgeSpec& s) {
        CausalEdge e;
        e.id = s.id;
        e.src_id = s.src;
        e.dst_id = s.dst;
        e.start_ts = s.start;
        e.end_ts = s.end;
        e.confidence = s.confidence;
        e.confidence_history = s.history;
        e.decay_rate = s.decay_rate;
        std::unique_lock lock(graph->mutex);
        ASSERT_TRUE(graph->restore_edge(e));
    }
};

// History whose last two entries read `from` then `to`, `seconds` apart.
std::vector<ConfidenceChange> falling(float from, float to, double seconds) {
    // Seconds become nanoseconds, truncated toward zero. The first entry sits that far before kNow
    // and the second at kNow, and the first entry's new value equals the second's old value.
    const auto span = static_cast<std::uint64_t>(seconds * 1e9);
    return {{kNow - span, 1.0f, from, "observed"}, {kNow, from, to, "decayed"}};
}

}  // namespace

TEST(CausalForecaster, EmptyChainCarriesOnlyAFreshId) {
    ForecasterGraph fx;
    const auto a = fx.forecaster.forecast_chain({});
    const auto b = fx.forecaster.forecast_chain({});
    // Ids come from a counter that starts at 1 and advances even for an empty chain; every other
    // field keeps its default, created_at_ns included.
    EXPECT_EQ(a.id, 1u);
    EXPECT_EQ(b.id, 2u);
    EXPECT_EQ(a.type, ForecastType::CHAIN_EXTENSION);
    EXPECT_TRUE(a.edge_chain.empty());
    EXPECT_EQ(a.confidence, 0.0);
    EXPECT_EQ(a.created_at_ns, 0u);
    EXPECT_TRUE(a.description.empty());
    EXPECT_TRUE(a.basis.empty());
}

TEST(CausalForecaster, ChainForecastFromTheLastEdge) {
    struct Case {
        const char* name;
        bool last_closed;
        bool in_graph;
        ForecastType type;
        double confidence, low, high;
        const char* description;
        const char* basis;
    };
    // Chain 10, 11, 12 has confidences 0.9, 0.8 and 0.5, so the product is 0.36 with bounds 0.36 ±
    // 0.3. A closed last edge halves this to 0.18, whose lower bound clamps at 0. With none of the
    // edges in the graph, the empty product 1.0 stands, its upper bound clamps at 1.0, and no
    // description is written.
    const Case cases[] = {
        {"open last edge", false, true, ForecastType::CHAIN_EXTENSION, 0.36, 0.06, 0.66,
         "Causal chain will likely extend from edge #12",
         "Forecast based on causal chain of 3 edges with 36.0% combined confidence"},
        {"closed last edge", true, true, ForecastType::CONFIDENCE_RECOVERY, 0.18, 0.0, 0.48,
         "Causal chain has ended but may recover if conditions change",
         "Forecast based on causal chain of 3 edges with 18.0% combined confidence"},
        {"no edge in the graph", false, false, ForecastType::CHAIN_EXTENSION, 1.0, 0.7, 1.0, "",
         "Forecast based on causal chain of 3 edges with 100.0% combined confidence"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ForecasterGraph fx;
        // Moving the clock 5 s on shows that created_at_ns and the provenance timestamp are read
        // from monotonic_ns at call time.
        fx.clock.advance_ns(5 * kSec);
        std::vector<std::uint64_t> chain{10, 11, 12};
        if (c.in_graph) {
            fx.add({.id = 10, .start = kNow - 100 * kSec, .confidence = 0.9f});
            fx.add({.id = 11, .start = kNow - 50 * kSec, .confidence = 0.8f});
            fx.add({.id = 12, .start = kNow, .end = c.last_closed ? kNow + kSec : 0, .confidence = 0.5f});
        }
        const auto f = fx.forecaster.forecast_chain(chain);
        EXPECT_EQ(f.type, c.type);
        EXPECT_NEAR(f.confidence, c.confidence, 1e-6);
        EXPECT_NEAR(f.confidence_low, c.low, 1e-6);
        EXPECT_NEAR(f.confidence_high, c.high, 1e-6);
        EXPECT_EQ(f.description, c.description);
        // The basis gives the edge count and the combined confidence as a percent with one
        // decimal.
        EXPECT_EQ(f.basis, c.basis);
        EXPECT_EQ(f.edge_chain, chain);
        EXPECT_EQ(f.first_edge_id, 10u);
        EXPECT_EQ(f.last_edge_id, 12u);
        EXPECT_EQ(f.created_at_ns, fx.clock.monotonic_ns());
        EXPECT_EQ(f.provenance.source, ProvenanceSource::PREDICTION_ENGINE);
        EXPECT_EQ(f.provenance.source_id, "causal_forecaster");
        EXPECT_EQ(f.provenance.description, "Causal chain forecast");
        EXPECT_EQ(f.provenance.timestamp_ns, f.created_at_ns);
        EXPECT_DOUBLE_EQ(f.provenance.confidence, f.confidence);
    }
}

TEST(CausalForecaster, ChainWithoutGraphHasNoConfidence) {
    velmor::testing::ManualClock clock{kNow};
    CausalForecaster forecaster(clock);
    // Without set_graph no edge can be read. The confidence is 0, the band reaches up to 0.2, and
    // no description is written. Each reader below returns its empty value, with 0.01 as the
    // fallback decay rate.
    const auto f = forecaster.forecast_chain({1, 2});
    EXPECT_EQ(f.confidence, 0.0);
    EXPECT_NEAR(f.confidence_high, 0.2, 1e-12);
    EXPECT_EQ(f.description, "");
    EXPECT_EQ(forecaster.estimate_chain_confidence({1}), 0.0);
    EXPECT_EQ(forecaster.calculate_decay_rate(1), 0.01);
    EXPECT_EQ(forecaster.estimate_next_event_time({1, 2}), 0u);
    EXPECT_EQ(forecaster.estimate_confidence_crossing_time(1, 0.2), 0u);
    EXPECT_TRUE(forecaster.trace_chain_forward(1).empty());
    EXPECT_TRUE(forecaster.forecast_all_active().empty());
}

TEST(CausalForecaster, OutOfRangeEdgeConfidencesCountAsTheirNearestValidValue) {
    ForecasterGraph fx;
    // The values are stored as given; reading them, the forecaster treats NaN and negatives as 0
    // and values above 1 as 1.
    fx.add({.id = 1, .confidence = std::numeric_limits<float>::quiet_NaN()});
    fx.add({.id = 2, .confidence = 3.0f});
    fx.add({.id = 3, .confidence = -1.0f});
    EXPECT_EQ(fx.forecaster.estimate_chain_confidence({1}), 0.0);
    EXPECT_EQ(fx.forecaster.estimate_chain_confidence({2}), 1.0);
    EXPECT_EQ(fx.forecaster.estimate_chain_confidence({3}), 0.0);
    // 1.0 times 0.0 gives 0, so the NaN does not reach the basis text.
    const auto f = fx.forecaster.forecast_chain({2, 1});
    EXPECT_TRUE(std::isfinite(f.confidence));
    EXPECT_EQ(f.basis, "Forecast based on causal chain of 2 edges with 0.0% combined confidence");
}

TEST(CausalForecaster, NextEventTimeIsTheLatestStartPlusTheMeanGap) {
    struct Case {
        const char* name;
        std::vector<std::uint64_t> starts;  // one edge per start, ids from 1
        std::vector<std::uint64_t> chain;
        std::uint64_t expected;
    };
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    // The result is the latest start plus (latest − earliest) / (count − 1), so the order of the
    // chain does not matter. For 100, 160 and 220 s this gives 220 + 60 = 280 s. Missing ids are
    // skipped, and fewer than two found starts give 0. For 1, 10 and 20 ns the gap is 19 / 2 = 9
    // in integer nanoseconds, giving 29. The last case expects exactly the largest u64.
    const Case cases[] = {
        {"three evenly spaced", {100 * kSec, 160 * kSec, 220 * kSec}, {1, 2, 3}, 280 * kSec},
        {"chain order does not matter", {220 * kSec, 100 * kSec, 160 * kSec}, {1, 2, 3}, 280 * kSec},
        {"single found edge", {100 * kSec}, {1, 7, 8}, 0},
        {"none found", {}, {7, 8}, 0},
        {"uneven gaps truncate", {0 + 1, 10, 20}, {1, 2, 3}, 20 + 9},
        {"saturates at the largest time", {max - 10, max - 5}, {1, 2}, max},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ForecasterGraph fx;
        // Edge i + 1 starts at starts[i]; its other fields keep EdgeSpec's defaults.
        for (std::size_t i = 0; i < c.starts.size(); ++i) fx.add({.id = i + 1, .start = c.starts[i]});
        EXPECT_EQ(fx.forecaster.estimate_next_event_time(c.chain), c.expected);
    }
}

TEST(CausalForecaster, DecayRateFromTheLastTwoHistoryEntries) {
    struct Case {
        const char* name;
        std::vector<ConfidenceChange> history{};
        float own_rate;
        double expected;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The rate is the relative drop between the last two entries per second of their time
    // difference. For 0.8 to 0.6 over 10 s it is (0.8 − 0.6) / 0.8 / 10 = 0.025; a rise gives (0.5
    // − 0.6) / 0.5 / 10 = −0.02; a negative time difference flips the sign. If no rate can be
    // formed, because there are fewer than two entries, equal timestamps, or a previous value of 0
    // or not finite, the edge's own rate is used when it is positive and finite, and 0.01
    // otherwise.
    const Case cases[] = {
        {"0.8 then 0.6 ten seconds apart", falling(0.8f, 0.6f, 10), 0.01f, 0.025},
        {"rising confidence gives a negative rate", falling(0.5f, 0.6f, 10), 0.01f, -0.02},
        {"entries out of time order give a signed span",
         {{kNow, 1.0f, 0.8f, ""}, {kNow - 10 * kSec, 0.8f, 0.6f, ""}}, 0.01f, -0.025},
        {"one entry, own rate 0", {{kNow, 1.0f, 0.9f, ""}}, 0.0f, 0.01},
        {"one entry, own rate 0.05", {{kNow, 1.0f, 0.9f, ""}}, 0.05f, 0.05},
        {"no history, negative own rate", {}, -0.3f, 0.01},
        {"last two entries at one time", {{kNow, 1.0f, 0.8f, ""}, {kNow, 0.8f, 0.6f, ""}}, 0.04f, 0.04},
        {"previous value 0 gives no rate", falling(0.0f, 0.6f, 10), 0.03f, 0.03},
        {"non-finite value gives no rate", falling(nan, 0.6f, 10), 0.03f, 0.03},
        {"non-finite own rate", {}, nan, 0.01},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ForecasterGraph fx;
        // A confidence of 0.6 matches the last history value.
        fx.add({.id = 1, .confidence = 0.6f, .history = c.history, .decay_rate = c.own_rate});
        EXPECT_NEAR(fx.forecaster.calculate_decay_rate(1), c.expected, 1e-6);
    }
    ForecasterGraph fx;
    // An unknown edge gets the 0.01 fallback.
    EXPECT_EQ(fx.forecaster.calculate_decay_rate(99), 0.01);
}

TEST(CausalForecaster, CrossingEstimate) {
    struct Case {
        const char* name;
        float confidence;
        std::vector<ConfidenceChange> history{};
        float own_rate;
        double threshold;
        double expected_seconds;  // 0: no estimate
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The estimate solves confidence × (1 − rate)^t = threshold for t in seconds: 0.6 falling at
    // 0.025 reaches 0.2 after ln(1/3) / ln(0.975) ≈ 43.4 s. It gives 0 when the threshold is not
    // below the confidence, is not above 0 or is not finite. It also gives 0 when the rate is not
    // positive or is at least 1; 1.0 to 0.0 in 0.5 s gives 2 per second. In the last case t ≈
    // ln(1e-300 / 0.6) / ln(1 − 1e-12) ≈ 6.9e14 s, about 6.9e23 ns, which is beyond the largest
    // u64, so 0 as well.
    const Case cases[] = {
        {"0.6 falling at 0.025/s to 0.2", 0.6f, falling(0.8f, 0.6f, 10), 0.01f, 0.2,
         std::log(1.0 / 3.0) / std::log(0.975)},
        {"threshold at the confidence", 0.6f, falling(0.8f, 0.6f, 10), 0.01f, 0.6f, 0},
        {"threshold above the confidence", 0.6f, falling(0.8f, 0.6f, 10), 0.01f, 0.9, 0},
        {"rising confidence", 0.6f, falling(0.5f, 0.6f, 10), 0.01f, 0.2, 0},
        {"threshold 0", 0.6f, falling(0.8f, 0.6f, 10), 0.01f, 0.0, 0},
        {"negative threshold", 0.6f, falling(0.8f, 0.6f, 10), 0.01f, -0.5, 0},
        {"non-finite threshold", 0.6f, falling(0.8f, 0.6f, 10), 0.01f, nan, 0},
        {"rate of 1 or more", 0.6f, falling(1.0f, 0.0f, 0.5), 0.01f, 0.2, 0},
        {"beyond the u64 range", 0.6f, {}, 1e-12f, 1e-300, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ForecasterGraph fx;
        fx.add({.id = 1, .confidence = c.confidence, .history = c.history, .decay_rate = c.own_rate});
        // The threshold 0.6f converts to exactly the double of the stored float confidence, so the
        // case at the confidence is an exact tie; a double literal 0.6 would be slightly smaller
        // than 0.6f.
        const auto ns = fx.forecaster.estimate_confidence_crossing_time(1, c.threshold);
        if (c.expected_seconds == 0) {
            EXPECT_EQ(ns, 0u);
        } else {
            EXPECT_NEAR(static_cast<double>(ns) / 1e9, c.expected_seconds, 0.01);
            // Pins the first case's value itself, not only the formula.
            EXPECT_NEAR(static_cast<double>(ns) / 1e9, 43.4, 0.05);
        }
    }
    ForecasterGraph fx;
    // An edge missing from the graph gives no estimate.
    EXPECT_EQ(fx.forecaster.estimate_confidence_crossing_time(99, 0.2), 0u);
}

TEST(CausalForecaster, TerminationWhenConfidenceFallsBelowTwentyPercentBeforeTheNextEvent) {
    struct Case {
        const char* name;
        std::vector<std::uint64_t> starts;  // ids from 1; the last one is the chain's last edge
        std::vector<ConfidenceChange> last_history;
        ForecastType type;
    };
    // Each chain's last edge has confidence 0.6, and the falling history gives it 0.025 per
    // second. Without history, on the edge's own 0.01 rate, the forecast stays an extension. A
    // single found edge gives no next event, so it also stays an extension.
    const Case cases[] = {
        // Next event 1000 s ahead, the crossing 43 s ahead.
        {"fast decay, distant next event", {kNow - 1000 * kSec, kNow}, falling(0.8f, 0.6f, 10),
         ForecastType::CHAIN_TERMINATION},
        // Next event 20 s ahead, before the crossing.
        {"fast decay, near next event", {kNow - 20 * kSec, kNow}, falling(0.8f, 0.6f, 10),
         ForecastType::CHAIN_EXTENSION},
        {"default decay rate", {kNow - 1000 * kSec, kNow}, {}, ForecastType::CHAIN_EXTENSION},
        {"single found edge never terminates", {kNow}, falling(0.8f, 0.6f, 10), ForecastType::CHAIN_EXTENSION},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ForecasterGraph fx;
        std::vector<std::uint64_t> chain;
        for (std::size_t i = 0; i < c.starts.size(); ++i) {
            const bool last = i + 1 == c.starts.size();
            // Only the last edge carries the case's history; the others have none.
            fx.add({.id = i + 1, .start = c.starts[i], .confidence = 0.6f,
                    .history = last ? c.last_history : std::vector<ConfidenceChange>{}});
            chain.push_back(i + 1);
        }
        const auto f = fx.forecaster.forecast_chain(chain);
        EXPECT_EQ(f.type, c.type);
        if (c.type == ForecastType::CHAIN_TERMINATION) {
            EXPECT_EQ(f.description,
                      "Causal chain may terminate — confidence projected to drop below 20% before next event");
            // The termination keeps the next-event time, kNow + 1000 s, as its predicted time.
            EXPECT_EQ(f.predicted_time_ns, kNow + 1000 * kSec);
        }
    }
}

TEST(CausalForecaster, DecayForecast) {
    ForecasterGraph fx;
    fx.add({.id = 5, .confidence = 0.6f, .history = falling(0.8f, 0.6f, 10)});
    fx.add({.id = 6, .confidence = 0.1f});

    // An edge the graph lacks still yields a decay forecast. It has a fixed confidence of 0.5 with
    // band 0.35 to 0.5 and the fallback rate 0.01 printed with six decimals. It has no predicted
    // time, and its provenance source_id is empty.
    const auto missing = fx.forecaster.forecast_confidence_decay(99, 0.2);
    EXPECT_EQ(missing.type, ForecastType::CONFIDENCE_DECAY);
    EXPECT_EQ(missing.edge_chain, std::vector<std::uint64_t>{99});
    EXPECT_EQ(missing.first_edge_id, 99u);
    EXPECT_EQ(missing.last_edge_id, 99u);
    EXPECT_DOUBLE_EQ(missing.confidence, 0.5);
    EXPECT_DOUBLE_EQ(missing.confidence_low, 0.35);
    EXPECT_DOUBLE_EQ(missing.confidence_high, 0.5);
    EXPECT_EQ(missing.description, "Confidence for edge #99 will decay below 20% (decay rate: 0.010000/cycle)");
    EXPECT_EQ(missing.basis, "Based on observed confidence decay rate");
    EXPECT_EQ(missing.predicted_time_ns, 0u);
    EXPECT_EQ(missing.provenance.source_id, "");

    const auto falling_edge = fx.forecaster.forecast_confidence_decay(5, 0.2);
    EXPECT_EQ(falling_edge.description, "Confidence for edge #5 will decay below 20% at predicted time");
    // The same 43.4 s crossing as in CrossingEstimate; the predicted time adds it to kNow, since
    // the clock has not moved.
    EXPECT_NEAR(static_cast<double>(falling_edge.time_until_ns) / 1e9, 43.4, 0.05);
    EXPECT_EQ(falling_edge.predicted_time_ns, kNow + falling_edge.time_until_ns);
    // The forecast's confidence is the edge's own 0.6.
    EXPECT_NEAR(falling_edge.confidence, 0.6, 1e-6);

    // Already below the threshold: no estimate, the rate is shown instead.
    const auto low_edge = fx.forecaster.forecast_confidence_decay(6, 0.2);
    EXPECT_EQ(low_edge.description, "Confidence for edge #6 will decay below 20% (decay rate: 0.010000/cycle)");
    EXPECT_EQ(low_edge.time_until_ns, 0u);

    // An infinite threshold is printed as 0% in the description.
    const auto odd = fx.forecaster.forecast_confidence_decay(6, std::numeric_limits<double>::infinity());
    EXPECT_EQ(odd.description, "Confidence for edge #6 will decay below 0% (decay rate: 0.010000/cycle)");
}

TEST(CausalForecaster, PatternForecast) {
    ForecasterGraph fx;
    // The confidence and band are fixed at 0.5, 0.3 and 0.7, the predicted time is taken as
    // passed, and no edges are attached.
    const auto f = fx.forecaster.forecast_pattern_repetition("nightly build", kNow + 3600 * kSec);
    EXPECT_EQ(f.type, ForecastType::PATTERN_REPETITION);
    EXPECT_EQ(f.predicted_time_ns, kNow + 3600 * kSec);
    EXPECT_EQ(f.description, "Pattern nightly build expected to repeat");
    EXPECT_EQ(f.basis, "Pattern repetition based on historical timing");
    EXPECT_DOUBLE_EQ(f.confidence, 0.5);
    EXPECT_DOUBLE_EQ(f.confidence_low, 0.3);
    EXPECT_DOUBLE_EQ(f.confidence_high, 0.7);
    EXPECT_TRUE(f.edge_chain.empty());
    EXPECT_EQ(f.created_at_ns, fx.clock.monotonic_ns());
}

TEST(CausalForecaster, TraceForwardAndForecastEveryOpenEdge) {
    ForecasterGraph fx;
    fx.add({.id = 1, .src = kSrc, .dst = kMid});
    fx.add({.id = 2, .src = kMid, .dst = kDst});
    // Edge 3 is closed and enters kSrc from kOther, so it lies outside the forward trace from edge
    // 1, and forecast_all_active does not forecast it.
    fx.add({.id = 3, .src = kOther, .dst = kSrc, .end = kNow + kSec});  // closed, leads into the chain

    // Tracing follows edges that leave each edge's target: edge 1 ends at kMid, where edge 2
    // starts; edge 2 ends at kDst, which no edge leaves.
    EXPECT_EQ(fx.forecaster.trace_chain_forward(1), (std::vector<std::uint64_t>{1, 2}));
    EXPECT_EQ(fx.forecaster.trace_chain_forward(2), (std::vector<std::uint64_t>{2}));
    // An id the graph does not know is returned alone.
    EXPECT_EQ(fx.forecaster.trace_chain_forward(42), (std::vector<std::uint64_t>{42}));
    EXPECT_EQ(fx.forecaster.forecast_from_edge(1).edge_chain, (std::vector<std::uint64_t>{1, 2}));

    const auto all = fx.forecaster.forecast_all_active();
    ASSERT_EQ(all.size(), 2u);  // the two open edges
    EXPECT_NE(all[0].id, all[1].id);
    for (const auto& f : all) EXPECT_NE(f.first_edge_id, 3u);
    EXPECT_TRUE(fx.forecaster.get_all_forecasts().empty());  // nothing is held by itself
}

TEST(CausalForecaster, HoldsTheLatestCycleConfidentForecasts) {
    ForecasterGraph fx;
    // Each call makes a new pattern forecast with its own id; only the confidence is overridden.
    auto make = [&](double confidence, std::uint64_t predicted) {
        auto f = fx.forecaster.forecast_pattern_repetition("p", predicted);
        f.confidence = confidence;
        return f;
    };

    std::vector<CausalForecast> first;
    // Fourteen confident forecasts predicted 1 to 14 s after kNow, then a 0.1 and a NaN placed in
    // front of them, sixteen in all.
    for (int i = 0; i < 14; ++i) first.push_back(make(0.5, kNow + static_cast<std::uint64_t>(i + 1) * kSec));
    first.insert(first.begin(), make(0.1, kNow));  // not above 0.1
    first.insert(first.begin(), make(std::numeric_limits<double>::quiet_NaN(), kNow));
    fx.forecaster.set_cycle_forecasts(first);
    const auto held = fx.forecaster.get_all_forecasts();
    // The 0.1, which is not above 0.1, and the NaN are dropped. Of the rest, the first
    // kMaxHeldForecasts in the given order are held, so held[i] is first[i + 2].
    ASSERT_EQ(held.size(), CausalForecaster::kMaxHeldForecasts);
    for (std::size_t i = 0; i < held.size(); ++i) EXPECT_EQ(held[i].id, first[i + 2].id);

    // The next cycle replaces them all, including ones it does not repeat.
    fx.forecaster.set_cycle_forecasts({make(0.9, 0), make(0.2, kNow + 5 * kSec)});
    ASSERT_EQ(fx.forecaster.get_all_forecasts().size(), 2u);
    // first[2] is no longer held, so it cannot be evaluated.
    EXPECT_FALSE(fx.forecaster.evaluate_forecast(first[2].id, true));

    fx.forecaster.set_cycle_forecasts({});
    EXPECT_TRUE(fx.forecaster.get_all_forecasts().empty());
    // With nothing held there is no nearest forecast.
    EXPECT_FALSE(fx.forecaster.get_nearest_forecast().has_value());
}

TEST(CausalForecaster, StoreReaders) {
    ForecasterGraph fx;
    fx.add({.id = 1, .src = kSrc, .dst = kMid, .confidence = 0.9f});
    fx.add({.id = 2, .src = kMid, .dst = kDst, .start = kNow + 10 * kSec, .confidence = 0.8f});
    fx.add({.id = 3, .src = kOther, .dst = kOther, .confidence = 0.5f});

    const auto chain = fx.forecaster.forecast_chain({1, 2});     // extension, predicted kNow + 20 s
    const auto lone = fx.forecaster.forecast_chain({3});         // extension, nothing predicted
    auto decay = fx.forecaster.forecast_pattern_repetition("p", kNow + 15 * kSec);
    decay.type = ForecastType::CONFIDENCE_DECAY;
    // Held now: chain at 0.9 × 0.8 = 0.72 predicting kNow + 20 s, lone with no predicted time, and
    // decay predicting kNow + 15 s.
    fx.forecaster.set_cycle_forecasts({chain, lone, decay});

    const auto nearest = fx.forecaster.get_nearest_forecast();
    ASSERT_TRUE(nearest.has_value());
    // kNow + 15 s is the earliest predicted time that is set; lone's 0 is passed over.
    EXPECT_EQ(nearest->id, decay.id);

    const auto s = fx.forecaster.get_summary();
    EXPECT_EQ(s.total_forecasts, 3u);
    EXPECT_EQ(s.extension_count, 2u);
    EXPECT_EQ(s.termination_count, 0u);
    EXPECT_EQ(s.decay_count, 1u);
    // lone's 0.5 is edge 3's confidence; the pattern forecast carries its fixed 0.5.
    EXPECT_NEAR(s.avg_confidence, (0.72 + 0.5 + 0.5) / 3.0, 1e-6);
    EXPECT_EQ(s.earliest_predicted_ns, kNow + 15 * kSec);
    // Earliest and latest ignore forecasts without a predicted time.
    EXPECT_EQ(s.latest_predicted_ns, kNow + 20 * kSec);

    const auto for_mid = fx.forecaster.get_forecasts_for_entity(kMid);
    ASSERT_EQ(for_mid.size(), 1u);
    // kMid is an end of both chain edges, so only the chain forecast names it; kOther is both ends
    // of edge 3, which only lone holds.
    EXPECT_EQ(for_mid[0].id, chain.id);
    EXPECT_EQ(fx.forecaster.get_forecasts_for_entity(kOther).size(), 1u);
    EXPECT_TRUE(fx.forecaster.get_forecasts_for_entity(999).empty());

    // evaluate_forecast stores a verdict on a held forecast and returns false for an unknown id; a
    // forecast never evaluated keeps an empty verdict.
    EXPECT_TRUE(fx.forecaster.evaluate_forecast(chain.id, true));
    EXPECT_TRUE(fx.forecaster.evaluate_forecast(lone.id, false));
    EXPECT_FALSE(fx.forecaster.evaluate_forecast(12345, true));
    for (const auto& f : fx.forecaster.get_all_forecasts()) {
        const char* expected = f.id == chain.id ? "CONFIRMED" : f.id == lone.id ? "REFUTED" : "";
        EXPECT_EQ(f.verdict, expected);
    }

    fx.forecaster.set_cycle_forecasts({lone});
    const auto only_lone = fx.forecaster.get_summary();
    // Forecasts are held but none has a predicted time, so earliest stays at the largest u64 and
    // latest at 0.
    EXPECT_EQ(only_lone.earliest_predicted_ns, std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(only_lone.latest_predicted_ns, 0u);

    fx.forecaster.set_cycle_forecasts({});
    const auto empty = fx.forecaster.get_summary();
    EXPECT_EQ(empty.total_forecasts, 0u);
    // With nothing held, earliest is 0 instead, so an empty set and a set without times read
    // differently.
    EXPECT_EQ(empty.earliest_predicted_ns, 0u);
    EXPECT_EQ(empty.avg_confidence, 0.0);
}

TEST(CausalForecaster, TypeNames) {
    EXPECT_STREQ(velmor::intelligence::forecast_type_to_string(ForecastType::CHAIN_EXTENSION), "CHAIN_EXTENSION");
    EXPECT_STREQ(velmor::intelligence::forecast_type_to_string(ForecastType::CONFIDENCE_RECOVERY),
                 "CONFIDENCE_RECOVERY");
    EXPECT_STREQ(velmor::intelligence::forecast_type_to_string(ForecastType::DIVERGENCE), "DIVERGENCE");
    // A value outside the named types prints UNKNOWN.
    EXPECT_STREQ(velmor::intelligence::forecast_type_to_string(static_cast<ForecastType>(6)), "UNKNOWN");
}
