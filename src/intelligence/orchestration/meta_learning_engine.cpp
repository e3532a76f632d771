// Strategy records and learning events, each history bounded, with the figures
// derived from them. One reader/writer lock guards both histories; writers hold
// it for the whole change, their own event included.
#include "intelligence/orchestration/meta_learning_engine.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <mutex>
#include <utility>

#include "util/checked_number.h"
#include "util/fixed_number.h"

namespace velmor::intelligence {

namespace meta_detail {

// Age is compared with a strict greater-than, so the window keeps events younger than seven days:
// one stamped exactly seven days before now has age one past this value and is skipped by the
// learning rate.
constexpr std::uint64_t kRecentWindowNs = 604'799'999'999'999;  // seven days less 1 ns
// Sizes the coverage table in get_quality_metrics, which indexes it by the strategy's enum value.
constexpr std::size_t kStrategyCount = 6;  // the values of LearningStrategy
// A strategy whose mean accuracy change is exactly -0.05 gets no recommendation; only a mean
// strictly below it does.
constexpr double kDegradingMean = -0.05;

// Whole percent with no "-0" for a small negative value.
std::string whole_percent(double fraction) {
    // A fraction of -0.004 becomes round(-0.4), which is -0.0.
    double v = std::round(util::finite_or_zero(fraction) * 100.0);
    // -0.0 compares equal to 0.0, so this assignment replaces it with a positive zero before
    // formatting.
    if (v == 0.0) v = 0.0;
    return util::fixed_number(v, 0);
}

// Erases from begin(), the smallest key; both maps are keyed by ids taken from an increasing
// counter, so the earliest-assigned entries go first, whatever their timestamps.
template <class Map>
void drop_oldest(Map& map, std::size_t cap) {
    while (map.size() > cap) map.erase(map.begin());
}

bool is_evaluated(const StrategyRecord& r) {
    // 0 is the "never evaluated" sentinel; evaluate_strategy never stores 0.
    return r.evaluated_at_ns != 0;
}

// Mean accuracy change per strategy over the evaluated records still in force,
// in strategy order.
std::map<LearningStrategy, double> mean_effect_by_strategy(const std::map<std::uint64_t, StrategyRecord>& records) {
    // Each strategy gets an entry only when a record is counted, so every count is at least 1 and
    // the division below never divides by zero.
    std::map<LearningStrategy, std::pair<double, std::size_t>> sums;
    for (const auto& [id, r] : records) {
        // Reverted records no longer count towards a strategy's effect. Example: evaluated changes
        // of 0.1 and -0.3 give a mean of -0.1.
        if (!is_evaluated(r) || r.reverted) continue;
        auto& s = sums[r.strategy];
        s.first += r.accuracy_change;
        ++s.second;
    }
    std::map<LearningStrategy, double> means;
    for (const auto& [strategy, s] : sums) {
        means[strategy] = util::finite_or_zero(s.first / static_cast<double>(s.second));
    }
    return means;
}

}  // namespace meta_detail

const char* learning_strategy_to_string(LearningStrategy strategy) {
    switch (strategy) {
        case LearningStrategy::CONFIDENCE_PROPAGATION: return "CONFIDENCE_PROPAGATION";
        case LearningStrategy::DECAY_RATE: return "DECAY_RATE";
        case LearningStrategy::EVIDENCE_WEIGHTING: return "EVIDENCE_WEIGHTING";
        case LearningStrategy::UNCERTAINTY_MODEL: return "UNCERTAINTY_MODEL";
        case LearningStrategy::PATTERN_THRESHOLD: return "PATTERN_THRESHOLD";
        case LearningStrategy::INVESTIGATION_PRIORITY: return "INVESTIGATION_PRIORITY";
    }
    // Reached only for a value outside the six enumerators.
    return "UNKNOWN";
}

// Keeps a pointer to the clock, so the clock must outlive the engine.
MetaLearningEngine::MetaLearningEngine(const util::Clock& clock) : clock_(&clock) {}

void MetaLearningEngine::set_decision_coach(DecisionCoach* coach) {
    std::unique_lock lock(mutex_);
    decision_coach_ = coach;
}

void MetaLearningEngine::set_uncertainty_manager(UncertaintyManager* manager) {
    std::unique_lock lock(mutex_);
    uncertainty_manager_ = manager;
}

// The caller must already hold mutex_ exclusively. Event ids come from their own counter, separate
// from strategy ids.
std::uint64_t MetaLearningEngine::add_event_locked(MetaLearningEvent event) {
    event.id = next_event_id_.fetch_add(1);
    // A non-finite figure would reach the averages and the answers.
    event.effect = util::finite_or_zero(event.effect);
    const auto id = event.id;
    events_.insert_or_assign(id, std::move(event));
    meta_detail::drop_oldest(events_, kMaxEvents);
    return id;
}

std::uint64_t MetaLearningEngine::record_strategy_change(StrategyRecord record) {
    std::unique_lock lock(mutex_);
    record.id = next_strategy_id_.fetch_add(1);
    // A zero stamp is read as "not given" and replaced by the clock reading.
    if (record.changed_at_ns == 0) record.changed_at_ns = clock_->now_ns();
    record.old_value = util::finite_or_zero(record.old_value);
    record.new_value = util::finite_or_zero(record.new_value);
    record.accuracy_change = util::finite_or_zero(record.accuracy_change);
    record.secondary_effect = util::finite_or_zero(record.secondary_effect);

    MetaLearningEvent event;
    event.event_type = "strategy_changed";
    event.description = std::string("Changed ") + learning_strategy_to_string(record.strategy) + " parameter " +
                        record.parameter + " from " + util::fixed_number(record.old_value, 6) + " to " +
                        util::fixed_number(record.new_value, 6);
    // An effect of 0 makes this event count as recent but not positive, so every parameter change
    // lowers the learning rate until evaluations arrive.
    event.effect = 0.0;
    event.timestamp_ns = record.changed_at_ns;
    event.context = record.reason;
    event.related_ids = {record.id};

    const auto id = record.id;
    // The record and its event are added under one exclusive hold, so a reader never sees the
    // record without its event.
    strategies_.insert_or_assign(id, std::move(record));
    meta_detail::drop_oldest(strategies_, kMaxStrategyRecords);
    add_event_locked(std::move(event));
    return id;
}

void MetaLearningEngine::evaluate_strategy(std::uint64_t id, double accuracy_change, double secondary_effect,
                                           std::size_t decisions_evaluated) {
    std::unique_lock lock(mutex_);
    const auto it = strategies_.find(id);
    // An unknown or already-dropped id is ignored without an event.
    if (it == strategies_.end()) return;
    StrategyRecord& r = it->second;
    r.accuracy_change = util::finite_or_zero(accuracy_change);
    r.secondary_effect = util::finite_or_zero(secondary_effect);
    r.decisions_evaluated = decisions_evaluated;
    // 0 means "not evaluated", so a clock reading of 0 is stored as 1.
    r.evaluated_at_ns = std::max<std::uint64_t>(clock_->now_ns(), 1);

    // A change of exactly 0 counts as degraded. Example: -0.02 gives a "strategy_degraded" event
    // with effect -0.02. Evaluating again overwrites the figures and adds another event.
    const bool improved = r.accuracy_change > 0.0;
    MetaLearningEvent event;
    event.event_type = improved ? "strategy_improved" : "strategy_degraded";
    event.description = std::string("Strategy ") + learning_strategy_to_string(r.strategy) + " " +
                        (improved ? "improved" : "degraded") + " accuracy by " +
                        util::fixed_number(std::fabs(r.accuracy_change), 6);
    event.effect = r.accuracy_change;
    event.timestamp_ns = r.evaluated_at_ns;
    event.context = "Evaluation over " + std::to_string(decisions_evaluated) + " decisions";
    event.related_ids = {id};
    add_event_locked(std::move(event));
}

void MetaLearningEngine::revert_strategy(std::uint64_t id) {
    std::unique_lock lock(mutex_);
    const auto it = strategies_.find(id);
    // Unknown ids are ignored; reverting twice adds a second event.
    if (it == strategies_.end()) return;
    it->second.reverted = true;

    MetaLearningEvent event;
    event.event_type = "strategy_reverted";
    event.description = std::string("Reverted ") + learning_strategy_to_string(it->second.strategy) +
                        " parameter " + it->second.parameter;
    // A negative effect, so each reversion also lowers the learning rate.
    event.effect = -0.5;
    event.timestamp_ns = clock_->now_ns();
    event.context = "Negative effect detected";
    event.related_ids = {id};
    add_event_locked(std::move(event));
}

std::vector<StrategyRecord> MetaLearningEngine::get_strategy_history(LearningStrategy strategy) const {
    std::vector<StrategyRecord> out;
    {
        // Only the copy is made under the shared lock; sorting runs after it is released.
        std::shared_lock lock(mutex_);
        for (const auto& [id, r] : strategies_) {
            if (r.strategy == strategy) out.push_back(r);
        }
    }
    std::sort(out.begin(), out.end(), [](const StrategyRecord& a, const StrategyRecord& b) {
        // Newest change first; equal stamps put the higher id first.
        return a.changed_at_ns != b.changed_at_ns ? a.changed_at_ns > b.changed_at_ns : a.id > b.id;
    });
    return out;
}

std::vector<StrategyRecord> MetaLearningEngine::get_most_effective(std::size_t n) const {
    std::vector<StrategyRecord> out;
    {
        std::shared_lock lock(mutex_);
        for (const auto& [id, r] : strategies_) {
            if (meta_detail::is_evaluated(r) && !r.reverted) out.push_back(r);
        }
    }
    std::sort(out.begin(), out.end(), [](const StrategyRecord& a, const StrategyRecord& b) {
        // Largest improvement first, ties by lower id; n of 0 returns an empty list.
        return a.accuracy_change != b.accuracy_change ? a.accuracy_change > b.accuracy_change : a.id < b.id;
    });
    if (out.size() > n) out.resize(n);
    return out;
}

std::uint64_t MetaLearningEngine::record_event(MetaLearningEvent event) {
    std::unique_lock lock(mutex_);
    // The id is always overwritten in add_event_locked, which also turns a non-finite effect into
    // 0.
    if (event.timestamp_ns == 0) event.timestamp_ns = clock_->now_ns();
    return add_event_locked(std::move(event));
}

std::vector<MetaLearningEvent> MetaLearningEngine::get_recent_events(std::size_t n) const {
    const auto newer = [](const MetaLearningEvent* a, const MetaLearningEvent* b) {
        return a->timestamp_ns != b->timestamp_ns ? a->timestamp_ns > b->timestamp_ns : a->id > b->id;
    };
    std::shared_lock lock(mutex_);
    std::vector<const MetaLearningEvent*> order;
    order.reserve(events_.size());
    for (const auto& [id, e] : events_) order.push_back(&e);
    const std::size_t take = std::min(n, order.size());
    // Sorts pointers, not events, so only the first `take` events are copied out; the pointers
    // stay valid because the shared lock is held until the copies are made.
    std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(take), order.end(), newer);
    std::vector<MetaLearningEvent> out;
    out.reserve(take);
    for (std::size_t i = 0; i < take; ++i) out.push_back(*order[i]);
    return out;
}

