// Health records of the analysis engines; see the header.
#include "intelligence/orchestration/engine_health_diagnostics.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "logging/logging.h"
#include "util/checked_number.h"
#include "util/fixed_number.h"
#include "util/json_escape.h"

namespace velmor::intelligence {

namespace {

// Component tag passed with every log line this class writes.
constexpr const char* kDiagnosticsComponent = "EngineHealthDiagnostics";

// A time later than now is fresh: age 0, never a wrapped difference.
std::uint64_t ehd_age_ns(std::uint64_t now, std::uint64_t then) { return now > then ? now - then : 0; }

}  // namespace

// The clock is held by pointer and must outlive the diagnostics; the config is copied and can be
// replaced later through set_config.
EngineHealthDiagnostics::EngineHealthDiagnostics(DiagnosticsConfig config, const util::Clock& clock)
    : clock_(&clock), config_(config) {
    Logger::log(LogLevel::INFO, kDiagnosticsComponent, "EngineHealthDiagnostics initialized");
}

// An existing engine is returned untouched; a new one takes the registration time as both its last
// measurement and its last activity, so a fresh engine counts as fully fresh. The returned
// reference stays valid across later inserts, as unordered_map rehashing does not move elements.
EngineHealthDiagnostics::EngineData& EngineHealthDiagnostics::register_engine_unlocked(
    const std::string& name, std::uint64_t now, bool log) {
    auto it = engines_.find(name);
    if (it != engines_.end()) return it->second;
    EngineData data;
    data.report.engine_name = name;
    data.report.last_measurement_ns = now;
    data.last_activity_ns = now;
    auto& inserted = engines_.emplace(name, std::move(data)).first->second;
    // Logged under the mutex: registration happens a few dozen times at
    // start-up, and the line must follow the entry, not race a reset.
    if (log) Logger::log(LogLevel::INFO, kDiagnosticsComponent, "Registered engine: " + util::log_safe(name));
    return inserted;
}

void EngineHealthDiagnostics::register_engine(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    register_engine_unlocked(name, clock_->now_ns(), true);
}

// Only the normalized value goes through clamp_unit; the raw value is stored as given, so a
// latency of 250 ms keeps 250 in value.
HealthMeasurement EngineHealthDiagnostics::make_measurement(HealthMetric metric, float normalized,
                                                            float value, const char* unit,
                                                            std::uint64_t now) const {
    HealthMeasurement m;
    m.metric = metric;
    m.normalized = util::clamp_unit(normalized);
    m.value = value;
    m.timestamp_ns = now;
    m.unit = unit;
    return m;
}

// Trims from the front, dropping the oldest first; with max_history 0 the history is empty after
// every append, and a lowered limit only takes effect at an engine's next append.
void EngineHealthDiagnostics::append(EngineData& data, HealthMeasurement m) const {
    data.history.push_back(std::move(m));
    while (data.history.size() > config_.max_history) data.history.pop_front();
}

void EngineHealthDiagnostics::update_overall_score(EngineData& data, std::uint64_t now) const {
    const double freshness =
        1.0 / (static_cast<double>(ehd_age_ns(now, data.last_activity_ns)) / 1e9 + 1.0);
    double latency_part = 1.0;
    double error_rate = 0.0;
    if (data.operation_count > 0) {
        const double n = static_cast<double>(data.operation_count);
        const double reference = config_.latency_reference_ms > 0.0f ? config_.latency_reference_ms : 1.0;
        latency_part = 1.0 / ((data.total_latency_ms / n) / reference + 1.0);
        error_rate = static_cast<double>(data.error_count) / n;
    }
    const double score = 0.2 * freshness + 0.3 * data.confidence + 0.2 * data.coverage +
                         0.15 * latency_part + 0.15 * (1.0 - error_rate);
    data.report.score = std::isfinite(score) ? util::clamp_unit(static_cast<float>(score)) : 0.0f;
}

// The error check runs second, so its message replaces a confidence message when both cross. Only
// the critical thresholds clear healthy; the low and high ones just set status, which keeps its
// last message once nothing is crossed anymore.
void EngineHealthDiagnostics::check_thresholds(EngineData& data) const {
    const float c = data.confidence;
    const float e = data.operation_count > 0 ? static_cast<float>(static_cast<double>(data.error_count) /
                                                                  static_cast<double>(data.operation_count))
                                             : 0.0f;
    std::string candidate;
    if (c < config_.critical_confidence_threshold) {
        candidate = "Critical confidence: " + util::fixed_number(c, 6);
    } else if (c < config_.low_confidence_threshold) {
        candidate = "Low confidence: " + util::fixed_number(c, 6);
    }
    if (e > config_.critical_error_rate_threshold) {
        candidate = "Critical error rate: " + util::fixed_number(e, 6);
    } else if (e > config_.high_error_rate_threshold) {
        candidate = "High error rate: " + util::fixed_number(e, 6);
    }
    data.report.healthy = !(c < config_.critical_confidence_threshold) &&
                          !(e > config_.critical_error_rate_threshold);
    if (!candidate.empty()) data.report.status = std::move(candidate);
}

// The engine is created on first use without a log line, unlike register_engine.
void EngineHealthDiagnostics::record_operation(const std::string& name, bool success, float latency_ms) {
    // A negative latency would drive the mean towards −reference and the
    // latency term through a division by zero; a non-finite one would stick.
    if (!std::isfinite(latency_ms) || latency_ms < 0.0f) latency_ms = 0.0f;
    std::lock_guard<std::mutex> lock(mutex_);
    const std::uint64_t now = clock_->now_ns();
    auto& d = register_engine_unlocked(name, now, false);
    d.operation_count += 1;
    const float total = d.total_latency_ms + latency_ms;
    // Once the float sum overflows, the total saturates at FLT_MAX instead of becoming infinite,
    // so the mean latency stays finite.
    d.total_latency_ms = std::isfinite(total) ? total : FLT_MAX;
    if (!success) d.error_count += 1;

    append(d, make_measurement(HealthMetric::LATENCY, 0.0f, latency_ms, "ms", now));
    // Throughput is the lifetime operation count over the time since the engine's previous
    // measurement of any kind, floored at one second: 10 operations with the last measurement 0.2
    // s ago report 10 ops/s.
    const double elapsed_s =
        std::max(static_cast<double>(ehd_age_ns(now, d.report.last_measurement_ns)) / 1e9, 1.0);
    append(d, make_measurement(HealthMetric::THROUGHPUT, 0.0f,
                               static_cast<float>(static_cast<double>(d.operation_count) / elapsed_s),
                               "ops/s", now));
    // operation_count was just incremented, so this division never sees zero.
    const float rate = static_cast<float>(static_cast<double>(d.error_count) /
                                          static_cast<double>(d.operation_count));
    append(d, make_measurement(HealthMetric::ERROR_RATE, rate, rate, "ratio", now));

    d.report.total_operations = d.operation_count;
    d.report.failed_operations = d.error_count;
    d.report.last_measurement_ns = now;
    update_overall_score(d, now);
    check_thresholds(d);
}

void EngineHealthDiagnostics::update_confidence(const std::string& name, float value) {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::uint64_t now = clock_->now_ns();
    // The engine is registered before the finiteness check, so a NaN still creates an unknown
    // engine but changes nothing else.
    auto& d = register_engine_unlocked(name, now, false);
    if (!std::isfinite(value)) return;  // never stored: it would poison the score
    // Stored unclamped; only the measurement's normalized copy is clamped, and the threshold
    // checks read this raw value.
    d.confidence = value;
    append(d, make_measurement(HealthMetric::CONFIDENCE, value, value, "ratio", now));
    d.report.last_measurement_ns = now;
    update_overall_score(d, now);
    check_thresholds(d);
}

void EngineHealthDiagnostics::update_coverage(const std::string& name, float value) {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::uint64_t now = clock_->now_ns();
    auto& d = register_engine_unlocked(name, now, false);
    if (!std::isfinite(value)) return;
    d.coverage = value;
    append(d, make_measurement(HealthMetric::COVERAGE, value, value, "ratio", now));
    d.report.last_measurement_ns = now;
    update_overall_score(d, now);
    check_thresholds(d);
}

void EngineHealthDiagnostics::update_freshness(const std::string& name, std::uint64_t last_activity_ns) {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::uint64_t now = clock_->now_ns();
    auto& d = register_engine_unlocked(name, now, false);
    // Stored even when it lies in the future, in which case the age is 0 and the normalized
    // freshness is 1; an age of 30000 ms with the default 30000 ms reference gives 0.5.
    d.last_activity_ns = last_activity_ns;
    const double age_ms = static_cast<double>(ehd_age_ns(now, last_activity_ns)) / 1e6;
    const double reference = config_.freshness_reference_ms > 0.0f ? config_.freshness_reference_ms : 1.0;
    const double normalized = 1.0 / (age_ms / reference + 1.0);
    append(d, make_measurement(HealthMetric::FRESHNESS, static_cast<float>(normalized),
                               static_cast<float>(age_ms), "ms", now));
    d.report.last_measurement_ns = now;
    update_overall_score(d, now);
    check_thresholds(d);
}

// Returns a copy, so the caller never holds a reference into the map past the lock.
EngineHealthReport EngineHealthDiagnostics::get_report(const std::string& name) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = engines_.find(name);
    return it == engines_.end() ? EngineHealthReport{} : it->second.report;
}

