/*
 * Checks EngineHealthDiagnostics against a manual clock, so every age and throughput figure is
 * exact. The score is a weighted sum of terms: 0.2 freshness, 0.3 confidence, 0.2 coverage, 0.15
 * latency and 0.15 error rate, with the total capped at 1. The cases also cover threshold statuses
 * that persist until another threshold is crossed, the one bounded history an engine shares across
 * its metrics, the rejection of non-finite input and the defaults for names never seen. Most cases
 * build a fresh fixture because engines, history and status carry over from one call to the next.
 */
#include "intelligence/orchestration/engine_health_diagnostics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "support/manual_clock.h"

using velmor::intelligence::DiagnosticsConfig;
using velmor::intelligence::EngineHealthDiagnostics;
using velmor::intelligence::HealthMetric;
using velmor::testing::ManualClock;

namespace {

// Nanoseconds per second; the clock and every timestamp in this file count nanoseconds.
constexpr std::uint64_t kDiagSecond = 1'000'000'000ULL;

// The clock is declared first, so it is built before the diagnostics object that is constructed
// from it; advancing it moves time for the object under test.
struct DiagnosticsFixture {
    ManualClock clock;
    EngineHealthDiagnostics diag{DiagnosticsConfig{}, clock};
};

}  // namespace

TEST(EngineHealthDiagnostics, ScoreFallsWithAgeOfTheLastActivity) {
    // 0.2 × 1/(age s + 1) + 0.3 + 0.2 + 0.15 + 0.15 for an engine with full
    // confidence and coverage and no operations.
    struct Case {
        std::uint64_t age_s;
        float score;
    };
    // Traced: 1 s gives 0.2 × 1/2 + 0.8 = 0.9, 3 s gives 0.2 × 1/4 + 0.8 = 0.85, and 9 s gives 0.2
    // × 1/10 + 0.8 = 0.82.
    for (const Case c : {Case{0, 1.0f}, Case{1, 0.9f}, Case{3, 0.85f}, Case{9, 0.82f}}) {
        // A fresh fixture per case, since the age is measured from the registration below.
        DiagnosticsFixture d;
        d.diag.register_engine("E");
        // Right after registration the age is zero, so every term is at its maximum.
        EXPECT_FLOAT_EQ(d.diag.get_engine_score("E"), 1.0f);
        d.clock.advance_ns(c.age_s * kDiagSecond);
        d.diag.update_coverage("E", 1.0f);  // any update rescores
        EXPECT_FLOAT_EQ(d.diag.get_engine_score("E"), c.score) << c.age_s;
        // The rescoring stamps the report with the current clock reading.
        EXPECT_EQ(d.diag.get_report("E").last_measurement_ns, d.clock.now_ns());
    }
}

