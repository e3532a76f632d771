// The system's beliefs about how graph entities relate ("Cursor blocks git"):
// one is created for every opened or closed edge of positive confidence, each
// change is announced as a BeliefUpdatedEvent, and the engine feeds those back
// into the graph's edges. It also weighs user feedback, calibrates and detects
// drift. No thread of its own; the bus handlers run on the dispatcher.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "intelligence/knowledge/belief.h"
#include "intelligence/knowledge/belief_updated_event.h"
#include "intelligence/knowledge/engine_output.h"
#include "intelligence/knowledge/id_ordered_store.h"
#include "intelligence/knowledge/record_chunks.h"
#include "intelligence/knowledge/record_index.h"
#include "util/clock.h"
#include "util/shared_mutex.h"

namespace velmor {
class TemporalGraph;
class CausalEdge;
namespace event_bus {
class Event;
class EventBus;
class Subscription;
}  // namespace event_bus
namespace graph_stream { class GraphStreamEvent; }
}  // namespace velmor

namespace velmor::intelligence {

class BeliefEngine {
public:
    // Bounds of a long-running daemon: past kMaxBeliefs the lowest id leaves,
    // a belief keeps its newest kMaxHistory changes and newest kMaxEvidenceIds
    // evidence ids, and past kMaxFeedbackSources the least recently heard
    // source is forgotten.
    static constexpr std::size_t kMaxBeliefs = 10'000;
    static constexpr std::size_t kMaxHistory = 256;
    static constexpr std::size_t kMaxEvidenceIds = 1'024;
    static constexpr std::size_t kMaxFeedbackSources = 1'000;
    // Restored ids stay below this so next_id can never wrap to 0 and reuse ids.
    static constexpr std::uint64_t kMaxRestoredId = (1ULL << 63) - 1;
    static constexpr std::uint64_t kDriftCacheNs = 299'999'999'999ULL;

    BeliefEngine(event_bus::EventBus& bus, TemporalGraph& graph,
                 const util::Clock& clock = util::SystemClock::instance());
    ~BeliefEngine();
    BeliefEngine(const BeliefEngine&) = delete;
    BeliefEngine& operator=(const BeliefEngine&) = delete;

    void start();
    void stop();
    bool is_running() const { return running_.load(); }

    Belief create_belief(const std::string& subject, const std::string& predicate, const std::string& object,
                         const std::vector<std::uint64_t>& evidence, const Provenance& provenance,
                         double confidence);
    // False for id 0, an id of 2^63 or more, a known id, or a non-finite number.
    bool restore_belief(const Belief& belief);
    // Nothing for an unknown id or a non-finite confidence.
    void update_belief(std::uint64_t id, double new_confidence, BeliefUpdateReason reason,
                       const std::vector<std::uint64_t>& evidence);
    void decay_all_beliefs();

    std::optional<Belief> get_belief(std::uint64_t id) const;
    std::vector<Belief> get_beliefs_for_subject(const std::string& subject) const;
    // Highest confidence first; a belief whose confidence is not a number never shows.
    std::vector<Belief> get_beliefs_by_confidence(double min_confidence) const;
    // The first of get_beliefs_by_confidence without copying the others: the
    // pipeline asks for it on every belief update.
    std::optional<Belief> strongest_belief(double min_confidence) const;
    // In id order, each with its whole history: for a reader that needs all of
    // it (the data export). A reader that needs less visits instead.
    std::vector<Belief> get_all_beliefs() const;
    // Every belief in id order, lent to `visit` under the engine's shared lock,
    // so a caller copies only what it keeps. Writers wait meanwhile: visit must
    // be quick and must not call back into the engine.
    void for_each_belief(const std::function<void(const Belief&)>& visit) const;
    std::size_t belief_count() const;
    EngineOutput explain_belief(std::uint64_t id) const;
    double compute_confidence_from_evidence(const std::vector<std::uint64_t>& edge_ids) const;

    void add_belief_dependency(std::uint64_t belief_id, std::uint64_t depends_on);
    std::vector<std::uint64_t> get_belief_dependencies(std::uint64_t id) const;
    std::vector<std::uint64_t> get_dependent_beliefs(std::uint64_t id) const;

    void clear_all();

    // ---- Feedback, calibration and drift ----
    void add_feedback(std::uint64_t belief_id, bool positive, const std::string& source);
    std::optional<FeedbackSource> get_feedback_source(const std::string& source) const;
    std::size_t feedback_source_count() const;
    void resolve_conflicting_feedback(std::uint64_t belief_id,
                                      const std::vector<std::pair<bool, std::string>>& feedback);
    void calibrate_confidence(std::uint64_t belief_id);
    std::vector<BeliftDriftMetrics> detect_belief_drift();
    std::size_t drift_cache_size() const;
    double get_uncertainty_estimate(std::uint64_t belief_id) const;

