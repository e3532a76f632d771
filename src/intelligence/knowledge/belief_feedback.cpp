// How beliefs move outside the graph stream: their confidence fed back into
// the evidence edges, user feedback weighed by each source's record,
// calibration from a belief's own history, drift, and the uncertainty estimate.
#include <algorithm>
#include <cmath>
#include <shared_mutex>

#include "graph/temporal_graph.h"
#include "intelligence/knowledge/belief_engine.h"
#include "intelligence/knowledge/belief_log.h"
#include "util/json_escape.h"

namespace velmor::intelligence {

using belief_log::fixed6;
using belief_log::log;

namespace {

constexpr float kBfFeedbackShare = 0.3f;
// Smallest move that is written. Edge 0.500 and belief 0.502 blend to 0.5006, a move of 0.0006,
// which is skipped, so near-equal beliefs neither touch the edge nor grow its history.
constexpr float kBfMinEdgeChange = 0.001f;
// 3.6e12 ns, one hour: a belief untouched for longer than this gets a staleness surcharge in
// get_uncertainty_estimate.
constexpr std::uint64_t kBfStaleNs = 3'600'000'000'000ULL;

// The edge's next confidence, or NaN when either side is not a number: such
// a value is never written into an edge.
float bf_blend(float edge, float belief) {
    // NaN is returned before clamping, so bf_moves sees NaN and rejects it rather than receiving a
    // clamped number.
    const float n = (1.0f - kBfFeedbackShare) * edge + kBfFeedbackShare * belief;
    if (std::isnan(n)) return n;
    return std::clamp(n, 0.0f, 1.0f);
}

// Only a real number at least kBfMinEdgeChange away from the current edge value counts as a move;
// a NaN next value is always refused.
bool bf_moves(float edge, float next) { return !std::isnan(next) && std::fabs(next - edge) >= kBfMinEdgeChange; }

double bf_clamp01(double v) { return std::clamp(v, 0.0, 1.0); }

}  // namespace

// Every belief update on the bus sends the new belief's confidence back to the edges it cites as
// evidence.
void BeliefEngine::on_belief_updated(const BeliefUpdatedEvent& event) { propagate_confidence_to_graph(event.new_belief); }

// Two passes. A shared-lock scan returns early when no edge would move. Otherwise the exclusive
// pass recomputes each edge, because another writer may have changed edges between releasing one
// lock and taking the other.
void BeliefEngine::propagate_confidence_to_graph(const Belief& belief) {
    if (belief.evidence_fact_ids.empty()) return;
    const float target = static_cast<float>(belief.confidence);
    // A NaN confidence leaves every edge as it is.
    if (std::isnan(target)) return;
    auto edge_moves = [&](std::uint64_t id) {
        const CausalEdge* edge = graph_.edges.find_edge(id);
        return edge != nullptr && bf_moves(edge->confidence, bf_blend(edge->confidence, target));
    };
    // A creation normally leaves its edge as it is; finding that out under the
    // shared lock keeps the builder's writes from queueing behind every belief.
    {
        std::shared_lock lock(graph_.get_mutex());
        // none_of stops at the first edge that would move; absent edges count as not moving.
        if (std::none_of(belief.evidence_fact_ids.begin(), belief.evidence_fact_ids.end(), edge_moves)) return;
    }
    // Read once so the exclusive pass does not ask the logger on every edge.
    const bool debug = belief_log::debug_on();
    std::vector<std::string> lines;
    {
        std::unique_lock lock(graph_.get_mutex());
        // One timestamp stamps every edge changed in this pass.
        const std::uint64_t now = clock_.now_ns();
        for (std::uint64_t id : belief.evidence_fact_ids) {
            CausalEdge* found = graph_.edges.find_edge(id);
            // Evidence ids with no edge in the graph are skipped, not reported.
            if (found == nullptr) continue;
            CausalEdge& edge = *found;
            const float e = edge.confidence;
            const float n = bf_blend(e, target);
            if (!bf_moves(e, n)) continue;
            edge.confidence = n;
            edge.confidence_updated_ns = now;
            // The history entry records the value read before the write (e) and the blended one
            // (n), tagged belief_feedback.
            record_confidence_change(edge.confidence_history, ConfidenceChange{now, e, n, "belief_feedback"});
            if (debug) {
                // Lines are only collected here; formatting and logging wait until the graph lock
                // is released.
                lines.push_back("Edge " + std::to_string(id) + " confidence " + fixed6(e) + " \u2192 " + fixed6(n) +
                                " (belief: " + util::log_safe(belief.subject + " " + belief.predicate + " " + belief.object) +
                                ")");
            }
        }
    }
    for (const auto& line : lines) log(LogLevel::DEBUG, line);
}

// The caller must hold mutex_ exclusively. The returned reference is used at once by the caller,
// before any other change to the map.
FeedbackSource& BeliefEngine::note_feedback_locked(const std::string& source, bool positive, std::uint64_t now) {
    auto it = feedback_sources_.find(source);
    if (it == feedback_sources_.end()) {
        // At the cap, the source with the oldest last_updated_ns is evicted to make room; on ties,
        // min_element takes the first in map order.
        if (feedback_sources_.size() >= kMaxFeedbackSources) {
            auto quietest = std::min_element(feedback_sources_.begin(), feedback_sources_.end(), [](const auto& a, const auto& b) {
                return a.second.last_updated_ns < b.second.last_updated_ns;
            });
            feedback_sources_.erase(quietest);
        }
        FeedbackSource fresh;
        fresh.source = source;
        fresh.total_count = 1;
        fresh.positive_count = positive ? 1 : 0;
        // A source's first vote sets its quality outright to 1 or 0.
        fresh.quality = positive ? 1.0 : 0.0;
        fresh.last_updated_ns = now;
        it = feedback_sources_.emplace(source, std::move(fresh)).first;
        return it->second;
    }
    FeedbackSource& s = it->second;
    ++s.total_count;
    if (positive) ++s.positive_count;
    // Quality is the positive share of all votes, including this one: 3 positive of 4 gives 0.75.
    s.quality = static_cast<double>(s.positive_count) / static_cast<double>(s.total_count);
    s.last_updated_ns = now;
    return s;
}

// Moves confidence by 0.05 × the source's quality, in the vote's direction, clamped to [0, 1]. An
// unknown belief id logs at WARN, and the function then publishes whatever is in the still-empty
// pending list.
void BeliefEngine::add_feedback(std::uint64_t belief_id, bool positive, const std::string& source) {
    Pending pending;
    std::string line;
    {
        std::unique_lock lock(mutex_);
        auto it = beliefs_.find(belief_id);
        if (it == beliefs_.end()) {
            line = "Cannot add feedback to non-existent belief " + std::to_string(belief_id);
        } else {
            const std::uint64_t now = clock_.now_ns();
            // Quality already counts this vote, so a new source's first negative vote has quality
            // 0 and leaves confidence unchanged. A new source's first positive vote moves it by
            // the full 0.05.
            const double quality = note_feedback_locked(source, positive, now).quality;
            Belief& b = it->second.belief;
            const double old = b.confidence;
            // Positive, quality 0.75, old 0.6: 0.6 + 0.0375 = 0.6375.
            const double next = bf_clamp01(positive ? old + 0.05 * quality : old - 0.05 * quality);
            change_locked(b, next, BeliefUpdateReason::USER_FEEDBACK, "user_feedback", {}, now, pending);
            line = "Feedback from " + util::log_safe(source) + " (quality=" + fixed6(quality) + ") adjusted belief " +
                   std::to_string(belief_id) + " confidence: " + fixed6(old) + " \u2192 " + fixed6(next);
        }
    }
    // Logging and publishing happen after mutex_ is released; the level is WARN whenever nothing
    // was queued.
    log(pending.empty() ? LogLevel::WARN : LogLevel::INFO, line);
    publish(pending);
}

// Returns a copy taken under the shared lock, so later feedback does not alter it.
std::optional<FeedbackSource> BeliefEngine::get_feedback_source(const std::string& source) const {
    std::shared_lock lock(mutex_);
    auto it = feedback_sources_.find(source);
    if (it == feedback_sources_.end()) return std::nullopt;
    return it->second;
}

std::size_t BeliefEngine::feedback_source_count() const {
    std::shared_lock lock(mutex_);
    return feedback_sources_.size();
}

// Weighs each vote by its source's record without counting the votes into that record. The
// weighted consensus in [-1, 1] then moves confidence by 0.1 × consensus.
void BeliefEngine::resolve_conflicting_feedback(std::uint64_t belief_id,
                                                const std::vector<std::pair<bool, std::string>>& feedback) {
    Pending pending;
    std::string line;
    {
        std::unique_lock lock(mutex_);
        auto it = beliefs_.find(belief_id);
        if (it == beliefs_.end()) {
            line = "Cannot resolve feedback for non-existent belief " + std::to_string(belief_id);
        } else {
            double signed_sum = 0.0;
            double total = 0.0;
            for (const auto& [positive, source] : feedback) {
                double w = 1.0;
                if (auto s = feedback_sources_.find(source); s != feedback_sources_.end()) {
                    // Weight = quality × ln(1 + votes/10). Quality 0.8 with 20 votes gives 0.8 ×
                    // ln 3 ≈ 0.879. A source of quality 0 weighs nothing; a source never seen
                    // weighs 1.
                    w = s->second.quality * std::log(1.0 + static_cast<double>(s->second.total_count) / 10.0);
                }
                signed_sum += positive ? w : -w;
                total += w;
            }
            // An empty list, or one made only of zero-weight sources, returns with nothing logged
            // or published; the lock is released as the scope unwinds.
            if (total == 0.0) return;
            // An unknown source voting yes (weight 1) and a source of weight 0.5 voting no give
            // 0.5 / 1.5 ≈ 0.333, a step of +0.0333.
            const double consensus = signed_sum / total;
            Belief& b = it->second.belief;
            const double old = b.confidence;
            const double next = bf_clamp01(old + 0.1 * consensus);
            change_locked(b, next, BeliefUpdateReason::USER_FEEDBACK, "conflict_resolution", {}, clock_.now_ns(),
                          pending);
            line = "Resolved conflicting feedback for belief " + std::to_string(belief_id) +
                   " consensus=" + fixed6(consensus) + " confidence: " + fixed6(old) + " \u2192 " + fixed6(next);
        }
    }
    log(pending.empty() ? LogLevel::WARN : LogLevel::INFO, line);
    publish(pending);
}

// Scales confidence by the share of this belief's user_feedback and observation_confirms history
// entries that raised it, plus 0.5. The factor therefore lies in [0.5, 1.5]: 3 rises of 4 gives
// 1.25, taking 0.6 to 0.75. With no such entries the factor is 1, and change_locked is still
// called.
void BeliefEngine::calibrate_confidence(std::uint64_t belief_id) {
    Pending pending;
    std::string line;
    {
        std::unique_lock lock(mutex_);
        auto it = beliefs_.find(belief_id);
        if (it == beliefs_.end()) {
            line = "Cannot calibrate non-existent belief " + std::to_string(belief_id);
        } else {
            Belief& b = it->second.belief;
            std::size_t n = 0;
            std::size_t up = 0;
            for (const auto& h : b.history) {
                // Entries tagged conflict_resolution or calibration are ignored, so earlier
                // calibrations do not feed into the next one.
                if (h.reason != "user_feedback" && h.reason != "observation_confirms") continue;
                ++n;
                if (h.new_confidence > h.old_confidence) ++up;
            }
            const double factor = n > 0 ? static_cast<double>(up) / static_cast<double>(n) + 0.5 : 1.0;
            const double old = b.confidence;
            const double next = bf_clamp01(factor * old);
            change_locked(b, next, BeliefUpdateReason::LEARNING_UPDATE, "calibration", {}, clock_.now_ns(), pending);
            line = "Calibrated belief " + std::to_string(belief_id) + " factor=" + fixed6(factor) +
                   " confidence: " + fixed6(old) + " \u2192 " + fixed6(next);
        }
    }
    log(pending.empty() ? LogLevel::WARN : LogLevel::INFO, line);
    publish(pending);
}

// Within kDriftCacheNs of the last run, and with a non-empty cache, returns the cached metrics.
// Otherwise it recomputes every belief with at least 3 history entries and replaces the cache.
std::vector<BeliftDriftMetrics> BeliefEngine::detect_belief_drift() {
    std::unique_lock lock(mutex_);
    const std::uint64_t now = clock_.now_ns();
    std::vector<BeliftDriftMetrics> out;
    // Unsigned subtraction: a clock behind last_drift_check_ns_ wraps to a huge gap and forces a
    // recompute. An empty cache also recomputes on every call.
    if (now - last_drift_check_ns_ <= kDriftCacheNs && !drift_cache_.empty()) {
        out.reserve(drift_cache_.size());
        for (const auto& [id, m] : drift_cache_) out.push_back(m);
        return out;
    }
    for (const auto& [id, slot] : beliefs_) {
        const Belief& b = slot.belief;
        // Three or more points with distinct x keep the slope's denominator above zero.
        if (b.history.size() <= 2) continue;
        const std::size_t k = std::min<std::size_t>(b.history.size(), 10);
        double sx = 0, sv = 0, sxv = 0, sxx = 0;
        for (std::size_t i = 0; i < k; ++i) {
            const double x = static_cast<double>(i);
            // x = 0 is the newest entry and counts back, so a negative slope means confidence has
            // been rising.
            const double v = b.history[b.history.size() - 1 - i].new_confidence;
            sx += x;
            sv += v;
            sxv += x * v;
            sxx += x * x;
        }
        const double kd = static_cast<double>(k);
        const double mean = sv / kd;
        // Least-squares slope. Newest to oldest 0.8, 0.7, 0.6 gives sx = 3, sv = 2.1, sxv = 1.9,
        // sxx = 5, so slope = (5.7 − 6.3) / (15 − 9) = −0.1.
        const double slope = (kd * sxv - sx * sv) / (kd * sxx - sx * sx);
        double var = 0;
        for (std::size_t i = 0; i < k; ++i) {
            const double d = b.history[b.history.size() - 1 - i].new_confidence - mean;
            var += d * d;
        }
        // Population standard deviation. In the same example, var = 0.02 and spread = √(0.02 / 3)
        // ≈ 0.082, so the score is min(1.0 + 0.082, 1) = 1.
        const double spread = std::sqrt(var / kd);
        out.push_back(BeliftDriftMetrics{id, std::min(10.0 * std::fabs(slope) + spread, 1.0), slope, now});
    }
    // Replaced wholesale, so beliefs that no longer qualify drop out of the cache.
    drift_cache_.clear();
    for (const auto& m : out) drift_cache_.emplace(m.belief_id, m);
    last_drift_check_ns_ = now;
    return out;
}

std::size_t BeliefEngine::drift_cache_size() const {
    std::shared_lock lock(mutex_);
    return drift_cache_.size();
}

// Builds on the belief's own uncertainty. It adds 0.2 for fewer than 3 evidence facts, 0.1 when
// the belief is over an hour stale, and 0.3 × the cached drift score, then caps the sum at 1. An
// unknown id gives 1.0.
double BeliefEngine::get_uncertainty_estimate(std::uint64_t belief_id) const {
    std::shared_lock lock(mutex_);
    auto it = beliefs_.find(belief_id);
    if (it == beliefs_.end()) return 1.0;
    const Belief& b = it->second.belief;
    double u = b.uncertainty;
    if (b.evidence_fact_ids.size() < 3) u += 0.2;
    const std::uint64_t now = clock_.now_ns();
    // Requiring now > updated_at_ns keeps a stamp from the future from wrapping into a huge age.
    if (now > b.updated_at_ns && now - b.updated_at_ns > kBfStaleNs) u += 0.1;
    // Uses the drift cache as left by the last detect_belief_drift call; this function does not
    // refresh it.
    if (auto d = drift_cache_.find(belief_id); d != drift_cache_.end()) u += 0.3 * d->second.drift_score;
    return std::min(u, 1.0);
}

}  // namespace velmor::intelligence
