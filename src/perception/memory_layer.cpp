#include "perception/memory_layer.h"

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <new>
#include <unordered_set>
#include <utility>

#include "graph/temporal_graph.h"

namespace velmor::memory {

namespace {

// What the read model needs of one edge, copied while the graph's shared lock
// is held; formatting and sorting happen after it is released so the builder
// is not stalled behind a million string conversions.
struct MemoryLayerEdgeCopy {
    std::uint64_t id;
    std::uint64_t src_id;
    std::uint64_t dst_id;
    std::uint64_t start_ns;
    std::uint64_t end_ns;
    float confidence;
    std::uint8_t type;
};

// Buffers of copies from 32 MiB up get a mapping of their own, aligned to and
// asked to be backed by 2 MiB pages. malloc keeps nothing that large for
// reuse (32 MiB is the ceiling of its mapping threshold), so a fresh
// million-edge buffer would otherwise arrive as twelve thousand page faults,
// each costing more than the copying it interrupts, and be written through as
// many TLB entries. Smaller buffers come from malloc's recycled heap, which
// serves them faster than a new mapping could.
template <typename T>
class MemoryLayerCopyAllocator {
public:
    using value_type = T;

    MemoryLayerCopyAllocator() = default;
    template <typename U>
    MemoryLayerCopyAllocator(const MemoryLayerCopyAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
        const std::size_t bytes = n * sizeof(T);
        if (bytes < kMappedFrom) return std::allocator<T>().allocate(n);
        const std::size_t length = mapped_length(bytes);
        // Mapped a huge page longer, then trimmed to a huge-page boundary.
        void* raw = ::mmap(nullptr, length + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (raw == MAP_FAILED) throw std::bad_alloc();
        const auto start = reinterpret_cast<std::uintptr_t>(raw);
        const std::uintptr_t aligned = (start + kHugePage - 1) & ~(std::uintptr_t{kHugePage} - 1);
        if (aligned != start) ::munmap(raw, aligned - start);
        if (const std::size_t tail = kHugePage - (aligned - start); tail != 0) {
            ::munmap(reinterpret_cast<void*>(aligned + length), tail);
        }
        ::madvise(reinterpret_cast<void*>(aligned), length, MADV_HUGEPAGE);  // a hint; refused, small pages serve
        return reinterpret_cast<T*>(aligned);
    }

    void deallocate(T* p, std::size_t n) noexcept {
        const std::size_t bytes = n * sizeof(T);
        if (bytes < kMappedFrom) {
            std::allocator<T>().deallocate(p, n);
            return;
        }
        ::munmap(p, mapped_length(bytes));
    }

    template <typename U>
    bool operator==(const MemoryLayerCopyAllocator<U>&) const noexcept {
        return true;
    }

private:
    static constexpr std::size_t kHugePage = std::size_t{2} << 20;
    static constexpr std::size_t kMappedFrom = std::size_t{32} << 20;
    static std::size_t mapped_length(std::size_t bytes) { return (bytes + kHugePage - 1) & ~(kHugePage - 1); }
};

using MemoryLayerCopies = std::vector<MemoryLayerEdgeCopy, MemoryLayerCopyAllocator<MemoryLayerEdgeCopy>>;

const char* memory_layer_type_label(std::uint8_t type) {
    switch (type) {
        case 0: return " (BLOCKS)";
        case 1: return " (FEEDS)";
        case 2: return " (SPAWNS)";
        case 3: return " (CONTENDS)";
        default: return " (NONE)";
    }
}

MemoryEpisode memory_layer_edge_episode(const MemoryLayerEdgeCopy& e) {
    MemoryEpisode ep;
    const std::string id = std::to_string(e.id);
    ep.id = "edge_" + id;
    ep.start_ns = e.start_ns;
    ep.duration_ns = e.end_ns != 0 && e.end_ns > e.start_ns ? e.end_ns - e.start_ns : 0;
    ep.description = "Edge #" + id + memory_layer_type_label(e.type) + " src=" + std::to_string(e.src_id) +
                     " dst=" + std::to_string(e.dst_id);
    ep.entity_ids = {e.src_id, e.dst_id};
    ep.confidence = e.confidence;
    ep.provenance.source = intelligence::ProvenanceSource::MEMORY_ENGINE;
    ep.provenance.source_id = "temporal_graph";
    ep.provenance.timestamp_ns = e.start_ns;
    ep.provenance.description = "Edge from TemporalGraph";
    ep.provenance.confidence = static_cast<double>(e.confidence);
    return ep;
}

// Visits every edge once, in no particular order. Along the map's one linked
// list the next node's address is known only once the current node has come
// in from memory, so at a million nodes scattered over hundreds of megabytes a
// plain walk waits on one cache miss at a time and its cost per edge grows
// with the graph. Cut into segments at nodes found through the buckets, the
// list is walked along several segments at once, each lane asking for its
// next node well before reading it, which keeps many misses in flight. The
// order of the visits is of no account: every reader of the copies orders
// them by start and id first.
template <typename EdgeMap, typename Visit>
void memory_layer_walk_interleaved(const EdgeMap& edges, Visit&& visit) {
    using Iterator = typename EdgeMap::const_iterator;
    using Node = typename EdgeMap::value_type;
    constexpr std::size_t kSegments = 1024;
    // Past sixteen lanes the walk gains nothing: the misses in flight are
    // then bounded by the core, not by the lanes.
    constexpr std::size_t kLanes = 16;
    // Under eight nodes a segment the starts cost about what they save, and a
    // map that small mostly sits in the cache: it is walked plainly.
    if (edges.size() < kSegments * 8) {
        for (const auto& [id, edge] : edges) visit(id, edge);
        return;
    }

    // Segment starts: the list's head and the first node of a bucket near each
    // of evenly spaced bucket numbers. Bucket order is not list order, so the
    // starts only cut the list; where each segment ends is found by meeting
    // another start.
    std::vector<Iterator> starts;
    starts.reserve(kSegments);
    starts.push_back(edges.begin());
    const std::size_t buckets = edges.bucket_count();
    for (std::size_t s = 1; s < kSegments; ++s) {
        const std::size_t last = (s + 1) * buckets / kSegments;
        for (std::size_t b = s * buckets / kSegments; b < last; ++b) {
            if (edges.begin(b) == edges.end(b)) continue;
            starts.push_back(edges.find(edges.begin(b)->first));
            break;
        }
    }
    // An open-addressed set of the start nodes, mostly answered by one probe
    // that finds an empty slot.
    constexpr std::size_t kSlots = kSegments * 4;
    std::vector<const Node*> slots(kSlots, nullptr);
    const auto slot_of = [](const Node* node) {
        return static_cast<std::size_t>((reinterpret_cast<std::uintptr_t>(node) >> 4) * 0x9E3779B97F4A7C15ULL >> 52) &
               (kSlots - 1);
    };
    static_assert(kSlots <= (std::size_t{1} << 12), "the slot hash yields 12 bits");
    std::size_t distinct = 0;
    for (const Iterator& start : starts) {
        std::size_t i = slot_of(&*start);
        while (slots[i] != nullptr && slots[i] != &*start) i = (i + 1) & (kSlots - 1);
        if (slots[i] == nullptr) {
            slots[i] = &*start;
            starts[distinct++] = start;  // the head may also be a bucket's first node
        }
    }
    starts.resize(distinct);
    const auto is_start = [&](const Node* node) {
        for (std::size_t i = slot_of(node);; i = (i + 1) & (kSlots - 1)) {
            if (slots[i] == nullptr) return false;
            if (slots[i] == node) return true;
        }
    };

    const Iterator end = edges.end();
    std::size_t next_start = 0;
    std::array<Iterator, kLanes> lanes;
    std::size_t active = 0;
    for (Iterator& lane : lanes) {
        lane = next_start < starts.size() ? starts[next_start++] : end;
        if (lane != end) ++active;
    }
    while (active != 0) {
        for (Iterator& lane : lanes) {
            if (lane == end) continue;
            visit(lane->first, lane->second);
            ++lane;
            if (lane == end || is_start(&*lane)) {
                lane = next_start < starts.size() ? starts[next_start++] : end;
                if (lane == end) {
                    --active;
                    continue;
                }
            }
            __builtin_prefetch(&*lane);
            __builtin_prefetch(&lane->second.end_ts);
        }
    }
}

bool memory_layer_newer(const MemoryEpisode& a, const MemoryEpisode& b) { return a.start_ns > b.start_ns; }

// Newest first; equal start times by ascending edge id, so that the full list
// and a selection of its newest agree on every tie.
bool memory_layer_edge_newer(const MemoryLayerEdgeCopy& a, const MemoryLayerEdgeCopy& b) {
    return a.start_ns != b.start_ns ? a.start_ns > b.start_ns : a.id < b.id;
}

}  // namespace

// One build of the episode list: the kept edges as copied (unordered) and the
// knowledge episodes newest first. Episodes are formatted on demand: the
// newest few for a cut, the whole list only for the queries that read it all.
// Its mutex guards the lazily formatted parts and the in-place sort, and is
// held only by queries sharing this snapshot, never with the graph's lock.
class MemoryLayer::Snapshot {
public:
    MemoryLayerCopies copies;
    std::vector<MemoryEpisode> stored;