    // ---- Bus handlers ----
    void on_graph_update(const event_bus::Event&) {}
    void on_inference(const event_bus::Event&) {}
    void on_user_feedback(const event_bus::Event&) {}
    void on_graph_stream_event(const graph_stream::GraphStreamEvent& event);
    void on_belief_updated(const BeliefUpdatedEvent& event);
    // Moves each evidence edge 30 % of the way towards the belief's confidence.
    void propagate_confidence_to_graph(const Belief& belief);
    // Looks up, once per dispatcher batch and all together, the graph edges
    // the batch's stream events and announcements will look up one by one,
    // the subjects the new beliefs are filed under and, with a full store,
    // the beliefs that make room for them: the reads overlap instead of each
    // waiting for memory on its own.
    void warm_up(const std::vector<const event_bus::Event*>& batch) const;

private:
    using Pending = std::vector<std::unique_ptr<BeliefUpdatedEvent>>;

    struct Slot;
    // One subject's beliefs in the order they were stored, linked through
    // their slots: dropping one never searches the list or hashes the subject
    // again, and the entry leaves the index with the subject's last belief.
    struct SubjectList {
        std::string subject;
        std::uint64_t hash = 0;  // subject_hash(subject)
        Slot* first = nullptr;
        Slot* last = nullptr;
    };
    struct Slot {
        Belief belief;
        SubjectList* subject = nullptr;  // null only while the slot is being filled
        Slot* prev_same_subject = nullptr;
        Slot* next_same_subject = nullptr;
    };
    // Ordered by id, so the lowest id (the one evicted) is the first.
    using Store = IdOrderedStore<Slot>;

    // ---- Caller holds mutex_ exclusively. ----
    // Inserts under the belief's own id and evicts down to kMaxBeliefs. The
    // caller has refused an id below a full store's lowest, so the one
    // evicted is never the new belief.
    void insert_locked(Belief belief);
    void evict_locked(Store::iterator it);
    // Removes the belief from the subject index, the drift cache and the
    // links of the beliefs it names; the slot itself stays.
    void unlink_locked(std::uint64_t id, Slot& slot);
    void link_subject_locked(Slot& slot);
    SubjectList* find_subject_locked(std::string_view subject, std::uint64_t hash) const;
    static std::uint64_t subject_hash(std::string_view subject) { return std::hash<std::string_view>{}(subject); }
    // The slot for a belief with a new id, the highest of the store: when the
    // store is full, the lowest id leaves and its entry and buffers are reused.
    // The belief comes back as a default one to be filled in, then linked.
    Slot& new_slot_locked(std::uint64_t id);
    // The belief that leaves next was stored kMaxBeliefs beliefs ago, so none
    // of its record is cached any more: its loads start one creation early.
    void prefetch_next_evictions_locked() const;
    // Stores a new belief, written by `fill` into its slot (whose buffers a
    // full store reuses), gives it its id and times and returns its
    // announcement, which the caller publishes after unlocking.
    template <typename Fill>
    std::unique_ptr<BeliefUpdatedEvent> admit_locked(Fill&& fill);
    // Sets the confidence, uncertainty and time, appends the history entry
    // and queues the event, which publish() hands to the bus after unlocking.
    void change_locked(Belief& belief, double new_confidence, BeliefUpdateReason reason, const char* reason_text,
                       std::vector<std::uint64_t> evidence_ids, std::uint64_t now, Pending& pending);
    FeedbackSource& note_feedback_locked(const std::string& source, bool positive, std::uint64_t now);

    void publish(Pending& pending);
    // The edge a graph-stream event names: its id, or for a close (which
    // carries id 0) the edge of that relation that ended at the close time.
    // Caller holds the graph's lock.
    const CausalEdge* find_stream_edge(const graph_stream::GraphStreamEvent& event) const;

    event_bus::EventBus& bus_;
    TemporalGraph& graph_;
    const util::Clock& clock_;

    // Taken for every graph-stream event on the dispatcher, so its cost counts.
    mutable util::SharedMutex mutex_;
    Store beliefs_;
    // Subjects by hash. Their lists stay where they are while they live
    // (slots point at them), and one whose last belief left is reused first.
    RecordIndex<SubjectList> subject_index_;
    RecordChunks<SubjectList> subject_lists_;
    std::vector<SubjectList*> free_subject_lists_;
    std::uint64_t next_id_ = 1;
    std::unordered_map<std::string, FeedbackSource> feedback_sources_;
    std::unordered_map<std::uint64_t, BeliftDriftMetrics> drift_cache_;
    std::uint64_t last_drift_check_ns_ = 0;

    // The warm-up's working lists, kept for the next batch: it runs on the
    // dispatcher only, one batch at a time.
    mutable std::vector<event_bus::EventTypeId> warm_types_;
    mutable std::vector<std::uint64_t> warm_ids_;
    mutable std::vector<const CausalEdge*> warm_edges_;
    mutable std::vector<const Slot*> warm_slots_;
    mutable std::vector<std::string> warm_subjects_;

    std::atomic<bool> running_{false};
    std::mutex lifecycle_mutex_;
    std::vector<std::unique_ptr<event_bus::Subscription>> subscriptions_;
};

}  // namespace velmor::intelligence