std::vector<EngineHealthReport> EngineHealthDiagnostics::get_all_reports() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<EngineHealthReport> out;
    out.reserve(engines_.size());
    for (const auto& [name, data] : engines_) out.push_back(data.report);
    return out;
}

std::vector<HealthMeasurement> EngineHealthDiagnostics::get_history(const std::string& name,
                                                                    HealthMetric metric,
                                                                    unsigned limit) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<HealthMeasurement> out;
    auto it = engines_.find(name);
    if (it == engines_.end()) return out;
    const auto& history = it->second.history;
    // Walks from the newest entry and stops after `limit` matches, then reverses so the result
    // reads oldest first; a limit of 0 returns nothing.
    for (auto m = history.rbegin(); m != history.rend() && out.size() < limit; ++m) {
        if (m->metric == metric) out.push_back(*m);
    }
    std::reverse(out.begin(), out.end());
    return out;
}

// An engine never seen counts as healthy, as get_engine_score below counts it as 1.0.
bool EngineHealthDiagnostics::is_engine_healthy(const std::string& name) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = engines_.find(name);
    return it == engines_.end() || it->second.report.healthy;
}

float EngineHealthDiagnostics::get_engine_score(const std::string& name) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = engines_.find(name);
    return it == engines_.end() ? 1.0f : it->second.report.score;
}

// Summed in double and averaged with equal weight per engine, whatever its number of operations.
float EngineHealthDiagnostics::get_system_health_score() const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (engines_.empty()) return 1.0f;
    double sum = 0.0;
    for (const auto& [name, data] : engines_) sum += data.report.score;
    return static_cast<float>(sum / static_cast<double>(engines_.size()));
}

std::vector<std::string> EngineHealthDiagnostics::get_unhealthy_engines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [name, data] : engines_) {
        if (!data.report.healthy) out.push_back(name);
    }
    return out;
}

// Existing scores and statuses are not recomputed; the new thresholds and references apply from
// each engine's next update.
void EngineHealthDiagnostics::set_config(const DiagnosticsConfig& config) {
    std::lock_guard<std::mutex> lock(mutex_);
    config_ = config;
}

// The next update for this name silently recreates it with default counters and an empty history.
void EngineHealthDiagnostics::reset_engine(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    engines_.erase(name);
}

void EngineHealthDiagnostics::reset_all() {
    std::lock_guard<std::mutex> lock(mutex_);
    engines_.clear();
}

}  // namespace velmor::intelligence
