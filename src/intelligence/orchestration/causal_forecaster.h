// Projections of what runs of causal edges will do next: extend, terminate,
// recover, decay below a threshold or repeat. It reads the graph under the
// graph's shared lock and keeps only the latest cycle's confident forecasts,
// which the cognitive phase hands over and Mirror Lens reads.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "intelligence/knowledge/provenance.h"
#include "util/clock.h"

namespace velmor {
class TemporalGraph;
}  // namespace velmor

namespace velmor::intelligence {

class KnowledgeStore;
class UncertaintyManager;

enum class ForecastType : std::uint8_t {
    CHAIN_EXTENSION = 0,
    CHAIN_TERMINATION = 1,
    CONFIDENCE_DECAY = 2,
    CONFIDENCE_RECOVERY = 3,
    PATTERN_REPETITION = 4,
    DIVERGENCE = 5,
};

// "CHAIN_EXTENSION" … "DIVERGENCE"; "UNKNOWN" for any other value.
const char* forecast_type_to_string(ForecastType type);

struct CausalForecast {
    std::uint64_t id = 0;
    ForecastType type = ForecastType::CHAIN_EXTENSION;
    std::uint64_t first_edge_id = 0;
    std::uint64_t last_edge_id = 0;
    std::vector<std::uint64_t> edge_chain;
    std::string description;
    std::uint64_t predicted_time_ns = 0;  // wall clock; 0 when nothing was projected
    std::uint64_t time_until_ns = 0;      // decay forecasts only
    double confidence = 0.0;              // [0, 1]
    double confidence_low = 0.0;
    double confidence_high = 0.0;
    std::string basis;
    Provenance provenance;  // chain forecasts only
    std::uint64_t created_at_ns = 0;  // monotonic
    // "CONFIRMED" or "REFUTED" once evaluate_forecast judged it, else empty.
    // Our provenance record has no free text beside the description, so the
    // verdict lives here.
    std::string verdict;
};

struct ForecastSummary {
    std::uint64_t total_forecasts = 0;
    std::uint64_t extension_count = 0;
    std::uint64_t termination_count = 0;
    std::uint64_t decay_count = 0;
    double avg_confidence = 0.0;
    std::uint64_t earliest_predicted_ns = 0;
    std::uint64_t latest_predicted_ns = 0;
};

class CausalForecaster {
public:
    // The forecasts a cycle hands over beyond this many are dropped.
    static constexpr std::size_t kMaxHeldForecasts = 10;
    // Only forecasts above this confidence are held (the cognitive phase's own test).
    static constexpr double kConfidentAbove = 0.1;

    explicit CausalForecaster(const util::Clock& clock = util::SystemClock::instance());
    CausalForecaster(const CausalForecaster&) = delete;
    CausalForecaster& operator=(const CausalForecaster&) = delete;

    void set_graph(TemporalGraph* graph);
    void set_knowledge_store(KnowledgeStore* store);
    void set_uncertainty_manager(UncertaintyManager* manager);

    // Forecasts are returned, never stored; see set_cycle_forecasts.
    CausalForecast forecast_chain(const std::vector<std::uint64_t>& chain);
    CausalForecast forecast_from_edge(std::uint64_t edge_id);
    std::vector<std::uint64_t> trace_chain_forward(std::uint64_t edge_id) const;
    std::vector<CausalForecast> forecast_all_active();
    CausalForecast forecast_confidence_decay(std::uint64_t edge_id, double threshold);
    CausalForecast forecast_pattern_repetition(const std::string& pattern_name, std::uint64_t predicted_time_ns);

    double estimate_chain_confidence(const std::vector<std::uint64_t>& chain) const;
    std::uint64_t estimate_next_event_time(const std::vector<std::uint64_t>& chain) const;
    double calculate_decay_rate(std::uint64_t edge_id) const;
    std::uint64_t estimate_confidence_crossing_time(std::uint64_t edge_id, double threshold) const;

    // Twins for a caller that already holds the graph's lock shared (or
    // exclusive); `graph` may be null.
    static std::uint64_t estimate_next_event_time_locked(const TemporalGraph* graph,
                                                         const std::vector<std::uint64_t>& chain);
    static double calculate_decay_rate_locked(const TemporalGraph* graph, std::uint64_t edge_id);
    static std::uint64_t estimate_confidence_crossing_time_locked(const TemporalGraph* graph,
                                                                  std::uint64_t edge_id, double threshold);

    // Ends a cycle: the held forecasts become those of `forecasts` whose
    // confidence is above kConfidentAbove, the first kMaxHeldForecasts of them
    // (an empty list empties the store). The readers below see them.
    void set_cycle_forecasts(std::vector<CausalForecast> forecasts);

    std::vector<CausalForecast> get_all_forecasts() const;
    std::vector<CausalForecast> get_forecasts_for_entity(std::uint64_t entity_id) const;
    std::optional<CausalForecast> get_nearest_forecast() const;
    ForecastSummary get_summary() const;
    bool evaluate_forecast(std::uint64_t forecast_id, bool correct);

private:
    std::uint64_t draw_id() { return next_id_.fetch_add(1); }

    const util::Clock* clock_;
    mutable std::shared_mutex mutex_;
    TemporalGraph* graph_ = nullptr;
    KnowledgeStore* knowledge_store_ = nullptr;        // held, never consulted
    UncertaintyManager* uncertainty_manager_ = nullptr;  // held, never consulted
    std::map<std::uint64_t, CausalForecast> store_;     // by id; at most kMaxHeldForecasts
    std::atomic<std::uint64_t> next_id_{1};
};

}  // namespace velmor::intelligence
