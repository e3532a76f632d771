// The belief engine's store: creation from the graph stream, restore, update,
// decay, queries and dependencies. Events are handed to the bus after the
// engine's lock is released, so a subscriber that reads the engine never waits
// on it, whether the bus delivers at once or on its dispatcher.
#include "intelligence/knowledge/belief_engine.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <shared_mutex>
#include <sstream>

#include "event_bus/event_bus.h"
#include "event_bus/subscription.h"
#include "graph/graph_stream.h"
#include "graph/temporal_graph.h"
#include "intelligence/knowledge/belief_log.h"
#include "util/clear_for_reuse.h"

namespace velmor::intelligence {

using belief_log::log;

const char* belief_update_reason_to_string(BeliefUpdateReason reason) {
    switch (reason) {
        case BeliefUpdateReason::NEW_FACT: return "new_fact";
        case BeliefUpdateReason::OBSERVATION_CONFIRMS: return "observation_confirms";
        case BeliefUpdateReason::OBSERVATION_CONTRADICTS: return "observation_contradicts";
        case BeliefUpdateReason::USER_FEEDBACK: return "user_feedback";
        case BeliefUpdateReason::LEARNING_UPDATE: return "learning_update";
        case BeliefUpdateReason::DECAY: return "decay";
        case BeliefUpdateReason::INFERENCE: return "inference";
        case BeliefUpdateReason::AGENT_CLAIM: return "agent_claim";
    }
    return "unknown";
}

namespace {

const char* be_predicate(EdgeType type) {
    switch (static_cast<std::uint8_t>(type)) {
        case 0: return "blocks";
        case 1: return "feeds";
        case 2: return "spawned";
        case 3: return "contends";
        default: return "interacts with";
    }
}

// Closes from an unknown source are matched against the target's newest
// in-edges only, so a hub's long edge list cannot stall the dispatcher.
constexpr std::size_t kBeCloseScanLimit = 4096;
constexpr std::size_t kBeScanBlock = 16;

// The relation a close names, when it names its source.
TemporalGraph::EdgeKey close_key(const graph_stream::GraphStreamEvent& event) {
    return TemporalGraph::EdgeKey{event.src_id, event.dst_id, event.edge_type, event.metadata};
}

template <typename T>
void be_keep_newest(std::vector<T>& list, std::size_t limit) {
    if (list.size() > limit) list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(list.size() - limit));
}

bool be_finite(const Belief& b) {
    if (!std::isfinite(b.confidence) || !std::isfinite(b.uncertainty) || !std::isfinite(b.provenance.confidence)) {
        return false;
    }
    return std::all_of(b.history.begin(), b.history.end(), [](const Belief::HistoryEntry& h) {
        return std::isfinite(h.old_confidence) && std::isfinite(h.new_confidence);
    });
}

void be_erase_id(std::vector<std::uint64_t>& list, std::uint64_t id) {
    list.erase(std::remove(list.begin(), list.end(), id), list.end());
}

constexpr std::size_t kBeKeptTextCapacity = 256;
constexpr std::size_t kBeKeptListCapacity = 16;

// Back to a default-constructed belief, keeping the small buffers.
void be_reset_for_reuse(Belief& b) {
    const Belief fresh;
    b.id = fresh.id;
    b.created_at_ns = fresh.created_at_ns;
    b.updated_at_ns = fresh.updated_at_ns;
    util::clear_for_reuse(b.subject, kBeKeptTextCapacity);
    util::clear_for_reuse(b.predicate, kBeKeptTextCapacity);
    util::clear_for_reuse(b.object, kBeKeptTextCapacity);
    b.confidence = fresh.confidence;
    b.uncertainty = fresh.uncertainty;
    util::clear_for_reuse(b.evidence_fact_ids, kBeKeptListCapacity);
    util::clear_for_reuse(b.evidence_belief_ids, kBeKeptListCapacity);
    util::clear_for_reuse(b.dependency_belief_ids, kBeKeptListCapacity);
    util::clear_for_reuse(b.dependent_belief_ids, kBeKeptListCapacity);
    Provenance& p = b.provenance;
    p.id = fresh.provenance.id;
    p.source = fresh.provenance.source;
    util::clear_for_reuse(p.source_id, kBeKeptTextCapacity);
    p.timestamp_ns = fresh.provenance.timestamp_ns;
    util::clear_for_reuse(p.evidence_ids, kBeKeptListCapacity);
    util::clear_for_reuse(p.description, kBeKeptTextCapacity);
    p.confidence = fresh.provenance.confidence;
    // Entries own buffers of their own; a stream belief never has any.
    util::clear_for_reuse(b.history, 0);
}

}  // namespace

