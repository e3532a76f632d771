// Priority scoring: turns an event, a belief update, an investigation result
// or a world change into an attention priority weighed by the engine's
// priority weights, registers it, and announces those at or above the alert
// threshold. Callable from any thread; events go out with no lock held.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <memory>
#include <mutex>
#include <string>

#include "event_bus/event_bus.h"
#include "perception/attention_engine.h"
#include "perception/attention_events.h"
#include "perception/priority_queue_order.h"

namespace velmor::attention {

namespace scoring_detail {

// register_priority drops the oldest history record as soon as a push makes it 1001, so the
// history holds at most 1000.
constexpr std::size_t kHistoryLimit = 1000;

// "%f" of the float's double widening, independent of the locale.
std::string six_decimals(float value) {
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), value, std::chars_format::fixed, 6);
    // finish_score only passes finite values. An error from to_chars yields all zeros rather than
    // a partial buffer. Example: 0.25f gives "0.250000".
    if (ec != std::errc()) return "0.000000";
    return std::string(buf, end);
}

}  // namespace scoring_detail

AttentionPriority AttentionEngine::new_priority(std::int32_t target_type, std::uint64_t entity_id) {
    AttentionPriority priority;
    // fetch_add returns the value before the increment, so concurrent callers each get a distinct
    // id.
    priority.id = next_priority_id_.fetch_add(1);
    priority.target_type = target_type;
    priority.timestamp_ns = clock_.now_ns();
    priority.entity_id = entity_id;
    priority.is_processed = false;
    priority.processed_at_ns = 0;
    return priority;
}

float AttentionEngine::importance_of(std::uint64_t entity_id, float without_model) const {
    // The model pointer is loaded once per call. With no model set, events and belief updates fall
    // back to 0.5, and investigation results and world changes to 0.
    const ImportanceModel* model = importance_model_.load();
    return model != nullptr ? model->calculate_entity_importance(entity_id) : without_model;
}

void AttentionEngine::finish_score(AttentionPriority& priority) const {
    // A NaN or infinite component (a caller's confidence, say) would leave the
    // queue unable to order the record and put "null" into the history file,
    // which no later load could read: it counts as 0.
    for (float* component :
         {&priority.novelty, &priority.uncertainty, &priority.importance, &priority.time_sensitivity}) {
        if (!std::isfinite(*component)) *component = 0.0f;
    }
    // Each weight is loaded separately, so a weight changed during scoring can mix old and new
    // weights in one score. Example: all weights 0.25 with components 1, 0.2, 0.5, 1 give 0.675.
    priority.attention_score = weight_novelty_.load() * priority.novelty +
                               weight_uncertainty_.load() * priority.uncertainty +
                               weight_importance_.load() * priority.importance +
                               weight_time_sensitivity_.load() * priority.time_sensitivity;
    // Finite weights can still overflow the sum.
    if (!std::isfinite(priority.attention_score)) priority.attention_score = 0.0f;
    // Built after the clamping above, so the factors show the values that went into the score.
    priority.contributing_factors = {
        "novelty:" + scoring_detail::six_decimals(priority.novelty),
        "uncertainty:" + scoring_detail::six_decimals(priority.uncertainty),
        "importance:" + scoring_detail::six_decimals(priority.importance),
        "time_sensitivity:" + scoring_detail::six_decimals(priority.time_sensitivity),
    };
}

AttentionPriority AttentionEngine::score_event(const normalization::UnifiedEvent& event) {
    AttentionPriority priority = new_priority(1, actor_id_key(event.get_source_actor().id));
    priority.description = std::string("Event: ") + normalization::semantic_category_to_string(event.get_category()) +
                           " " + event.get_operation();
    priority.novelty = rarity_tracker_.get_rarity_score(event.get_category(), event.get_operation());
    // Confidence 0.8 gives about 0.2; a confidence above 1 gives a negative uncertainty, which the
    // weighted sum takes as is.
    priority.uncertainty = 1.0f - event.confidence;
    priority.importance = importance_of(priority.entity_id, 0.5f);
    priority.time_sensitivity = 1.0f;
    finish_score(priority);
    return register_priority(std::move(priority));
}

