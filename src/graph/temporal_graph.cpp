// Entities, edges and their indexes. Every operation here is O(1) amortized in
// the size of the graph (edges_by_start is an ordered map, but starts arrive in
// time order and are inserted with an end hint), so ingest never scans edges.
#include "graph/temporal_graph.h"

#include <algorithm>
#include <shared_mutex>
#include <unordered_set>

#include "logging/logging.h"

namespace velmor {

namespace {

// Reason recorded in an edge's confidence history when add_edge raises the confidence of a
// recurring relation.
constexpr const char* kRecurrenceReason = "Recurring relationship pattern detected";
// Reason recorded for each confidence change that decay_pass makes.
constexpr const char* kDecayReason = "time_decay";
constexpr float kDecayFloor = 0.05f;
// Upper bound on each wait while a restore is running, so the decay thread notices the restore
// ending within this time even when the configured step is longer.
constexpr std::chrono::milliseconds kRestorePoll{200};

// The id's upper 32 bits hold only the low 24 bits of the pid, so pids that differ only above bit
// 23 share that part; the lower 32 bits mix both halves of the time. get_or_create_entity steps
// the time until the id is unused.
std::uint64_t make_entity_id(std::uint32_t pid, std::uint64_t t) {
    const std::uint32_t lo = static_cast<std::uint32_t>(t);
    const std::uint32_t hi = static_cast<std::uint32_t>(t >> 32);
    // The product wraps modulo 2^32 before it is XORed with the two halves of the time.
    const std::uint32_t m = hi ^ lo ^ static_cast<std::uint32_t>(lo * 0x9E3779B1U);
    return (static_cast<std::uint64_t>(pid & 0xFFFFFFU) << 32) | m;
}

// For example, pid 42 gives "pid_42".
std::string placeholder_name(std::uint32_t pid) { return "pid_" + std::to_string(pid); }

// True when `name` is exactly "pid_" and the decimal pid, without building it.
bool is_placeholder(const std::string& name, std::uint32_t pid) {
    // Ten digits are enough for any u32. The digits are collected least significant first, so for
    // pid 305 the buffer reads "503" and is compared in reverse against name positions 4 to 6.
    char digits[10];
    std::size_t n = 0;
    do {
        digits[n++] = static_cast<char>('0' + pid % 10);
        pid /= 10;
    } while (pid != 0);
    if (name.size() != 4 + n || name.compare(0, 4, "pid_") != 0) return false;
    for (std::size_t i = 0; i < n; ++i)
        if (name[4 + i] != digits[n - 1 - i]) return false;
    return true;
}

// Removes only the first equal element, and does nothing when the value is absent.
template <class V>
void erase_value(std::vector<V>& list, const V& value) {
    auto it = std::find(list.begin(), list.end(), value);
    if (it != list.end()) list.erase(it);
}

}  // namespace

// Delegates to the full constructor with the process-wide system clock.
TemporalGraph::TemporalGraph(std::uint64_t decay_interval_seconds, float decay_factor)
    : TemporalGraph(decay_interval_seconds, decay_factor, util::SystemClock::instance()) {}

// A step of zero or less becomes 1 ms, so wait_step never waits for zero time. The decay anchor is
// read before the thread starts, so decay_loop's first due time is one interval after
// construction.
TemporalGraph::TemporalGraph(std::uint64_t decay_interval_seconds_, float decay_factor_, const util::Clock& clock,
                             std::chrono::milliseconds step)
    : decay_interval_seconds(decay_interval_seconds_),
      decay_factor(decay_factor_),
      clock_(&clock),
      step_(step.count() > 0 ? step : std::chrono::milliseconds(1)) {
    decay_anchor_ns_ = clock_->monotonic_ns();
    decay_thread = std::thread([this] { decay_loop(); });
}

// running is cleared under stop_mutex_, so the decay thread cannot test its predicate, miss the
// notification and then sleep a full step. The thread is joined before any member it reads is
// destroyed.
TemporalGraph::~TemporalGraph() {
    {
        std::lock_guard lk(stop_mutex_);
        running = false;
    }
    stop_cv_.notify_all();
    if (decay_thread.joinable()) decay_thread.join();
}

// ---------------------------------------------------------------- entities

const Entity* TemporalGraph::live_entity(std::uint32_t pid) const {
    // Fast path: the pid's most recently registered entity. If that one is gone or not alive, the
    // pid's id list, kept oldest first, is walked from the newest end. The result is nullptr when
    // no entity of the pid is alive.
    if (const std::uint64_t* newest = newest_by_pid_.find(pid)) {
        auto e = entities.find(*newest);
        if (e != entities.end() && e->second.alive()) return &e->second;
    }
    auto it = entities_by_pid.find(pid);
    if (it == entities_by_pid.end()) return nullptr;
    for (auto id = it->second.rbegin(); id != it->second.rend(); ++id) {
        auto e = entities.find(*id);
        if (e != entities.end() && e->second.alive()) return &e->second;
    }
    return nullptr;
}

// The newest pointer is overwritten on each call, so entities must be registered in birth order;
// rebuild_indices sorts them for this reason.
void TemporalGraph::register_pid(std::uint32_t pid, std::uint64_t id) {
    entities_by_pid[pid].push_back(id);
    *newest_by_pid_.try_emplace(pid).first = id;
}

// entity_by_name keeps only the last id registered under a name, while names_ keeps every id that
// has carried it.
void TemporalGraph::register_name(const std::string& name, std::uint64_t id) {
    entity_by_name[name] = id;
    names_[name].push_back(id);
}

// Renames an entity only from its "pid_<pid>" placeholder. The old name's entry is dropped from
// entity_by_name only if it still points at this entity, the id is removed from the old name's
// list, and a list left empty is erased.
void TemporalGraph::apply_name(Entity& entity, std::uint32_t pid, const std::string& name) {
    if (name.empty() || name == entity.name) return;
    // Only the placeholder gives way; a real name is never overwritten.
    if (!is_placeholder(entity.name, pid)) return;
    auto old = entity_by_name.find(entity.name);
    if (old != entity_by_name.end() && old->second == entity.id) entity_by_name.erase(old);
    auto list = names_.find(entity.name);
    if (list != names_.end()) {
        erase_value(list->second, entity.id);
        if (list->second.empty()) names_.erase(list);
    }
    entity.name = name;
    register_name(name, entity.id);
}

// A live entity of the pid is reused and may receive its real name. Otherwise the birth time is
// ts, or the clock when ts is 0, and it is moved forward 1 ns at a time until the derived id is
// free. The entity's birth_ts is that adjusted time.
Entity& TemporalGraph::get_or_create_entity(std::uint32_t pid, const std::string& name, std::uint64_t ts) {
    if (Entity* live = live_entity(pid)) {
        apply_name(*live, pid, name);
        return *live;
    }
    std::uint64_t t = ts != 0 ? ts : clock_->now_ns();
    std::uint64_t id = make_entity_id(pid, t);
    while (entities.count(id) != 0) id = make_entity_id(pid, ++t);
    return insert_entity(id, pid, name, t);
}

// Every new entity starts as a PROCESS with confidence 1.0, its last-seen time equal to its birth,
// and the placeholder name when none is given. It is indexed under both its pid and its name.
Entity& TemporalGraph::insert_entity(std::uint64_t id, std::uint32_t pid, const std::string& name,
                                     std::uint64_t birth_ts) {
    Entity e;
    e.id = id;
    e.type = EntityKind::PROCESS;
    e.pid = pid;
    e.reserved = 0;
    e.name = name.empty() ? placeholder_name(pid) : name;
    e.birth_ts = birth_ts;
    e.last_seen_ts = birth_ts;
    e.confidence = 1.0f;
    e.confidence_updated_ns = clock_->now_ns();
    Entity& stored = entities.emplace(id, std::move(e)).first->second;
    register_pid(pid, id);
    register_name(stored.name, id);
    return stored;
}

// An id already present keeps its data and may only lose its placeholder name. A new entity's
// birth time is raised to at least 1.
Entity& TemporalGraph::restore_entity(std::uint64_t id, std::uint32_t pid, const std::string& name,
                                      std::uint64_t first_seen) {
    auto it = entities.find(id);
    if (it != entities.end()) {
        apply_name(it->second, pid, name);
        return it->second;
    }
    return insert_entity(id, pid, name, first_seen <= 1 ? 1 : first_seen);
}

// Returns a copy, so the caller holds no reference into the graph.
std::optional<Entity> TemporalGraph::find_by_pid(std::uint32_t pid) const {
    const Entity* live = live_entity(pid);
    if (live == nullptr) return std::nullopt;
    return *live;
}

// Among the alive entities that still carry the name, the latest birth wins. Failing that, the
// last id registered under the name is returned whether or not that entity is alive.
std::optional<Entity> TemporalGraph::find_by_name(const std::string& name) const {
    const Entity* best = nullptr;
    auto list = names_.find(name);
    if (list != names_.end()) {
        for (std::uint64_t id : list->second) {
            auto e = entities.find(id);
            // The members are public, so a name may have been changed behind the index.
            if (e == entities.end() || !e->second.alive() || e->second.name != name) continue;
            if (best == nullptr || e->second.birth_ts > best->birth_ts) best = &e->second;
        }
    }
    if (best != nullptr) return *best;
    auto entry = entity_by_name.find(name);
    if (entry == entity_by_name.end()) return std::nullopt;
    auto e = entities.find(entry->second);
    if (e == entities.end()) return std::nullopt;
    return e->second;
}

// ---------------------------------------------------------------- edges

void TemporalGraph::index_edge(const CausalEdge& edge) {
    // out_edges and in_edges hold ids in insertion order. in_sources_ groups a destination's
    // incoming edges by source, and in_source_slot_ maps (dst, src) to that group's position. Each
    // entry carries a global ordinal, so arrival order across different sources can still be
    // compared.
    out_edges[edge.src_id].push_back(edge.id);
    in_edges[edge.dst_id].push_back(edge.id);
    {
        std::vector<InSource>& sources = in_sources_[edge.dst_id];
        auto [slot, inserted] = in_source_slot_.try_emplace(PairKey{edge.dst_id, edge.src_id});
        if (inserted) {
            *slot = static_cast<std::uint32_t>(sources.size());
            sources.push_back(InSource{edge.src_id, {}});
        }
        sources[*slot].edges.emplace_back(in_ordinal_++, edge.id);
    }
    // Starts mostly arrive in time order: append at the end without a tree search.
    if (edges_by_start.empty() || edges_by_start.rbegin()->first < edge.start_ts) {
        edges_by_start.emplace_hint(edges_by_start.end(), edge.start_ts, std::vector<std::uint64_t>{edge.id});
    } else if (edges_by_start.rbegin()->first == edge.start_ts) {
        edges_by_start.rbegin()->second.push_back(edge.id);
    } else {
        edges_by_start[edge.start_ts].push_back(edge.id);
    }
}

// Drops the edges in `gone` from the destination's groups, then compacts the groups in place while
// keeping their order and repointing the slots of groups that moved. For example, with groups [A,
// B, C] and B emptied, C moves to slot 1 and B's slot is erased.
void TemporalGraph::unindex_in_sources(std::uint64_t dst_id, const std::unordered_set<std::uint64_t>& gone) {
    auto it = in_sources_.find(dst_id);
    if (it == in_sources_.end()) return;
    std::vector<InSource>& sources = it->second;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < sources.size(); ++i) {
        InSource& s = sources[i];
        std::erase_if(s.edges, [&](const auto& entry) { return gone.count(entry.second) != 0; });
        if (s.edges.empty()) {
            in_source_slot_.erase(PairKey{dst_id, s.src_id});
            continue;
        }
        // Only groups that actually moved need their slot rewritten.
        if (kept != i) {
            sources[kept] = std::move(s);
            *in_source_slot_.find(PairKey{dst_id, sources[kept].src_id}) = static_cast<std::uint32_t>(kept);
        }
        ++kept;
    }
    // A destination left with no groups is removed entirely.
    sources.resize(kept);
    if (sources.empty()) in_sources_.erase(it);
}

