// The semantic side of the memory layer: beliefs and patterns read back as
// semantic memories, and the lineage of any memory as provenance records.
// Nothing here is cached; every query asks both engines afresh.
#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "graph/temporal_graph.h"
#include "intelligence/knowledge/belief_engine.h"
#include "perception/memory_layer.h"
#include "reasoning/pattern_engine.h"

namespace velmor::memory {

namespace {

// Microsecond ticks to wall-clock ns; a time before the epoch has no place on
// the unsigned scale and reads as 0.
std::uint64_t semantic_pattern_ns(reasoning::PatternTime time) {
    // A PatternTime counts microseconds since the epoch, so 1'500'000 µs becomes 1'500'000'000 ns.
    const std::int64_t us = time.time_since_epoch().count();
    return us <= 0 ? 0 : static_cast<std::uint64_t>(us) * 1000;
}

SemanticItem semantic_from_belief(const intelligence::Belief& belief) {
    SemanticItem item;
    // The decimal id fills both the item id and belief_id: belief 7 gives "belief_7" and "7",
    // which are the forms get_lineage parses and SemanticFilter::belief_id compares against.
    const std::string id = std::to_string(belief.id);
    item.id = "belief_" + id;
    // Content joins subject, predicate and object with single spaces, and get_semantic_for_entity
    // searches this text.
    item.content = belief.subject + " " + belief.predicate + " " + belief.object;
    item.belief_id = id;
    item.confidence = static_cast<float>(belief.confidence);
    // Support is the number of evidence facts behind the belief.
    item.support_count = static_cast<std::uint32_t>(belief.evidence_fact_ids.size());
    item.first_seen_ns = belief.created_at_ns;
    item.last_seen_ns = belief.updated_at_ns;
    item.provenance = belief.provenance;
    return item;
}

SemanticItem semantic_from_pattern(const reasoning::Pattern& pattern) {
    SemanticItem item;
    item.id = "pattern_" + pattern.id;
    item.content = pattern.description;
    item.pattern_id = pattern.id;
    item.confidence = pattern.confidence;
    item.support_count = static_cast<std::uint32_t>(pattern.occurrence_count);  // its low 32 bits
    item.first_seen_ns = semantic_pattern_ns(pattern.first_seen);
    item.last_seen_ns = semantic_pattern_ns(pattern.last_seen);
    // A pattern carries no provenance of its own, so one is made here that names the pattern
    // engine and is dated by the pattern's first sighting.
    item.provenance.source = intelligence::ProvenanceSource::INFERENCE_ENGINE;
    item.provenance.source_id = "pattern_engine";
    item.provenance.timestamp_ns = item.first_seen_ns;
    item.provenance.description = "Pattern from PatternEngine";
    item.provenance.confidence = static_cast<double>(pattern.confidence);
    return item;
}

bool semantic_starts_with(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace

// A missing engine contributes nothing, so with neither engine set every semantic query answers
// empty.
std::vector<SemanticItem> MemoryLayer::build_semantic_list() const {
    std::vector<SemanticItem> items;
    if (belief_engine_ != nullptr) {
        belief_engine_->for_each_belief(
            [&](const intelligence::Belief& belief) { items.push_back(semantic_from_belief(belief)); });
    }
    if (pattern_engine_ != nullptr) {
        for (const auto& pattern : pattern_engine_->get_all_patterns()) items.push_back(semantic_from_pattern(pattern));
    }
    // The full list is counted before any filter, so get_semantic_count reflects the last build,
    // whichever query made it. The count is atomic because several readers may build at once under
    // the shared lock.
    semantic_count_.store(items.size());
    return items;
}

std::vector<SemanticItem> MemoryLayer::query_semantic(const SemanticFilter& filter) const {
    total_queries_.fetch_add(1);
    std::shared_lock lock(lock_);
    std::vector<SemanticItem> out;
    // Items are moved out of the freshly built temporary, which lives until the loop ends.
    for (auto& item : build_semantic_list()) {
        if (!filter.pattern_id.empty() && filter.pattern_id != item.pattern_id) continue;
        if (!filter.belief_id.empty() && filter.belief_id != item.belief_id) continue;
        // The tests combine: an item must match every non-empty id field and reach min_confidence.
        if (item.confidence < filter.min_confidence) continue;
        out.push_back(std::move(item));
        // The list is always built and counted in full; the limit only stops the collecting.
        if (out.size() >= filter.max_results) break;
    }
    return out;
}

std::vector<SemanticItem> MemoryLayer::get_semantic_for_entity(std::uint64_t entity_id, std::size_t limit) const {
    total_queries_.fetch_add(1);
    std::shared_lock lock(lock_);
    const std::string needle = std::to_string(entity_id);
    std::vector<SemanticItem> out;
    for (auto& item : build_semantic_list()) {
        // A plain substring test: entity 12 also matches a text holding 3127.
        if (item.content.find(needle) == std::string::npos && item.pattern_id.find(needle) == std::string::npos &&
            item.belief_id.find(needle) == std::string::npos) {
            continue;
        }
        out.push_back(std::move(item));
        if (out.size() >= limit) break;
    }
    return out;
}

std::optional<SemanticItem> MemoryLayer::get_semantic(const std::string& id) const {
    total_queries_.fetch_add(1);
    std::shared_lock lock(lock_);
    for (auto& item : build_semantic_list()) {
        // The first item whose id matches is returned; the "belief_" and "pattern_" prefixes keep
        // the two kinds apart.
        if (item.id == id) return std::move(item);
    }
    return std::nullopt;
}

std::vector<SemanticItem> MemoryLayer::get_recent_semantic(std::size_t limit) const {
    total_queries_.fetch_add(1);
    std::vector<SemanticItem> items;
    {
        // Only the build needs the lock; sorting and trimming work on the private copy after the
        // lock is released.
        std::shared_lock lock(lock_);
        items = build_semantic_list();
    }
    // Clamping keeps begin() + keep inside the vector. For example, a limit of 3 over 10 items
    // keeps the 3 largest last_seen_ns, newest first, with ties in no set order.
    const std::size_t keep = std::min(limit, items.size());
    std::partial_sort(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(keep), items.end(),
                      [](const SemanticItem& a, const SemanticItem& b) { return a.last_seen_ns > b.last_seen_ns; });
    items.resize(keep);
    return items;
}

std::vector<intelligence::Provenance> MemoryLayer::get_lineage(const std::string& kind, const std::string& id) const {
    // A kind paired with the wrong prefix, or an unknown kind, falls through to the empty answer
    // at the end.
    if (kind == "episode" && semantic_starts_with(id, "edge_")) {
        // The id is parsed before any lock is taken: "edge_42" yields edge 42.
        const std::uint64_t edge_id = std::stoull(id.substr(5));
        std::shared_lock lock(lock_);
        if (graph_ == nullptr) return {};
        // The graph's own lock is taken inside the layer's, and the edge map is read only while it
        // is held.
        std::shared_lock graph_lock(graph_->get_mutex());
        auto it = graph_->edges.find(edge_id);
        if (it == graph_->edges.end()) return {};
        intelligence::Provenance source;
        source.source = intelligence::ProvenanceSource::MEMORY_ENGINE;
        source.source_id = "temporal_graph";
        source.timestamp_ns = it->second.start_ts;
        source.confidence = static_cast<double>(it->second.confidence);
        source.description = "Source edge from TemporalGraph";
        return {source};
    }
    if (kind == "semantic" && semantic_starts_with(id, "belief_")) {
        // The id is parsed before locking: "belief_7" yields belief 7.
        const std::uint64_t belief_id = std::stoull(id.substr(7));
        std::shared_lock lock(lock_);
        if (belief_engine_ == nullptr) return {};
        const auto belief = belief_engine_->get_belief(belief_id);
        if (!belief) return {};
        return {belief->provenance};
    }
    if (kind == "semantic" && semantic_starts_with(id, "pattern_")) {
        // Pattern ids stay text: "pattern_ab" looks up "ab".
        const std::string pattern_id = id.substr(8);
        std::shared_lock lock(lock_);
        if (pattern_engine_ == nullptr) return {};
        // A linear scan over the engine's pattern list; the first match wins.
        for (const auto& pattern : pattern_engine_->get_all_patterns()) {
            if (pattern.id != pattern_id) continue;
            intelligence::Provenance source;
            source.source = intelligence::ProvenanceSource::INFERENCE_ENGINE;
            source.source_id = "pattern_engine";
            // The timestamp is converted the same way as in the pattern's SemanticItem, so the
            // lineage and the item agree.
            source.timestamp_ns = semantic_pattern_ns(pattern.first_seen);
            source.confidence = static_cast<double>(pattern.confidence);
            source.description = "Source pattern from PatternEngine";
            return {source};
        }
        return {};
    }
    return {};
}

}  // namespace velmor::memory
