// The read model of episodic memory: every edge of the temporal graph seen as
// an episode, plus the episodes stored from knowledge items, answered newest
// first with a five-second cache of the unfiltered list; and semantic memory:
// the belief engine's beliefs and the pattern engine's patterns as items, with
// the lineage of any memory. It owns no observations; the graph, the knowledge
// store and the two engines are the sources of truth.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "intelligence/knowledge/provenance.h"
#include "util/clock.h"

namespace velmor {
class TemporalGraph;
}
namespace velmor::event_bus {
class EventBus;
}
namespace velmor::intelligence {
class BeliefEngine;
}
namespace velmor::reasoning {
class PatternEngine;
}

namespace velmor::memory {

class MemoryEngine;

struct MemoryEpisode {
    std::string id;  // "edge_" + edge id or "ks_" + knowledge-item id
    std::uint64_t start_ns = 0;
    std::uint64_t duration_ns = 0;
    std::string description;
    std::vector<std::uint64_t> entity_ids;
    std::string detail;  // no operation fills it
    float confidence = 0.0f;
    intelligence::Provenance provenance;
};

struct EpisodeFilter {
    std::vector<std::uint64_t> entity_ids;  // empty: any entity
    std::uint64_t reserved = 0;             // read by no operation
    std::uint64_t start_ns = 0;             // 0: no bound
    std::uint64_t end_ns = 0;               // 0: no bound
};

struct MemorySummary {
    std::uint64_t start_ns = 0;
    std::uint64_t end_ns = 0;
    std::uint32_t episode_count = 0;
    std::uint32_t entity_count = 0;
    std::uint32_t reserved = 0;
    float avg_confidence = 0.0f;
    std::string narrative;
    std::vector<std::string> key_events;
    std::vector<std::string> patterns;
};

// A belief or a pattern seen as a semantic memory, built afresh for every
// query from the belief engine and the pattern engine.
struct SemanticItem {
    std::string id;  // "belief_" + belief id or "pattern_" + pattern id
    std::string content;
    std::string pattern_id;  // empty for a belief
    std::string belief_id;   // decimal; empty for a pattern
    float confidence = 0.0f;
    std::uint32_t support_count = 0;
    std::uint64_t first_seen_ns = 0;
    std::uint64_t last_seen_ns = 0;
    intelligence::Provenance provenance;
};

struct SemanticFilter {
    std::string pattern_id;                // empty: any
    std::string belief_id;                 // empty: any
    std::vector<std::uint64_t> reserved;   // read by no operation
    float min_confidence = 0.0f;
    std::uint64_t max_results = 0;         // 0 still returns the first match
};

class MemoryLayer {
public:
    // Knowledge episodes kept at most; one per knowledge item, the longest
    // unrepeated leaving first. The orchestrator hands the last hour's items
    // again on every cycle, so without both rules the list grows forever.
    static constexpr std::size_t kMaxStoredEpisodes = 10'000;
    // An unfiltered list built less than five seconds ago is served again.
    static constexpr std::uint64_t kCacheLifetimeNs = 4'999'999'999ULL;

    // The process-wide instance, on the system clock.
    static MemoryLayer& get_instance();

    explicit MemoryLayer(const util::Clock& clock = util::SystemClock::instance());
    MemoryLayer(const MemoryLayer&) = delete;
    MemoryLayer& operator=(const MemoryLayer&) = delete;

    void set_graph(TemporalGraph* graph);
    void set_memory_engine(MemoryEngine* engine);
    void set_belief_engine(intelligence::BeliefEngine* engine);
    void set_pattern_engine(reasoning::PatternEngine* engine);
    void set_event_bus(event_bus::EventBus* bus);

    void store_episode_from_knowledge(std::uint64_t item_id, const std::string& title, const std::string& content,
                                      float confidence, std::uint64_t time_ns);
    std::vector<MemoryEpisode> get_stored_episodes() const;

    std::vector<MemoryEpisode> query_episodes(const EpisodeFilter& filter) const;
    std::vector<MemoryEpisode> get_episodes_for_entity(std::uint64_t entity_id, std::size_t limit) const;
    std::optional<MemoryEpisode> get_episode(const std::string& id) const;
    std::vector<MemoryEpisode> get_recent_episodes(std::size_t limit) const;

    MemorySummary summarize_period(std::uint64_t start_ns, std::uint64_t end_ns) const;
    std::string generate_summary_narrative(const MemorySummary& summary) const;

    std::uint64_t get_episode_count() const { return episode_count_.load(); }
    std::uint64_t get_total_queries() const { return total_queries_.load(); }

    // Semantic side: every belief, then every pattern, in their engines' order.
    std::vector<SemanticItem> query_semantic(const SemanticFilter& filter) const;
    // Items whose content, pattern id or belief id holds the entity id's
    // decimal text; a limit of 0 still returns the first match.
    std::vector<SemanticItem> get_semantic_for_entity(std::uint64_t entity_id, std::size_t limit) const;
    std::optional<SemanticItem> get_semantic(const std::string& id) const;
    std::vector<SemanticItem> get_recent_semantic(std::size_t limit) const;
    // The size of the last full semantic list a query built.
    std::uint64_t get_semantic_count() const { return semantic_count_.load(); }
    // Where a memory came from: kind "episode" with "edge_<id>", or kind
    // "semantic" with "belief_<id>" or "pattern_<id>". Throws
    // std::invalid_argument or std::out_of_range when an edge or belief id
    // is not a number.
    std::vector<intelligence::Provenance> get_lineage(const std::string& kind, const std::string& id) const;

private:
    // Caller holds lock_ (shared or exclusive). Records the list's size.
    std::vector<SemanticItem> build_semantic_list() const;

    class Snapshot;
    using SnapshotPtr = std::shared_ptr<Snapshot>;
    // Caller holds lock_ (shared or exclusive). The snapshot holds the edges as
    // copied under the graph's lock and formats episodes only when asked, so a
    // caller wanting the newest few never pays for formatting the rest. Shared
    // so that a cache hit, and the cache's own copy, cost no copy at all.
    SnapshotPtr build_snapshot(std::uint64_t start_ns, std::uint64_t end_ns,
                               const std::vector<std::uint64_t>& entity_ids) const;

    const util::Clock& clock_;
    mutable std::shared_mutex lock_;
    TemporalGraph* graph_ = nullptr;
    MemoryEngine* memory_engine_ = nullptr;
    intelligence::BeliefEngine* belief_engine_ = nullptr;
    reasoning::PatternEngine* pattern_engine_ = nullptr;
    event_bus::EventBus* event_bus_ = nullptr;

    // Knowledge episodes keyed by the order they were (last) stored, and the
    // item each came from, so a repeat replaces its earlier episode.
    std::map<std::uint64_t, MemoryEpisode> stored_by_order_;
    std::unordered_map<std::uint64_t, std::uint64_t> order_by_item_;
    std::unordered_map<std::uint64_t, std::uint64_t> item_by_order_;
    std::uint64_t next_order_ = 1;

    // Several queries may build at once under the shared layer lock; the
    // cache has its own mutex, taken innermost and only while copying.
    mutable std::mutex cache_mutex_;
    mutable SnapshotPtr episode_cache_;
    mutable std::uint64_t cache_time_ns_ = 0;  // monotonic; 0 = invalid

    mutable std::atomic<std::uint64_t> total_queries_{0};
    mutable std::atomic<std::uint64_t> episode_count_{0};
    mutable std::atomic<std::uint64_t> semantic_count_{0};
};

}  // namespace velmor::memory
