// Decides which processes deserve attention. In investigate mode each event
// feeds the rarity tracker and the summarizer and rescores the process that
// caused it; a score at or above the alert threshold is announced at once.
// The same engine keeps the attention priorities, their history file and the
// priority scoring operations. No thread of its own: the handler runs on the
// bus dispatcher, the scheduled pass on the scheduler's thread, the queries on
// their callers'.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "event_bus/subscription.h"
#include "normalization/unified_event.h"
#include "perception/attention_priority.h"
#include "perception/history_file.h"
#include "perception/importance_model.h"
#include "perception/rarity_tracker.h"
#include "perception/summarizer.h"
#include "util/clock.h"

namespace velmor::event_bus {
class EventBus;
}

namespace velmor::attention {

// The key the engine scores a process by: "pid:42" and "42" give 42; an id
// that converts neither way gives 0 (no entity).
std::uint64_t actor_id_key(const std::string& actor_id);

struct EntityScore {
    float score = 0.0f;
    float rarity = 0.0f;
    float confidence = 0.0f;
    float rate = 0.0f;
    float recency = 0.0f;
    std::uint64_t last_update_ns = 0;

    // The three strongest terms as "name:value", strongest first, equal values
    // in the order rarity, confidence, rate, recency. Formatted when an alert
    // needs them: the four terms are all kept, and printing floats on every
    // update would cost more than the rest of the scoring.
    std::vector<std::string> reasons() const;
};

class AttentionEngine {
public:
    // Neither read nor written above this size.
    static constexpr std::uint64_t kMaxHistoryFileBytes = 16ULL << 20;

    // The history file's size cap is smaller only in tests.
    explicit AttentionEngine(event_bus::EventBus& bus, const util::Clock& clock = util::SystemClock::instance(),
                             std::uint64_t max_history_file_bytes = kMaxHistoryFileBytes);
    ~AttentionEngine();
    AttentionEngine(const AttentionEngine&) = delete;
    AttentionEngine& operator=(const AttentionEngine&) = delete;

    void start();
    void stop();
    bool is_running() const { return running_.load(); }

    // ---- per-process scores ----
    void on_event(const normalization::UnifiedEvent& event);
    void update_entity_score(std::uint64_t entity, const normalization::UnifiedEvent& event);
    // Drops the entities not updated within the window; takes the lock itself.
    void run_scheduled_pass();
    std::vector<std::pair<std::uint64_t, float>> get_top_n(std::size_t n) const;
    float get_attention_score(std::uint64_t entity) const;
    void check_high_attention(std::uint64_t entity, float score);
    std::size_t entity_count() const { return entity_count_.load(); }

    // ---- settings; a non-finite value is refused with a WARN and the old kept ----
    void set_weights(float rarity, float confidence, float rate, float recency);
    void set_attention_weights(float novelty, float uncertainty, float importance, float time_sensitivity);
    void set_alert_threshold(float threshold);
    // seconds × 10^9, saturating.
    void set_window_seconds(std::uint64_t seconds);
    void set_window_ns(std::uint64_t ns);
    void set_processing_capacity(std::uint64_t capacity) { processing_capacity_.store(capacity); }
    void set_backlog_threshold(std::uint64_t threshold) { backlog_threshold_.store(threshold); }
    void set_importance_model(ImportanceModel* model) { importance_model_.store(model); }
    float alert_threshold() const { return alert_threshold_.load(); }
    std::uint64_t window_ns() const { return window_ns_.load(); }

    // ---- attention priorities ----
    std::vector<AttentionPriority> get_top_priorities(std::size_t n) const;
    std::vector<AttentionPriority> get_backlog() const;
    void mark_processed(std::uint64_t id);
    void check_backlog_threshold();

    // ---- the attention history and its file ----
    void save_attention_history(const std::string& path);
    void load_attention_history(const std::string& path);
    std::vector<AttentionPriority> history() const;
    // Forgets the scores, priorities and history (data wipe); the weights and
    // settings stay.
    void clear_all();

    // ---- priority scoring ----
    AttentionPriority score_event(const normalization::UnifiedEvent& event);
    AttentionPriority score_belief_update(std::uint64_t belief_id, float old_confidence, float new_confidence);
    AttentionPriority score_investigation_result(std::uint64_t investigation_id);
    AttentionPriority score_world_change(std::uint64_t entity_id, int old_state, int new_state);
    void publish_priority_events(const AttentionPriority& priority);
    bool should_interrupt(const AttentionPriority& priority) const;

    RarityTracker& rarity_tracker() { return rarity_tracker_; }
    Summarizer& summarizer() { return summarizer_; }

private:
    struct EntityWeights {
        float rarity = 0.3f;
        float confidence = 0.3f;
        float rate = 0.2f;
        float recency = 0.2f;
    };

    // Caller holds scores_mutex_ exclusively.
    void evict_old_entities();
    // The tail every scoring operation shares: table, queue, event, backlog, history.
    AttentionPriority register_priority(AttentionPriority priority);
    // The common start and the weighted score of every scoring operation.
    AttentionPriority new_priority(std::int32_t target_type, std::uint64_t entity_id);
    void finish_score(AttentionPriority& priority) const;
    float importance_of(std::uint64_t entity_id, float without_model) const;

    event_bus::EventBus& bus_;
    const util::Clock& clock_;
    RarityTracker rarity_tracker_;
    Summarizer summarizer_;
    std::unique_ptr<event_bus::Subscription> subscription_;

    mutable std::shared_mutex scores_mutex_;
    // (last_update_ns, entity) of every entry, oldest first, so eviction takes
    // the stale ones from the front instead of walking the map. An update
    // moves its entry to the back; only a clock stepped back makes it walk
    // towards the front to keep the order.
    using UpdateOrder = std::list<std::pair<std::uint64_t, std::uint64_t>>;
    struct TrackedEntity {
        EntityScore score;
        UpdateOrder::iterator order;
    };
    std::unordered_map<std::uint64_t, TrackedEntity> entity_scores_;
    UpdateOrder by_last_update_;  // under scores_mutex_
    void place_by_update_time(UpdateOrder::iterator entry);
    EntityWeights weights_;  // under scores_mutex_, so the four change together
    std::atomic<std::size_t> entity_count_{0};

    std::atomic<float> weight_novelty_{0.3f};
    std::atomic<float> weight_uncertainty_{0.25f};
    std::atomic<float> weight_importance_{0.25f};
    std::atomic<float> weight_time_sensitivity_{0.2f};
    std::atomic<float> alert_threshold_{0.85f};
    std::atomic<std::uint64_t> window_ns_{300'000'000'000ULL};
    std::atomic<std::uint64_t> processing_capacity_{10};
    std::atomic<std::uint64_t> next_priority_id_{1};
    std::atomic<std::uint64_t> backlog_threshold_{100};

    mutable std::shared_mutex priorities_mutex_;
    std::unordered_map<std::uint64_t, AttentionPriority> priorities_;
    std::vector<std::uint64_t> priority_queue_;  // a max-heap of ids by score
    std::atomic<ImportanceModel*> importance_model_{nullptr};

    mutable std::shared_mutex history_mutex_;
    std::deque<AttentionPriority> history_;
    // Its unusable-file note is guarded by history_mutex_.
    perception::HistoryFile history_file_;

    std::atomic<bool> running_{false};
    // Serialises start() and stop() (health check, shutdown, tests) around the
    // subscription handle; never held while publishing.
    std::mutex lifecycle_mutex_;
};

// The bytes of the priority's record in the attention history file, written
// compact.
std::uint64_t attention_history_written_bytes(const AttentionPriority& priority);

}  // namespace velmor::attention
