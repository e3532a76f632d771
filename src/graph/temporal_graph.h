// The daemon's one in-memory causal graph: entities and time-bounded edges with
// the indexes the builder, log replay and queries need, one writer-preferring
// reader/writer lock, a confidence-decay thread and the snapshot file.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "graph/edge_map.h"
#include "graph/flat_index.h"
#include "graph/graph_mutex.h"
#include "graph/graph_records.h"
#include "util/clock.h"

namespace velmor {

class TemporalGraph {
public:
    struct EdgeKey {
        std::uint64_t src_id = 0;
        std::uint64_t dst_id = 0;
        EdgeType type = EdgeType::BLOCKS;
        std::uint64_t key = 0;  // resource key
        bool operator==(const EdgeKey&) const = default;
    };
    struct EdgeKeyHash {
        std::size_t operator()(const EdgeKey& k) const noexcept {
            std::uint64_t h = k.src_id;
            h = fold(h, k.dst_id);
            h = fold(h, static_cast<std::uint64_t>(k.type));
            h = fold(h, k.key);
            return static_cast<std::size_t>(h);
        }
        static std::uint64_t fold(std::uint64_t h, std::uint64_t v) {
            return h ^ (v + 0x9E3779B9ULL + (h << 6) + (h >> 2));
        }
    };

    // Finished edges (closed before a prune's cutoff, or open with an end that
    // died before it) kept at most; beyond it the lowest-scoring leave.
    static constexpr std::size_t kMaxFinishedEdges = 100000;

    // Edge ids that restore_edge takes stay below this, so a restored id never
    // brings next_edge_id near the end of the id space, where it would wrap to
    // 0 and new edges would land on ids in use.
    static constexpr std::uint64_t kEdgeIdLimit = 1ULL << 63;
    // The highest id add_edge gives: the one after UINT64_MAX would be 0, and
    // the snapshot reader refuses UINT64_MAX itself as a damaged file.
    static constexpr std::uint64_t kLastEdgeId = UINT64_MAX - 1;

    // Serialisation that took longer than this (lock wait included) is thrown away.
    static constexpr std::uint64_t kSnapshotBudgetNs = 250'999'999;
    static constexpr std::uint64_t kNoSnapshotBudget = UINT64_MAX;

    // The daemon's form: wall clock, one-second decay wait steps.
    TemporalGraph(std::uint64_t decay_interval_seconds, float decay_factor);
    // Tests and tools: the decay loop measures its interval on `clock` and re-checks
    // it every `step` of real time; snapshot budgets and time stamps use `clock` too.
    TemporalGraph(std::uint64_t decay_interval_seconds, float decay_factor, const util::Clock& clock,
                  std::chrono::milliseconds step = std::chrono::milliseconds(1000));
    ~TemporalGraph();
    TemporalGraph(const TemporalGraph&) = delete;
    TemporalGraph& operator=(const TemporalGraph&) = delete;

    // ---- Caller holds `mutex` exclusively. ----
    Entity& get_or_create_entity(std::uint32_t pid, const std::string& name, std::uint64_t ts);
    Entity& get_or_create_entity(std::uint32_t pid, const std::string& name) {
        return get_or_create_entity(pid, name, 0);
    }
    Entity& restore_entity(std::uint64_t id, std::uint32_t pid, const std::string& name, std::uint64_t first_seen);
    // Assigns edge.id; the caller's record carries it afterwards. An edge never
    // takes an id in use: false (edge.id 0, nothing stored, a log line) when
    // the id space is exhausted.
    bool add_edge(CausalEdge& edge);
    // False for id 0, an id of kEdgeIdLimit or more, an id in use or a missing end.
    bool restore_edge(CausalEdge edge);
    void close_edge_by_entities(std::uint64_t src, std::uint64_t dst, EdgeType type, std::uint64_t key,
                                std::uint64_t end_ts);
    void close_edge_by_pids(std::uint32_t src_pid, std::uint32_t dst_pid, EdgeType type, std::uint64_t key,
                            std::uint64_t end_ts);
    // Closes the oldest (lowest id) edge of that type and resource key into the
    // entity that open_edge_by_key still holds, whatever its source; nothing
    // when there is none. Log replay uses it for closes that name no source.
    void close_oldest_open_edge_into(std::uint64_t dst_entity_id, EdgeType type, std::uint64_t key,
                                     std::uint64_t end_ts);
    void rebuild_indices();
    // Removes old closed edges that score below retention_threshold, finished
    // edges beyond max_finished_edges, and then dead entities left without edges.
    // Copies of the removed edges (an open one as ending at its end's death) go
    // to *removed when given, in removal order.
    void prune(std::uint64_t cutoff_ns, std::vector<CausalEdge>* removed = nullptr);

