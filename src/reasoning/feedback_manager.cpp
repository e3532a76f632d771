/*
 * Keeps the feedback list in arrival order, capped at kMaxRecords, and works out each summary by
 * scanning every held record on each call. The summaries are the share judged correct, the mean
 * attached confidence, and whether confidence rose or fell over time. get_summary combines them,
 * using a trend window of 10.
 */
#include "reasoning/feedback_manager.h"

#include <algorithm>
#include <utility>

namespace velmor::learning {

void FeedbackManager::add_feedback(const FeedbackRecord& record) {
    // Appending before trimming means that once the list is full, each new record evicts only the
    // oldest one.
    records.push_back(record);
    while (records.size() > kMaxRecords) records.pop_front();
}

float FeedbackManager::get_average_confidence() const {
    // An empty list reports 0 rather than dividing by zero.
    if (records.empty()) return 0.0f;
    double total = 0.0;
    for (const FeedbackRecord& r : records) total += r.confidence;
    return static_cast<float>(total / static_cast<double>(records.size()));
}

ConfidenceTrend FeedbackManager::get_confidence_trend(std::uint64_t window) const {
    // The trend orders records by timestamp_ns rather than arrival order, so late-arriving records
    // are still placed where they belong in time.
    if (records.size() < 2) return ConfidenceTrend::INSUFFICIENT_DATA;
    std::vector<std::pair<std::uint64_t, float>> by_time;
    by_time.reserve(records.size());
    for (const FeedbackRecord& r : records) by_time.emplace_back(r.timestamp_ns, r.confidence);
    std::sort(by_time.begin(), by_time.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    // k is capped at half the count, so the older and recent groups never overlap. For example,
    // confidences 0.5, 0.6, 0.7, 0.8 with window 10 give k = 2, older = 1.1, recent = 1.5 and d =
    // 0.2, which is IMPROVING.
    const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(window, by_time.size() / 2));
    // A window of 0 lands here too.
    if (k == 0) return ConfidenceTrend::INSUFFICIENT_DATA;
    // With an odd count the middle record is in neither mean.
    double older = 0.0;
    double recent = 0.0;
    for (std::size_t i = 0; i < k; ++i) {
        older += by_time[i].second;
        recent += by_time[by_time.size() - 1 - i].second;
    }
    const double d = (recent - older) / static_cast<double>(k);
    if (d > 0.01) return ConfidenceTrend::IMPROVING;
    if (d < -0.01) return ConfidenceTrend::DECLINING;
    return ConfidenceTrend::STABLE;
}

std::vector<FeedbackRecord> FeedbackManager::get_feedback_by_entity(std::uint64_t entity_id) const {
    std::vector<FeedbackRecord> out;
    for (const FeedbackRecord& r : records) {
        // An entity id of 0 also matches every record whose root cause was not given.
        if (r.true_root_cause_entity_id == entity_id) out.push_back(r);
    }
    return out;
}

std::vector<FeedbackRecord> FeedbackManager::get_feedback_by_time_range(std::uint64_t start_ns,
                                                                        std::uint64_t end_ns) const {
    std::vector<FeedbackRecord> out;
    for (const FeedbackRecord& r : records) {
        if (start_ns <= r.timestamp_ns && r.timestamp_ns <= end_ns) out.push_back(r);
    }
    return out;
}

float FeedbackManager::get_accuracy_rate() const {
    if (records.empty()) return 0.0f;
    std::size_t correct = 0;
    for (const FeedbackRecord& r : records) {
        // PARTIAL and INCORRECT both count against the rate.
        if (r.verdict == FeedbackVerdict::CORRECT) ++correct;
    }
    return static_cast<float>(correct) / static_cast<float>(records.size());
}

FeedbackSummary FeedbackManager::get_summary() const {
    return {records.size(), get_accuracy_rate(), get_average_confidence(), get_confidence_trend(10)};
}

}  // namespace velmor::learning