BeliefEngine::BeliefEngine(event_bus::EventBus& bus, TemporalGraph& graph, const util::Clock& clock)
    : bus_(bus), graph_(graph), clock_(clock) {}

BeliefEngine::~BeliefEngine() {
    stop();
    std::lock_guard<std::mutex> lock(lifecycle_mutex_);
    subscriptions_.clear();
}

void BeliefEngine::start() {
    std::lock_guard<std::mutex> lock(lifecycle_mutex_);
    bool expected = false;
    if (!running_.compare_exchange_strong(expected, true)) return;
    log(LogLevel::INFO, "Starting...");
    subscriptions_.clear();
    subscriptions_.push_back(bus_.subscribe_all([this](const event_bus::Event& e) { on_graph_update(e); },
                                                "BeliefEngine_Graph"));
    // A delivery that copied a handler before stop() may still run it once;
    // the flag keeps a stopped engine from acting on it.
    subscriptions_.push_back(bus_.subscribe<graph_stream::GraphStreamEvent>(
        [this](const graph_stream::GraphStreamEvent& e) {
            if (running_.load(std::memory_order_acquire)) on_graph_stream_event(e);
        },
        "BeliefEngine_GraphStream"));
    subscriptions_.push_back(bus_.subscribe_all([this](const event_bus::Event& e) { on_inference(e); },
                                                "BeliefEngine_Inference"));
    subscriptions_.push_back(bus_.subscribe<BeliefUpdatedEvent>(
        [this](const BeliefUpdatedEvent& e) {
            if (running_.load(std::memory_order_acquire)) on_belief_updated(e);
        },
        "BeliefEngine_Feedback"));
    subscriptions_.push_back(bus_.subscribe_batch(
        [this](const std::vector<const event_bus::Event*>& batch) {
            if (running_.load(std::memory_order_acquire)) warm_up(batch);
        },
        "BeliefEngine_WarmUp", 0));
    log(LogLevel::INFO, "Started successfully");
}

void BeliefEngine::stop() {
    std::lock_guard<std::mutex> lock(lifecycle_mutex_);
    bool expected = true;
    if (!running_.compare_exchange_strong(expected, false)) return;
    log(LogLevel::INFO, "Stopping...");
    for (auto& s : subscriptions_) s->unsubscribe();
    subscriptions_.clear();
    log(LogLevel::INFO, "Stopped");
}

void BeliefEngine::publish(Pending& pending) {
    for (auto& event : pending) bus_.publish(std::move(event));
    pending.clear();
}

void BeliefEngine::insert_locked(Belief belief) {
    Slot& slot = beliefs_.insert(belief.id).second;
    slot.belief = std::move(belief);
    link_subject_locked(slot);
    while (beliefs_.size() > kMaxBeliefs) evict_locked(beliefs_.begin());
}

BeliefEngine::SubjectList* BeliefEngine::find_subject_locked(std::string_view subject, std::uint64_t hash) const {
    return subject_index_.find(hash, [&](const SubjectList& list) { return list.subject == subject; });
}

void BeliefEngine::link_subject_locked(Slot& slot) {
    const std::string& subject = slot.belief.subject;
    const std::uint64_t hash = subject_hash(subject);
    SubjectList* found = find_subject_locked(subject, hash);
    if (found == nullptr) {
        if (free_subject_lists_.empty()) {
            found = &subject_lists_.emplace_back();
        } else {
            found = free_subject_lists_.back();
            free_subject_lists_.pop_back();
        }
        found->subject.assign(subject);
        found->hash = hash;
        found->first = found->last = nullptr;
        subject_index_.insert(hash, found);
    }
    SubjectList& list = *found;
    slot.subject = &list;
    slot.prev_same_subject = list.last;
    slot.next_same_subject = nullptr;
    (list.last != nullptr ? list.last->next_same_subject : list.first) = &slot;
    list.last = &slot;
}

