// The one consumer of the collector queue: its thread drains collector events in
// batches, turns each into a normalized bus event with features, applies it to
// the graph, offers new edges to the agent corroborator, logs every graph change
// and publishes the normalized events and one stream event per edge change.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "collector/collector_event.h"
#include "event_bus/event.h"
#include "graph/temporal_graph.h"
#include "normalization/ebpf_normalizer.h"
#include "util/thread_safe_queue.h"

namespace velmor {

class AgentCorroborator;
namespace wal {
class Wal;
}
namespace event_bus {
class EventBus;
}
namespace normalization {
class FeatureExtractorRegistry;
}

class GraphBuilder {
public:
    using EventList = std::vector<std::unique_ptr<event_bus::Event>>;

    GraphBuilder(TemporalGraph& graph, ThreadSafeQueue<VelmorEvent>& queue, wal::Wal& wal, std::uint64_t batch_size);
    ~GraphBuilder();
    GraphBuilder(const GraphBuilder&) = delete;
    GraphBuilder& operator=(const GraphBuilder&) = delete;

    void start();
    // Returns once the batch in hand is logged and published; events still
    // queued are left in the queue.
    void stop();

    // Applies one event; the caller holds the graph's lock exclusively. The
    // normalized event (when given) and any stream event go to `out`, in that order.
    void process_event(const VelmorEvent& event, std::unique_ptr<event_bus::Event> normalized, EventList& out);

    // One pass of the worker over a drained batch, as one log group: normalize,
    // apply, log, sync once, publish.
    // Public so tools can drive the builder without its thread.
    void process_batch(std::vector<VelmorEvent>& batch);

    // Normalization and feature extraction of one event, without any lock.
    std::unique_ptr<event_bus::Event> normalize(const VelmorEvent& event);

    // Resource key of an event's relation: the wait address, the inode or pipe
    // id, or the device pair as major x 2^32 + minor; 0 for other types.
    static std::uint64_t resource_key(const VelmorEvent& event);

    // Where events go and where extractors come from; the process-wide instances
    // unless set before start().
    void set_event_bus(event_bus::EventBus* bus) { bus_ = bus; }
    void set_extractor_registry(normalization::FeatureExtractorRegistry* registry) { registry_ = registry; }

    // A backlog is taken into one log group of up to this many batches, and
    // never more events than kMaxGroupEvents unless batch_size alone is larger.
    static constexpr std::uint64_t kMaxBatchesPerGroup = 16;
    static constexpr std::uint64_t kMaxGroupEvents = 8192;
    // Events one pass drains at most, into one group with one sync.
    static std::size_t group_limit(std::uint64_t batch_size);

    const std::uint64_t batch_size;
    std::atomic<std::uint64_t> events_processed{0};
    std::atomic<bool> running{false};
    AgentCorroborator* corroborator = nullptr;  // not owned; null: no corroboration

private:
    void run();

    TemporalGraph& graph_;
    ThreadSafeQueue<VelmorEvent>& queue_;
    wal::Wal& wal_;
    normalization::EbpfNormalizer normalizer_;
    event_bus::EventBus* bus_ = nullptr;
    normalization::FeatureExtractorRegistry* registry_ = nullptr;
    std::thread thread_;
};

}  // namespace velmor
