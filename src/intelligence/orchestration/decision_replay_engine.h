// The history of the decisions the system takes: each is recorded, may be
// evaluated later with an outcome and an impact, and can be looked up, listed,
// summarised and replayed ("would it be taken again?"). Memory only, bounded
// to the newest kMaxDecisions records.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "intelligence/orchestration/decision_record.h"
#include "logging/log_throttle.h"
#include "util/clock.h"

namespace velmor::intelligence {

class DecisionReplayEngine {
public:
    // The cognitive phase may add one record a cycle for as long as the daemon
    // runs; past this many the oldest leaves with its index and pending entries.
    static constexpr std::size_t kMaxDecisions = 10'000;
    // A record keeps the first this many of its evidence ids and of its
    // knowledge item ids; the rest are dropped with one throttled WARN, so a
    // single large request cannot fill the history.
    static constexpr std::size_t kMaxIdsPerDecision = 256;

    struct DecisionFilter {
        std::optional<DecisionType> type;
        std::optional<Outcome> outcome;
        // (after, before), both inclusive, in decided_at_ns; 0 leaves a side open.
        std::optional<std::pair<std::uint64_t, std::uint64_t>> time_range;
        // Tested after each addition, so 0 still yields one match.
        std::size_t limit = 0;
    };

    struct ReplayResult {
        std::uint64_t decision_id = 0;  // 0: no such decision
        std::string past_action;
        std::string past_rationale;
        Outcome outcome = Outcome::PENDING;
        std::string revised_action;
        std::string revision_reason;
        double revised_confidence = 0.0;
        bool would_change = false;
    };

    struct Suggestion {
        std::string suggested_action;
        std::string reasoning;
        double confidence = 0.0;
        std::uint64_t based_on = 0;
    };

    // Decision and evaluation times are wall-clock ns from `clock`, which must
    // outlive the engine.
    explicit DecisionReplayEngine(const util::Clock& clock = util::SystemClock::instance());
    DecisionReplayEngine(const DecisionReplayEngine&) = delete;
    DecisionReplayEngine& operator=(const DecisionReplayEngine&) = delete;

    std::uint64_t record_decision(DecisionRecord record);
    std::uint64_t record(DecisionType type, const std::string& action, const std::string& rationale,
                         double confidence);

    void evaluate(std::uint64_t decision_id, Outcome outcome, double impact, const std::string& description);
    // Evaluates every pending decision taken at or before `cutoff_ns` (0: all).
    std::uint64_t evaluate_pending(std::uint64_t cutoff_ns, Outcome outcome);

    std::optional<DecisionRecord> get(std::uint64_t decision_id) const;
    // Newest recorded first, so a limit keeps the latest decisions.
    std::vector<DecisionRecord> query(const DecisionFilter& filter) const;
    std::vector<DecisionRecord> get_decisions_for_evidence(std::uint64_t evidence_id) const;
    std::vector<DecisionRecord> get_pending() const;

    ReplayResult replay_decision(std::uint64_t decision_id) const;
    std::vector<ReplayResult> replay_window(std::uint64_t after_ns, std::uint64_t before_ns) const;

    DecisionSummary get_summary() const;
    std::vector<DecisionRecord> get_most_impactful(std::size_t n) const;
    double get_accuracy_rate(DecisionType type) const;
    Suggestion suggest_from_history(DecisionType type, const std::string& context) const;

    std::uint64_t get_decision_count() const;
    std::uint64_t get_evaluated_count() const;

    // Forgets every record (the data wipe). Ids keep rising, so an id handed
    // out before never names a later decision.
    void clear_all();

private:
    ReplayResult replay_locked(std::uint64_t decision_id) const;
    void evict_oldest_locked();

    const util::Clock& clock_;
    LogThrottle dropped_ids_log_;

    mutable std::shared_mutex mutex_;
    // Keyed by id, which rises with every record: the first entry is the oldest.
    std::map<std::uint64_t, DecisionRecord> records_;
    std::atomic<std::uint64_t> next_id_{1};
    // Decision ids citing each evidence id, in recording order; a key leaves
    // with its last decision.
    std::unordered_map<std::uint64_t, std::deque<std::uint64_t>> evidence_index_;
    // Ids only ever join in rising order and the rebuild walks the records in
    // id order, so the pending list is always sorted.
    std::set<std::uint64_t> pending_;
};

}  // namespace velmor::intelligence