void BeliefEngine::unlink_locked(std::uint64_t id, Slot& slot) {
    if (SubjectList* list = slot.subject) {
        (slot.prev_same_subject != nullptr ? slot.prev_same_subject->next_same_subject : list->first) =
            slot.next_same_subject;
        (slot.next_same_subject != nullptr ? slot.next_same_subject->prev_same_subject : list->last) =
            slot.prev_same_subject;
        if (list->first == nullptr) {
            subject_index_.erase(list->hash, list);
            util::clear_for_reuse(list->subject, kBeKeptTextCapacity);
            free_subject_lists_.push_back(list);
        }
        slot.subject = nullptr;
        slot.prev_same_subject = slot.next_same_subject = nullptr;
    }
    if (!drift_cache_.empty()) drift_cache_.erase(id);
    // Links are kept on both ends, so the survivors must not name a belief that is gone.
    for (std::uint64_t d : slot.belief.dependency_belief_ids) {
        if (auto other = beliefs_.find(d); other != beliefs_.end() && d != id) {
            be_erase_id(other->second.belief.dependent_belief_ids, id);
        }
    }
    for (std::uint64_t d : slot.belief.dependent_belief_ids) {
        if (auto other = beliefs_.find(d); other != beliefs_.end() && d != id) {
            be_erase_id(other->second.belief.dependency_belief_ids, id);
        }
    }
}

void BeliefEngine::evict_locked(Store::iterator it) {
    unlink_locked(it->first, it->second);
    beliefs_.erase(it);
}

BeliefEngine::Slot& BeliefEngine::new_slot_locked(std::uint64_t id) {
    if (beliefs_.size() < kMaxBeliefs) return beliefs_.insert(id).second;
    // Evicting the lowest before inserting the higher new id leaves the same
    // store as the other way round, without an entry freed and another taken.
    unlink_locked(beliefs_.begin()->first, beliefs_.begin()->second);
    Slot& slot = beliefs_.renumber_lowest_as_highest(id).second;
    be_reset_for_reuse(slot.belief);
    prefetch_next_evictions_locked();
    return slot;
}

void BeliefEngine::prefetch_next_evictions_locked() const {
    auto it = beliefs_.begin();
    if (it == beliefs_.end()) return;
    // The next one's record was fetched one creation ago; its subject
    // neighbours, whose links its removal rewrites, are fetched now.
    __builtin_prefetch(it->second.prev_same_subject);
    __builtin_prefetch(it->second.next_same_subject);
    if (++it == beliefs_.end()) return;
    const char* record = reinterpret_cast<const char*>(&it->second);
    for (std::size_t at = 0; at < sizeof(Slot); at += 64) __builtin_prefetch(record + at);
}

void BeliefEngine::change_locked(Belief& belief, double new_confidence, BeliefUpdateReason reason,
                                 const char* reason_text, std::vector<std::uint64_t> evidence_ids, std::uint64_t now,
                                 Pending& pending) {
    Belief old = belief;
    const double old_confidence = belief.confidence;
    belief.confidence = new_confidence;
    belief.uncertainty = 1.0 - new_confidence;
    belief.updated_at_ns = now;
    belief.history.push_back(Belief::HistoryEntry{old_confidence, new_confidence, reason_text, now, std::move(evidence_ids)});
    be_keep_newest(belief.history, kMaxHistory);
    pending.push_back(std::make_unique<BeliefUpdatedEvent>(std::move(old), belief, reason));
}

template <typename Fill>
std::unique_ptr<BeliefUpdatedEvent> BeliefEngine::admit_locked(Fill&& fill) {
    const std::uint64_t id = next_id_++;
    Slot& slot = new_slot_locked(id);
    Belief& b = slot.belief;
    fill(b);
    b.id = id;
    b.created_at_ns = b.updated_at_ns = clock_.now_ns();
    link_subject_locked(slot);
    return std::make_unique<BeliefUpdatedEvent>(b);
}