// The history entry and the score normalize the same age differently: one minute gives 1/3 in the
// stored measurement but 1/(60 + 1) in the score's freshness term.
TEST(EngineHealthDiagnostics, FreshnessOfAnActivityInThePastOrTheFuture) {
    struct Case {
        const char* name;
        std::int64_t offset_s;  // activity time relative to now
        float age_ms;
        float normalized;
        float score;
    };
    const Case cases[] = {
        {"now", 0, 0.0f, 1.0f, 1.0f},
        {"one minute ago", -60, 60000.0f, 1.0f / 3.0f, 0.2f / 61.0f + 0.8f},
        // A later time is fresh: a wrapped difference would make it look
        // centuries old.
        {"one minute ahead", 60, 0.0f, 1.0f, 1.0f},
        {"far future", 1'000'000'000, 0.0f, 1.0f, 1.0f},
    };
    for (const auto& c : cases) {
        DiagnosticsFixture d;
        // Negative offsets are cast to unsigned and wrap modulo 2^64, so adding them subtracts
        // from now.
        const std::uint64_t t = d.clock.now_ns() + static_cast<std::uint64_t>(c.offset_s * std::int64_t(kDiagSecond));
        // The engine is never registered; the update creates it.
        d.diag.update_freshness("E", t);
        auto h = d.diag.get_history("E", HealthMetric::FRESHNESS, 10);
        ASSERT_EQ(h.size(), 1u) << c.name;
        // A future activity time gives an age of 0 ms, not a wrapped huge difference.
        EXPECT_FLOAT_EQ(h[0].value, c.age_ms) << c.name;
        EXPECT_FLOAT_EQ(h[0].normalized, c.normalized) << c.name;
        EXPECT_EQ(h[0].unit, "ms");
        EXPECT_EQ(h[0].timestamp_ns, d.clock.now_ns());
        // A tolerance absorbs the single-precision rounding of 0.2/61 + 0.8.
        EXPECT_NEAR(d.diag.get_engine_score("E"), c.score, 1e-6) << c.name;
    }
}

// The cases fix the thresholds. An error rate of 0.3 is critical and unhealthy, 0.1 is high but
// healthy, and 0.05 (1 of 20) sets nothing, so the high threshold must be exceeded. Confidence
// 0.15 is critical and unhealthy, and 0.35 is low but healthy. Status text prints the value with
// six decimals.
TEST(EngineHealthDiagnostics, ThresholdsSetHealthAndStatus) {
    struct Case {
        const char* name;
        int operations;
        int failures;
        float confidence;
        bool healthy;
        const char* status;
    };
    const Case cases[] = {
        {"nothing crossed", 10, 0, 0.9f, true, ""},
        {"critical error rate", 10, 3, 1.0f, false, "Critical error rate: 0.300000"},
        {"high error rate", 10, 1, 1.0f, true, "High error rate: 0.100000"},
        {"error rate at the high threshold", 20, 1, 1.0f, true, ""},
        {"critical confidence", 0, 0, 0.15f, false, "Critical confidence: 0.150000"},
        {"low confidence", 0, 0, 0.35f, true, "Low confidence: 0.350000"},
        {"both critical: error rate wins the text", 10, 3, 0.15f, false, "Critical error rate: 0.300000"},
        {"low confidence, high error rate", 10, 1, 0.35f, true, "High error rate: 0.100000"},
        {"critical confidence, high error rate", 10, 1, 0.15f, false, "High error rate: 0.100000"},
    };
    for (const auto& c : cases) {
        DiagnosticsFixture d;
        d.diag.update_confidence("E", c.confidence);
        // Failures last: the status is sticky, so earlier spikes would show.
        for (int i = 0; i < c.operations; ++i) {
            // Successes come first, so the failures at the end push the error rate to its final
            // value last.
            d.diag.record_operation("E", i < c.operations - c.failures, 1.0f);
        }
        // In the last case health is false because of the confidence, while the text shows the
        // later error-rate status: health and status text are settled separately.
        const auto r = d.diag.get_report("E");
        EXPECT_EQ(r.healthy, c.healthy) << c.name;
        EXPECT_EQ(d.diag.is_engine_healthy("E"), c.healthy) << c.name;
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.total_operations, static_cast<std::uint64_t>(c.operations)) << c.name;
        EXPECT_EQ(r.failed_operations, static_cast<std::uint64_t>(c.failures)) << c.name;
        // An engine is listed as unhealthy exactly when its report says it is.
        EXPECT_EQ(d.diag.get_unhealthy_engines(), c.healthy ? std::vector<std::string>{}
                                                            : std::vector<std::string>{"E"})
            << c.name;
    }
}

