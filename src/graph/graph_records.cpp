// Copy and move of edges: the touch counter is an atomic, so it is carried as a
// plain value and every copy starts counting on its own. And the one way an
// edge's confidence history grows.
#include "graph/graph_records.h"

namespace velmor {

// Keeps the newest kMax-1 entries before appending, so the result is never longer than kMax. With
// 32 entries, one is dropped and the new one makes 32 again. A longer history that came in another
// way, say 40, is also cut to 31 plus the new entry.
void record_confidence_change(std::vector<ConfidenceChange>& history, ConfidenceChange change) {
    constexpr std::size_t kMax = CausalEdge::kMaxConfidenceHistory;
    if (history.size() >= kMax)
        history.erase(history.begin(), history.end() - static_cast<std::ptrdiff_t>(kMax - 1));
    history.push_back(std::move(change));
}

// The atomic touch counter is read once with a relaxed load. The copy then counts independently of
// the original.
CausalEdge::CausalEdge(const CausalEdge& o)
    : core::ConfidenceAware(o),
      id(o.id),
      type(o.type),
      src_id(o.src_id),
      dst_id(o.dst_id),
      start_ts(o.start_ts),
      end_ts(o.end_ts),
      metadata(o.metadata),
      occurrence_count(o.occurrence_count),
      confidence_history(o.confidence_history),
      occurrences(o.occurrences),
      decay_rate(o.decay_rate),
      evidence_grade(o.evidence_grade),
      source_backend(o.source_backend),
      touch_count(o.touch_count.load(std::memory_order_relaxed)),
      unclaimed(o.unclaimed),
      attributed_claim_id(o.attributed_claim_id) {}

// The base and the scalars are copied. The lists and strings are moved, then explicitly cleared
// below.
CausalEdge::CausalEdge(CausalEdge&& o) noexcept
    : core::ConfidenceAware(o),
      id(o.id),
      type(o.type),
      src_id(o.src_id),
      dst_id(o.dst_id),
      start_ts(o.start_ts),
      end_ts(o.end_ts),
      metadata(o.metadata),
      occurrence_count(o.occurrence_count),
      confidence_history(std::move(o.confidence_history)),
      occurrences(std::move(o.occurrences)),
      decay_rate(o.decay_rate),
      evidence_grade(o.evidence_grade),
      source_backend(std::move(o.source_backend)),
      touch_count(o.touch_count.load(std::memory_order_relaxed)),
      unclaimed(o.unclaimed),
      attributed_claim_id(std::move(o.attributed_claim_id)) {
    // A moved-from edge is left with empty lists and texts, whatever the library does.
    o.confidence_history.clear();
    o.occurrences.clear();
    o.source_backend.clear();
    o.attributed_claim_id.clear();
}

// The copy is built first, so a failure while copying leaves *this untouched. A move then installs
// it.
CausalEdge& CausalEdge::operator=(const CausalEdge& o) {
    if (this == &o) return *this;
    CausalEdge copy(o);
    *this = std::move(copy);
    return *this;
}

// Self-move is a no-op. Without this check, the clears at the end would wipe this edge's own
// lists.
CausalEdge& CausalEdge::operator=(CausalEdge&& o) noexcept {
    if (this == &o) return *this;
    core::ConfidenceAware::operator=(o);
    id = o.id;
    type = o.type;
    src_id = o.src_id;
    dst_id = o.dst_id;
    start_ts = o.start_ts;
    end_ts = o.end_ts;
    metadata = o.metadata;
    occurrence_count = o.occurrence_count;
    confidence_history = std::move(o.confidence_history);
    occurrences = std::move(o.occurrences);
    decay_rate = o.decay_rate;
    evidence_grade = o.evidence_grade;
    source_backend = std::move(o.source_backend);
    // Atomics cannot be assigned from one another, so the value is carried through a relaxed load
    // and store.
    touch_count.store(o.touch_count.load(std::memory_order_relaxed), std::memory_order_relaxed);
    unclaimed = o.unclaimed;
    attributed_claim_id = std::move(o.attributed_claim_id);
    o.confidence_history.clear();
    o.occurrences.clear();
    o.source_backend.clear();
    o.attributed_claim_id.clear();
    return *this;
}

}  // namespace velmor