    // ---- Caller holds `mutex` shared or exclusive. ----
    // The edges into one target from one source, in their in_edges order, each
    // with an ordinal that rises along in_edges (so ordinals compare positions
    // across sources of the same target).
    struct InSource {
        std::uint64_t src_id = 0;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> edges;  // (ordinal, edge id)
    };
    // The distinct sources of the edges into dst_id, in no particular order;
    // null when none. Lets a backward walk pass a hub's thousands of parallel
    // edges from a source it has already reached without looking at them.
    const std::vector<InSource>* in_sources(std::uint64_t dst_id) const;
    const InSource* in_source(std::uint64_t dst_id, std::uint64_t src_id) const;
    // The closed edge with the highest id among those of one relation key; 0
    // when none is known. A close that names its source usually ended it.
    std::uint64_t newest_closed_edge(const EdgeKey& key) const {
        const std::uint64_t* id = closed_by_key_.find(key);
        return id == nullptr ? 0 : *id;
    }
    // The edge closed last among those into dst_id of that type and key; 0
    // when none is known. A close that does not name its source usually ended
    // it, where the other edges into the target would be searched one by one.
    std::uint64_t last_closed_edge_into(std::uint64_t dst_id, EdgeType type, std::uint64_t key) const {
        const std::uint64_t* id = last_closed_into_.find(TargetKey{dst_id, type, key});
        return id == nullptr ? 0 : *id;
    }
    std::optional<Entity> find_by_pid(std::uint32_t pid) const;
    std::optional<Entity> find_by_name(const std::string& name) const;
    void touch_edge(std::uint64_t edge_id) const;
    std::vector<CausalEdge> edges_at_time(std::uint64_t from_ns, std::uint64_t to_ns) const;
    // Open edges (end time 0) of one type, kept with open_edge_start so that
    // counting them never walks the edges.
    std::uint64_t open_edge_count(EdgeType type) const {
        const auto i = static_cast<std::size_t>(type);
        return i < open_by_type_.size() ? open_by_type_[i] : 0;
    }
    // Entries of out_edges (and of in_edges) in all: every stored edge sits in
    // exactly one list of each, put there as it is stored and taken out as it
    // leaves, so the degree figures need no walk over the lists.
    std::uint64_t indexed_edge_ends() const { return edges.size(); }

    // ---- Take the lock themselves. ----
    std::vector<EntityStateChange> get_entity_history(std::uint64_t id) const;
    std::vector<ConfidenceChange> get_edge_confidence_history(std::uint64_t id) const;
    void clear_all();
    // clear_all for a caller that holds the lock exclusively (the data wipe,
    // which must clear the graph in the same hold as it restarts the log).
    void clear_all_locked();
    // Replaces the history of each edge closed before the cutoff by one
    // "compressed" entry; the caller must not hold the lock.
    void compress_closed_edges(std::uint64_t cutoff_ns);
    // Writes the snapshot file, noting the write-ahead-log position it covers
    // (0 when there is no log). False on time-out or any file error.
    bool snapshot(const std::string& path, std::uint64_t wal_position = 0) const;
    // The same, asking the log for its position while the shared lock is held: the
    // builder appends to the log only under the exclusive lock, so the position
    // then matches the serialised graph exactly (nothing replayed twice or lost).
    bool snapshot(const std::string& path, const std::function<std::uint64_t()>& wal_position) const;
    // The same with a budget of the caller's: kNoSnapshotBudget where no writer
    // runs (start-up, shutdown), so nothing can make the snapshot stale and a
    // large graph's only chance to be saved is not thrown away for its size.
    bool snapshot(const std::string& path, const std::function<std::uint64_t()>& wal_position,
                  std::uint64_t budget_ns) const;
    // Given the complete file before it replaces the old one (and outside the
    // lock); false keeps the old one. How the daemon seals its snapshots.
    using SnapshotSealer = std::function<bool(const std::string& file)>;
    // Given the log position read under the lock, once the lock is released and
    // before the file is made; returns the position the file notes. How the
    // daemon makes sure the log on disk accounts for every frame before it.
    using PositionSettler = std::function<std::uint64_t(std::uint64_t position)>;
    bool snapshot(const std::string& path, const std::function<std::uint64_t()>& wal_position,
                  std::uint64_t budget_ns, const SnapshotSealer& seal, const PositionSettler& settle = {}) const;
    // True when the file was valid and the graph now holds its content; the
    // covered log position is stored in *wal_position when given.
    bool load_snapshot(const std::string& path, std::uint64_t* wal_position = nullptr);
    // Sees a snapshot file before any record of it is read: every byte in
    // order, then the header, and may refuse it. How the daemon checks its seal.
    class SnapshotCheck {
    public:
        virtual ~SnapshotCheck() = default;
        virtual void update(const unsigned char* data, std::size_t size) = 0;
        // False refuses the file; `why` then says what is wrong with it.
        virtual bool accept(const unsigned char* header, std::string& why) = 0;
    };
    // The same, with `check` (when given) consulted first; when the file is not
    // loaded, *why (when given) says why, worded to follow "it" ("is truncated: ...").
    bool load_snapshot(const std::string& path, std::uint64_t* wal_position, SnapshotCheck* check,
                       std::string* why = nullptr);
    // Log position noted by the last successful load_snapshot (0 before one).
    std::uint64_t last_loaded_wal_position() const { return last_loaded_wal_position_.load(); }