// Health is recomputed on every update but the status text is kept. Confidence 0.9 crosses
// nothing, so the critical text remains until 0.3 crosses the low threshold and replaces it.
TEST(EngineHealthDiagnostics, StatusOutlivesItsConditionUntilAnotherIsCrossed) {
    DiagnosticsFixture d;
    d.diag.update_confidence("E", 0.15f);
    EXPECT_FALSE(d.diag.is_engine_healthy("E"));
    d.diag.update_confidence("E", 0.9f);
    EXPECT_TRUE(d.diag.is_engine_healthy("E"));
    EXPECT_EQ(d.diag.get_report("E").status, "Critical confidence: 0.150000");
    d.diag.update_confidence("E", 0.3f);
    EXPECT_EQ(d.diag.get_report("E").status, "Low confidence: 0.300000");
}

// History keeps the raw value plus a normalized copy clamped to [0, 1].
TEST(EngineHealthDiagnostics, ValuesOutsideTheUnitRangeAreStoredButClampedInScoreAndMeasurement) {
    DiagnosticsFixture d;
    d.diag.update_confidence("E", 1.5f);
    auto h = d.diag.get_history("E", HealthMetric::CONFIDENCE, 1);
    ASSERT_EQ(h.size(), 1u);
    EXPECT_FLOAT_EQ(h[0].value, 1.5f);
    EXPECT_FLOAT_EQ(h[0].normalized, 1.0f);
    // The raw 1.5 enters the score, giving 0.2 + 0.45 + 0.2 + 0.3 = 1.15, and only the total is
    // capped at 1.
    EXPECT_FLOAT_EQ(d.diag.get_engine_score("E"), 1.0f);

    d.diag.update_coverage("E", -2.0f);
    h = d.diag.get_history("E", HealthMetric::COVERAGE, 1);
    ASSERT_EQ(h.size(), 1u);
    EXPECT_FLOAT_EQ(h[0].value, -2.0f);
    EXPECT_FLOAT_EQ(h[0].normalized, 0.0f);
    // 0.2 + 0.3 × 1.5 + 0.2 × −2 + 0.15 + 0.15
    EXPECT_FLOAT_EQ(d.diag.get_engine_score("E"), 0.55f);
}

// Non-finite confidence and coverage are dropped, leaving one entry each. A non-finite latency
// still counts its operation: the total ends at six, made up of three non-finite, one negative and
// two at the float maximum.
TEST(EngineHealthDiagnostics, NonFiniteInputsNeverReachTheRecord) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    DiagnosticsFixture d;
    d.diag.update_confidence("E", 0.8f);
    d.diag.update_coverage("E", 0.9f);
    for (float v : {nan, inf, -inf}) {
        d.diag.update_confidence("E", v);
        d.diag.update_coverage("E", v);
        d.diag.record_operation("E", true, v);
    }
    d.diag.record_operation("E", true, -50.0f);  // a negative latency counts as 0
    // Two maximum latencies would overflow a float sum, yet the checks below require every stored
    // value and the score to stay finite.
    d.diag.record_operation("E", true, std::numeric_limits<float>::max());
    d.diag.record_operation("E", true, std::numeric_limits<float>::max());

    EXPECT_EQ(d.diag.get_history("E", HealthMetric::CONFIDENCE, 100).size(), 1u);
    EXPECT_EQ(d.diag.get_history("E", HealthMetric::COVERAGE, 100).size(), 1u);
    for (auto metric : {HealthMetric::CONFIDENCE, HealthMetric::COVERAGE, HealthMetric::LATENCY,
                        HealthMetric::THROUGHPUT, HealthMetric::ERROR_RATE}) {
        for (const auto& m : d.diag.get_history("E", metric, 1000)) {
            EXPECT_TRUE(std::isfinite(m.value) && std::isfinite(m.normalized));
        }
    }
    // In the expected score the latency term is 0, because the mean latency is enormous. The error
    // term keeps its full 0.15 because nothing failed.
    const float score = d.diag.get_engine_score("E");
    EXPECT_TRUE(std::isfinite(score));
    EXPECT_GE(score, 0.0f);
    EXPECT_LE(score, 1.0f);
    EXPECT_EQ(d.diag.get_report("E").total_operations, 6u);
    // Confidence 0.8 and coverage 0.9 survived: the score sees them.
    EXPECT_NEAR(score, 0.2f + 0.24f + 0.18f + 0.15f * 0.0f + 0.15f, 1e-3);
}