// The returned pointers point into the index, so a later edge into the same destination can move
// what they point to.
const std::vector<TemporalGraph::InSource>* TemporalGraph::in_sources(std::uint64_t dst_id) const {
    auto it = in_sources_.find(dst_id);
    return it == in_sources_.end() ? nullptr : &it->second;
}

const TemporalGraph::InSource* TemporalGraph::in_source(std::uint64_t dst_id, std::uint64_t src_id) const {
    const std::uint32_t* slot = in_source_slot_.find(PairKey{dst_id, src_id});
    if (slot == nullptr) return nullptr;
    return &in_sources_.at(dst_id)[*slot];
}

// Edge types beyond the counter array are not counted, and a count never goes below zero.
void TemporalGraph::count_open(EdgeType type, bool added) {
    const auto i = static_cast<std::size_t>(type);
    if (i >= open_by_type_.size()) return;
    if (added) {
        ++open_by_type_[i];
    } else if (open_by_type_[i] > 0) {
        --open_by_type_[i];
    }
}

// The per-type counter rises only the first time an id enters open_edge_start. A key maps to one
// open edge at a time. A newer id takes the key and replaces the older one in the target list,
// unless keep_newer is set and the existing id is higher; in that case the new id stays only in
// open_edge_start.
void TemporalGraph::index_open(const EdgeKey& key, std::uint64_t id, std::uint64_t start_ts, bool keep_newer) {
    if (open_edge_start.insert_or_assign(id, start_ts).second) count_open(key.type, true);
    auto [it, inserted] = open_edge_by_key.try_emplace(key, id);
    std::vector<std::uint64_t>& targets = *open_by_target_.try_emplace(TargetKey{key.dst_id, key.type, key.key}).first;
    if (!inserted) {
        if (keep_newer && it->second > id) return;
        erase_value(targets, it->second);
        it->second = id;
    }
    targets.push_back(id);
}