double MetaLearningEngine::stability_locked() const {
    // With no records, nothing has been reverted, so stability is full.
    if (strategies_.empty()) return 1.0;
    const auto reverted = std::count_if(strategies_.begin(), strategies_.end(),
                                        [](const auto& entry) { return entry.second.reverted; });
    // Example: 10 retained records, 2 reverted, give 0.8.
    return 1.0 - static_cast<double>(reverted) / static_cast<double>(strategies_.size());
}

double MetaLearningEngine::learning_rate_locked() const {
    // No events at all gives 0.0, while events that are all outside the window give 0.5.
    if (events_.empty()) return 0.0;
    const std::uint64_t now = clock_->now_ns();
    std::size_t recent = 0;
    std::size_t positive = 0;
    for (const auto& [id, e] : events_) {
        // A stamp later than now is age 0, not a wrapped age of centuries.
        const std::uint64_t age = e.timestamp_ns >= now ? 0 : now - e.timestamp_ns;
        if (age > meta_detail::kRecentWindowNs) continue;
        ++recent;
        if (e.effect > 0.0) ++positive;
    }
    // Example: recent effects 0, 0.1, -0.5 and 0.2 give 2 of 4, so 0.5.
    return recent == 0 ? 0.5 : static_cast<double>(positive) / static_cast<double>(recent);
}