Belief BeliefEngine::create_belief(const std::string& subject, const std::string& predicate,
                                   const std::string& object, const std::vector<std::uint64_t>& evidence,
                                   const Provenance& provenance, double confidence) {
    Belief b;
    b.subject = subject;
    b.predicate = predicate;
    b.object = object;
    b.confidence = confidence;
    b.uncertainty = 1.0 - confidence;
    b.evidence_fact_ids = evidence;
    be_keep_newest(b.evidence_fact_ids, kMaxEvidenceIds);
    b.provenance = provenance;
    std::unique_ptr<BeliefUpdatedEvent> announcement;
    {
        std::unique_lock lock(mutex_);
        announcement = admit_locked([&](Belief& stored) { stored = std::move(b); });
    }
    Belief created = announcement->new_belief;
    bus_.publish(std::move(announcement));
    return created;
}

bool BeliefEngine::restore_belief(const Belief& belief) {
    if (belief.id == 0 || belief.id > kMaxRestoredId || !be_finite(belief)) return false;
    Belief copy = belief;
    if (copy.uncertainty <= 0.0 && copy.confidence > 0.0) copy.uncertainty = 1.0 - copy.confidence;
    be_keep_newest(copy.history, kMaxHistory);
    be_keep_newest(copy.evidence_fact_ids, kMaxEvidenceIds);
    std::unique_lock lock(mutex_);
    if (beliefs_.count(belief.id) != 0) return false;
    // A full store keeps the highest ids: one lower than all of them is
    // refused before it is stored, since storing and evicting it again would
    // unlink it from the beliefs that name it.
    if (beliefs_.size() >= kMaxBeliefs && belief.id < beliefs_.begin()->first) return false;
    insert_locked(std::move(copy));
    next_id_ = std::max(next_id_, belief.id + 1);
    return true;
}

void BeliefEngine::update_belief(std::uint64_t id, double new_confidence, BeliefUpdateReason reason,
                                 const std::vector<std::uint64_t>& evidence) {
    if (!std::isfinite(new_confidence)) {
        log(LogLevel::WARN, "Refusing a confidence that is not a finite number for belief " + std::to_string(id));
        return;
    }
    Pending pending;
    {
        std::unique_lock lock(mutex_);
        auto it = beliefs_.find(id);
        if (it == beliefs_.end()) return;
        Belief& b = it->second.belief;
        // The event carries the evidence appended as well, so apply it first.
        Belief old = b;
        b.evidence_fact_ids.insert(b.evidence_fact_ids.end(), evidence.begin(), evidence.end());
        be_keep_newest(b.evidence_fact_ids, kMaxEvidenceIds);
        change_locked(b, new_confidence, reason, belief_update_reason_to_string(reason), evidence, clock_.now_ns(),
                      pending);
        pending.back()->old_belief = std::move(old);
    }
    publish(pending);
}

void BeliefEngine::decay_all_beliefs() {
    Pending pending;
    {
        std::unique_lock lock(mutex_);
        const std::uint64_t now = clock_.now_ns();
        pending.reserve(beliefs_.size());
        for (auto& [id, slot] : beliefs_) {
            Belief& b = slot.belief;
            change_locked(b, b.confidence * 0.99, BeliefUpdateReason::DECAY, "decay", {}, now, pending);
        }
    }
    publish(pending);
}

std::optional<Belief> BeliefEngine::get_belief(std::uint64_t id) const {
    std::shared_lock lock(mutex_);
    auto it = beliefs_.find(id);
    if (it == beliefs_.end()) return std::nullopt;
    return it->second.belief;
}

std::vector<Belief> BeliefEngine::get_beliefs_for_subject(const std::string& subject) const {
    std::shared_lock lock(mutex_);
    std::vector<Belief> out;
    const SubjectList* list = find_subject_locked(subject, subject_hash(subject));
    if (list == nullptr) return out;
    for (const Slot* slot = list->first; slot != nullptr; slot = slot->next_same_subject) {
        out.push_back(slot->belief);
    }
    return out;
}