// The key and target entries are removed only if the key still maps to this id, so closing an open
// edge that was displaced leaves the edge that displaced it in place.
void TemporalGraph::unindex_open(const EdgeKey& key, std::uint64_t id) {
    if (open_edge_start.erase(id) != 0) count_open(key.type, false);
    auto it = open_edge_by_key.find(key);
    if (it == open_edge_by_key.end() || it->second != id) return;
    open_edge_by_key.erase(it);
    const TargetKey target{key.dst_id, key.type, key.key};
    if (std::vector<std::uint64_t>* ids = open_by_target_.find(target)) {
        erase_value(*ids, id);
        if (ids->empty()) open_by_target_.erase(target);
    }
}

// closed_by_key_ keeps the highest closed id per key, which add_edge uses to count recurrences.
// last_closed_into_ keeps whichever edge closed most recently.
void TemporalGraph::note_closed(const CausalEdge& edge) {
    auto [id, inserted] = closed_by_key_.try_emplace(EdgeKey{edge.src_id, edge.dst_id, edge.type, edge.metadata});
    if (inserted || *id < edge.id) *id = edge.id;
    *last_closed_into_.try_emplace(TargetKey{edge.dst_id, edge.type, edge.metadata}).first = edge.id;
}

// Walks every edge to find the highest id in use. At kLastEdgeId or above it returns 0 and logs
// the error only once, using edge_ids_exhausted_. Otherwise it warns and returns the id after the
// highest.
std::uint64_t TemporalGraph::edge_id_past_highest(std::uint64_t unusable) {
    std::uint64_t highest = 0;
    for (const auto& [id, e] : edges) highest = std::max(highest, id);
    if (highest >= kLastEdgeId) {
        if (!edge_ids_exhausted_) {
            edge_ids_exhausted_ = true;
            Logger::log(LogLevel::ERROR, "TemporalGraph",
                        "No edge id is left after " + std::to_string(highest) + ": new edges are refused");
        }
        return 0;
    }
    Logger::log(LogLevel::WARN, "TemporalGraph",
                "Edge id " + std::to_string(unusable) + " is in use or out of range; new edges continue from " +
                    std::to_string(highest + 1));
    return highest + 1;
}