    std::size_t size() const { return copies.size() + stored.size(); }

    std::vector<MemoryEpisode> first(std::size_t limit) {
        std::lock_guard lock(mutex_);
        limit = std::min(limit, size());
        if (full_) return std::vector<MemoryEpisode>(full_->begin(), full_->begin() + static_cast<std::ptrdiff_t>(limit));
        // Selecting costs a pass over the copies; past a quarter of the list
        // sorting it all is as cheap and serves every later cut.
        if (limit > size() / 4) {
            return std::vector<MemoryEpisode>(full_locked().begin(),
                                              full_locked().begin() + static_cast<std::ptrdiff_t>(limit));
        }
        if (limit > newest_.size()) newest_ = select_newest(limit);
        return std::vector<MemoryEpisode>(newest_.begin(), newest_.begin() + static_cast<std::ptrdiff_t>(limit));
    }

    std::shared_ptr<const std::vector<MemoryEpisode>> full() {
        std::lock_guard lock(mutex_);
        full_locked();
        return full_;
    }

private:
    const std::vector<MemoryEpisode>& full_locked() {
        if (full_) return *full_;
        std::sort(copies.begin(), copies.end(), memory_layer_edge_newer);
        auto list = std::make_shared<std::vector<MemoryEpisode>>();
        list->reserve(size());
        merge(copies.begin(), copies.end(), size(), *list);
        full_ = std::move(list);
        newest_.clear();
        newest_.shrink_to_fit();
        return *full_;
    }

