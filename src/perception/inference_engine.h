// Turns what the extractor and the recognizer find, in investigate mode only,
// into low-grade (L1) graph edges and bus events. It has no thread: its
// handler runs on the bus dispatcher.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "event_bus/subscription.h"
#include "perception/pattern_recognizer.h"
#include "perception/relationship_extractor.h"
#include "util/clock.h"

namespace velmor {
class TemporalGraph;
}
namespace velmor::event_bus {
class EventBus;
}

namespace velmor::inference {

class InferenceEngine {
public:
    InferenceEngine(TemporalGraph& graph, event_bus::EventBus& bus,
                    const util::Clock& clock = util::SystemClock::instance());
    ~InferenceEngine();
    InferenceEngine(const InferenceEngine&) = delete;
    InferenceEngine& operator=(const InferenceEngine&) = delete;

    void start();
    void stop();

    void on_event(const normalization::UnifiedEvent& event);
    void process_inferred_relationship(const InferredRelationship& relationship);

    // A non-finite value is refused with a WARN; the old one stays.
    void set_min_confidence(float value);
    float min_confidence() const { return min_confidence_.load(); }

    bool is_running() const { return running_.load(); }
    std::uint64_t patterns_detected() const { return patterns_detected_.load(); }

private:
    // Steps 1 to 5 of a relationship: true when an edge was added and the
    // result event is due.
    bool add_inferred_edge(const InferredRelationship& relationship);

    TemporalGraph& graph_;
    // The extractor and the recognizer have no lock of their own: while the
    // bus delivers synchronously (before its dispatcher starts, or while the
    // health check restarts it) publishers on several threads reach on_event.
    std::mutex state_mutex_;
    // start() and stop() may come from the main thread and the health check.
    std::mutex lifecycle_mutex_;
    event_bus::EventBus& bus_;
    const util::Clock& clock_;
    RelationshipExtractor extractor_;
    PatternRecognizer recognizer_;
    std::unique_ptr<event_bus::Subscription> subscription_;
    std::atomic<bool> running_{false};
    std::atomic<std::uint64_t> patterns_detected_{0};
    std::atomic<float> min_confidence_{0.5f};
};

}  // namespace velmor::inference