// Each recorded operation adds a latency, a throughput and an error-rate measurement.
TEST(EngineHealthDiagnostics, OperationsFeedLatencyThroughputAndErrorRate) {
    DiagnosticsFixture d;
    d.diag.register_engine("E");
    // Four seconds pass between registration and the first operation; neither operation moves the
    // clock.
    d.clock.advance_ns(4 * kDiagSecond);
    d.diag.record_operation("E", true, 100.0f);
    d.diag.record_operation("E", false, 100.0f);

    auto throughput = d.diag.get_history("E", HealthMetric::THROUGHPUT, 10);
    ASSERT_EQ(throughput.size(), 2u);
    EXPECT_FLOAT_EQ(throughput[0].value, 1.0f / 4.0f);  // since registration
    EXPECT_FLOAT_EQ(throughput[1].value, 2.0f);         // under a second: divided by 1
    EXPECT_EQ(throughput[0].unit, "ops/s");
    auto errors = d.diag.get_history("E", HealthMetric::ERROR_RATE, 10);
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_FLOAT_EQ(errors[1].value, 0.5f);
    // The error rate is already a fraction, so its normalized value equals it.
    EXPECT_FLOAT_EQ(errors[1].normalized, 0.5f);

    // Mean latency 100 ms against the 100 ms reference: latency term 0.5;
    // registration 4 s ago: freshness 0.2.
    EXPECT_FLOAT_EQ(d.diag.get_engine_score("E"), 0.2f * 0.2f + 0.3f + 0.2f + 0.075f + 0.075f);
}

// The history cap counts all metrics of an engine together, so frequent operations crowd out older
// measurements of every kind.
TEST(EngineHealthDiagnostics, HistoryKeepsTheNewestMeasurementsInOrder) {
    DiagnosticsFixture d;
    for (int i = 1; i <= 10; ++i) d.diag.record_operation("E", true, static_cast<float>(i));
    // The last five of ten operations, oldest first: latencies 6 to 10.
    auto last5 = d.diag.get_history("E", HealthMetric::LATENCY, 5);
    ASSERT_EQ(last5.size(), 5u);
    for (int i = 0; i < 5; ++i) EXPECT_FLOAT_EQ(last5[i].value, static_cast<float>(6 + i));
    EXPECT_TRUE(d.diag.get_history("E", HealthMetric::CONFIDENCE, 5).empty());
    // A count of 0 returns nothing.
    EXPECT_TRUE(d.diag.get_history("E", HealthMetric::LATENCY, 0).empty());

    // Three measurements an operation against a cap of 1000: the last 333
    // operations' latencies remain, plus one of the 334th's three.
    for (int i = 11; i <= 400; ++i) d.diag.record_operation("E", true, static_cast<float>(i));
    auto all = d.diag.get_history("E", HealthMetric::LATENCY, 100000);
    // 400 operations make 1200 measurements. The newest 1000 hold operations 68 to 400 whole (999
    // entries) plus one measurement of operation 67.
    ASSERT_EQ(all.size(), 333u);
    EXPECT_FLOAT_EQ(all.front().value, 68.0f);
    EXPECT_FLOAT_EQ(all.back().value, 400.0f);

    DiagnosticsConfig small;
    small.max_history = 4;
    // set_config does not trim at once. The next measurement does, leaving the newest four:
    // operation 400's three and the new confidence.
    d.diag.set_config(small);
    d.diag.update_confidence("E", 0.9f);
    EXPECT_EQ(d.diag.get_history("E", HealthMetric::LATENCY, 100000).size(), 1u);
    EXPECT_EQ(d.diag.get_history("E", HealthMetric::CONFIDENCE, 100000).size(), 1u);
}

