// Decision coaching: every answer is computed from a fresh query of the replay
// engine, under the coach's shared lock so a setter cannot swap the engine
// out mid-answer.

#include "intelligence/orchestration/decision_coach.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "intelligence/orchestration/decision_replay_engine.h"
#include "util/fixed_number.h"

namespace velmor::intelligence {

// Unity builds put several files in one batch: helpers sit in a namespace
// named after the file so they cannot meet another file's.
namespace coach_detail {
namespace {

// Each cap is passed as the filter limit of a query. Advice scans up to 100 records per outcome,
// calibration up to 1000, and profiles, trends and patterns up to 10,000.
constexpr std::size_t kAdviceQueryLimit = 100;
constexpr std::size_t kCalibrationQueryLimit = 1000;
constexpr std::size_t kProfileQueryLimit = 10'000;
// The size of both the early and the recent window of the improvement trend. A type with fewer
// records than this gets the default trend. With 15 records the two windows share five.
constexpr std::size_t kTrendWindow = 10;

// Only type and limit are set here. A caller that needs an outcome sets it on the returned filter,
// as advise_before does between its two scans.
DecisionReplayEngine::DecisionFilter type_filter(DecisionType type, std::size_t limit) {
    DecisionReplayEngine::DecisionFilter f;
    f.type = type;
    f.limit = limit;
    return f;
}

// The integer part of a fraction as a percentage, e.g. 0.876 -> "87".
std::string percent(double fraction) { return util::fixed_number(std::trunc(fraction * 100.0) + 0.0, 0); }

// Impact scores appear in advice messages and summaries through this helper.
std::string two_decimals(double v) { return util::fixed_number(v, 2); }

// Accuracy over a window; 0.5 when nothing in it was decided either way.
double window_accuracy(std::vector<DecisionRecord>::const_iterator first,
                       std::vector<DecisionRecord>::const_iterator last) {
    // NEUTRAL, MIXED and PENDING records add to neither tally. For example, 3 positive, 1 negative
    // and 6 others in a window give 3 / 4 = 0.75.
    std::uint64_t positive = 0;
    std::uint64_t negative = 0;
    for (auto it = first; it != last; ++it) {
        if (it->outcome == Outcome::POSITIVE) ++positive;
        if (it->outcome == Outcome::NEGATIVE) ++negative;
    }
    const std::uint64_t decided = positive + negative;
    return decided == 0 ? 0.5 : static_cast<double>(positive) / static_cast<double>(decided);
}

// Callers return this before touching history, after they have already bumped advice_count_. It
// carries no timestamp and confidence 0.
CoachingAdvice no_engine_advice() {
    CoachingAdvice a;
    a.type = AdviceType::UNCERTAINTY;
    a.message = "No decision engine available for coaching";
    return a;
}

}  // namespace
}  // namespace coach_detail

// There is no default label, so a value outside the eight enumerators leaves the switch and
// reaches the final return.
const char* advice_type_to_string(AdviceType type) {
    switch (type) {
        case AdviceType::NEGATIVE_OUTCOME: return "NEGATIVE_OUTCOME";
        case AdviceType::POSITIVE_OUTCOME: return "POSITIVE_OUTCOME";
        case AdviceType::INSUFFICIENT_DATA: return "INSUFFICIENT_DATA";
        case AdviceType::EXPLORE: return "EXPLORE";
        case AdviceType::CONFIDENCE: return "CONFIDENCE";
        case AdviceType::UNCERTAINTY: return "UNCERTAINTY";
        case AdviceType::TIMING: return "TIMING";
        case AdviceType::COMPLEMENT: return "COMPLEMENT";
    }
    return "UNKNOWN";
}

DecisionCoach::DecisionCoach(const util::Clock& clock) : clock_(clock) {}

// The setter takes the exclusive lock, so it waits for every answer running under the shared lock.
// Answers that start after it returns use the new engine. The pointer is not owned.
void DecisionCoach::set_decision_engine(DecisionReplayEngine* engine) {
    std::unique_lock lock(mutex_);
    decision_engine_ = engine;
}

void DecisionCoach::set_knowledge_store(KnowledgeStore* store) {
    std::unique_lock lock(mutex_);
    knowledge_store_ = store;
}

void DecisionCoach::set_identity_model(IdentityModel* model) {
    std::unique_lock lock(mutex_);
    identity_model_ = model;
}

// ---- advice builders --------------------------------------------------------

CoachingAdvice DecisionCoach::build_avoid_advice(const DecisionRecord& record) const {
    // This builder takes no lock and reads only the record and the clock, so advise_before can
    // call it while holding the shared lock. Confidence 0.8 and sample size 1 reflect that the
    // advice rests on one past record.
    CoachingAdvice a;
    a.type = AdviceType::NEGATIVE_OUTCOME;
    a.message = "Avoid this action. A similar decision (#" + std::to_string(record.id) + ") had negative impact (" +
                coach_detail::two_decimals(record.impact_score) + ").";
    a.reason = "Past failure with same action";
    a.confidence = 0.8;
    a.sample_size = 1;
    a.issued_at_ns = clock_.monotonic_ns();
    a.decision_id = record.id;
    a.related_decision_ids.push_back(record.id);
    return a;
}

// It has the same shape as the avoid advice, with confidence 0.7, one notch below the 0.8 a past
// failure gets.
CoachingAdvice DecisionCoach::build_repeat_advice(const DecisionRecord& record) const {
    CoachingAdvice a;
    a.type = AdviceType::POSITIVE_OUTCOME;
    a.message = "Good choice. A similar decision (#" + std::to_string(record.id) + ") had positive impact (" +
                coach_detail::two_decimals(record.impact_score) + ").";
    a.reason = "Past success with same action";
    a.confidence = 0.7;
    a.sample_size = 1;
    a.issued_at_ns = clock_.monotonic_ns();
    a.decision_id = record.id;
    a.related_decision_ids.push_back(record.id);
    return a;
}

// The reason text matches advise_before, which reaches this builder only when the type's query
// returned at most four records. No sample size, decision id or related ids are set.
CoachingAdvice DecisionCoach::build_caution_advice(DecisionType type, double /*confidence*/) const {
    CoachingAdvice a;
    a.type = AdviceType::INSUFFICIENT_DATA;
    a.message = std::string("Limited historical data for ") + decision_type_to_string(type) +
                " decisions. Proceed with caution.";
    a.reason = "Fewer than 5 past decisions of this type";
    a.confidence = 0.4;
    a.issued_at_ns = clock_.monotonic_ns();
    return a;
}

// ---- advice -----------------------------------------------------------------

CoachingAdvice DecisionCoach::advise_before(DecisionType type, const std::string& action, double confidence) const {
    // The shared lock lets several answers run at once. The counter is bumped before the engine
    // check, so calls made without an engine still count.
    std::shared_lock lock(mutex_);
    advice_count_.fetch_add(1);
    if (decision_engine_ == nullptr) return coach_detail::no_engine_advice();
    // A non-finite confidence says nothing about over-confidence and would
    // otherwise reach the message as "inf%".
    if (!std::isfinite(confidence)) confidence = 0.0;

    // Failures are scanned before successes, so an action with both a past negative and a past
    // positive outcome gets the avoid advice. The action must match exactly, and only the records
    // each 100-record query returns are looked at.
    auto filter = coach_detail::type_filter(type, coach_detail::kAdviceQueryLimit);
    filter.outcome = Outcome::NEGATIVE;
    for (const DecisionRecord& r : decision_engine_->query(filter)) {
        if (r.action == action) return build_avoid_advice(r);
    }
    filter.outcome = Outcome::POSITIVE;
    for (const DecisionRecord& r : decision_engine_->query(filter)) {
        if (r.action == action) return build_repeat_advice(r);
    }

    // The _locked variant is used because calculate_confidence_calibration would take the shared
    // lock a second time on this thread. For example, confidence 0.9 with calibration 0.4 yields
    // "90%" and "40%" and an advice confidence of 0.6. Confidence of exactly 0.8 does not trigger
    // this branch.
    const double calibration = calibration_locked(type);
    if (confidence > 0.8 && calibration < 0.5) {
        CoachingAdvice a;
        a.type = AdviceType::UNCERTAINTY;
        a.message = "Your confidence (" + coach_detail::percent(confidence) +
                    "%) may be too high. Historical accuracy for this type is only " +
                    coach_detail::percent(calibration) + "%";
        a.reason = std::string("Confidence calibration is low for ") + decision_type_to_string(type) + " decisions";
        a.confidence = 1.0 - calibration;
        return a;
    }

    // A third query counts the type's records of any outcome, pending included. More than four
    // means the action is let through; otherwise the caution advice follows.
    if (decision_engine_->query(coach_detail::type_filter(type, coach_detail::kAdviceQueryLimit)).size() > 4) {
        CoachingAdvice a;
        a.type = AdviceType::CONFIDENCE;
        a.message = "Proceed — no strong historical pattern against this action";
        a.confidence = 0.5;
        return a;
    }
    return build_caution_advice(type, confidence);
}

// Advice for a missing decision carries neither decision id nor timestamp. Advice for a found
// record keeps the id and is stamped with monotonic time.
CoachingAdvice DecisionCoach::advise_after(std::uint64_t decision_id) const {
    std::shared_lock lock(mutex_);
    advice_count_.fetch_add(1);
    if (decision_engine_ == nullptr) return coach_detail::no_engine_advice();

    const auto record = decision_engine_->get(decision_id);
    CoachingAdvice a;
    if (!record) {
        a.type = AdviceType::UNCERTAINTY;
        a.message = "Decision #" + std::to_string(decision_id) + " not found";
        return a;
    }
    a.decision_id = decision_id;
    a.issued_at_ns = clock_.monotonic_ns();
    // NEUTRAL and MIXED land in the default branch and are named in the message through
    // outcome_to_string.
    switch (record->outcome) {
        case Outcome::NEGATIVE:
            a.type = AdviceType::NEGATIVE_OUTCOME;
            a.message = "This decision had negative impact (" + coach_detail::two_decimals(record->impact_score) +
                        "). Consider alternative approaches.";
            a.confidence = 0.8;
            break;
        case Outcome::POSITIVE:
            a.type = AdviceType::POSITIVE_OUTCOME;
            a.message = "Good decision. Impact: " + coach_detail::two_decimals(record->impact_score) +
                        ". Consider repeating this approach.";
            a.confidence = 0.7;
            break;
        case Outcome::PENDING:
            a.type = AdviceType::INSUFFICIENT_DATA;
            a.message = "Decision recorded. Evaluate it when outcome is known to improve future coaching.";
            a.confidence = 0.3;
            break;
        default:
            a.type = AdviceType::INSUFFICIENT_DATA;
            a.message = std::string("Outcome was ") + outcome_to_string(record->outcome) +
                        ". Analyze further to draw conclusions.";
            a.confidence = 0.4;
            break;
    }
    return a;
}

// ---- calibration and profiles -----------------------------------------------

double DecisionCoach::calculate_confidence_calibration(DecisionType type) const {
    // The body lives in calibration_locked so that advise_before and profile_locked can reuse it
    // under their own hold of the lock.
    std::shared_lock lock(mutex_);
    return calibration_locked(type);
}

// With no engine the result is 0.0, while an empty history or one holding only pending records
// gives 0.5. A record counts as well calibrated when confidence above 0.5 goes with POSITIVE, or
// confidence of at most 0.5 goes with any other evaluated outcome. For example, 0.9/POSITIVE,
// 0.8/NEGATIVE and 0.3/NEUTRAL give 2 of 3, about 0.67.
double DecisionCoach::calibration_locked(DecisionType type) const {
    if (decision_engine_ == nullptr) return 0.0;
    const auto records = decision_engine_->query(coach_detail::type_filter(type, coach_detail::kCalibrationQueryLimit));
    if (records.empty()) return 0.5;
    std::uint64_t evaluated = 0;
    std::uint64_t well_calibrated = 0;
    for (const DecisionRecord& r : records) {
        if (r.outcome == Outcome::PENDING) continue;
        ++evaluated;
        if ((r.confidence_at_decision > 0.5) == (r.outcome == Outcome::POSITIVE)) ++well_calibrated;
    }
    return evaluated == 0 ? 0.5 : static_cast<double>(well_calibrated) / static_cast<double>(evaluated);
}

DecisionQualityProfile DecisionCoach::get_quality_profile(DecisionType type) const {
    std::shared_lock lock(mutex_);
    return profile_locked(type);
}

// Average confidence runs over all records, pending included. Average impact runs over evaluated
// records only, and accuracy over positive and negative ones only. Each average stays 0 when its
// divisor is 0. Calibration comes from a separate query capped at 1000 records, so it can rest on
// fewer records than the rest of the profile.
DecisionQualityProfile DecisionCoach::profile_locked(DecisionType type) const {
    DecisionQualityProfile p;
    p.type = type;
    if (decision_engine_ == nullptr) return p;
    const auto records = decision_engine_->query(coach_detail::type_filter(type, coach_detail::kProfileQueryLimit));
    if (records.empty()) return p;

    p.total_decisions = records.size();
    double confidence_sum = 0.0;
    double impact_sum = 0.0;
    std::uint64_t positive = 0;
    std::uint64_t negative = 0;
    for (const DecisionRecord& r : records) {
        confidence_sum += r.confidence_at_decision;
        if (r.outcome == Outcome::PENDING) continue;
        ++p.evaluated_count;
        impact_sum += r.impact_score;
        if (r.outcome == Outcome::POSITIVE) ++positive;
        if (r.outcome == Outcome::NEGATIVE) ++negative;
    }
    if (p.evaluated_count != 0) p.avg_impact = impact_sum / static_cast<double>(p.evaluated_count);
    p.avg_confidence = confidence_sum / static_cast<double>(p.total_decisions);
    if (positive + negative != 0) p.accuracy = static_cast<double>(positive) / static_cast<double>(positive + negative);
    p.calibration = calibration_locked(type);

    // Only the first weakness and the first strength that match are kept. When no record is
    // positive or negative, for example all NEUTRAL, accuracy stays 0 and the accuracy weakness is
    // reported.
    if (p.accuracy < 0.3) {
        p.weakness = "Accuracy — most decisions of this type fail";
    } else if (p.calibration < 0.3) {
        p.weakness = "Calibration — confidence doesn't match outcomes";
    } else if (p.avg_impact < 0.0) {
        p.weakness = "Impact — decisions tend to have negative impact";
    }
    if (p.accuracy > 0.7) {
        p.strength = "Accuracy — most decisions of this type succeed";
    } else if (p.avg_impact > 0.3) {
        p.strength = "Impact — decisions tend to have positive impact";
    }
    return p;
}

// It takes no lock and reads only the profile passed in, which is why get_report can call it while
// holding the lock.
std::string DecisionCoach::summarize_profile(const DecisionQualityProfile& profile) const {
    std::string s = std::string(decision_type_to_string(profile.type)) + ": " +
                    std::to_string(profile.total_decisions) + " decisions, " + coach_detail::percent(profile.accuracy) +
                    "% accuracy, avg impact " + coach_detail::two_decimals(profile.avg_impact);
    if (!profile.weakness.empty()) s += ". Weakness: " + profile.weakness;
    if (!profile.strength.empty()) s += ". Strength: " + profile.strength;
    return s;
}

// The whole report is built under one hold of the lock, so its advice and summary come from the
// same engine. A type with no decisions gets only the summary. Accuracy from 0.3 to 0.7 inclusive
// adds no accuracy advice, so the report holds at most two items.
DecisionCoach::CoachingReport DecisionCoach::get_report(DecisionType type) const {
    std::shared_lock lock(mutex_);
    CoachingReport report;
    report.type = type;
    report.profile = profile_locked(type);
    const DecisionQualityProfile& p = report.profile;
    report.decisions_analyzed = p.total_decisions;
    if (p.total_decisions != 0) {
        const char* name = decision_type_to_string(type);
        if (p.accuracy < 0.3) {
            CoachingAdvice a;
            a.type = AdviceType::NEGATIVE_OUTCOME;
            a.message = "Low accuracy (" + coach_detail::percent(p.accuracy) + "%) for " + name +
                        " decisions. Consider gathering more evidence before deciding.";
            a.confidence = 0.8;
            a.sample_size = p.evaluated_count;
            report.advice.push_back(std::move(a));
        } else if (p.accuracy > 0.7) {
            CoachingAdvice a;
            a.type = AdviceType::CONFIDENCE;
            a.message = "High accuracy (" + coach_detail::percent(p.accuracy) + "%) for " + name +
                        " decisions. You can be more confident in this type.";
            a.confidence = 0.7;
            a.sample_size = p.evaluated_count;
            report.advice.push_back(std::move(a));
        }
        if (p.calibration < 0.4) {
            CoachingAdvice a;
            a.type = AdviceType::UNCERTAINTY;
            a.message = "Confidence calibration is poor. Your stated confidence doesn't match actual outcomes.";
            a.confidence = 0.6;
            report.advice.push_back(std::move(a));
        }
    }
    report.summary = summarize_profile(p);
    return report;
}

std::vector<DecisionQualityProfile> DecisionCoach::get_all_profiles() const {
    std::shared_lock lock(mutex_);
    std::vector<DecisionQualityProfile> out;
    // The loop walks the numeric values 0 through HYPOTHESIS_TEST, which works because the
    // enumerators run consecutively from 0. Each profile costs two engine queries.
    for (std::uint8_t t = 0; t <= static_cast<std::uint8_t>(DecisionType::HYPOTHESIS_TEST); ++t) {
        out.push_back(profile_locked(static_cast<DecisionType>(t)));
    }
    return out;
}

ImprovementTrend DecisionCoach::get_improvement_trend(DecisionType type) const {
    std::shared_lock lock(mutex_);
    ImprovementTrend trend;
    trend.type = type;
    if (decision_engine_ == nullptr) return trend;
    auto records = decision_engine_->query(coach_detail::type_filter(type, coach_detail::kProfileQueryLimit));
    // With fewer than ten records the trend is returned with zero accuracies and improving false.
    if (records.size() < coach_detail::kTrendWindow) return trend;
    // The query gives newest recorded first; turned round, a stable sort
    // leaves decisions stamped alike in the order they were recorded.
    std::reverse(records.begin(), records.end());
    std::stable_sort(records.begin(), records.end(), [](const DecisionRecord& a, const DecisionRecord& b) {
        return a.decided_at_ns < b.decided_at_ns;
    });
    // The early window holds the ten oldest decisions by decision time and the recent window the
    // ten newest. For example, early 0.4 and recent 0.6 give an improvement of 0.2, above the 0.05
    // threshold, so improving is true.
    trend.early_accuracy = coach_detail::window_accuracy(records.begin(), records.begin() + coach_detail::kTrendWindow);
    trend.recent_accuracy = coach_detail::window_accuracy(records.end() - coach_detail::kTrendWindow, records.end());
    trend.improvement = trend.recent_accuracy - trend.early_accuracy;
    trend.improving = trend.improvement > 0.05;
    return trend;
}

// ---- recurring actions ------------------------------------------------------

std::vector<DecisionCoach::FailurePattern> DecisionCoach::find_failure_patterns(std::size_t min_occurrences) const {
    // Both searches share patterns_locked and differ only in the outcome they filter on, so
    // FailurePattern describes successes too.
    std::shared_lock lock(mutex_);
    return patterns_locked(Outcome::NEGATIVE, min_occurrences);
}

std::vector<DecisionCoach::FailurePattern> DecisionCoach::find_success_patterns(std::size_t min_occurrences) const {
    std::shared_lock lock(mutex_);
    return patterns_locked(Outcome::POSITIVE, min_occurrences);
}

// The filter sets no type, so actions are grouped across all decision types by their exact text.
std::vector<DecisionCoach::FailurePattern> DecisionCoach::patterns_locked(Outcome outcome,
                                                                          std::size_t min_occurrences) const {
    std::vector<FailurePattern> out;
    if (decision_engine_ == nullptr) return out;
    DecisionReplayEngine::DecisionFilter filter;
    filter.outcome = outcome;
    filter.limit = coach_detail::kProfileQueryLimit;
    const auto records = decision_engine_->query(filter);

    // Groups in the order their first member came back.
    std::vector<FailurePattern> groups;
    std::unordered_map<std::string, std::size_t> group_of;
    std::vector<std::vector<double>> copied_impacts;
    for (const DecisionRecord& r : records) {
        // try_emplace offers the next group index. When the action is new, a group and its impact
        // list are appended together, which keeps groups, copied_impacts and the indices in
        // group_of aligned.
        const auto [it, added] = group_of.try_emplace(r.action, groups.size());
        if (added) {
            // Occurrences and average impact are left at zero here and filled in once grouping is
            // complete.
            groups.push_back(FailurePattern{r.action, 0, 0.0, {}});
            copied_impacts.emplace_back();
        }
        groups[it->second].decision_ids.push_back(r.id);
        copied_impacts[it->second].push_back(r.impact_score);
    }

    for (std::size_t g = 0; g < groups.size(); ++g) {
        FailurePattern& p = groups[g];
        p.occurrences = p.decision_ids.size();
        // A min_occurrences of 0 or 1 keeps every group.
        if (p.occurrences < min_occurrences) continue;
        double sum = 0.0;
        for (std::size_t i = 0; i < p.decision_ids.size(); ++i) {
            // Read again so an evaluation since the query counts; a decision
            // that has left the history meanwhile keeps the value it had.
            const auto current = decision_engine_->get(p.decision_ids[i]);
            // This makes one engine lookup per decision id, all while the shared lock is held.
            sum += current ? current->impact_score : copied_impacts[g][i];
        }
        // Occurrences cannot be zero here, because every group was created with at least one id.
        p.avg_impact = sum / static_cast<double>(p.occurrences);
        out.push_back(std::move(p));
    }
    // The stable sort keeps groups with equal counts in the order their first member came back
    // from the query.
    std::stable_sort(out.begin(), out.end(),
                     [](const FailurePattern& a, const FailurePattern& b) { return a.occurrences > b.occurrences; });
    return out;
}

}  // namespace velmor::intelligence