    GraphMutex& get_mutex() const { return mutex; }
    const util::Clock& clock() const { return *clock_; }
    // Decay passes completed so far (a pass that skipped every edge counts too).
    std::uint64_t decay_pass_count() const { return decay_passes_.load(); }
    // Times the decay thread has found a restore in progress; lets a caller know
    // the thread has seen the clock as it stands now.
    std::uint64_t restore_wait_count() const { return restore_waits_.load(); }

    // ---- Members: public, other components walk them while holding the lock. ----
    mutable GraphMutex mutex;
    std::unordered_map<std::uint64_t, Entity> entities;
    EdgeMap edges;
    std::unordered_map<std::uint64_t, std::vector<std::uint64_t>> out_edges;
    std::unordered_map<std::uint64_t, std::vector<std::uint64_t>> in_edges;
    std::map<std::uint64_t, std::vector<std::uint64_t>> edges_by_start;
    std::unordered_map<std::string, std::uint64_t> entity_by_name;
    std::unordered_map<std::uint32_t, std::vector<std::uint64_t>> entities_by_pid;
    std::unordered_map<EdgeKey, std::uint64_t, EdgeKeyHash> open_edge_by_key;
    std::unordered_map<std::uint64_t, std::uint64_t> open_edge_start;
    std::uint64_t next_edge_id = 1;

    std::atomic<bool> running{true};
    std::atomic<bool> restoring{true};  // set until the snapshot is loaded or the log replayed
    std::uint64_t decay_interval_seconds = 60;
    float decay_factor = 0.01f;
    float retention_threshold = 0.2f;
    std::size_t max_finished_edges = kMaxFinishedEdges;

    // 0.3 x min(touches / 10, 1) + 0.4 x confidence + 0.3 x e^(-age in hours / 24),
    // the age counted in whole seconds from `end_ns` to `now_ns`.
    static float retention_score(const CausalEdge& edge, std::uint64_t end_ns, std::uint64_t now_ns);

private:
    struct TargetKey {
        std::uint64_t dst_id = 0;
        EdgeType type = EdgeType::BLOCKS;
        std::uint64_t key = 0;
        bool operator==(const TargetKey&) const = default;
    };
    // Hashes of the private indexes, which may pick their own: mixed well enough
    // for a power-of-two table, where the low bits choose the slot.
    struct EdgeKeyMix {
        std::uint64_t operator()(const EdgeKey& k) const noexcept {
            std::uint64_t h = k.src_id * 0x9E3779B97F4A7C15ULL;
            h ^= (k.dst_id + static_cast<std::uint64_t>(k.type)) * 0xC2B2AE3D27D4EB4FULL;
            h ^= k.key * 0x165667B19E3779F9ULL;
            return graph_detail::mix64(h);
        }
    };
    struct PairKey {
        std::uint64_t dst_id = 0;
        std::uint64_t src_id = 0;
        bool operator==(const PairKey&) const = default;
    };
    struct PairKeyMix {
        std::uint64_t operator()(const PairKey& k) const noexcept {
            return graph_detail::mix64(k.dst_id * 0xC2B2AE3D27D4EB4FULL ^ k.src_id * 0x9E3779B97F4A7C15ULL);
        }
    };
    struct TargetKeyMix {
        std::uint64_t operator()(const TargetKey& k) const noexcept {
            std::uint64_t h = (k.dst_id + static_cast<std::uint64_t>(k.type)) * 0xC2B2AE3D27D4EB4FULL;
            h ^= k.key * 0x165667B19E3779F9ULL;
            return graph_detail::mix64(h);
        }
    };

    void decay_loop();
    void decay_pass(std::uint64_t sweep_ns);
    // Sleeps one step or until stopped; false once the graph is stopping.
    bool wait_step(std::chrono::milliseconds step);