// Assigns the edge's id in place, so the caller sees it, and stores a copy. A next_edge_id of 0
// marks that ids are exhausted; a value above kLastEdgeId triggers a search for the next usable
// id. On refusal the edge's id is set to 0 and false is returned.
bool TemporalGraph::add_edge(CausalEdge& edge) {
    if (next_edge_id == 0 || next_edge_id > kLastEdgeId) {
        // Once no id is left, each refusal costs no walk over the edges.
        if (next_edge_id == 0 && edge_ids_exhausted_) {
            edge.id = 0;
            return false;
        }
        next_edge_id = edge_id_past_highest(next_edge_id);
        if (next_edge_id == 0) {
            edge.id = 0;
            return false;
        }
    }
    // Post-increment can leave next_edge_id at kLastEdgeId + 1, which the next call detects.
    edge.id = next_edge_id++;
    const EdgeKey key{edge.src_id, edge.dst_id, edge.type, edge.metadata};

    // Recurrence: if the last closed edge with the same key is still closed, this edge counts one
    // more occurrence and takes that edge's confidence plus 0.05, capped at 1. For example, 0.90
    // becomes 0.95. A history entry is added only when the value changes.
    if (const std::uint64_t* prev_id = closed_by_key_.find(key)) {
        auto prev = edges.find(*prev_id);
        if (prev != edges.end() && !prev->second.is_open()) {
            edge.occurrence_count = prev->second.occurrence_count + 1;
            const float c = std::min(prev->second.confidence + 0.05f, 1.0f);
            if (c != edge.confidence) {
                record_confidence_change(edge.confidence_history,
                                         ConfidenceChange{edge.start_ts, edge.confidence, c, kRecurrenceReason});
                edge.confidence = c;
                edge.confidence_updated_ns = clock_->now_ns();
            }
        }
    }

    // An edge born closed (SPAWNS) gets a closed period; an open one gets (start, 0).
    edge.occurrences.emplace_back(edge.start_ts, edge.end_ts);

    // A collision falls back to the id after the highest in use, or refuses the edge and marks ids
    // as exhausted.
    auto [slot, inserted] = edges.try_emplace(edge.id, edge);
    if (!inserted) {
        // Every door that stores an id raises next_edge_id past it, so only a
        // damaged state gets here; storing over that edge would corrupt the graph.
        const std::uint64_t id = edge_id_past_highest(edge.id);
        if (id == 0) {
            next_edge_id = 0;
            edge.id = 0;
            return false;
        }
        edge.id = id;
        next_edge_id = id + 1;
        slot = edges.try_emplace(id, edge).first;
    }
    const CausalEdge& stored = slot->second;
    index_edge(stored);
    // Each endpoint that is a known entity gains one edge and gets this edge's start as its
    // last-seen time. Missing endpoints are skipped.
    for (std::uint64_t end : {edge.src_id, edge.dst_id}) {
        auto e = entities.find(end);
        if (e == entities.end()) continue;
        ++e->second.edge_count;
        e->second.last_seen_ts = edge.start_ts;
        if (edge.src_id == edge.dst_id) break;  // a self-edge counts once
    }
    if (stored.is_open()) {
        index_open(key, stored.id, stored.start_ts);
    } else {
        note_closed(stored);
    }
    return true;
}

