#include "perception/memory_layer.h"

#include <algorithm>
#include <charconv>
#include <iterator>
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

bool memory_layer_newer(const MemoryEpisode& a, const MemoryEpisode& b) { return a.start_ns > b.start_ns; }

template <typename List>
std::vector<MemoryEpisode> memory_layer_first(const List& list, std::size_t limit) {
    if (!list) return {};
    const std::size_t n = std::min(limit, list->size());
    return std::vector<MemoryEpisode>(list->begin(), list->begin() + static_cast<std::ptrdiff_t>(n));
}

}  // namespace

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

MemoryLayer::EpisodeList MemoryLayer::build_episode_list(std::uint64_t start_ns, std::uint64_t end_ns,
                                                         const std::vector<std::uint64_t>& entity_ids) const {
    if (graph_ == nullptr) return std::make_shared<const std::vector<MemoryEpisode>>();
    const bool unfiltered = start_ns == 0 && end_ns == 0 && entity_ids.empty();
    const std::uint64_t now = clock_.monotonic_ns();
    if (unfiltered) {
        std::lock_guard cache(cache_mutex_);
        const std::uint64_t age = now > cache_time_ns_ ? now - cache_time_ns_ : 0;
        if (cache_time_ns_ != 0 && episode_cache_ && !episode_cache_->empty() && age <= kCacheLifetimeNs) {
            return episode_cache_;
        }
    }

    std::unordered_set<std::uint64_t> wanted(entity_ids.begin(), entity_ids.end());
    std::vector<MemoryLayerEdgeCopy> copies;
    {
        GraphMutex& graph_lock = graph_->get_mutex();
        graph_lock.lock_shared();
        copies.reserve(graph_->edges.size());
        for (const auto& [id, edge] : graph_->edges) {
            if (start_ns != 0 && edge.start_ts < start_ns) continue;
            if (end_ns != 0 && edge.start_ts > end_ns) continue;
            if (!wanted.empty() && wanted.count(edge.src_id) == 0 && wanted.count(edge.dst_id) == 0) continue;
            copies.push_back({id, edge.src_id, edge.dst_id, edge.start_ts, edge.end_ts, edge.confidence,
                              static_cast<std::uint8_t>(edge.type)});
        }
        graph_lock.unlock_shared();
    }

    // Sorting the small copies and merging with the (few) knowledge episodes
    // costs far less than sorting the formatted episodes.
    std::sort(copies.begin(), copies.end(),
              [](const MemoryLayerEdgeCopy& a, const MemoryLayerEdgeCopy& b) { return a.start_ns > b.start_ns; });
    std::vector<MemoryEpisode> stored;
    stored.reserve(stored_by_order_.size());
    for (const auto& [order, ep] : stored_by_order_) stored.push_back(ep);
    std::stable_sort(stored.begin(), stored.end(), memory_layer_newer);

    auto built = std::make_shared<std::vector<MemoryEpisode>>();
    std::vector<MemoryEpisode>& list = *built;
    list.reserve(copies.size() + stored.size());
    auto next_stored = stored.begin();
    for (const auto& copy : copies) {
        while (next_stored != stored.end() && next_stored->start_ns > copy.start_ns) {
            list.push_back(std::move(*next_stored++));
        }
        list.push_back(memory_layer_edge_episode(copy));
    }
    list.insert(list.end(), std::make_move_iterator(next_stored), std::make_move_iterator(stored.end()));

    EpisodeList result = std::move(built);
    if (unfiltered) {
        EpisodeList replaced;
        {
            std::lock_guard cache(cache_mutex_);
            replaced = std::exchange(episode_cache_, result);
            cache_time_ns_ = now;
            episode_count_.store(result->size());
        }
        // The old list, when this was its last holder, is freed here, outside
        // the cache's mutex.
    }
    return result;
}

std::vector<MemoryEpisode> MemoryLayer::query_episodes(const EpisodeFilter& filter) const {
    total_queries_.fetch_add(1);
    std::shared_lock lock(lock_);
    return *build_episode_list(filter.start_ns, filter.end_ns, filter.entity_ids);
}

std::vector<MemoryEpisode> MemoryLayer::get_episodes_for_entity(std::uint64_t entity_id, std::size_t limit) const {
    total_queries_.fetch_add(1);
    std::shared_lock lock(lock_);
    return memory_layer_first(build_episode_list(0, 0, {entity_id}), limit);
}

std::optional<MemoryEpisode> MemoryLayer::get_episode(const std::string& id) const {
    total_queries_.fetch_add(1);
    std::shared_lock lock(lock_);
    const EpisodeList list = build_episode_list(0, 0, {});
    for (const auto& ep : *list) {
        if (ep.id == id) return ep;
    }
    return std::nullopt;
}

std::vector<MemoryEpisode> MemoryLayer::get_recent_episodes(std::size_t limit) const {
    total_queries_.fetch_add(1);
    std::shared_lock lock(lock_);
    return memory_layer_first(build_episode_list(0, 0, {}), limit);
}

MemorySummary MemoryLayer::summarize_period(std::uint64_t start_ns, std::uint64_t end_ns) const {
    MemorySummary summary;
    summary.start_ns = start_ns;
    summary.end_ns = end_ns;
    EpisodeList shared;
    {
        std::shared_lock lock(lock_);
        shared = build_episode_list(start_ns, end_ns, {});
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
