// The bus event of every belief change: the belief before and after, and why.
// The belief engine feeds it back into the graph's edges; the pipeline
// orchestrator may start an investigation from it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "event_bus/event.h"
#include "intelligence/knowledge/belief.h"
#include "util/block_cache.h"
#include "util/spare_vectors.h"

namespace velmor::intelligence {

namespace detail {
// An announcement's evidence lists, a burst of them made and destroyed on the
// dispatcher (a graph-derived belief cites one edge), reuse their buffers
// there instead of passing each through the allocator; as many as blocks.
using SpareEvidence = util::SpareVectors<std::uint64_t, 8192, 16>;
}  // namespace detail

class BeliefUpdatedEvent : public event_bus::Event {
    VELMOR_EVENT_TYPE(BeliefUpdatedEvent)

public:
    // By value: a caller that has finished with a belief moves it in.
    BeliefUpdatedEvent(Belief old_belief, Belief new_belief, BeliefUpdateReason reason)
        : event_bus::Event("BeliefEngine", event_bus::EventPriority::NORMAL),
          old_belief(std::move(old_belief)),
          new_belief(std::move(new_belief)),
          reason(reason) {}
    // A creation's announcement: the new belief copied into place, the old
    // one default-constructed there, with no temporary to move from.
    explicit BeliefUpdatedEvent(const Belief& created)
        : event_bus::Event("BeliefEngine", event_bus::EventPriority::NORMAL),
          new_belief(copy_of(created)),
          reason(BeliefUpdateReason::NEW_FACT) {}
    ~BeliefUpdatedEvent() override {
        detail::SpareEvidence::give(old_belief.evidence_fact_ids);
        detail::SpareEvidence::give(new_belief.evidence_fact_ids);
    }

    Belief old_belief;  // default-constructed for a creation
    Belief new_belief;
    BeliefUpdateReason reason;

private:
    // Built member by member in place: default-constructing the belief and
    // then assigning it wrote every member twice, through calls the copy
    // avoids. The evidence list goes into the buffer of one delivered before.
    static Belief copy_of(const Belief& b) {
        // Names every member, so that one added to Belief stops this
        // compiling until it is copied below as well.
        [[maybe_unused]] const auto& [id, created_at, updated_at, subject, predicate, object, confidence,
                                      uncertainty, fact_ids, belief_ids, dependency_ids, dependent_ids,
                                      provenance, history] = b;
        std::vector<std::uint64_t> evidence = detail::SpareEvidence::take();
        evidence.assign(b.evidence_fact_ids.begin(), b.evidence_fact_ids.end());
        return Belief{.id = b.id,
                      .created_at_ns = b.created_at_ns,
                      .updated_at_ns = b.updated_at_ns,
                      .subject = b.subject,
                      .predicate = b.predicate,
                      .object = b.object,
                      .confidence = b.confidence,
                      .uncertainty = b.uncertainty,
                      .evidence_fact_ids = std::move(evidence),
                      .evidence_belief_ids = b.evidence_belief_ids,
                      .dependency_belief_ids = b.dependency_belief_ids,
                      .dependent_belief_ids = b.dependent_belief_ids,
                      .provenance = b.provenance,
                      .history = b.history};
    }

public:
    // The dispatcher makes a burst of announcements and then destroys them in
    // delivering them: their blocks are recycled on the thread rather than
    // sorted through the allocator's bins. A subclass, of another size, is
    // left to the allocator.
    static void* operator new(std::size_t size);
    static void operator delete(void* p, std::size_t size) noexcept;
};

namespace detail {
// Enough for the largest group the graph builder publishes at once.
using AnnouncementBlocks = util::BlockCache<sizeof(BeliefUpdatedEvent), 8192>;
}  // namespace detail

inline void* BeliefUpdatedEvent::operator new(std::size_t size) {
    return size == sizeof(BeliefUpdatedEvent) ? detail::AnnouncementBlocks::take() : ::operator new(size);
}

inline void BeliefUpdatedEvent::operator delete(void* p, std::size_t size) noexcept {
    if (size == sizeof(BeliefUpdatedEvent)) {
        detail::AnnouncementBlocks::give(p);
    } else {
        ::operator delete(p, size);
    }
}

}  // namespace velmor::intelligence