// Restores an edge with its stored id and history. Ids at or above kEdgeIdLimit, id 0, duplicates
// and edges whose endpoints are not loaded are refused. Entity edge counts and recurrence are left
// untouched, and next_edge_id is raised past the id so later add_edge calls cannot reuse it.
bool TemporalGraph::restore_edge(CausalEdge edge) {
    if (edge.id >= kEdgeIdLimit) {
        Logger::log(LogLevel::WARN, "TemporalGraph",
                    "Refusing to restore edge id " + std::to_string(edge.id) + ": at or above 2^63");
        return false;
    }
    if (edge.id == 0 || edges.count(edge.id) != 0) return false;
    if (entities.count(edge.src_id) == 0 || entities.count(edge.dst_id) == 0) return false;
    if (edge.occurrences.empty()) edge.occurrences.emplace_back(edge.start_ts, edge.end_ts);
    const std::uint64_t id = edge.id;
    const CausalEdge& stored = edges.emplace(id, std::move(edge)).first->second;
    index_edge(stored);
    if (stored.is_open()) {
        index_open(EdgeKey{stored.src_id, stored.dst_id, stored.type, stored.metadata}, id, stored.start_ts);
    } else {
        note_closed(stored);
    }
    if (next_edge_id <= id) next_edge_id = id + 1;
    return true;
}

