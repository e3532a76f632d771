// Projections over the causal graph. Lock order: our own lock first, then the
// graph's shared lock, each taken once per operation (the graph's lock prefers
// writers, so taking it shared twice on one thread could wait on a writer that
// waits on us).
#include "intelligence/orchestration/causal_forecaster.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <utility>

#include "graph/temporal_graph.h"
#include "util/checked_number.h"
#include "util/fixed_number.h"

namespace velmor::intelligence {

namespace forecast_detail {

// Fallback decay rate wherever the graph, the edge or a usable history is missing; forecast_chain
// also uses it as the bar a last edge's rate must exceed before a termination check is made.
constexpr double kDefaultDecayRate = 0.01;
// The 20% named in the CHAIN_TERMINATION description: forecast_chain projects when the last edge's
// confidence falls to this value.
constexpr double kTerminationThreshold = 0.2;

// Edge confidences may come from an imported file: anything outside [0, 1]
// is brought into it and a non-finite one counts as 0.
double unit_interval(double v) {
    return std::isfinite(v) ? std::clamp(v, 0.0, 1.0) : 0.0;
}

// Seconds to whole nanoseconds; what has no u64 value (negative, non-finite,
// 2^64 or more) is 0, never an undefined conversion.
std::uint64_t seconds_to_ns(double seconds) {
    const double ns = seconds * 1e9;
    if (!std::isfinite(ns) || ns < 0.0 || ns >= 18446744073709551616.0) return 0;
    // The cast truncates toward zero, so 1.5 s gives 1500000000 ns and 2.9e-9 s gives 2 ns.
    return static_cast<std::uint64_t>(ns);
}

// Multiplies the clamped confidences of the chain's edges, so 0.9 and 0.5 give 0.45. An id the
// graph lacks is skipped as a factor of 1, so a chain whose ids are all missing yields 1.0.
// Callers must hold the graph's lock.
double chain_confidence_locked(const TemporalGraph& graph, const std::vector<std::uint64_t>& chain) {
    if (chain.empty()) return 0.0;
    double product = 1.0;
    for (const auto id : chain) {
        const auto it = graph.edges.find(id);
        if (it != graph.edges.end()) product *= unit_interval(it->second.confidence);
    }
    return product;
}

}  // namespace forecast_detail

const char* forecast_type_to_string(ForecastType type) {
    switch (type) {
        case ForecastType::CHAIN_EXTENSION: return "CHAIN_EXTENSION";
        case ForecastType::CHAIN_TERMINATION: return "CHAIN_TERMINATION";
        case ForecastType::CONFIDENCE_DECAY: return "CONFIDENCE_DECAY";
        case ForecastType::CONFIDENCE_RECOVERY: return "CONFIDENCE_RECOVERY";
        case ForecastType::PATTERN_REPETITION: return "PATTERN_REPETITION";
        case ForecastType::DIVERGENCE: return "DIVERGENCE";
    }
    // Reached only by a value outside the listed enumerators, since every listed case returns.
    return "UNKNOWN";
}

// Only the address is kept, so the clock must outlive the forecaster; no default clock is chosen
// here.
CausalForecaster::CausalForecaster(const util::Clock& clock) : clock_(&clock) {}

void CausalForecaster::set_graph(TemporalGraph* graph) {
    // Exclusive, so an operation holding the shared lock keeps one graph pointer from start to
    // end.
    std::unique_lock lock(mutex_);
    graph_ = graph;
}

void CausalForecaster::set_knowledge_store(KnowledgeStore* store) {
    std::unique_lock lock(mutex_);
    knowledge_store_ = store;
}

void CausalForecaster::set_uncertainty_manager(UncertaintyManager* manager) {
    std::unique_lock lock(mutex_);
    uncertainty_manager_ = manager;
}

// ---- Estimates over the graph ----

std::uint64_t CausalForecaster::estimate_next_event_time_locked(const TemporalGraph* graph,
                                                                const std::vector<std::uint64_t>& chain) {
    if (graph == nullptr) return 0;
    std::vector<std::uint64_t> starts;
    starts.reserve(chain.size());
    for (const auto id : chain) {
        const auto it = graph->edges.find(id);
        if (it != graph->edges.end()) starts.push_back(it->second.start_ts);
    }
    // One start time gives no gap to average, so a chain with fewer than two found edges projects
    // nothing.
    if (starts.size() < 2) return 0;
    const auto [lo, hi] = std::minmax_element(starts.begin(), starts.end());
    // Mean spacing of the start times, by spread over count minus one. For starts 100, 300 and 700
    // the gap is (700 − 100) / 2 = 300, so the projection is 700 + 300 = 1000. Edge order in the
    // chain does not matter.
    const std::uint64_t mean_gap = (*hi - *lo) / (starts.size() - 1);
    return util::saturating_add(*hi, mean_gap);
}

double CausalForecaster::calculate_decay_rate_locked(const TemporalGraph* graph, std::uint64_t edge_id) {
    if (graph == nullptr) return forecast_detail::kDefaultDecayRate;
    const auto it = graph->edges.find(edge_id);
    if (it == graph->edges.end()) return forecast_detail::kDefaultDecayRate;
    const CausalEdge& edge = it->second;
    const auto& history = edge.confidence_history;
    // Needs two recorded values; with one or none the edge's own stored rate is used.
    if (history.size() > 1) {
        const auto& prev = history[history.size() - 2];
        const auto& last = history.back();
        const double prev_value = prev.new_confidence;
        const double last_value = last.new_confidence;
        // A previous value of 0 gives no relative loss to measure.
        if (prev.timestamp_ns != last.timestamp_ns && prev_value != 0.0 && std::isfinite(prev_value) &&
            std::isfinite(last_value)) {
            // Signed: a history written out of order must not wrap into a huge span.
            const double seconds = last.timestamp_ns > prev.timestamp_ns
                                       ? static_cast<double>(last.timestamp_ns - prev.timestamp_ns) / 1e9
                                       : -static_cast<double>(prev.timestamp_ns - last.timestamp_ns) / 1e9;
            // Relative loss per second between the last two records: 0.8 then 0.6 two seconds
            // apart gives (0.8 − 0.6) / 0.8 / 2 = 0.125. A rise in confidence yields a negative
            // rate, which is returned as it is.
            const double rate = (prev_value - last_value) / prev_value / seconds;
            if (std::isfinite(rate)) return rate;
        }
    }
    const double own = edge.decay_rate;
    // A stored rate that is zero, negative or non-finite falls back to the default.
    return std::isfinite(own) && own > 0.0 ? own : forecast_detail::kDefaultDecayRate;
}

std::uint64_t CausalForecaster::estimate_confidence_crossing_time_locked(const TemporalGraph* graph,
                                                                         std::uint64_t edge_id, double threshold) {
    if (graph == nullptr) return 0;
    const auto it = graph->edges.find(edge_id);
    if (it == graph->edges.end()) return 0;
    const double confidence = forecast_detail::unit_interval(it->second.confidence);
    // Nothing to project when the edge is already at or below the threshold.
    if (!(threshold < confidence)) return 0;  // a non-finite threshold too
    const double rate = calculate_decay_rate_locked(graph, edge_id);
    // A zero or negative rate, for instance from rising confidence, never reaches the threshold.
    if (!(rate > 0.0)) return 0;
    const double ratio = threshold / confidence;
    // Fails for a threshold of 0 or below, whose logarithm is undefined or infinite.
    if (!(ratio > 0.0)) return 0;
    // A rate of 1 or more has no logarithm; seconds_to_ns turns what follows into 0.
    return forecast_detail::seconds_to_ns(std::log(ratio) / std::log(1.0 - rate));
}

double CausalForecaster::estimate_chain_confidence(const std::vector<std::uint64_t>& chain) const {
    std::shared_lock own(mutex_);
    // Checked before taking the graph lock, so an empty chain or absent graph costs only the own
    // lock.
    if (graph_ == nullptr || chain.empty()) return 0.0;
    std::shared_lock graph_lock(graph_->mutex);
    return forecast_detail::chain_confidence_locked(*graph_, chain);
}

std::uint64_t CausalForecaster::estimate_next_event_time(const std::vector<std::uint64_t>& chain) const {
    std::shared_lock own(mutex_);
    if (graph_ == nullptr) return 0;
    std::shared_lock graph_lock(graph_->mutex);
    return estimate_next_event_time_locked(graph_, chain);
}

double CausalForecaster::calculate_decay_rate(std::uint64_t edge_id) const {
    std::shared_lock own(mutex_);
    if (graph_ == nullptr) return forecast_detail::kDefaultDecayRate;
    std::shared_lock graph_lock(graph_->mutex);
    return calculate_decay_rate_locked(graph_, edge_id);
}

std::uint64_t CausalForecaster::estimate_confidence_crossing_time(std::uint64_t edge_id, double threshold) const {
    std::shared_lock own(mutex_);
    if (graph_ == nullptr) return 0;
    std::shared_lock graph_lock(graph_->mutex);
    return estimate_confidence_crossing_time_locked(graph_, edge_id, threshold);
}

// ---- Forecasts ----

CausalForecast CausalForecaster::forecast_chain(const std::vector<std::uint64_t>& chain) {
    std::shared_lock own(mutex_);
    CausalForecast f;
    f.id = draw_id();
    f.edge_chain = chain;
    // An empty chain yields a forecast with only its id and chain set; confidence, times and
    // provenance stay at their defaults.
    if (chain.empty()) return f;

    f.first_edge_id = chain.front();
    f.last_edge_id = chain.back();
    // Monotonic creation time; predicted_time_ns and now_ns below are on the other clock and never
    // compared with it.
    f.created_at_ns = clock_->monotonic_ns();

    if (graph_ != nullptr) {
        // One hold for the confidence and the last edge, so both see one graph state.
        std::shared_lock graph_lock(graph_->mutex);
        f.confidence = forecast_detail::chain_confidence_locked(*graph_, chain);
        const auto it = graph_->edges.find(f.last_edge_id);
        if (it != graph_->edges.end()) {
            // A closed last edge makes the chain a recovery candidate, and its combined confidence
            // is halved, e.g. 0.45 to 0.225.
            if (!it->second.is_open()) {
                f.type = ForecastType::CONFIDENCE_RECOVERY;
                f.description = "Causal chain has ended but may recover if conditions change";
                f.confidence *= 0.5;
            } else {
                f.type = ForecastType::CHAIN_EXTENSION;
                f.predicted_time_ns = estimate_next_event_time_locked(graph_, chain);
                f.description = "Causal chain will likely extend from edge #" + std::to_string(f.last_edge_id);
                // The crossing is only examined for edges losing confidence faster than the
                // default rate.
                if (calculate_decay_rate_locked(graph_, f.last_edge_id) > forecast_detail::kDefaultDecayRate) {
                    const std::uint64_t until = estimate_confidence_crossing_time_locked(
                        graph_, f.last_edge_id, forecast_detail::kTerminationThreshold);
                    // A termination needs both projections. With now at 1000 s, a crossing in 10 s
                    // and the next event at 1030 s, 1010 < 1030 turns the extension into a
                    // termination.
                    if (until != 0 && f.predicted_time_ns != 0 &&
                        util::saturating_add(clock_->now_ns(), until) < f.predicted_time_ns) {
                        f.type = ForecastType::CHAIN_TERMINATION;
                        f.description =
                            "Causal chain may terminate — confidence projected to drop below 20% before next event";
                    }
                }
            }
        }
    }

    const double n = static_cast<double>(chain.size());
    // The band widens by 0.1 per edge and is clipped to [0, 1]. Three edges at 0.45 give [0.15,
    // 0.75].
    f.confidence_low = std::max(f.confidence - 0.1 * n, 0.0);
    f.confidence_high = std::min(f.confidence + 0.1 * n, 1.0);
    f.basis = "Forecast based on causal chain of " + std::to_string(chain.size()) + " edges with " +
              util::fixed_number(f.confidence * 100.0, 1) + "% combined confidence";
    f.provenance.source = ProvenanceSource::PREDICTION_ENGINE;
    f.provenance.source_id = "causal_forecaster";
    f.provenance.timestamp_ns = f.created_at_ns;
    f.provenance.confidence = f.confidence;
    f.provenance.description = "Causal chain forecast";
    return f;
}

std::vector<std::uint64_t> CausalForecaster::trace_chain_forward(std::uint64_t edge_id) const {
    std::shared_lock own(mutex_);
    if (graph_ == nullptr) return {};
    // The starting id is always first, even when the graph has no such edge.
    std::vector<std::uint64_t> trace{edge_id};
    std::shared_lock graph_lock(graph_->mutex);
    const auto start = graph_->edges.find(edge_id);
    if (start == graph_->edges.end()) return trace;
    // One pass in table order: a successor met before its predecessor is missed,
    // but the walk cannot loop.
    std::uint64_t cursor = start->second.dst_id;
    for (const auto& [id, edge] : graph_->edges) {
        // Each match moves the cursor to that edge's destination, so later edges must start where
        // the previous match ended.
        if (id == edge_id || edge.src_id != cursor) continue;
        trace.push_back(id);
        cursor = edge.dst_id;
    }
    return trace;
}

CausalForecast CausalForecaster::forecast_from_edge(std::uint64_t edge_id) {
    auto chain = trace_chain_forward(edge_id);
    // Only an absent graph gives an empty trace; the forecast then covers the lone edge without
    // graph data.
    if (chain.empty()) chain.push_back(edge_id);
    return forecast_chain(chain);
}

std::vector<CausalForecast> CausalForecaster::forecast_all_active() {
    std::vector<std::uint64_t> open;
    {
        std::shared_lock own(mutex_);
        // No graph means no forecasts at all, not forecasts on defaults.
        if (graph_ == nullptr) return {};
        std::shared_lock graph_lock(graph_->mutex);
        // The open-edge index holds exactly the edges whose end is 0.
        open.reserve(graph_->open_edge_start.size());
        for (const auto& [id, start] : graph_->open_edge_start) open.push_back(id);
    }
    std::vector<CausalForecast> out;
    out.reserve(open.size());
    for (const auto id : open) {
        auto f = forecast_from_edge(id);
        // Replaces the id forecast_chain drew, so every returned forecast carries a fresh id.
        f.id = draw_id();
        out.push_back(std::move(f));
    }
    return out;
}

CausalForecast CausalForecaster::forecast_confidence_decay(std::uint64_t edge_id, double threshold) {
    std::shared_lock own(mutex_);
    CausalForecast f;
    f.id = draw_id();
    f.type = ForecastType::CONFIDENCE_DECAY;
    f.edge_chain = {edge_id};
    f.first_edge_id = edge_id;
    f.last_edge_id = edge_id;
    f.created_at_ns = clock_->monotonic_ns();

    // Defaults kept when the graph or the edge is absent: confidence 0.5 and the default rate.
    double confidence = 0.5;
    double rate = forecast_detail::kDefaultDecayRate;
    std::uint64_t until = 0;
    if (graph_ != nullptr) {
        std::shared_lock graph_lock(graph_->mutex);
        const auto it = graph_->edges.find(edge_id);
        if (it != graph_->edges.end()) {
            confidence = forecast_detail::unit_interval(it->second.confidence);
            rate = calculate_decay_rate_locked(graph_, edge_id);
        }
        // Runs even when the edge is missing; it then returns 0 and no time is set.
        until = estimate_confidence_crossing_time_locked(graph_, edge_id, threshold);
    }
    if (until != 0) {
        // Wall-clock time of the crossing. With a crossing 10 s away, predicted_time_ns is now
        // plus 10 s and time_until_ns holds the 10 s alone.
        f.predicted_time_ns = util::saturating_add(clock_->now_ns(), until);
        f.time_until_ns = until;
    }
    f.confidence = confidence;
    f.description = "Confidence for edge #" + std::to_string(edge_id) + " will decay below " +
                    util::fixed_number(util::finite_or_zero(threshold) * 100.0, 0) + "%";
    if (until != 0) {
        f.description += " at predicted time";
    } else {
        // Without a projected crossing, the rate used is shown to six decimals in the description
        // instead.
        f.description += " (decay rate: " + util::fixed_number(rate, 6) + "/cycle)";
    }
    f.basis = "Based on observed confidence decay rate";
    // The band runs from 70% of the confidence up to the confidence itself, e.g. [0.56, 0.8] for
    // 0.8.
    f.confidence_low = confidence * 0.7;
    f.confidence_high = confidence;
    return f;
}

CausalForecast CausalForecaster::forecast_pattern_repetition(const std::string& pattern_name,
                                                             std::uint64_t predicted_time_ns) {
    std::shared_lock own(mutex_);
    CausalForecast f;
    f.id = draw_id();
    f.type = ForecastType::PATTERN_REPETITION;
    f.created_at_ns = clock_->monotonic_ns();
    // Taken as given and not checked against any clock. The forecast names no edges, so it never
    // matches an entity.
    f.predicted_time_ns = predicted_time_ns;
    f.confidence = 0.5;
    f.confidence_low = 0.3;
    f.confidence_high = 0.7;
    f.description = "Pattern " + pattern_name + " expected to repeat";
    f.basis = "Pattern repetition based on historical timing";
    return f;
}

// ---- The held forecasts ----

void CausalForecaster::set_cycle_forecasts(std::vector<CausalForecast> forecasts) {
    std::map<std::uint64_t, CausalForecast> next;
    for (auto& f : forecasts) {
        // The cap counts forecasts kept, not forecasts offered, so rejected ones do not use up
        // places.
        if (next.size() >= kMaxHeldForecasts) break;
        if (!(f.confidence > kConfidentAbove)) continue;  // NaN is not confident either
        // What is held is served as JSON: no non-finite number gets in.
        f.confidence = forecast_detail::unit_interval(f.confidence);
        f.confidence_low = forecast_detail::unit_interval(f.confidence_low);
        f.confidence_high = forecast_detail::unit_interval(f.confidence_high);
        f.provenance.confidence = util::finite_or_zero(f.provenance.confidence);
        const auto id = f.id;
        // A repeated id replaces the earlier forecast without taking another place.
        next.insert_or_assign(id, std::move(f));
    }
    {
        std::unique_lock lock(mutex_);
        // Readers see either the whole old set or the whole new one, never a mix.
        store_.swap(next);
    }
    // The previous forecasts are freed here, outside the lock.
}

std::vector<CausalForecast> CausalForecaster::get_all_forecasts() const {
    std::shared_lock own(mutex_);
    std::vector<CausalForecast> out;
    out.reserve(store_.size());
    for (const auto& [id, f] : store_) out.push_back(f);
    return out;
}

std::vector<CausalForecast> CausalForecaster::get_forecasts_for_entity(std::uint64_t entity_id) const {
    std::shared_lock own(mutex_);
    // Without a graph, held forecasts cannot be tied to entities, so none are returned.
    if (graph_ == nullptr) return {};
    std::vector<CausalForecast> out;
    std::shared_lock graph_lock(graph_->mutex);
    for (const auto& [id, f] : store_) {
        const bool touches = std::any_of(f.edge_chain.begin(), f.edge_chain.end(), [&](std::uint64_t edge_id) {
            const auto it = graph_->edges.find(edge_id);
            // A chain edge no longer in the graph cannot match, so a forecast may stop matching
            // after its edges are removed.
            return it != graph_->edges.end() && (it->second.src_id == entity_id || it->second.dst_id == entity_id);
        });
        if (touches) out.push_back(f);
    }
    return out;
}

std::optional<CausalForecast> CausalForecaster::get_nearest_forecast() const {
    std::shared_lock own(mutex_);
    const CausalForecast* nearest = nullptr;
    for (const auto& [id, f] : store_) {
        // Forecasts without a projected time never count as nearest.
        if (f.predicted_time_ns == 0) continue;
        // Strict comparison keeps the lowest id among equal times, since the store is walked in id
        // order.
        if (nearest == nullptr || f.predicted_time_ns < nearest->predicted_time_ns) nearest = &f;
    }
    if (nearest == nullptr) return std::nullopt;
    // A copy is returned, so it stays valid after the next set_cycle_forecasts.
    return *nearest;
}

ForecastSummary CausalForecaster::get_summary() const {
    std::shared_lock own(mutex_);
    ForecastSummary s;
    // An empty store returns all zeros, including both time bounds.
    if (store_.empty()) return s;
    s.total_forecasts = store_.size();
    // Stays at the largest u64 value when no held forecast has a predicted time, while the latest
    // bound stays 0.
    s.earliest_predicted_ns = std::numeric_limits<std::uint64_t>::max();
    double sum = 0.0;
    for (const auto& [id, f] : store_) {
        switch (f.type) {
            case ForecastType::CHAIN_EXTENSION: ++s.extension_count; break;
            case ForecastType::CHAIN_TERMINATION: ++s.termination_count; break;
            case ForecastType::CONFIDENCE_DECAY: ++s.decay_count; break;
            // Recovery, repetition and divergence forecasts count toward the total only.
            default: break;
        }
        sum += f.confidence;
        if (f.predicted_time_ns != 0) {
            s.earliest_predicted_ns = std::min(s.earliest_predicted_ns, f.predicted_time_ns);
            s.latest_predicted_ns = std::max(s.latest_predicted_ns, f.predicted_time_ns);
        }
    }
    // Plain mean over held forecasts: 0.3 and 0.5 average to 0.4.
    s.avg_confidence = sum / static_cast<double>(store_.size());
    return s;
}

bool CausalForecaster::evaluate_forecast(std::uint64_t forecast_id, bool correct) {
    // Exclusive because it writes into a held forecast while readers may copy it.
    std::unique_lock lock(mutex_);
    const auto it = store_.find(forecast_id);
    // Only forecasts still held can be judged. The next set_cycle_forecasts replaces the store, so
    // a verdict lasts one cycle.
    if (it == store_.end()) return false;
    it->second.verdict = correct ? "CONFIRMED" : "REFUTED";
    return true;
}

}  // namespace velmor::intelligence