std::vector<Belief> BeliefEngine::get_beliefs_by_confidence(double min_confidence) const {
    std::vector<Belief> out;
    {
        std::shared_lock lock(mutex_);
        for (const auto& [id, slot] : beliefs_) {
            if (slot.belief.confidence >= min_confidence) out.push_back(slot.belief);
        }
    }
    std::sort(out.begin(), out.end(), [](const Belief& a, const Belief& b) { return a.confidence > b.confidence; });
    return out;
}

std::optional<Belief> BeliefEngine::strongest_belief(double min_confidence) const {
    std::shared_lock lock(mutex_);
    const Belief* best = nullptr;
    for (const auto& [id, slot] : beliefs_) {
        const Belief& b = slot.belief;
        if (b.confidence >= min_confidence && (best == nullptr || b.confidence > best->confidence)) best = &b;
    }
    return best ? std::optional<Belief>(*best) : std::nullopt;
}

std::vector<Belief> BeliefEngine::get_all_beliefs() const {
    std::shared_lock lock(mutex_);
    std::vector<Belief> out;
    out.reserve(beliefs_.size());
    for (const auto& [id, slot] : beliefs_) out.push_back(slot.belief);
    return out;
}

void BeliefEngine::for_each_belief(const std::function<void(const Belief&)>& visit) const {
    std::shared_lock lock(mutex_);
    for (const auto& [id, slot] : beliefs_) visit(slot.belief);
}

std::size_t BeliefEngine::belief_count() const {
    std::shared_lock lock(mutex_);
    return beliefs_.size();
}

EngineOutput BeliefEngine::explain_belief(std::uint64_t id) const {
    EngineOutput out;
    out.result_type = "belief_explanation";
    std::shared_lock lock(mutex_);
    auto it = beliefs_.find(id);
    if (it == beliefs_.end()) {
        out.result = "Belief not found";
        out.provenance.source = ProvenanceSource::BELIEF_ENGINE;
        return out;
    }
    const Belief& b = it->second.belief;
    out.result = b.subject + " " + b.predicate + " " + b.object;
    out.confidence = b.confidence;
    out.uncertainty_bounds = {std::max(b.confidence - b.uncertainty, 0.0), std::min(b.confidence + b.uncertainty, 1.0)};
    out.provenance = b.provenance;
    std::ostringstream steps;
    for (const auto& h : b.history) {
        steps << '[' << h.timestamp_ns << "] " << h.reason << ": " << h.old_confidence << " \u2192 " << h.new_confidence
              << "; ";
    }
    out.reasoning_steps = steps.str();
    return out;
}

double BeliefEngine::compute_confidence_from_evidence(const std::vector<std::uint64_t>& edge_ids) const {
    if (edge_ids.empty()) return 0.0;
    double sum = 0.0;
    {
        std::shared_lock lock(graph_.get_mutex());
        for (std::uint64_t id : edge_ids) {
            const CausalEdge* edge = graph_.edges.find_edge(id);
            sum += edge == nullptr ? 0.5 : static_cast<double>(edge->confidence);
        }
    }
    return std::min(sum / static_cast<double>(edge_ids.size()), 1.0);
}

void BeliefEngine::add_belief_dependency(std::uint64_t belief_id, std::uint64_t depends_on) {
    std::string message;
    {
        std::unique_lock lock(mutex_);
        auto b = beliefs_.find(belief_id);
        auto d = beliefs_.find(depends_on);
        if (b == beliefs_.end() || d == beliefs_.end()) {
            message = "Cannot add dependency: one or both beliefs not found";
        } else {
            auto& deps = b->second.belief.dependency_belief_ids;
            if (std::find(deps.begin(), deps.end(), depends_on) != deps.end()) return;
            deps.push_back(depends_on);
            auto& dependents = d->second.belief.dependent_belief_ids;
            if (std::find(dependents.begin(), dependents.end(), belief_id) != dependents.end()) return;
            dependents.push_back(belief_id);
        }
    }
    if (!message.empty()) {
        log(LogLevel::ERROR, message);
        return;
    }
    log(LogLevel::INFO, "Added dependency: belief " + std::to_string(belief_id) + " depends on " +
                            std::to_string(depends_on));
}