    std::vector<MemoryEpisode> select_newest(std::size_t limit) const {
        MemoryLayerCopies newest(std::min(limit, copies.size()));
        std::partial_sort_copy(copies.begin(), copies.end(), newest.begin(), newest.end(), memory_layer_edge_newer);
        std::vector<MemoryEpisode> out;
        out.reserve(limit);
        merge(newest.begin(), newest.end(), limit, out);
        return out;
    }

    // Interleaves sorted edges with the knowledge episodes, a knowledge
    // episode going first only when strictly newer, up to `limit` episodes.
    template <typename It>
    void merge(It edge, It edges_end, std::size_t limit, std::vector<MemoryEpisode>& out) const {
        auto next_stored = stored.begin();
        for (; edge != edges_end && out.size() < limit; ++edge) {
            while (next_stored != stored.end() && next_stored->start_ns > edge->start_ns && out.size() < limit) {
                out.push_back(*next_stored++);
            }
            if (out.size() < limit) out.push_back(memory_layer_edge_episode(*edge));
        }
        while (next_stored != stored.end() && out.size() < limit) out.push_back(*next_stored++);
    }

    std::mutex mutex_;
    std::shared_ptr<const std::vector<MemoryEpisode>> full_;
    std::vector<MemoryEpisode> newest_;  // the first newest_.size() of the full list
};

MemoryLayer& MemoryLayer::get_instance() {
    static MemoryLayer instance;
    return instance;
}

MemoryLayer::MemoryLayer(const util::Clock& clock) : clock_(clock) {}

void MemoryLayer::set_graph(TemporalGraph* graph) {
    std::unique_lock lock(lock_);
    graph_ = graph;
}

void MemoryLayer::set_memory_engine(MemoryEngine* engine) {
    std::unique_lock lock(lock_);
    memory_engine_ = engine;
}

void MemoryLayer::set_belief_engine(intelligence::BeliefEngine* engine) {
    std::unique_lock lock(lock_);
    belief_engine_ = engine;
}

void MemoryLayer::set_pattern_engine(reasoning::PatternEngine* engine) {
    std::unique_lock lock(lock_);
    pattern_engine_ = engine;
}

void MemoryLayer::set_event_bus(event_bus::EventBus* bus) {
    std::unique_lock lock(lock_);
    event_bus_ = bus;
}

void MemoryLayer::store_episode_from_knowledge(std::uint64_t item_id, const std::string& /*title*/,
                                               const std::string& content, float confidence, std::uint64_t time_ns) {
    MemoryEpisode ep;
    ep.id = "ks_" + std::to_string(item_id);
    ep.start_ns = time_ns;
    ep.description = content;
    ep.confidence = confidence;
    ep.provenance.source = intelligence::ProvenanceSource::REASONING_ENGINE;
    ep.provenance.description = "Ingested from KnowledgeStore item " + std::to_string(item_id);
    ep.provenance.confidence = static_cast<double>(confidence);

    std::unique_lock lock(lock_);
    bool added = true;
    if (auto it = order_by_item_.find(item_id); it != order_by_item_.end()) {
        stored_by_order_.erase(it->second);
        item_by_order_.erase(it->second);
        added = false;
    }
    const std::uint64_t order = next_order_++;
    stored_by_order_.emplace(order, std::move(ep));
    order_by_item_[item_id] = order;
    item_by_order_[order] = item_id;
    while (stored_by_order_.size() > kMaxStoredEpisodes) {
        auto oldest = stored_by_order_.begin();
        auto item = item_by_order_.find(oldest->first);
        order_by_item_.erase(item->second);
        item_by_order_.erase(item);
        stored_by_order_.erase(oldest);
    }
    {
        std::lock_guard cache(cache_mutex_);
        cache_time_ns_ = 0;
    }
    // A repeat replaces its episode, so the layer holds no more than before.
    if (added) episode_count_.fetch_add(1);
}

std::vector<MemoryEpisode> MemoryLayer::get_stored_episodes() const {
    std::shared_lock lock(lock_);
    std::vector<MemoryEpisode> out;
    out.reserve(stored_by_order_.size());
    for (const auto& [order, ep] : stored_by_order_) out.push_back(ep);
    return out;
}

MemoryLayer::SnapshotPtr MemoryLayer::build_snapshot(std::uint64_t start_ns, std::uint64_t end_ns,
                                                      const std::vector<std::uint64_t>& entity_ids) const {
    if (graph_ == nullptr) return std::make_shared<Snapshot>();
    const bool unfiltered = start_ns == 0 && end_ns == 0 && entity_ids.empty();
    const std::uint64_t now = clock_.monotonic_ns();
    auto snapshot = std::make_shared<Snapshot>();
    if (unfiltered) {
        std::lock_guard cache(cache_mutex_);
        const std::uint64_t age = now > cache_time_ns_ ? now - cache_time_ns_ : 0;
        if (cache_time_ns_ != 0 && episode_cache_ && episode_cache_->size() != 0 && age <= kCacheLifetimeNs) {
            return episode_cache_;
        }
        // An expired list is not reused: whether another query still reads
        // it cannot be known from its use count, which is read without
        // ordering against the other holder's release. Large buffers come on
        // 2 MiB pages, which keeps a fresh one cheap.
    }

    std::unordered_set<std::uint64_t> wanted(entity_ids.begin(), entity_ids.end());
    MemoryLayerCopies& copies = snapshot->copies;
    {
        // Held by a guard: a failed allocation of the copies must not leave
        // the builder locked out for good.
        std::shared_lock graph_lock(graph_->get_mutex());
        copies.reserve(graph_->edges.size());
        memory_layer_walk_interleaved(graph_->edges, [&](std::uint64_t id, const CausalEdge& edge) {
            if (start_ns != 0 && edge.start_ts < start_ns) return;
            if (end_ns != 0 && edge.start_ts > end_ns) return;
            if (!wanted.empty() && wanted.count(edge.src_id) == 0 && wanted.count(edge.dst_id) == 0) return;
            copies.push_back({id, edge.src_id, edge.dst_id, edge.start_ts, edge.end_ts, edge.confidence,
                              static_cast<std::uint8_t>(edge.type)});
        });
    }

    snapshot->stored.reserve(stored_by_order_.size());
    for (const auto& [order, ep] : stored_by_order_) snapshot->stored.push_back(ep);
    std::stable_sort(snapshot->stored.begin(), snapshot->stored.end(), memory_layer_newer);

    if (unfiltered) {
        SnapshotPtr replaced;
        {
            std::lock_guard cache(cache_mutex_);
            replaced = std::exchange(episode_cache_, snapshot);
            cache_time_ns_ = now;
            episode_count_.store(snapshot->size());
        }
        // The old list, when this was its last holder, is freed here, outside
        // the cache's mutex.
    }
    return snapshot;
}

std::vector<MemoryEpisode> MemoryLayer::query_episodes(const EpisodeFilter& filter) const {
    total_queries_.fetch_add(1);
    std::shared_lock lock(lock_);
    return *build_snapshot(filter.start_ns, filter.end_ns, filter.entity_ids)->full();
}

std::vector<MemoryEpisode> MemoryLayer::get_episodes_for_entity(std::uint64_t entity_id, std::size_t limit) const {
    total_queries_.fetch_add(1);
    std::shared_lock lock(lock_);
    return build_snapshot(0, 0, {entity_id})->first(limit);
}

std::optional<MemoryEpisode> MemoryLayer::get_episode(const std::string& id) const {
    total_queries_.fetch_add(1);
    std::shared_lock lock(lock_);
    const auto list = build_snapshot(0, 0, {})->full();
    for (const auto& ep : *list) {
        if (ep.id == id) return ep;
    }
    return std::nullopt;
}

std::vector<MemoryEpisode> MemoryLayer::get_recent_episodes(std::size_t limit) const {
    total_queries_.fetch_add(1);
    std::shared_lock lock(lock_);
    return build_snapshot(0, 0, {})->first(limit);
}

MemorySummary MemoryLayer::summarize_period(std::uint64_t start_ns, std::uint64_t end_ns) const {
    MemorySummary summary;
    summary.start_ns = start_ns;
    summary.end_ns = end_ns;
    std::shared_ptr<const std::vector<MemoryEpisode>> shared;
    {
        std::shared_lock lock(lock_);
        shared = build_snapshot(start_ns, end_ns, {})->full();
    }
    const std::vector<MemoryEpisode>& list = *shared;
    std::unordered_set<std::uint64_t> entities;
    double confidence_sum = 0.0;
    for (const auto& ep : list) {
        entities.insert(ep.entity_ids.begin(), ep.entity_ids.end());
        confidence_sum += static_cast<double>(ep.confidence);
    }
    summary.episode_count = static_cast<std::uint32_t>(list.size());
    summary.entity_count = static_cast<std::uint32_t>(entities.size());
    summary.avg_confidence = list.empty() ? 0.0f : static_cast<float>(confidence_sum / static_cast<double>(list.size()));
    summary.narrative = generate_summary_narrative(summary);
    return summary;
}

std::string MemoryLayer::generate_summary_narrative(const MemorySummary& summary) const {
    // A period that ends before it starts is told as empty, not as a wrapped
    // span of centuries.
    const std::uint64_t d = summary.end_ns > summary.start_ns ? summary.end_ns - summary.start_ns : 0;
    std::uint64_t n = 0;
    const char* unit = "";
    if (d <= 3'599'999'999'999ULL) {
        n = d / 60'000'000'000ULL;
        unit = " minutes";
    } else if (d > 86'399'999'999'999ULL) {
        n = d / 86'400'000'000'000ULL;
        unit = " days";
    } else {
        n = d / 3'600'000'000'000ULL;
        unit = " hours";
    }
    char percent[64];
    auto res = std::to_chars(percent, percent + sizeof percent, static_cast<double>(summary.avg_confidence) * 100.0,
                             std::chars_format::fixed, 1);
    return "Between " + std::to_string(n) + unit + ": " + std::to_string(summary.episode_count) +
           " events involving " + std::to_string(summary.entity_count) + " entities. " +
           "Average confidence: " + std::string(percent, res.ptr) + "%.";
}

}  // namespace velmor::memory