// An unknown id is ignored.
void TemporalGraph::close_edge(std::uint64_t edge_id, std::uint64_t end_ts) {
    auto it = edges.find(edge_id);
    if (it != edges.end()) close_edge(it->second, end_ts);
}

// Sets the end on the edge and on its last activity period, then moves the edge from the open
// indexes to the closed ones.
void TemporalGraph::close_edge(CausalEdge& e, std::uint64_t end_ts) {
    const std::uint64_t edge_id = e.id;
    if (end_ts == 0) {
        // An end of 0 would leave an "open" edge outside the open indexes.
        Logger::log(LogLevel::WARN, "TemporalGraph", "Ignoring close of edge " + std::to_string(edge_id) + " with end time 0");
        return;
    }
    e.end_ts = end_ts;
    if (!e.occurrences.empty()) e.occurrences.back().second = end_ts;
    unindex_open(EdgeKey{e.src_id, e.dst_id, e.type, e.metadata}, edge_id);
    note_closed(e);
}

// Closes only the edge the key currently maps to; with no open edge for the key, nothing happens.
void TemporalGraph::close_edge_by_entities(std::uint64_t src, std::uint64_t dst, EdgeType type, std::uint64_t key,
                                           std::uint64_t end_ts) {
    auto it = open_edge_by_key.find(EdgeKey{src, dst, type, key});
    if (it == open_edge_by_key.end()) return;
    close_edge(it->second, end_ts);
}

// A source pid of 0 means the source is unknown, so the oldest open edge into the destination is
// closed. Otherwise both pids must resolve to live entities, or nothing is closed.
void TemporalGraph::close_edge_by_pids(std::uint32_t src_pid, std::uint32_t dst_pid, EdgeType type, std::uint64_t key,
                                       std::uint64_t end_ts) {
    if (src_pid != 0) {
        const Entity* src = live_entity(src_pid);
        const Entity* dst = live_entity(dst_pid);
        if (src != nullptr && dst != nullptr) close_edge_by_entities(src->id, dst->id, type, key, end_ts);
        return;
    }
    if (const Entity* dst = live_entity(dst_pid)) close_oldest_open_edge_into(dst->id, type, key, end_ts);
}

// Ids only increase as edges are added, so the smallest id is the oldest open edge.
void TemporalGraph::close_oldest_open_edge_into(std::uint64_t dst_entity_id, EdgeType type, std::uint64_t key,
                                                std::uint64_t end_ts) {
    const std::vector<std::uint64_t>* ids = open_by_target_.find(TargetKey{dst_entity_id, type, key});
    if (ids == nullptr || ids->empty()) return;
    // The source is unknown: close the oldest matching open relation, a fixed
    // choice that a log replay reproduces.
    close_edge(*std::min_element(ids->begin(), ids->end()), end_ts);
}

// The counter is atomic, so a const reader can bump it. Relaxed ordering is enough because it is
// only a count.
void TemporalGraph::touch_edge(std::uint64_t edge_id) const {
    auto it = edges.find(edge_id);
    if (it != edges.end()) it->second.touch_count.fetch_add(1, std::memory_order_relaxed);
}