std::vector<std::uint64_t> BeliefEngine::get_belief_dependencies(std::uint64_t id) const {
    std::shared_lock lock(mutex_);
    auto it = beliefs_.find(id);
    return it == beliefs_.end() ? std::vector<std::uint64_t>{} : it->second.belief.dependency_belief_ids;
}

std::vector<std::uint64_t> BeliefEngine::get_dependent_beliefs(std::uint64_t id) const {
    std::shared_lock lock(mutex_);
    auto it = beliefs_.find(id);
    return it == beliefs_.end() ? std::vector<std::uint64_t>{} : it->second.belief.dependent_belief_ids;
}

void BeliefEngine::clear_all() {
    std::unique_lock lock(mutex_);
    beliefs_.clear();
    subject_index_.clear();
    subject_lists_.clear();
    free_subject_lists_.clear();
    feedback_sources_.clear();
    drift_cache_.clear();
    next_id_ = 1;
    last_drift_check_ns_ = 0;
}

const CausalEdge* BeliefEngine::find_stream_edge(const graph_stream::GraphStreamEvent& event) const {
    if (event.kind != graph_stream::GraphStreamEvent::kEdgeClose || event.edge_id != 0) {
        return graph_.edges.find_edge(event.edge_id);
    }
    auto same = [&](const CausalEdge& e) {
        return e.dst_id == event.dst_id && (event.src_id == 0 || e.src_id == event.src_id) &&
               e.type == event.edge_type && e.metadata == event.metadata && e.end_ts == event.end_ts;
    };
    auto matches = [&](std::uint64_t edge_id) -> const CausalEdge* {
        const CausalEdge* found = graph_.edges.find_edge(edge_id);
        return found != nullptr && same(*found) ? found : nullptr;
    };
    if (event.src_id != 0) {
        // The relation's newest closed edge is nearly always the one this
        // close ended: one probe, where the walk below costs a chain of them.
        if (const CausalEdge* e = matches(graph_.newest_closed_edge(close_key(event)))) return e;
        const TemporalGraph::InSource* from = graph_.in_source(event.dst_id, event.src_id);
        if (from == nullptr) return nullptr;
        for (auto it = from->edges.rbegin(); it != from->edges.rend(); ++it) {
            if (const CausalEdge* e = matches(it->second)) return e;
        }
        return nullptr;
    }
    // Likewise the edge closed last into the target with that type and key.
    if (const CausalEdge* e = matches(graph_.last_closed_edge_into(event.dst_id, event.edge_type, event.metadata))) {
        return e;
    }
    auto in = graph_.in_edges.find(event.dst_id);
    if (in == graph_.in_edges.end()) return nullptr;
    // Each candidate costs its index slot and then its edge, both far apart in
    // memory. They are read a block at a time, first every slot, then every
    // edge, no read waiting for another of its block: the walk waits for
    // memory about twice a block instead of twice a candidate.
    const std::vector<std::uint64_t>& into = in->second;
    const std::size_t count = std::min(into.size(), kBeCloseScanLimit);
    for (std::size_t first = 0; first < count; first += kBeScanBlock) {
        const std::size_t n = std::min(kBeScanBlock, count - first);
        std::array<const CausalEdge*, kBeScanBlock> block{};
        for (std::size_t j = 0; j < n; ++j) block[j] = graph_.edges.find_edge(into[into.size() - 1 - first - j]);
        for (std::size_t j = 0; j < n; ++j) {
            if (block[j] != nullptr && same(*block[j])) return block[j];
        }
    }
    return nullptr;
}

