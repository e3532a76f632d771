// The graph builder's worker loop; see graph_builder.h. Per batch: normalize
// without any lock, then apply each event under the graph's exclusive lock
// (its log frames are sealed under it too, so log order is graph order), sync
// the batch's frames once with no lock held, then publish.
#include "graph/graph_builder.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <mutex>

#include "claims/agent_corroborator.h"
#include "event_bus/event_bus.h"
#include "graph/graph_stream.h"
#include "logging/logging.h"
#include "normalization/feature_extractor_registry.h"
#include "util/json_escape.h"
#include "wal/wal.h"

namespace velmor {

namespace {

// How long an idle worker sleeps before looking at its running flag again:
// bounds the wait of stop(), while an enqueue ends the sleep at once.
constexpr auto kIdleWait = std::chrono::milliseconds(50);
constexpr auto kGatherPause = std::chrono::milliseconds(1);

std::unique_ptr<graph_stream::GraphStreamEvent> stream_event(std::uint8_t kind, std::uint64_t edge_id,
                                                             std::uint64_t src, std::uint64_t dst, EdgeType type,
                                                             std::uint64_t key, std::uint64_t ts,
                                                             std::uint64_t end) {
    auto ev = std::make_unique<graph_stream::GraphStreamEvent>();
    ev->kind = kind;
    ev->edge_id = edge_id;
    ev->src_id = src;
    ev->dst_id = dst;
    ev->edge_type = type;
    ev->metadata = key;
    ev->timestamp_ns = ts;
    ev->end_ts = end;
    return ev;
}

}  // namespace

GraphBuilder::GraphBuilder(TemporalGraph& graph, ThreadSafeQueue<VelmorEvent>& queue, wal::Wal& wal,
                           std::uint64_t batch_size_)
    : batch_size(batch_size_), graph_(graph), queue_(queue), wal_(wal) {}

GraphBuilder::~GraphBuilder() { stop(); }

void GraphBuilder::start() {
    if (running.exchange(true)) return;
    thread_ = std::thread([this] { run(); });
}

void GraphBuilder::stop() {
    if (!running.exchange(false)) return;
    if (thread_.joinable()) thread_.join();
}

std::uint64_t GraphBuilder::resource_key(const VelmorEvent& event) {
    switch (event.edge_type) {
        case EdgeType::BLOCKS: return event.address;
        case EdgeType::FEEDS: return event.inode;
        case EdgeType::CONTENDS:
            return (static_cast<std::uint64_t>(event.dev_major) << 32) | static_cast<std::uint64_t>(event.dev_minor);
        default: return 0;
    }
}

std::unique_ptr<event_bus::Event> GraphBuilder::normalize(const VelmorEvent& event) {
    std::unique_ptr<normalization::UnifiedEvent> unified = normalizer_.normalize(event);
    if (!unified) return nullptr;
    auto& registry = registry_ != nullptr ? *registry_ : normalization::FeatureExtractorRegistry::get_instance();
    for (normalization::IFeatureExtractor* extractor : registry.get_for_category(unified->get_category())) {
        try {
            for (const auto& [name, value] : extractor->extract(*unified)) unified->add_feature(name, value);
        } catch (const std::exception& e) {
            // The text comes from whatever the extractor read: never raw into a log line.
            Logger::log(LogLevel::WARN, "FeatureExtraction", std::string("extractor threw: ") + util::log_safe(e.what()));
        }
    }
    return unified;
}

std::size_t GraphBuilder::group_limit(std::uint64_t batch_size) {
    if (batch_size >= kMaxGroupEvents) return static_cast<std::size_t>(batch_size);
    return static_cast<std::size_t>(std::min<std::uint64_t>(batch_size * kMaxBatchesPerGroup, kMaxGroupEvents));
}

void GraphBuilder::run() {
    Logger::log(LogLevel::INFO, "GraphBuilder",
                "Starting worker loop (batch_size=" + std::to_string(batch_size) + ")...");
    const std::size_t limit = group_limit(batch_size);
    std::vector<VelmorEvent> batch;
    batch.reserve(std::min<std::size_t>(limit, 65536));
    while (running.load()) {
        batch.clear();
        // Whatever has gathered goes into one group, so a backlog is synced in
        // few large groups rather than many of batch_size; the limit bounds the
        // memory in hand and the wait for publication and for stop().
        queue_.drain(batch, limit);
        if (batch.empty()) {
            // Idle: sleep until the collector enqueues (it wakes this wait) and
            // look at the running flag a few times a second, instead of polling
            // an empty queue every millisecond.
            queue_.wait_for_element(kIdleWait);
            continue;
        }
        process_batch(batch);
        // A trickle gets a short pause so the next sync covers more than a few
        // events; a backlog (the drain came back full) is taken at once.
        if (batch.size() < limit) std::this_thread::sleep_for(kGatherPause);
    }
    Logger::log(LogLevel::INFO, "GraphBuilder", "Worker loop stopped.");
}

void GraphBuilder::process_batch(std::vector<VelmorEvent>& batch) {
    std::vector<std::unique_ptr<event_bus::Event>> normalized;
    normalized.reserve(batch.size());
    for (const VelmorEvent& event : batch) normalized.push_back(normalize(event));

    EventList publication;
    publication.reserve(batch.size() * 2);
    for (std::size_t i = 0; i < batch.size(); ++i) {
        std::unique_lock lk(graph_.mutex);
        // The batch's frames are sealed in graph order under the lock, in memory,
        // and written and synced once below, outside it.
        if (i == 0) wal_.begin_group();
        process_event(batch[i], std::move(normalized[i]), publication);
    }
    const bool durable = wal_.commit_group();
    events_processed.fetch_add(batch.size());

    // Nothing published may be ahead of the disk: a batch whose frames could not
    // be written (the log has said so) is applied but not announced.
    if (!durable) return;
    auto& bus = bus_ != nullptr ? *bus_ : event_bus::EventBus::get_instance();
    for (auto& event : publication) bus.publish(std::move(event));
}

void GraphBuilder::process_event(const VelmorEvent& event, std::unique_ptr<event_bus::Event> normalized,
                                 EventList& out) {
    if (normalized) out.push_back(std::move(normalized));
    const std::uint64_t t = event.timestamp_ns;

    if (event.is_exit) {
        if (auto live = graph_.find_by_pid(event.pid)) graph_.entities.at(live->id).death_ts = t;
        return;
    }
    const std::uint64_t key = resource_key(event);

    if (!event.is_close) {
        Entity& src = graph_.get_or_create_entity(event.pid, event.process_name, t);
        const std::uint64_t src_id = src.id;
        Entity& dst = graph_.get_or_create_entity(event.target_pid, event.target_name, t);
        const std::uint64_t dst_id = dst.id;
        if (src_id == dst_id) return;  // self-edges are not recorded
        // Names read after both lookups: creating the target may not move the source.
        const std::string& src_name = graph_.entities.at(src_id).name;
        const std::string& dst_name = graph_.entities.at(dst_id).name;

        CausalEdge edge;
        edge.type = event.edge_type;
        edge.src_id = src_id;
        edge.dst_id = dst_id;
        edge.start_ts = t;
        edge.end_ts = event.edge_type == EdgeType::SPAWNS ? t : 0;
        edge.metadata = key;
        edge.occurrence_count = 1;
        edge.confidence = 1.0f;
        edge.confidence_updated_ns = graph_.clock().now_ns();
        edge.decay_rate = 0.01f;
        edge.evidence_grade = event.grade;
        edge.source_backend = event.source;
        // A refused edge (no id left, logged by the graph) is not logged or announced.
        if (!graph_.add_edge(edge)) return;

        if (corroborator != nullptr) {
            KernelEventSnapshot snap;
            snap.edge_id = edge.id;
            snap.timestamp_ns = t;
            snap.src_pid = event.pid;
            snap.dst_pid = event.target_pid;
            snap.resource_key = key;
            snap.failed = false;
            snap.edge_type = edge.type;
            corroborator->push_kernel_event(snap);
        }
        wal_.log_add_edge(edge, src_name, dst_name);
        out.push_back(stream_event(graph_stream::GraphStreamEvent::kEdgeAdd, edge.id, src_id, dst_id, edge.type, key,
                                   edge.start_ts, edge.end_ts));
        return;
    }

    const auto dst = graph_.find_by_pid(event.target_pid);
    if (event.pid == 0) {
        if (!dst) return;
        graph_.close_edge_by_pids(0, event.target_pid, event.edge_type, key, t);
        wal_.log_close_edge(0, dst->id, event.edge_type, key, t);
        out.push_back(stream_event(graph_stream::GraphStreamEvent::kEdgeClose, 0, 0, dst->id, event.edge_type, key, t, t));
        return;
    }
    const auto src = graph_.find_by_pid(event.pid);
    if (!src || !dst) return;
    // Logged and streamed whether or not an open edge was found: replay does the same lookup.
    graph_.close_edge_by_entities(src->id, dst->id, event.edge_type, key, t);
    wal_.log_close_edge(src->id, dst->id, event.edge_type, key, t);
    out.push_back(stream_event(graph_stream::GraphStreamEvent::kEdgeClose, 0, src->id, dst->id, event.edge_type, key, t, t));
}

}  // namespace velmor