double MetaLearningEngine::calculate_stability() const {
    std::shared_lock lock(mutex_);
    return stability_locked();
}

double MetaLearningEngine::calculate_learning_rate() const {
    std::shared_lock lock(mutex_);
    return learning_rate_locked();
}

LearningQualityMetrics MetaLearningEngine::get_quality_metrics() const {
    // One shared hold covers every figure, so all come from the same state; the _locked helpers
    // exist so this can be done without locking again.
    std::shared_lock lock(mutex_);
    LearningQualityMetrics m;
    double sum = 0.0;
    std::size_t evaluated_count = 0;
    std::array<bool, meta_detail::kStrategyCount> seen{};
    for (const auto& [id, r] : strategies_) {
        if (meta_detail::is_evaluated(r)) {
            // Unlike mean_effect_by_strategy, reverted records still count towards this mean.
            sum += r.accuracy_change;
            ++evaluated_count;
        }
        if (r.reverted) ++m.reverted_strategies;
        // Only the six strategies count towards coverage, so it never passes 1.
        const auto kind = static_cast<std::size_t>(r.strategy);
        if (kind < seen.size()) seen[kind] = true;
    }
    m.mean_accuracy_change =
        evaluated_count == 0 ? 0.0 : util::finite_or_zero(sum / static_cast<double>(evaluated_count));
    m.learning_rate = learning_rate_locked();
    m.stability = stability_locked();
    // Example: records in three of the six strategies give 0.5.
    m.coverage = strategies_.empty() ? 0.0
                                     : static_cast<double>(std::count(seen.begin(), seen.end(), true)) /
                                           static_cast<double>(seen.size());
    m.total_strategies = strategies_.size();
    m.total_events = events_.size();
    return m;
}