void BeliefEngine::warm_up(const std::vector<const event_bus::Event*>& batch) const {
    const event_bus::EventTypeId stream_type = graph_stream::GraphStreamEvent::get_static_type_id();
    const event_bus::EventTypeId belief_type = BeliefUpdatedEvent::get_static_type_id();
    auto stream_event = [&](std::size_t i) -> const graph_stream::GraphStreamEvent& {
        return static_cast<const graph_stream::GraphStreamEvent&>(*batch[i]);
    };
    auto evidence = [&](std::size_t i) -> const std::vector<std::uint64_t>& {
        return static_cast<const BeliefUpdatedEvent&>(*batch[i]).new_belief.evidence_fact_ids;
    };
    // Each step reads, for the whole batch, what the step before found, and
    // no read of one event waits for another's: the processor keeps the
    // batch's misses in flight together instead of each event's chain of
    // them (event, edge slot, edge) waiting in turn. A step that chased two
    // misses per event (slot, then edge) is two steps: with both in one loop,
    // the processor's window held only a few events' chains at a time,
    // measured about 5 % of the dispatcher's time slower. Reads, not prefetch
    // hints: measured, hints for the edges (spread over far more pages than
    // the TLB holds) saved next to nothing, and reads did. What is read is
    // summed into a volatile so that no read is dropped as unused.
    std::uintptr_t found = 0;
    std::size_t subjects = 0;
    std::vector<event_bus::EventTypeId>& types = warm_types_;
    std::vector<std::uint64_t>& ids = warm_ids_;
    types.assign(batch.size(), nullptr);
    ids.assign(batch.size(), 0);
    for (std::size_t i = 0; i < batch.size(); ++i) types[i] = batch[i]->get_type_id();
    for (std::size_t i = 0; i < batch.size(); ++i) {
        if (types[i] == stream_type) {
            ids[i] = stream_event(i).edge_id;
        } else if (types[i] == belief_type) {
            // All of it: once delivered, its destructor reads every field
            // that may own a buffer, from one end of both beliefs to the other.
            const auto* bytes = reinterpret_cast<const unsigned char*>(batch[i]);
            for (std::size_t at = 0; at < sizeof(BeliefUpdatedEvent); at += 64) found += bytes[at];
        }
    }
    {
        std::shared_lock lock(graph_.get_mutex());
        for (std::size_t i = 0; i < batch.size(); ++i) {
            if (types[i] == belief_type && !evidence(i).empty()) {
                ids[i] = evidence(i).front();
            } else if (types[i] == stream_type && ids[i] == 0) {
                // A close that names its source names its relation, whose
                // newest closed edge is the one that ended; one that does not
                // most likely ended the edge closed last into its target.
                const graph_stream::GraphStreamEvent& e = stream_event(i);
                ids[i] = e.src_id != 0 ? graph_.newest_closed_edge(close_key(e))
                                       : graph_.last_closed_edge_into(e.dst_id, e.edge_type, e.metadata);
            }
        }
        std::vector<const CausalEdge*>& edges = warm_edges_;
        edges.assign(ids.size(), nullptr);
        for (std::size_t i = 0; i < ids.size(); ++i) {
            if (ids[i] != 0) edges[i] = graph_.edges.find_edge(ids[i]);
        }
        // The fields a close is matched on may reach the edge's second line.
        for (const CausalEdge* e : edges) {
            if (e != nullptr) found += e->dst_id + e->end_ts + e->metadata + static_cast<std::uintptr_t>(e->confidence);
        }
        // The source's name is the subject the new belief is filed under.
        for (std::size_t i = 0; i < batch.size(); ++i) {
            if (types[i] != stream_type) continue;
            const graph_stream::GraphStreamEvent& e = stream_event(i);
            if (auto it = graph_.entities.find(e.src_id); it != graph_.entities.end()) {
                if (subjects == warm_subjects_.size()) warm_subjects_.emplace_back();
                warm_subjects_[subjects++] = it->second.name;
            }
            if (auto it = graph_.entities.find(e.dst_id); it != graph_.entities.end()) found += it->second.name.size();
        }
    }
    {
        std::shared_lock lock(mutex_);
        // The subject's entry, then the slot its new belief is linked after.
        std::vector<const Slot*>& slots = warm_slots_;
        slots.clear();
        for (std::size_t k = 0; k < subjects; ++k) {
            const std::string& subject = warm_subjects_[k];
            const SubjectList* list = find_subject_locked(subject, subject_hash(subject));
            if (list != nullptr && list->last != nullptr) slots.push_back(list->last);
        }
        for (const Slot* last : slots) found += reinterpret_cast<std::uintptr_t>(last->next_same_subject);
        // A full store makes room for each new belief by reusing the slot of
        // the lowest id, stored kMaxBeliefs beliefs ago and long gone from the
        // cache: the batch's victims are read now, then the neighbours and
        // subject entry each one's removal rewrites. The store's order gives
        // every victim's address without reading another victim.
        if (beliefs_.size() >= kMaxBeliefs) {
            slots.clear();
            auto it = beliefs_.begin();
            for (std::size_t k = 0; k < subjects && it != beliefs_.end(); ++k, ++it) slots.push_back(&it->second);
            for (const Slot* victim : slots) {
                const auto* bytes = reinterpret_cast<const unsigned char*>(victim);
                for (std::size_t at = 0; at < sizeof(Slot); at += 64) found += bytes[at];
            }
            for (const Slot* victim : slots) {
                if (victim->prev_same_subject != nullptr) {
                    found += reinterpret_cast<std::uintptr_t>(victim->prev_same_subject->next_same_subject);
                }
                if (victim->next_same_subject != nullptr) {
                    found += reinterpret_cast<std::uintptr_t>(victim->next_same_subject->prev_same_subject);
                }
                if (victim->subject != nullptr) found += reinterpret_cast<std::uintptr_t>(victim->subject->first);
            }
        }
    }
    volatile std::uintptr_t sink = found;
    (void)sink;
}

