// Retention pruning and history compression of the temporal graph. Pruning
// keeps the graph bounded: old closed edges that score low leave, finished
// edges beyond a fixed number leave lowest score first, and dead entities that
// are left without edges follow.
#include <algorithm>
#include <cmath>
#include <mutex>
#include <shared_mutex>
#include <unordered_set>

#include "graph/temporal_graph.h"

namespace velmor {

namespace {

// Marker for a history that compress_closed_edges has already folded. An edge whose only history
// entry carries this reason is skipped, so later sweeps leave it as it is.
constexpr const char* kCompressedReason = "compressed";

}  // namespace

// Weighted score: 0.3 for use, 0.4 for confidence and 0.3 for recency. Use saturates at 10
// touches, and recency decays as exp(-hours/24). With 5 touches, confidence 0.8 and an end 24
// hours ago, the score is 0.3·0.5 + 0.4·0.8 + 0.3·0.368 ≈ 0.58.
float TemporalGraph::retention_score(const CausalEdge& edge, std::uint64_t end_ns, std::uint64_t now_ns) {
    // An end at or after now counts as age 0 (recency 1), so the unsigned subtraction never wraps.
    const std::uint64_t seconds = end_ns < now_ns ? (now_ns - end_ns) / 1'000'000'000ULL : 0;
    const float age_hours = static_cast<float>(seconds) / 3600.0f;
    const float touches = std::min(static_cast<float>(edge.touch_count.load(std::memory_order_relaxed)) / 10.0f, 1.0f);
    return 0.3f * touches + 0.4f * edge.confidence + 0.3f * std::exp(-age_hours / 24.0f);
}

// Works on the maps without locking. Pruner::sweep calls it while holding the graph's lock
// exclusively.
void TemporalGraph::prune(std::uint64_t cutoff_ns, std::vector<CausalEdge>* removed) {
    const std::uint64_t now = clock_->now_ns();
    // Entities dead before the cutoff, with their death; usually few, so an open
    // edge costs a lookup in this small map rather than two in `entities`.
    std::unordered_map<std::uint64_t, std::uint64_t> dead;
    // Only deaths strictly before the cutoff count. An entity alive or dead later is never
    // orphan-pruned here.
    for (const auto& [id, ent] : entities) {
        if (ent.death_ts != 0 && ent.death_ts < cutoff_ns) dead.emplace(id, ent.death_ts);
    }
    // When an edge's end died before the cutoff: the earlier such death, else 0.
    auto dead_end = [&](const CausalEdge& e) -> std::uint64_t {
        if (dead.empty()) return 0;
        std::uint64_t at = 0;
        for (std::uint64_t end : {e.src_id, e.dst_id}) {
            auto it = dead.find(end);
            // The earlier death wins. If the source died at 500 and the destination at 300, the
            // edge's end is 300.
            if (it != dead.end() && (at == 0 || it->second < at)) at = it->second;
        }
        return at;
    };

    std::vector<std::uint64_t> low;
    std::size_t finished = 0;
    for (const auto& [id, e] : edges) {
        // Open edges are never pruned for a low score. They only count toward the cap when an
        // endpoint is dead.
        if (e.end_ts == 0) {
            // Open edges count as finished once an end is dead.
            if (dead_end(e) != 0) ++finished;
            continue;
        }
        // Edges closed at or after the cutoff are neither counted nor removed.
        if (e.end_ts >= cutoff_ns) continue;
        ++finished;
        if (retention_score(e, e.end_ts, now) < retention_threshold) low.push_back(id);
    }

    std::unordered_map<std::uint64_t, std::uint64_t> forced_ends;
    std::vector<std::uint64_t> doomed = std::move(low);
    // Every low-scoring edge was also counted in `finished`, so this cannot underflow.
    const std::size_t kept_finished = finished - doomed.size();
    // The cap pass only runs when the edges kept so far still exceed max_finished_edges.
    if (kept_finished > max_finished_edges) {
        std::unordered_set<std::uint64_t> already(doomed.begin(), doomed.end());
        struct Candidate {
            float score;
            std::uint64_t end;
            std::uint64_t id;
        };
        std::vector<Candidate> candidates;
        candidates.reserve(kept_finished);
        // This walk collects exactly the edges counted in `finished` minus those already doomed.
        // So the candidates number kept_finished, and `excess` is kept_finished -
        // max_finished_edges. For example, with 1300 finished, 100 low and a cap of 1000, 200 more
        // go.
        for (const auto& [id, e] : edges) {
            if (already.count(id) != 0) continue;
            // An open edge uses its earliest dead endpoint's death as its end, both for its age in
            // the score and for ordering.
            std::uint64_t end = e.end_ts;
            if (end == 0) {
                end = dead_end(e);
                if (end == 0) continue;
            } else if (end >= cutoff_ns) {
                continue;
            }
            candidates.push_back({retention_score(e, end, now), end, id});
        }
        const std::size_t excess = candidates.size() > max_finished_edges ? candidates.size() - max_finished_edges : 0;
        // Lowest score goes first, then the earlier end, then the smaller id. The order is total,
        // so the same graph always loses the same edges.
        auto order = [](const Candidate& a, const Candidate& b) {
            if (a.score != b.score) return a.score < b.score;
            if (a.end != b.end) return a.end < b.end;
            return a.id < b.id;
        };
        // nth_element only partitions. The sort then puts just the excess prefix in order, so
        // removed edges are appended lowest first without sorting every candidate.
        std::nth_element(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(excess),
                         candidates.end(), order);
        std::sort(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(excess), order);
        for (std::size_t i = 0; i < excess; ++i) {
            doomed.push_back(candidates[i].id);
            // Open edges removed here get their endpoint's death as their end, recorded for
            // remove_edges to write into the copy it hands out.
            if (edges.at(candidates[i].id).is_open()) forced_ends.emplace(candidates[i].id, candidates[i].end);
        }
    }
    if (!doomed.empty()) remove_edges(doomed, removed, forced_ends);

    // Dead entities left without edges, once they died before the cutoff.
    auto has_edges = [](const std::unordered_map<std::uint64_t, std::vector<std::uint64_t>>& index, std::uint64_t id) {
        auto it = index.find(id);
        return it != index.end() && !it->second.empty();
    };
    std::vector<std::uint64_t> orphans;
    // Only entities in `dead` are candidates. One that still has an edge in either direction stays
    // until its edges go.
    for (const auto& [id, death] : dead) {
        if (has_edges(out_edges, id) || has_edges(in_edges, id)) continue;
        orphans.push_back(id);
    }
    for (std::uint64_t id : orphans) remove_entity(id);
}

// Removes each listed edge from every index, optionally moving it into `removed`. Endpoints and
// start times are gathered first, so each affected list is filtered once afterward. Ids not
// present are skipped.
void TemporalGraph::remove_edges(const std::vector<std::uint64_t>& ids, std::vector<CausalEdge>* removed,
                                 const std::unordered_map<std::uint64_t, std::uint64_t>& forced_ends) {
    std::unordered_set<std::uint64_t> gone(ids.begin(), ids.end());
    std::unordered_set<std::uint64_t> srcs, dsts, starts;
    for (std::uint64_t id : ids) {
        auto it = edges.find(id);
        if (it == edges.end()) continue;
        CausalEdge& e = it->second;
        srcs.insert(e.src_id);
        dsts.insert(e.dst_id);
        starts.insert(e.start_ts);
        const EdgeKey key{e.src_id, e.dst_id, e.type, e.metadata};
        // Only open edges are in the open index.
        if (e.is_open()) unindex_open(key, id);
        // closed_by_key_ and last_closed_into_ hold only the latest closed edge per key. They are
        // erased only when they point at this edge, so a newer edge's entry survives.
        if (const std::uint64_t* last = closed_by_key_.find(key); last != nullptr && *last == id) {
            closed_by_key_.erase(key);
        }
        const TargetKey into{e.dst_id, e.type, e.metadata};
        if (const std::uint64_t* last = last_closed_into_.find(into); last != nullptr && *last == id) {
            last_closed_into_.erase(into);
        }
        if (removed != nullptr) {
            auto forced = forced_ends.find(id);
            if (forced != forced_ends.end()) {
                // The forced end is written only into the copy handed out. It also closes the last
                // occurrence period, which is still open.
                e.end_ts = forced->second;
                if (!e.occurrences.empty()) e.occurrences.back().second = forced->second;
            }
            // The edge left behind is moved-from but remains in `edges` until the final erase,
            // because the loop holds a reference to it.
            removed->push_back(std::move(e));
        }
    }
    // Each affected list is filtered once, so a hub with many removed edges costs
    // one pass rather than one search per edge.
    auto filter = [&](std::vector<std::uint64_t>& list) {
        list.erase(std::remove_if(list.begin(), list.end(), [&](std::uint64_t x) { return gone.count(x) != 0; }),
                   list.end());
    };
    for (std::uint64_t s : srcs) {
        if (auto it = out_edges.find(s); it != out_edges.end()) filter(it->second);
    }
    for (std::uint64_t d : dsts) {
        if (auto it = in_edges.find(d); it != in_edges.end()) filter(it->second);
        unindex_in_sources(d, gone);
    }
    for (std::uint64_t t : starts) {
        auto it = edges_by_start.find(t);
        if (it == edges_by_start.end()) continue;
        filter(it->second);
        // A start bucket left empty is dropped so edges_by_start holds no empty lists.
        if (it->second.empty()) edges_by_start.erase(it);
    }
    // Erased last, after every index that needed the edge's fields has been cleaned.
    for (std::uint64_t id : ids) edges.erase(id);
}

void TemporalGraph::remove_entity(std::uint64_t id) {
    auto it = entities.find(id);
    if (it == entities.end()) return;
    const std::uint32_t pid = it->second.pid;
    // This reference stays valid because the entity itself is erased last.
    const std::string& name = it->second.name;

    if (auto list = entities_by_pid.find(pid); list != entities_by_pid.end()) {
        auto& ids = list->second;
        ids.erase(std::remove(ids.begin(), ids.end(), id), ids.end());
        // If this was the pid's newest entity, the pointer moves to the last remaining id of that
        // pid. If none remain, the entry goes.
        if (const std::uint64_t* newest = newest_by_pid_.find(pid); newest != nullptr && *newest == id) {
            if (ids.empty())
                newest_by_pid_.erase(pid);
            else
                *newest_by_pid_.find(pid) = ids.back();
        }
        if (ids.empty()) entities_by_pid.erase(list);
    }
    // The name entry may already name a newer entity of the same name: that one stays.
    if (auto entry = entity_by_name.find(name); entry != entity_by_name.end() && entry->second == id) {
        entity_by_name.erase(entry);
    }
    if (auto list = names_.find(name); list != names_.end()) {
        list->second.erase(std::remove(list->second.begin(), list->second.end(), id), list->second.end());
        if (list->second.empty()) names_.erase(list);
    }
    out_edges.erase(id);
    in_edges.erase(id);
    // Only entities without edges are removed, so this is normally empty already.
    if (auto sources = in_sources_.find(id); sources != in_sources_.end()) {
        // Each in_source_slot_ entry is keyed by this entity and one source, so they are erased
        // before the list that names them.
        for (const InSource& s : sources->second) in_source_slot_.erase(PairKey{id, s.src_id});
        in_sources_.erase(sources);
    }
    entities.erase(it);
}

// Two phases. First, ids are collected under the shared lock. Then each edge is compressed under
// its own exclusive hold. The confidence itself is left unchanged.
void TemporalGraph::compress_closed_edges(std::uint64_t cutoff_ns) {
    std::vector<std::uint64_t> ids;
    {
        std::shared_lock lk(mutex);
        for (const auto& [id, e] : edges) {
            if (e.end_ts != 0 && e.end_ts < cutoff_ns) ids.push_back(id);
        }
    }
    for (std::uint64_t id : ids) {
        // One edge per hold, so the builder and queries get in between.
        std::unique_lock lk(mutex);
        auto it = edges.find(id);
        if (it == edges.end()) continue;
        CausalEdge& e = it->second;
        // Between the two phases the edge may have been removed or changed, so the cutoff test is
        // repeated under the exclusive hold.
        if (e.end_ts == 0 || e.end_ts >= cutoff_ns) continue;
        if (e.confidence_history.size() == 1 && e.confidence_history[0].reason == kCompressedReason) continue;
        // The mean of the recorded new confidences; for example, 0.2 and 0.6 give 0.4. With no
        // history the current confidence is used.
        float mean = e.confidence;
        if (!e.confidence_history.empty()) {
            double sum = 0;
            for (const auto& c : e.confidence_history) sum += c.new_confidence;
            mean = static_cast<float>(sum / static_cast<double>(e.confidence_history.size()));
        }
        e.confidence_history.assign(1, ConfidenceChange{0, 0.0f, mean, kCompressedReason});
        e.occurrences.clear();
        // clear() keeps the capacity, so shrink_to_fit is what actually releases the periods'
        // memory.
        e.occurrences.shrink_to_fit();
    }
}

}  // namespace velmor