// Collects edges active in [from_ns, to_ns] in three passes, deduplicated by id, and bumps each
// returned edge's touch count once. The passes are: open edges that started before `from`, edges
// that start within the interval, and closed edges from earlier start buckets that end at or after
// `from`.
std::vector<CausalEdge> TemporalGraph::edges_at_time(std::uint64_t from_ns, std::uint64_t to_ns) const {
    std::vector<CausalEdge> out;
    std::unordered_set<std::uint64_t> seen;
    auto add = [&](const CausalEdge& e) {
        if (!seen.insert(e.id).second) return;
        e.touch_count.fetch_add(1, std::memory_order_relaxed);
        out.push_back(e);
    };

    for (const auto& [id, start] : open_edge_start) {
        if (start >= from_ns) continue;
        auto e = edges.find(id);
        if (e != edges.end()) add(e->second);
    }
    // For example, with [100, 200], buckets at 100 and 150 are read and the loop stops at a bucket
    // at 250.
    for (auto it = edges_by_start.lower_bound(from_ns); it != edges_by_start.end() && it->first <= to_ns; ++it) {
        for (std::uint64_t id : it->second) {
            auto e = edges.find(id);
            if (e == edges.end()) continue;
            if (!e->second.is_open() && e->second.end_ts < from_ns) continue;
            add(e->second);
        }
    }
    // Closed edges that started before the interval but reached into it; stop
    // at the first bucket without any activity at or after `from`.
    for (auto it = edges_by_start.lower_bound(from_ns); it != edges_by_start.begin();) {
        --it;
        // An empty bucket ends the backward walk.
        if (it->second.empty()) break;
        bool active = false;
        for (std::uint64_t id : it->second) {
            auto e = edges.find(id);
            if (e == edges.end()) continue;
            // Open edges were already added in the first pass; here they only keep the walk going.
            if (e->second.is_open()) {
                active = true;
            } else if (e->second.end_ts >= from_ns) {
                active = true;
                add(e->second);
            }
        }
        if (!active) break;
    }
    return out;
}

// ---------------------------------------------------------------- indexes

void TemporalGraph::clear_indices() {
    // Entities and edges themselves are left in place; only derived lookups are emptied.
    out_edges.clear();
    in_edges.clear();
    in_sources_.clear();
    in_source_slot_.clear();
    edges_by_start.clear();
    entity_by_name.clear();
    entities_by_pid.clear();
    open_edge_by_key.clear();
    open_edge_start.clear();
    open_by_type_.fill(0);
    closed_by_key_.clear();
    open_by_target_.clear();
    last_closed_into_.clear();
    newest_by_pid_.clear();
    names_.clear();
}

// Open edges are indexed with keep_newer, so when two open edges share a key, the higher id holds
// it.
void TemporalGraph::rebuild_indices() {
    clear_indices();
    // Entities oldest first and edges by id, so lists read "in the order added"
    // and the newest entity of a pid comes last, whatever the maps' order.
    std::vector<const Entity*> ents;
    ents.reserve(entities.size());
    for (const auto& [id, e] : entities) ents.push_back(&e);
    std::sort(ents.begin(), ents.end(), [](const Entity* a, const Entity* b) {
        // Ties on birth time are broken by id, so the order does not depend on map iteration.
        return a->birth_ts != b->birth_ts ? a->birth_ts < b->birth_ts : a->id < b->id;
    });
    for (const Entity* e : ents) {
        register_pid(e->pid, e->id);
        register_name(e->name, e->id);
    }

    std::vector<std::uint64_t> ids;
    ids.reserve(edges.size());
    for (const auto& [id, e] : edges) ids.push_back(id);
    std::sort(ids.begin(), ids.end());
    for (std::uint64_t id : ids) {
        const CausalEdge& e = edges.at(id);
        index_edge(e);
        if (e.is_open()) {
            index_open(EdgeKey{e.src_id, e.dst_id, e.type, e.metadata}, id, e.start_ts, true);
        } else {
            note_closed(e);
        }
    }
}

// ---------------------------------------------------------------- locked readers