AttentionPriority AttentionEngine::score_belief_update(std::uint64_t belief_id, float old_confidence,
                                                       float new_confidence) {
    AttentionPriority priority = new_priority(2, belief_id);
    priority.description = "Belief update: " + std::to_string(belief_id);
    // Going from 0.4 to 0.9 gives novelty 0.5 and so time sensitivity 1.0; going from 0.5 to 0.6
    // gives 0.1 and 0.5. Uncertainty follows only the new confidence.
    priority.novelty = std::fabs(new_confidence - old_confidence);
    priority.uncertainty = 1.0f - new_confidence;
    priority.importance = importance_of(belief_id, 0.5f);
    priority.time_sensitivity = priority.novelty > 0.3f ? 1.0f : 0.5f;
    finish_score(priority);
    return register_priority(std::move(priority));
}

AttentionPriority AttentionEngine::score_investigation_result(std::uint64_t investigation_id) {
    AttentionPriority priority = new_priority(3, investigation_id);
    priority.description = "Investigation result: " + std::to_string(investigation_id);
    // Only importance is set; the other three components stay 0, so the score is the importance
    // weight times importance.
    priority.importance = importance_of(investigation_id, 0.0f);
    finish_score(priority);
    return register_priority(std::move(priority));
}

AttentionPriority AttentionEngine::score_world_change(std::uint64_t entity_id, int old_state, int new_state) {
    AttentionPriority priority = new_priority(4, entity_id);
    priority.description = "World change: entity " + std::to_string(entity_id) + " state " +
                           std::to_string(old_state) + " -> " + std::to_string(new_state);
    // In 64 bits: the difference of two ints may not fit in one.
    const double change = std::fabs(static_cast<double>(new_state) - static_cast<double>(old_state));
    // From state 3 to 7 the change is 4, so novelty is 0.4; any change of 10 or more caps at 1.0.
    // Uncertainty and time sensitivity stay 0.
    priority.novelty = static_cast<float>(std::min(change / 10.0, 1.0));
    priority.importance = importance_of(entity_id, 0.0f);
    finish_score(priority);
    return register_priority(std::move(priority));
}

AttentionPriority AttentionEngine::register_priority(AttentionPriority priority) {
    {
        std::unique_lock lock(priorities_mutex_);
        // The record enters the table before its id joins the heap, since PriorityQueueOrder is
        // given priorities_ to rank ids by.
        priorities_[priority.id] = priority;
        priority_queue_.push_back(priority.id);
        std::push_heap(priority_queue_.begin(), priority_queue_.end(), PriorityQueueOrder{&priorities_});
    }
    // Called only after the unique lock is released, because check_backlog_threshold takes a
    // shared lock on the same mutex.
    publish_priority_events(priority);
    check_backlog_threshold();
    {
        std::unique_lock lock(history_mutex_);
        history_.push_back(priority);
        if (history_.size() > scoring_detail::kHistoryLimit) history_.pop_front();
    }
    return priority;
}

void AttentionEngine::publish_priority_events(const AttentionPriority& priority) {
    if (priority.attention_score >= alert_threshold_.load()) {
        bus_.publish(std::make_unique<AttentionPriorityEvent>(priority));
    }
}

bool AttentionEngine::should_interrupt(const AttentionPriority& priority) const {
    // These limits are fixed and do not follow the alert threshold or the weights.
    if (priority.attention_score < 0.7f) return false;
    const int strong = (priority.novelty > 0.6f) + (priority.uncertainty > 0.6f) + (priority.importance > 0.6f) +
                       (priority.time_sensitivity > 0.6f);
    if (strong < 2) return false;
    if (priority.time_sensitivity < 0.5f) return false;
    // Example: score 0.9, importance 0.85, time sensitivity 0.75, others low gives two strong
    // components and returns true. Score 0.8 with novelty and uncertainty 0.7, importance 0.3 and
    // time sensitivity 0.5 passes the checks above but fails both rules.
    if (priority.importance > 0.8f && priority.time_sensitivity > 0.7f) return true;
    return priority.attention_score > 0.85f && priority.importance > 0.7f;
}

}  // namespace velmor::attention