void BeliefEngine::on_graph_stream_event(const graph_stream::GraphStreamEvent& event) {
    const bool debug = belief_log::debug_on();
    if (debug) {
        log(LogLevel::DEBUG, "Received GraphStreamEvent: kind=" + std::to_string(event.kind) +
                                 " src=" + std::to_string(event.src_id) + " dst=" + std::to_string(event.dst_id));
    }
    // A close without a source names the same statement as its opening.
    std::uint64_t src = event.src_id;
    std::uint64_t edge_id = event.edge_id;
    float confidence = 0.0f;
    std::string subject;
    std::string object;
    bool subject_known = false;
    bool object_known = false;
    {
        std::shared_lock lock(graph_.get_mutex());
        if (const CausalEdge* edge = find_stream_edge(event)) {
            edge_id = edge->id;
            confidence = edge->confidence;
            src = edge->src_id;
        }
        if (auto it = graph_.entities.find(src); it != graph_.entities.end()) {
            subject = it->second.name;
            subject_known = true;
        }
        if (auto it = graph_.entities.find(event.dst_id); it != graph_.entities.end()) {
            object = it->second.name;
            object_known = true;
        }
    }
    if (!subject_known) subject = "entity_" + std::to_string(src);
    if (!object_known) object = "entity_" + std::to_string(event.dst_id);
    // An infinite confidence from a damaged edge would be fed back as such.
    if (!(confidence > 0.0f) || !std::isfinite(confidence)) {
        if (debug) {
            log(LogLevel::DEBUG, "Skipping belief creation: no edge confidence data for edge " + std::to_string(edge_id));
        }
        return;
    }
    // Written straight into its slot, whose buffers a full store reuses: the
    // stream is the engine's hot path.
    std::unique_ptr<BeliefUpdatedEvent> announcement;
    {
        std::unique_lock lock(mutex_);
        announcement = admit_locked([&](Belief& b) {
            b.subject = subject;
            b.predicate = be_predicate(event.edge_type);
            b.object = object;
            b.confidence = static_cast<double>(confidence);
            b.uncertainty = 1.0 - b.confidence;
            b.evidence_fact_ids.assign(1, edge_id);
            b.provenance.source = ProvenanceSource::BELIEF_ENGINE;
            char digits[24];
            b.provenance.source_id.assign(digits, std::to_chars(digits, digits + sizeof digits, edge_id).ptr);
            b.provenance.timestamp_ns = event.timestamp_ns;
        });
    }
    bus_.publish(std::move(announcement));
}

}  // namespace velmor::intelligence