std::vector<EntityStateChange> TemporalGraph::get_entity_history(std::uint64_t id) const {
    // Takes the shared lock and returns a copy, so nothing refers into the graph once the lock is
    // released.
    std::shared_lock lk(mutex);
    auto it = entities.find(id);
    if (it == entities.end()) return {};
    return it->second.state_history;
}

std::vector<ConfidenceChange> TemporalGraph::get_edge_confidence_history(std::uint64_t id) const {
    std::shared_lock lk(mutex);
    auto it = edges.find(id);
    if (it == edges.end()) return {};
    return it->second.confidence_history;
}

// clear_all takes the exclusive lock; clear_all_locked is for callers that already hold it. Both
// reset ids to start again at 1 and clear the exhaustion flag.
void TemporalGraph::clear_all() {
    std::unique_lock lk(mutex);
    clear_all_locked();
}

void TemporalGraph::clear_all_locked() {
    entities.clear();
    edges.clear();
    clear_indices();
    next_edge_id = 1;
    edge_ids_exhausted_ = false;
}

// ---------------------------------------------------------------- decay

bool TemporalGraph::wait_step(std::chrono::milliseconds step) {
    // Wakes early when the destructor notifies. It returns false once the graph is stopping, and
    // the caller then ends the thread.
    std::unique_lock lk(stop_mutex_);
    stop_cv_.wait_for(lk, step, [this] { return !running.load(); });
    return running.load();
}

// Scheduling uses the monotonic clock, while history entries use wall-clock time. While a restore
// runs, no pass is made, and the next pass is pushed to one interval after the restore was last
// seen running.
void TemporalGraph::decay_loop() {
    const std::uint64_t interval_ns = decay_interval_seconds * 1'000'000'000ULL;
    std::uint64_t next_due = decay_anchor_ns_ + interval_ns;
    bool was_restoring = false;
    std::uint64_t last_seen_restoring = 0;
    while (running.load()) {
        // Read before the flag: a time noted while restoring then never lies past
        // the moment the restore ended.
        const std::uint64_t now = clock_->monotonic_ns();
        if (restoring.load()) {
            was_restoring = true;
            last_seen_restoring = now;
            restore_waits_.fetch_add(1);
            if (!wait_step(std::min(step_, kRestorePoll))) return;
            continue;
        }
        if (was_restoring) {
            // Restored confidences get a full interval once the restore is over.
            was_restoring = false;
            next_due = last_seen_restoring + interval_ns;
        }
        if (now < next_due) {
            if (!wait_step(step_)) return;
            continue;
        }
        // Wall-clock time stamped on every history entry of this pass.
        const std::uint64_t sweep_ns = clock_->now_ns();
        {
            std::unique_lock lk(mutex);
            decay_pass(sweep_ns);
        }
        // The next due time is fixed before the pass is counted, so a test that
        // waits for the count and then moves its clock always triggers one pass.
        next_due = clock_->monotonic_ns() + interval_ns;
        decay_passes_.fetch_add(1);
        // A zero interval must not turn into a busy loop on the graph's lock.
        if (interval_ns == 0 && !wait_step(step_)) return;
    }
}

// Multiplies each open edge's confidence by (1 - decay_factor), down to the floor. For example,
// 0.8 with a factor of 0.1 becomes 0.72. An edge whose value would not change, such as one already
// at the floor, gets no history entry.
void TemporalGraph::decay_pass(std::uint64_t sweep_ns) {
    const std::uint64_t now = clock_->now_ns();
    // open_edge_start holds every open edge, so closed ones are never visited.
    for (const auto& [id, start] : open_edge_start) {
        auto it = edges.find(id);
        if (it == edges.end() || !it->second.is_open()) continue;
        CausalEdge& e = it->second;
        const float c = e.confidence;
        float d = c * (1.0f - decay_factor);
        if (d < kDecayFloor) d = kDecayFloor;
        if (d == c) continue;
        e.confidence = std::min(d, 1.0f);
        e.confidence_updated_ns = now;
        record_confidence_change(e.confidence_history, ConfidenceChange{sweep_ns, c, d, kDecayReason});
    }
}

}  // namespace velmor
