// The attention priority table and its score-ordered queue: the highest
// priorities for the web routes, marking a priority processed, and the
// backlog alarm. Events are published only once the table's lock is released.
#include <algorithm>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "event_bus/event_bus.h"
#include "perception/attention_engine.h"
#include "perception/attention_events.h"
#include "perception/priority_queue_order.h"

namespace velmor::attention {

// Works on a copy of the heap, so the shared queue stays intact under the shared lock. Each
// pop_heap moves the entry PriorityQueueOrder ranks first to the back, where it is read and then
// dropped.
std::vector<AttentionPriority> AttentionEngine::get_top_priorities(std::size_t n) const {
    std::vector<AttentionPriority> top;
    std::shared_lock lock(priorities_mutex_);
    if (n == 0) return top;
    std::vector<std::uint64_t> heap = priority_queue_;
    const PriorityQueueOrder order{&priorities_};
    top.reserve(std::min(n, heap.size()));
    for (std::size_t taken = 0; taken < n && !heap.empty(); ++taken) {
        std::pop_heap(heap.begin(), heap.end(), order);
        // An id with no record still counts toward n: with n = 3 and one of the first three ids
        // missing, two records come back.
        auto it = priorities_.find(heap.back());
        heap.pop_back();
        if (it != priorities_.end()) top.push_back(it->second);
    }
    return top;
}

std::vector<AttentionPriority> AttentionEngine::get_backlog() const {
    std::vector<AttentionPriority> backlog;
    std::shared_lock lock(priorities_mutex_);
    for (const auto& [id, priority] : priorities_) {
        if (!priority.is_processed) backlog.push_back(priority);
    }
    return backlog;
}

// An unknown id returns with no event. Marking the same id again overwrites processed_at_ns and
// publishes again; the record stays in both the table and the queue.
void AttentionEngine::mark_processed(std::uint64_t id) {
    std::unique_ptr<AttentionProcessedEvent> event;
    {
        std::unique_lock lock(priorities_mutex_);
        auto it = priorities_.find(id);
        if (it == priorities_.end()) return;
        it->second.is_processed = true;
        it->second.processed_at_ns = clock_.now_ns();
        event = std::make_unique<AttentionProcessedEvent>(id, it->second.processed_at_ns);
    }
    bus_.publish(std::move(event));
}

void AttentionEngine::check_backlog_threshold() {
    // Read once, before counting. Every call at or over it publishes: threshold 5 with 5
    // unprocessed publishes, and a threshold of 0 publishes even with none unprocessed.
    const std::uint64_t threshold = backlog_threshold_.load();
    std::uint64_t unprocessed = 0;
    {
        std::shared_lock lock(priorities_mutex_);
        for (const auto& [id, priority] : priorities_) {
            if (!priority.is_processed) ++unprocessed;
        }
    }
    if (unprocessed >= threshold) bus_.publish(std::make_unique<AttentionBacklogEvent>(unprocessed, threshold));
}

// The three locks are taken one after another, never together, so a reader in between may see
// scores gone while priorities remain. next_priority_id_ is not reset, so ids keep counting up
// after a clear.
void AttentionEngine::clear_all() {
    {
        std::unique_lock lock(scores_mutex_);
        entity_scores_.clear();
        by_last_update_.clear();
        entity_count_.store(0);
    }
    {
        std::unique_lock lock(priorities_mutex_);
        priorities_.clear();
        priority_queue_.clear();
    }
    std::unique_lock lock(history_mutex_);
    history_.clear();
}

std::vector<AttentionPriority> AttentionEngine::history() const {
    std::shared_lock lock(history_mutex_);
    // Copied out oldest first, at most the 1000 records register_priority keeps.
    return {history_.begin(), history_.end()};
}

}  // namespace velmor::attention
