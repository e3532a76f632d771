// Advice drawn from the decision history: before a decision (avoid, repeat,
// beware of over-confidence, proceed, go carefully) and after one, a quality
// profile and report per decision type, the improvement trend, and the actions
// that keep failing or succeeding. It keeps no history of its own: every
// answer is computed afresh from the replay engine's records.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <shared_mutex>
#include <string>
#include <vector>

#include "intelligence/orchestration/decision_record.h"
#include "util/clock.h"

namespace velmor::intelligence {

class DecisionReplayEngine;
class KnowledgeStore;
class IdentityModel;

enum class AdviceType : std::uint8_t {
    NEGATIVE_OUTCOME = 0,
    POSITIVE_OUTCOME = 1,
    INSUFFICIENT_DATA = 2,
    EXPLORE = 3,
    CONFIDENCE = 4,
    UNCERTAINTY = 5,
    TIMING = 6,
    COMPLEMENT = 7,
};

// "NEGATIVE_OUTCOME" … "COMPLEMENT"; "UNKNOWN" for any other value.
const char* advice_type_to_string(AdviceType type);

struct CoachingAdvice {
    std::uint64_t advice_id = 0;  // the coach leaves it 0
    AdviceType type = AdviceType::UNCERTAINTY;
    std::string message;
    std::string reason;
    double confidence = 0.0;
    std::uint64_t sample_size = 0;
    std::uint64_t issued_at_ns = 0;  // monotonic clock
    std::uint64_t decision_id = 0;
    std::vector<std::uint64_t> related_decision_ids;
};

struct DecisionQualityProfile {
    DecisionType type = DecisionType::BELIEF_UPDATE;
    std::uint64_t total_decisions = 0;
    std::uint64_t evaluated_count = 0;
    double avg_impact = 0.0;
    double accuracy = 0.0;
    double avg_confidence = 0.0;
    double calibration = 0.0;
    std::string weakness;
    std::string strength;
};

struct ImprovementTrend {
    DecisionType type = DecisionType::BELIEF_UPDATE;
    double early_accuracy = 0.0;
    double recent_accuracy = 0.0;
    double improvement = 0.0;
    bool improving = false;
};

class DecisionCoach {
public:
    struct CoachingReport {
        DecisionType type = DecisionType::BELIEF_UPDATE;
        DecisionQualityProfile profile;
        std::vector<CoachingAdvice> advice;
        std::string summary;
        std::uint64_t decisions_analyzed = 0;
    };

    // Also describes success patterns.
    struct FailurePattern {
        std::string action;
        std::uint64_t occurrences = 0;
        double avg_impact = 0.0;
        std::vector<std::uint64_t> decision_ids;
    };

    // Advice times are monotonic ns from `clock`, which must outlive the coach.
    explicit DecisionCoach(const util::Clock& clock = util::SystemClock::instance());
    DecisionCoach(const DecisionCoach&) = delete;
    DecisionCoach& operator=(const DecisionCoach&) = delete;

    // Non-owning; only the decision engine is consulted.
    void set_decision_engine(DecisionReplayEngine* engine);
    void set_knowledge_store(KnowledgeStore* store);
    void set_identity_model(IdentityModel* model);

    CoachingAdvice advise_before(DecisionType type, const std::string& action, double confidence) const;
    CoachingAdvice advise_after(std::uint64_t decision_id) const;

    CoachingReport get_report(DecisionType type) const;
    DecisionQualityProfile get_quality_profile(DecisionType type) const;
    std::string summarize_profile(const DecisionQualityProfile& profile) const;
    // Types 0 to 7, in order.
    std::vector<DecisionQualityProfile> get_all_profiles() const;
    ImprovementTrend get_improvement_trend(DecisionType type) const;

    std::vector<FailurePattern> find_failure_patterns(std::size_t min_occurrences) const;
    std::vector<FailurePattern> find_success_patterns(std::size_t min_occurrences) const;

    double calculate_confidence_calibration(DecisionType type) const;

    CoachingAdvice build_avoid_advice(const DecisionRecord& record) const;
    CoachingAdvice build_repeat_advice(const DecisionRecord& record) const;
    // The confidence is not consulted.
    CoachingAdvice build_caution_advice(DecisionType type, double confidence) const;

    // advise_before and advise_after calls so far.
    std::uint64_t get_advice_count() const { return advice_count_.load(); }

private:
    // The *_locked helpers run under a hold of mutex_ their caller already has.
    double calibration_locked(DecisionType type) const;
    DecisionQualityProfile profile_locked(DecisionType type) const;
    std::vector<FailurePattern> patterns_locked(Outcome outcome, std::size_t min_occurrences) const;

    const util::Clock& clock_;

    mutable std::shared_mutex mutex_;
    DecisionReplayEngine* decision_engine_ = nullptr;
    KnowledgeStore* knowledge_store_ = nullptr;
    IdentityModel* identity_model_ = nullptr;
    mutable std::atomic<std::uint64_t> advice_count_{0};
};

}  // namespace velmor::intelligence