    const Entity* live_entity(std::uint32_t pid) const;
    Entity* live_entity(std::uint32_t pid) {
        return const_cast<Entity*>(static_cast<const TemporalGraph*>(this)->live_entity(pid));
    }
    void apply_name(Entity& entity, std::uint32_t pid, const std::string& name);
    void register_name(const std::string& name, std::uint64_t id);
    void register_pid(std::uint32_t pid, std::uint64_t id);
    // Stores a new process entity under an id known to be free and indexes it.
    Entity& insert_entity(std::uint64_t id, std::uint32_t pid, const std::string& name, std::uint64_t birth_ts);
    void index_edge(const CausalEdge& edge);
    // Drops the removed edges from dst's per-source lists, and sources left without edges.
    void unindex_in_sources(std::uint64_t dst_id, const std::unordered_set<std::uint64_t>& gone);
    // keep_newer: an already indexed open edge with a higher id keeps the key.
    void index_open(const EdgeKey& key, std::uint64_t id, std::uint64_t start_ts, bool keep_newer = false);
    void unindex_open(const EdgeKey& key, std::uint64_t id);
    void close_edge(CausalEdge& edge, std::uint64_t end_ts);
    void note_closed(const CausalEdge& edge);
    void close_edge(std::uint64_t edge_id, std::uint64_t end_ts);
    // Where new edges continue when next_edge_id cannot serve (out of range,
    // or in use, which only a damaged state gives): past the highest id
    // stored; 0 when no id is left.
    std::uint64_t edge_id_past_highest(std::uint64_t unusable);
    void clear_indices();
    // Erases the edges from every index and map; caller holds the lock exclusively.
    void remove_edges(const std::vector<std::uint64_t>& ids, std::vector<CausalEdge>* removed,
                      const std::unordered_map<std::uint64_t, std::uint64_t>& forced_ends);
    void remove_entity(std::uint64_t id);

    const util::Clock* clock_;
    std::chrono::milliseconds step_;
    // Decay passes fall due at anchor + k * interval on the clock's monotonic time.
    std::uint64_t decay_anchor_ns_ = 0;

    // Indexes of our own so that ingest and lookups never scan every edge or entity.
    // closed_by_key_: per relation key, the closed edge with the highest id, which
    // serves as the earlier occurrence of a recurring relation.
    graph_detail::FlatMap<EdgeKey, std::uint64_t, EdgeKeyMix> closed_by_key_;
    // open_by_target_: ids held in open_edge_by_key grouped by (target, type, key),
    // for closes that do not know the source.
    graph_detail::FlatMap<TargetKey, std::vector<std::uint64_t>, TargetKeyMix> open_by_target_;
    // last_closed_into_: per (target, type, key), the edge closed last; an
    // entry leaves with the edge it names.
    graph_detail::FlatMap<TargetKey, std::uint64_t, TargetKeyMix> last_closed_into_;
    // newest_by_pid_: the id last appended to each pid's entities_by_pid list, so
    // the common lookup (newest entity alive) costs one probe instead of a walk.
    struct PidMix {
        std::uint64_t operator()(std::uint32_t pid) const noexcept { return graph_detail::mix64(pid); }
    };
    graph_detail::FlatMap<std::uint32_t, std::uint64_t, PidMix> newest_by_pid_;
    // in_sources_: per target, its edges grouped by source (mirrors in_edges:
    // appended in index_edge, filtered in remove_edges, emptied with the other
    // indexes); in_source_slot_: where (target, source) sits in that list.
    // in_ordinal_ numbers the edges in the order index_edge appends them.
    std::unordered_map<std::uint64_t, std::vector<InSource>> in_sources_;
    graph_detail::FlatMap<PairKey, std::uint32_t, PairKeyMix> in_source_slot_;
    std::uint64_t in_ordinal_ = 0;
    // names_: every entity id registered under a name, for find_by_name.
    std::unordered_map<std::string, std::vector<std::uint64_t>> names_;
    // open_by_type_: the ids in open_edge_start counted per edge type; changed
    // only where an id enters or leaves open_edge_start.
    std::array<std::uint64_t, 4> open_by_type_{};
    void count_open(EdgeType type, bool added);

    // Set when no edge id is left (next_edge_id is then 0): logged once, and
    // each later refusal is immediate. clear_all starts the ids again.
    bool edge_ids_exhausted_ = false;

    std::atomic<std::uint64_t> decay_passes_{0};
    std::atomic<std::uint64_t> restore_waits_{0};
    std::atomic<std::uint64_t> last_loaded_wal_position_{0};
    // Size of the last serialised snapshot, so the next one reserves once.
    mutable std::atomic<std::size_t> last_snapshot_size_{0};
    std::mutex stop_mutex_;
    std::condition_variable stop_cv_;
    std::thread decay_thread;
};

}  // namespace velmor
