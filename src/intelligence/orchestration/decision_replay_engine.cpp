// Decision history: storage, evaluation, queries and replay.

#include "intelligence/orchestration/decision_replay_engine.h"
#include "util/checked_number.h"

#include <algorithm>
#include <cmath>
#include <mutex>

namespace velmor::intelligence {

// Unity builds put several files in one batch: helpers sit in a namespace
// named after the file so they cannot meet another file's.
namespace replay_detail {
namespace {

// Each optional field narrows the match independently, so an empty filter accepts every record;
// with time_range (100, 0), for example, only the lower bound applies and any decided_at_ns of 100
// or more passes.
bool matches(const DecisionRecord& r, const DecisionReplayEngine::DecisionFilter& f) {
    if (f.type && r.type != *f.type) return false;
    if (f.outcome && r.outcome != *f.outcome) return false;
    if (f.time_range) {
        const auto [after, before] = *f.time_range;
        if (after != 0 && r.decided_at_ns < after) return false;
        if (before != 0 && r.decided_at_ns > before) return false;
    }
    return true;
}

// Only POSITIVE and NEGATIVE outcomes count here, so NEUTRAL, MIXED and PENDING decisions neither
// help nor hurt; 3 positive and 1 negative give 0.75, and none of either gives 0.0 instead of
// dividing by zero.
double accuracy(std::uint64_t positive, std::uint64_t negative) {
    const std::uint64_t decided = positive + negative;
    return decided == 0 ? 0.0 : static_cast<double>(positive) / static_cast<double>(decided);
}

}  // namespace
}  // namespace replay_detail

// A value outside the listed enumerators, such as one cast from an integer, falls through the
// switch to "UNKNOWN".
const char* decision_type_to_string(DecisionType type) {
    switch (type) {
        case DecisionType::BELIEF_UPDATE: return "BELIEF_UPDATE";
        case DecisionType::INVESTIGATION: return "INVESTIGATION";
        case DecisionType::PATTERN_ACCEPT: return "PATTERN_ACCEPT";
        case DecisionType::PATTERN_REJECT: return "PATTERN_REJECT";
        case DecisionType::ACTION_TAKEN: return "ACTION_TAKEN";
        case DecisionType::RESOURCE_ALLOC: return "RESOURCE_ALLOC";
        case DecisionType::PRIORITY_SHIFT: return "PRIORITY_SHIFT";
        case DecisionType::HYPOTHESIS_TEST: return "HYPOTHESIS_TEST";
    }
    return "UNKNOWN";
}

const char* outcome_to_string(Outcome outcome) {
    switch (outcome) {
        case Outcome::PENDING: return "PENDING";
        case Outcome::POSITIVE: return "POSITIVE";
        case Outcome::NEGATIVE: return "NEGATIVE";
        case Outcome::NEUTRAL: return "NEUTRAL";
        case Outcome::MIXED: return "MIXED";
    }
    return "UNKNOWN";
}

// The throttle shares the engine's clock, so with a test clock both the timestamps and the spacing
// of the dropped-ids warnings follow that clock.
DecisionReplayEngine::DecisionReplayEngine(const util::Clock& clock)
    : clock_(clock), dropped_ids_log_(LogThrottle::kDefaultIntervalNs, &clock) {}

// All the normalising and truncating happens before the lock is taken, so only the id, timestamp
// and index updates are done under it.
std::uint64_t DecisionReplayEngine::record_decision(DecisionRecord record) {
    // Kept in range as evaluate keeps the impact, so no sum or mean over a
    // full history can overflow into a non-finite figure.
    record.confidence_at_decision = std::clamp(util::finite_or_zero(record.confidence_at_decision), 0.0, 1.0);
    record.impact_score = std::clamp(util::finite_or_zero(record.impact_score), -1.0, 1.0);
    record.provenance.confidence = util::finite_or_zero(record.provenance.confidence);
    // Counted before truncation so the warning reports what the caller sent: 300 evidence ids and
    // 10 knowledge ids give cited 310 and kept 266.
    const std::size_t cited = record.evidence_ids.size() + record.knowledge_item_ids.size();
    if (record.evidence_ids.size() > kMaxIdsPerDecision) record.evidence_ids.resize(kMaxIdsPerDecision);
    if (record.knowledge_item_ids.size() > kMaxIdsPerDecision) record.knowledge_item_ids.resize(kMaxIdsPerDecision);
    const std::size_t kept = record.evidence_ids.size() + record.knowledge_item_ids.size();
    if (kept < cited) {
        // Trimming an oversized input leaves its capacity behind; releasing it keeps one large
        // request from holding memory for as long as the record lives.
        record.evidence_ids.shrink_to_fit();
        record.knowledge_item_ids.shrink_to_fit();
        dropped_ids_log_.log(LogLevel::WARN, "DecisionReplayEngine",
                             "Decision cites " + std::to_string(cited) + " ids; kept the first " +
                                 std::to_string(kMaxIdsPerDecision) + " evidence and " +
                                 std::to_string(kMaxIdsPerDecision) + " knowledge item ids");
    }

    // Taking the id under the exclusive lock keeps insertion order and id order the same, which
    // eviction and the pending rebuild both depend on.
    std::unique_lock lock(mutex_);
    const std::uint64_t id = next_id_.fetch_add(1);
    record.id = id;
    // A zero time means "now", so callers may leave decided_at_ns unset.
    if (record.decided_at_ns == 0) record.decided_at_ns = clock_.now_ns();
    // A decision that cites the same evidence twice is pushed twice; eviction pops every copy, and
    // lookups by evidence return it twice.
    for (const std::uint64_t evidence : record.evidence_ids) evidence_index_[evidence].push_back(id);
    if (record.outcome == Outcome::PENDING) pending_.insert(id);
    // Inserting can push the size one over the cap, so the loop below normally evicts exactly one
    // record.
    records_.emplace(id, std::move(record));
    while (records_.size() > kMaxDecisions) evict_oldest_locked();
    return id;
}

// The caller must hold the exclusive lock and records_ must be non-empty, since begin() is
// dereferenced without a check.
void DecisionReplayEngine::evict_oldest_locked() {
    const auto oldest = records_.begin();
    const std::uint64_t id = oldest->first;
    // The oldest decision is the earliest entry of every evidence list it is
    // on, as often as it cites that evidence.
    for (const std::uint64_t evidence : oldest->second.evidence_ids) {
        const auto it = evidence_index_.find(evidence);
        // A missing key happens when this decision cited the same evidence more than once: the
        // first pass popped every copy and erased the key.
        if (it == evidence_index_.end()) continue;
        auto& ids = it->second;
        while (!ids.empty() && ids.front() == id) ids.pop_front();
        if (ids.empty()) evidence_index_.erase(it);
    }
    pending_.erase(id);
    records_.erase(oldest);
}

// The three containers are cleared under one lock so no reader ever sees an index or pending entry
// without its record.
void DecisionReplayEngine::clear_all() {
    std::unique_lock lock(mutex_);
    records_.clear();
    evidence_index_.clear();
    pending_.clear();
}

// The other fields keep their defaults, so decided_at_ns is filled in at record time and the
// outcome starts as whatever DecisionRecord defaults to; confidence is clamped by record_decision.
std::uint64_t DecisionReplayEngine::record(DecisionType type, const std::string& action,
                                           const std::string& rationale, double confidence) {
    DecisionRecord r;
    r.type = type;
    r.action = action;
    r.rationale = rationale;
    r.confidence_at_decision = confidence;
    return record_decision(std::move(r));
}

// An unknown id, including one already evicted, is ignored without any signal to the caller.
void DecisionReplayEngine::evaluate(std::uint64_t decision_id, Outcome outcome, double impact,
                                    const std::string& description) {
    std::unique_lock lock(mutex_);
    const auto it = records_.find(decision_id);
    if (it == records_.end()) return;
    DecisionRecord& r = it->second;
    r.outcome = outcome;
    // Clamped to the same [-1, 1] range as at recording, so summary sums and sorts stay bounded.
    r.impact_score = std::clamp(util::finite_or_zero(impact), -1.0, 1.0);
    r.outcome_description = description;
    r.evaluated_at_ns = clock_.now_ns();
    // Even an "evaluation" as PENDING leaves the list; evaluate_pending's
    // rebuild brings it back.
    pending_.erase(decision_id);
}

// The outcome is set but impact_score and outcome_description are left as they were, and every
// decision updated in one call gets the same evaluated_at_ns.
std::uint64_t DecisionReplayEngine::evaluate_pending(std::uint64_t cutoff_ns, Outcome outcome) {
    std::unique_lock lock(mutex_);
    const std::uint64_t now = clock_.now_ns();
    std::uint64_t count = 0;
    for (const std::uint64_t id : pending_) {
        const auto it = records_.find(id);
        if (it == records_.end()) continue;
        DecisionRecord& r = it->second;
        // With pending ids 5, 7 and 9 and a cutoff between the decision times of 7 and 9, ids 5
        // and 7 are evaluated, the count is 2, and the rebuild below leaves only 9 pending.
        if (cutoff_ns != 0 && r.decided_at_ns > cutoff_ns) continue;
        r.outcome = outcome;
        r.evaluated_at_ns = now;
        ++count;
    }
    pending_.clear();
    // Walking records_ in id order and inserting with an end hint appends each id cheaply;
    // anything still PENDING, including decisions just set to PENDING, stays listed.
    for (const auto& [id, r] : records_) {
        if (r.outcome == Outcome::PENDING) pending_.insert(pending_.end(), id);
    }
    return count;
}

// The record is copied while the shared lock is held, so the caller's copy stays valid after later
// evictions.
std::optional<DecisionRecord> DecisionReplayEngine::get(std::uint64_t decision_id) const {
    std::shared_lock lock(mutex_);
    const auto it = records_.find(decision_id);
    if (it == records_.end()) return std::nullopt;
    return it->second;
}

std::vector<DecisionRecord> DecisionReplayEngine::query(const DecisionFilter& filter) const {
    std::vector<DecisionRecord> out;
    std::shared_lock lock(mutex_);
    // Newest first: callers that cap the answer (the cognitive phase takes 30,
    // the coach 100 or more) want the latest decisions, not an arbitrary slice.
    for (auto it = records_.rbegin(); it != records_.rend(); ++it) {
        if (!replay_detail::matches(it->second, filter)) continue;
        out.push_back(it->second);
        if (out.size() >= filter.limit) break;
    }
    return out;
}

// Results come in recording order, oldest first, and a decision appears once per time it cited
// this evidence.
std::vector<DecisionRecord> DecisionReplayEngine::get_decisions_for_evidence(std::uint64_t evidence_id) const {
    std::vector<DecisionRecord> out;
    std::shared_lock lock(mutex_);
    const auto it = evidence_index_.find(evidence_id);
    if (it == evidence_index_.end()) return out;
    for (const std::uint64_t id : it->second) {
        const auto r = records_.find(id);
        if (r != records_.end()) out.push_back(r->second);
    }
    return out;
}

// The set is ordered by id, so the result is oldest first.
std::vector<DecisionRecord> DecisionReplayEngine::get_pending() const {
    std::vector<DecisionRecord> out;
    std::shared_lock lock(mutex_);
    for (const std::uint64_t id : pending_) {
        const auto r = records_.find(id);
        if (r != records_.end()) out.push_back(r->second);
    }
    return out;
}

// The caller must hold the lock; an unknown id returns the default result with decision_id 0 and
// empty text.
DecisionReplayEngine::ReplayResult DecisionReplayEngine::replay_locked(std::uint64_t decision_id) const {
    ReplayResult out;
    const auto it = records_.find(decision_id);
    if (it == records_.end()) return out;
    const DecisionRecord& r = it->second;
    out.decision_id = r.id;
    out.past_action = r.action;
    out.past_rationale = r.rationale;
    out.outcome = r.outcome;
    switch (r.outcome) {
        case Outcome::POSITIVE:
            out.revised_action = r.action;
            out.revision_reason = "Past decision was validated";
            // Confidence is raised by a fifth and capped at 1: 0.5 becomes 0.6, while 0.9 would be
            // 1.08 and is cut to 1.0.
            out.revised_confidence = std::min(r.confidence_at_decision * 1.2, 1.0);
            break;
        case Outcome::NEGATIVE:
            out.would_change = true;
            out.revised_action = "Would reconsider: " + r.action;
            out.revision_reason = "Past decision had negative outcome";
            // A negative outcome halves the confidence, 0.8 becoming 0.4, and is the only case
            // that sets would_change.
            out.revised_confidence = r.confidence_at_decision * 0.5;
            break;
        // PENDING, NEUTRAL and MIXED all land here, returning the past action and confidence
        // unchanged.
        default:
            out.revised_action = r.action;
            out.revision_reason = "Insufficient data to revise";
            out.revised_confidence = r.confidence_at_decision;
            break;
    }
    return out;
}

DecisionReplayEngine::ReplayResult DecisionReplayEngine::replay_decision(std::uint64_t decision_id) const {
    std::shared_lock lock(mutex_);
    return replay_locked(decision_id);
}

std::vector<DecisionReplayEngine::ReplayResult> DecisionReplayEngine::replay_window(std::uint64_t after_ns,
                                                                                    std::uint64_t before_ns) const {
    DecisionFilter filter;
    filter.time_range = std::make_pair(after_ns, before_ns);
    // A limit of kMaxDecisions can never be reached before the history ends, so the window is
    // never cut short; results are newest first.
    filter.limit = kMaxDecisions;
    std::vector<ReplayResult> out;
    // Each replay takes the lock anew, so a decision evaluated meanwhile is
    // replayed as it now stands; one evicted meanwhile comes back empty.
    for (const DecisionRecord& r : query(filter)) out.push_back(replay_decision(r.id));
    return out;
}

// Pending decisions are counted in type_distribution and pending_count only; avg_impact averages
// every evaluated outcome, including NEUTRAL and MIXED, while accuracy uses positives and
// negatives alone.
DecisionSummary DecisionReplayEngine::get_summary() const {
    DecisionSummary s;
    double impact_sum = 0.0;
    std::shared_lock lock(mutex_);
    s.total_decisions = records_.size();
    for (const auto& [id, r] : records_) {
        ++s.type_distribution[r.type];
        if (r.outcome == Outcome::PENDING) {
            ++s.pending_count;
            continue;
        }
        ++s.evaluated_count;
        impact_sum += r.impact_score;
        if (r.outcome == Outcome::POSITIVE) ++s.positive_count;
        if (r.outcome == Outcome::NEGATIVE) ++s.negative_count;
    }
    // Two positives at 0.5 and one neutral at -0.3 give avg_impact 0.7 / 3, about 0.233, and
    // accuracy 1.0.
    if (s.evaluated_count != 0) s.avg_impact = impact_sum / static_cast<double>(s.evaluated_count);
    s.accuracy_rate = replay_detail::accuracy(s.positive_count, s.negative_count);
    return s;
}

std::vector<DecisionRecord> DecisionReplayEngine::get_most_impactful(std::size_t n) const {
    std::vector<DecisionRecord> out;
    {
        std::shared_lock lock(mutex_);
        for (const auto& [id, r] : records_) {
            if (r.outcome != Outcome::PENDING) out.push_back(r);
        }
    }
    // Sorting runs after the lock is released, on the copies; by absolute value, so an impact of
    // -0.9 ranks above 0.5, and the stable sort keeps ties in id order, oldest first.
    std::stable_sort(out.begin(), out.end(), [](const DecisionRecord& a, const DecisionRecord& b) {
        return std::fabs(a.impact_score) > std::fabs(b.impact_score);
    });
    if (out.size() > n) out.resize(n);
    return out;
}

// The same positive-over-decided ratio as the summary, restricted to one type; a type with no
// positive or negative outcomes yields 0.0.
double DecisionReplayEngine::get_accuracy_rate(DecisionType type) const {
    std::uint64_t positive = 0;
    std::uint64_t negative = 0;
    std::shared_lock lock(mutex_);
    for (const auto& [id, r] : records_) {
        if (r.type != type) continue;
        if (r.outcome == Outcome::POSITIVE) ++positive;
        if (r.outcome == Outcome::NEGATIVE) ++negative;
    }
    return replay_detail::accuracy(positive, negative);
}

DecisionReplayEngine::Suggestion DecisionReplayEngine::suggest_from_history(DecisionType type,
                                                                            const std::string& /*context*/) const {
    Suggestion s;
    const DecisionRecord* best = nullptr;
    std::shared_lock lock(mutex_);
    // based_on counts every evaluated decision of the type; best is the positive one with the
    // highest impact, and the strict comparison keeps the oldest on a tie.
    for (const auto& [id, r] : records_) {
        if (r.type != type || r.outcome == Outcome::PENDING) continue;
        ++s.based_on;
        if (r.outcome == Outcome::POSITIVE && (best == nullptr || r.impact_score > best->impact_score)) best = &r;
    }
    if (s.based_on == 0) {
        s.reasoning = "No historical data for this decision type";
    } else if (best != nullptr) {
        s.suggested_action = best->action;
        s.reasoning = "Based on most impactful positive past decision";
        s.confidence = best->confidence_at_decision;
    } else {
        s.suggested_action = "Avoid action (all past attempts failed)";
        s.reasoning = "No positive outcomes found in history";
        s.confidence = 0.3;
    }
    return s;
}

std::uint64_t DecisionReplayEngine::get_decision_count() const {
    std::shared_lock lock(mutex_);
    return records_.size();
}

// Counts every outcome other than PENDING, so it equals the total count minus the pending count
// taken under the same lock.
std::uint64_t DecisionReplayEngine::get_evaluated_count() const {
    std::shared_lock lock(mutex_);
    return static_cast<std::uint64_t>(std::count_if(records_.begin(), records_.end(), [](const auto& entry) {
        return entry.second.outcome != Outcome::PENDING;
    }));
}

}  // namespace velmor::intelligence
