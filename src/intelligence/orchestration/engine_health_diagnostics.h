// Running health records of the analysis engines: operations, failures,
// latency, freshness, confidence and coverage folded into one score per
// engine and a system score. The orchestrator owns one and writes into it on
// every registration and phase; the health routes read copies.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "util/clock.h"

namespace velmor::intelligence {

enum class HealthMetric : std::uint8_t {
    CONFIDENCE = 0,
    FRESHNESS = 1,
    COVERAGE = 2,
    LATENCY = 3,
    ERROR_RATE = 4,
    THROUGHPUT = 5,
};

struct HealthMeasurement {
    HealthMetric metric = HealthMetric::CONFIDENCE;
    float normalized = 0.0f;  // the value mapped to [0, 1]
    float value = 0.0f;       // in the unit below
    std::uint64_t timestamp_ns = 0;  // wall clock
    std::string unit;
};

// Defaults are the values the orchestrator builds its diagnostics with.
struct DiagnosticsConfig {
    // The three settings below without a reader are kept so the record keeps
    // its shape; no operation of the diagnostics reads them.
    std::uint64_t check_interval_ms = 5000;
    float low_confidence_threshold = 0.5f;
    float critical_confidence_threshold = 0.2f;
    float freshness_reference_ms = 30000.0f;
    float stale_threshold_ms = 300000.0f;
    float latency_reference_ms = 100.0f;
    float max_latency_ms = 1000.0f;
    float high_error_rate_threshold = 0.05f;
    float critical_error_rate_threshold = 0.2f;
    std::uint64_t max_history = 1000;  // measurements kept per engine
};

struct EngineHealthReport {
    std::string engine_name;
    bool healthy = true;
    float score = 1.0f;
    // Wall clock of the last measurement; the registration time until then.
    std::uint64_t last_measurement_ns = 0;
    std::uint64_t total_operations = 0;
    std::uint64_t failed_operations = 0;
    // The last threshold message; empty until one is crossed.
    std::string status;
};

class EngineHealthDiagnostics {
public:
    explicit EngineHealthDiagnostics(DiagnosticsConfig config = {},
                                     const util::Clock& clock = util::SystemClock::instance());

    EngineHealthDiagnostics(const EngineHealthDiagnostics&) = delete;
    EngineHealthDiagnostics& operator=(const EngineHealthDiagnostics&) = delete;

    void register_engine(const std::string& name);

    // The update operations create an engine they do not know, silently.
    void record_operation(const std::string& name, bool success, float latency_ms);
    void update_confidence(const std::string& name, float value);
    // last_activity_ns: wall clock; a time later than now counts as fresh.
    void update_freshness(const std::string& name, std::uint64_t last_activity_ns);
    void update_coverage(const std::string& name, float value);

    // Unknown name: empty name, healthy, score 1.0, zero times and counts.
    EngineHealthReport get_report(const std::string& name) const;
    // One per engine, in no fixed order.
    std::vector<EngineHealthReport> get_all_reports() const;
    // The newest `limit` measurements of `metric`, oldest first.
    std::vector<HealthMeasurement> get_history(const std::string& name, HealthMetric metric,
                                               unsigned limit) const;
    bool is_engine_healthy(const std::string& name) const;
    float get_engine_score(const std::string& name) const;
    // Mean of the engines' scores; 1.0 with no engine.
    float get_system_health_score() const;
    std::vector<std::string> get_unhealthy_engines() const;

    void set_config(const DiagnosticsConfig& config);
    void reset_engine(const std::string& name);
    void reset_all();

private:
    struct EngineData {
        EngineHealthReport report;
        std::deque<HealthMeasurement> history;  // oldest first, at most max_history
        std::uint64_t operation_count = 0;
        std::uint64_t error_count = 0;
        float total_latency_ms = 0.0f;
        float confidence = 1.0f;
        float coverage = 1.0f;
        std::uint64_t last_activity_ns = 0;
    };

    EngineData& register_engine_unlocked(const std::string& name, std::uint64_t now, bool log);
    HealthMeasurement make_measurement(HealthMetric metric, float normalized, float value,
                                       const char* unit, std::uint64_t now) const;
    void append(EngineData& data, HealthMeasurement m) const;
    void update_overall_score(EngineData& data, std::uint64_t now) const;
    void check_thresholds(EngineData& data) const;

    const util::Clock* clock_;
    mutable std::mutex mutex_;
    DiagnosticsConfig config_;
    std::unordered_map<std::string, EngineData> engines_;
};

}  // namespace velmor::intelligence