// Only register_engine logs, once per name; engines created by updates stay silent. A newline in
// the name is written as a backslash and n, so one name cannot start a second log line.
TEST(EngineHealthDiagnostics, RegistrationLogsOnceAndUpdatesCreateSilently) {
    DiagnosticsFixture d;
    testing::internal::CaptureStdout();
    d.diag.register_engine("Inference");
    d.diag.register_engine("Inference");
    d.diag.record_operation("Silent", true, 1.0f);
    d.diag.update_freshness("Silent2", d.clock.now_ns());
    d.diag.register_engine("evil\nname");
    const std::string out = testing::internal::GetCapturedStdout();

    std::size_t lines = 0;
    for (std::size_t at = out.find("Registered engine: "); at != std::string::npos;
         at = out.find("Registered engine: ", at + 1)) {
        ++lines;
    }
    EXPECT_EQ(lines, 2u) << out;
    EXPECT_NE(out.find("Registered engine: Inference"), std::string::npos);
    EXPECT_NE(out.find("Registered engine: evil\\nname"), std::string::npos) << out;
    EXPECT_EQ(out.find("Silent"), std::string::npos);
    // Four engines exist: the two registered names plus the two created by updates.
    EXPECT_EQ(d.diag.get_all_reports().size(), 4u);

    // Registering an engine that already exists keeps its record.
    d.diag.record_operation("Inference", false, 1.0f);
    d.diag.register_engine("Inference");
    EXPECT_EQ(d.diag.get_report("Inference").failed_operations, 1u);
}

// Construction prints an announcement to stdout.
TEST(EngineHealthDiagnostics, ConstructorAnnouncesItself) {
    ManualClock clock;
    testing::internal::CaptureStdout();
    EngineHealthDiagnostics diag(DiagnosticsConfig{}, clock);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("EngineHealthDiagnostics initialized"),
              std::string::npos);
}

// A name never seen yields a default report rather than an error, and with no engines the system
// score is 1.
TEST(EngineHealthDiagnostics, UnknownNamesAnswerHealthyDefaultsAndSystemScoreIsTheMean) {
    DiagnosticsFixture d;
    const auto r = d.diag.get_report("nobody");
    EXPECT_EQ(r.engine_name, "");
    EXPECT_TRUE(r.healthy);
    EXPECT_FLOAT_EQ(r.score, 1.0f);
    EXPECT_EQ(r.last_measurement_ns, 0u);
    EXPECT_EQ(r.total_operations, 0u);
    EXPECT_TRUE(d.diag.is_engine_healthy("nobody"));
    EXPECT_FLOAT_EQ(d.diag.get_engine_score("nobody"), 1.0f);
    EXPECT_TRUE(d.diag.get_history("nobody", HealthMetric::LATENCY, 5).empty());
    EXPECT_FLOAT_EQ(d.diag.get_system_health_score(), 1.0f);

    d.diag.update_confidence("A", 0.0f);  // 0.2 + 0 + 0.2 + 0.15 + 0.15 = 0.7
    d.diag.register_engine("B");          // 1.0
    // The system score is the plain mean of the engine scores: (0.7 + 1.0) / 2 = 0.85.
    EXPECT_FLOAT_EQ(d.diag.get_system_health_score(), 0.85f);
    d.diag.reset_engine("B");
    // reset_engine removes the engine entirely, so it leaves the mean and its report is the
    // default again.
    EXPECT_FLOAT_EQ(d.diag.get_system_health_score(), 0.7f);
    EXPECT_EQ(d.diag.get_report("B").engine_name, "");
    d.diag.reset_all();
    // With no engines left, the system score returns to 1.
    EXPECT_FLOAT_EQ(d.diag.get_system_health_score(), 1.0f);
    EXPECT_TRUE(d.diag.get_all_reports().empty());
}