std::vector<MetaLearningEngine::ParameterRecommendation> MetaLearningEngine::get_recommendations() const {
    std::map<LearningStrategy, double> means;
    {
        std::shared_lock lock(mutex_);
        // The means are computed under the lock; the text is built after releasing it.
        means = meta_detail::mean_effect_by_strategy(strategies_);
    }
    std::vector<ParameterRecommendation> out;
    for (const auto& [strategy, mean] : means) {
        if (!(mean < meta_detail::kDegradingMean)) continue;
        ParameterRecommendation rec;
        rec.strategy = strategy;
        rec.parameter = "general";
        rec.reason = "This strategy has been degrading accuracy by " + util::fixed_number(std::fabs(mean) * 100.0, 6) +
                     "%. Consider reverting or adjusting.";
        rec.confidence = 0.7;
        out.push_back(std::move(rec));
    }
    return out;
}

double MetaLearningEngine::get_learning_effectiveness() const {
    std::shared_lock lock(mutex_);
    // 0.5 also results when records exist but none is evaluated; reverted records still count
    // here.
    if (strategies_.empty()) return 0.5;
    std::size_t evaluated_count = 0;
    std::size_t improved = 0;
    for (const auto& [id, r] : strategies_) {
        if (!meta_detail::is_evaluated(r)) continue;
        ++evaluated_count;
        if (r.accuracy_change > 0.0) ++improved;
    }
    return evaluated_count == 0 ? 0.5 : static_cast<double>(improved) / static_cast<double>(evaluated_count);
}

std::string MetaLearningEngine::get_weakest_area() const {
    std::map<LearningStrategy, double> means;
    {
        std::shared_lock lock(mutex_);
        means = meta_detail::mean_effect_by_strategy(strategies_);
    }
    // Starting at 1.0 means a strategy is reported only with a mean below 1.0; with no means, or
    // none below it, the answer is CONFIDENCE_PROPAGATION with 1.0. Strict less-than keeps the
    // earlier strategy on a tie.
    double minimum = 1.0;
    LearningStrategy weakest = LearningStrategy::CONFIDENCE_PROPAGATION;
    for (const auto& [strategy, mean] : means) {
        if (mean < minimum) {
            minimum = mean;
            weakest = strategy;
        }
    }
    return std::string(learning_strategy_to_string(weakest)) + " (avg effect: " + util::fixed_number(minimum, 6) +
           ")";
}

std::string MetaLearningEngine::get_learning_narrative() const {
    // Takes the lock once, through get_quality_metrics; the text is built from the returned
    // metrics alone.
    return build_narrative(get_quality_metrics());
}

std::string MetaLearningEngine::build_narrative(const LearningQualityMetrics& m) {
    std::string out = "Learning Journey:\n";
    out += "  " + std::to_string(m.total_strategies) + " strategy changes made, " +
           std::to_string(m.reverted_strategies) + " reverted.\n";
    // This line shows the mean accuracy change, not get_learning_effectiveness.
    out += "  Learning effectiveness: " + meta_detail::whole_percent(m.mean_accuracy_change) + "%\n";
    out += "  Parameter stability: " + meta_detail::whole_percent(m.stability) + "%\n";
    out += "  Strategy coverage: " + meta_detail::whole_percent(m.coverage) + "%\n";
    out += "  Recent learning rate: " + meta_detail::whole_percent(m.learning_rate) + "%\n";
    // Warns when reversions exceed 30 percent: 10 changes with 4 reverted warns (3 < 4), with 3
    // reverted does not. Both counts are of retained records only.
    if (static_cast<double>(m.total_strategies) * 0.3 < static_cast<double>(m.reverted_strategies)) {
        out += "  Warning: High reversion rate. Consider more conservative changes.\n";
    }
    return out;
}

std::uint64_t MetaLearningEngine::get_strategy_count() const {
    std::shared_lock lock(mutex_);
    // Counts only what the caps have kept, not every change ever recorded.
    return strategies_.size();
}

std::uint64_t MetaLearningEngine::get_event_count() const {
    std::shared_lock lock(mutex_);
    return events_.size();
}

}  // namespace velmor::intelligence
