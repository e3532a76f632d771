// The learning engine's list of the feedback it has received, with summaries
// over it: how often the system was judged right, the attached confidence and
// its trend. No lock of its own: only its owning learning engine reaches it,
// under that engine's mutex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "reasoning/feedback_record.h"

namespace velmor::learning {

enum class ConfidenceTrend : std::uint8_t { IMPROVING = 0, DECLINING = 1, STABLE = 2, INSUFFICIENT_DATA = 3 };

struct FeedbackSummary {
    std::uint64_t total_feedback = 0;
    float accuracy_rate = 0.0f;
    float average_confidence = 0.0f;
    ConfidenceTrend trend = ConfidenceTrend::INSUFFICIENT_DATA;
};

class FeedbackManager {
public:
    // A long-running daemon keeps only the newest records; the count the
    // learning file reports is the number held.
    static constexpr std::size_t kMaxRecords = 10000;

    void add_feedback(const FeedbackRecord& record);
    void clear() { records.clear(); }
    std::size_t size() const { return records.size(); }

    float get_average_confidence() const;
    ConfidenceTrend get_confidence_trend(std::uint64_t window) const;
    std::vector<FeedbackRecord> get_feedback_by_entity(std::uint64_t entity_id) const;
    // Both ends included.
    std::vector<FeedbackRecord> get_feedback_by_time_range(std::uint64_t start_ns, std::uint64_t end_ns) const;
    float get_accuracy_rate() const;
    FeedbackSummary get_summary() const;

private:
    std::deque<FeedbackRecord> records;  // oldest first
};

}  // namespace velmor::learning
