// In investigate mode, relationships the extractor infers become open L1 edges
// between the processes' live entities, and completed interaction patterns
// are counted and announced. The bus is touched only outside the graph lock.
#include "perception/inference_engine.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>

#include "event_bus/event_bus.h"
#include "graph/temporal_graph.h"
#include "intelligence/orchestration/pipeline_gate.h"
#include "logging/logging.h"
#include "perception/inference_events.h"

namespace velmor::inference {

namespace {

constexpr std::uint64_t kInferredResourceKey = 2;
constexpr float kInferredDecayRate = 0.01f;

std::optional<EdgeType> inferred_edge_type(const std::string& text) {
    if (text == "BLOCKS") return EdgeType::BLOCKS;
    if (text == "FEEDS") return EdgeType::FEEDS;
    if (text == "SPAWNS") return EdgeType::SPAWNS;
    if (text == "CONTENDS") return EdgeType::CONTENDS;
    return std::nullopt;
}

}  // namespace

InferenceEngine::InferenceEngine(TemporalGraph& graph, event_bus::EventBus& bus, const util::Clock& clock)
    : graph_(graph), bus_(bus), clock_(clock), extractor_(graph, clock), recognizer_(clock) {}

InferenceEngine::~InferenceEngine() {
    stop();
    std::lock_guard<std::mutex> lock(lifecycle_mutex_);
    subscription_.reset();
}

void InferenceEngine::start() {
    std::lock_guard<std::mutex> lock(lifecycle_mutex_);
    if (running_.load()) return;
    running_.store(true);
    // A delivery that copied the handler before stop() may still run it once;
    // the flag keeps a stopped engine from acting on it.
    subscription_ = bus_.subscribe<normalization::UnifiedEvent>(
        [this](const normalization::UnifiedEvent& event) {
            if (running_.load(std::memory_order_acquire)) on_event(event);
        },
        "InferenceEngine");
    Logger::log(LogLevel::INFO, "InferenceEngine", "Started");
}

void InferenceEngine::stop() {
    std::lock_guard<std::mutex> lock(lifecycle_mutex_);
    if (!running_.load()) return;
    running_.store(false);
    subscription_.reset();
    Logger::log(LogLevel::INFO, "InferenceEngine", "Stopped");
}

void InferenceEngine::on_event(const normalization::UnifiedEvent& event) {
    if (!intelligence::PipelineGate::instance().is_investigating()) return;

    std::vector<InferredRelationship> relationships;
    std::vector<DetectedPattern> patterns;
    {
        std::lock_guard<std::mutex> lock(state_mutex_);
        relationships = extractor_.extract(event);
        patterns = recognizer_.process_event(event);
    }

    // The relationships are ours here: their evidence moves into the events.
    for (InferredRelationship& relationship : relationships) {
        if (!add_inferred_edge(relationship)) continue;
        bus_.publish(std::make_unique<InferenceResultEvent>(relationship.source_id, relationship.target_id,
                                                            std::move(relationship.relationship_type),
                                                            relationship.confidence, std::move(relationship.evidence)));
    }
    for (DetectedPattern& pattern : patterns) {
        patterns_detected_.fetch_add(1);
        bus_.publish(std::make_unique<PatternDetectedEvent>(std::move(pattern.name), pattern.structural_hash,
                                                            pattern.occurrence_count, std::move(pattern.pids)));
    }
}

void InferenceEngine::process_inferred_relationship(const InferredRelationship& relationship) {
    if (!add_inferred_edge(relationship)) return;
    bus_.publish(std::make_unique<InferenceResultEvent>(relationship.source_id, relationship.target_id,
                                                        relationship.relationship_type, relationship.confidence,
                                                        relationship.evidence));
}

bool InferenceEngine::add_inferred_edge(const InferredRelationship& relationship) {
    // Written so that a NaN confidence fails the gate instead of passing it.
    if (!(relationship.confidence >= min_confidence_.load())) return false;
    const std::optional<EdgeType> type = inferred_edge_type(relationship.relationship_type);
    if (!type) return false;
    constexpr std::uint64_t kMaxPid = std::numeric_limits<std::uint32_t>::max();
    if (relationship.source_id > kMaxPid || relationship.target_id > kMaxPid) return false;

    // The relationship names processes; the graph joins entities. Each pid is
    // its newest live entity, and a process the graph has not seen gives no
    // edge at all rather than one between ids no entity has.
    std::uint64_t source_entity = 0;
    std::uint64_t target_entity = 0;
    {
        std::shared_lock<GraphMutex> lock(graph_.mutex);
        const std::optional<Entity> source = graph_.find_by_pid(static_cast<std::uint32_t>(relationship.source_id));
        const std::optional<Entity> target = graph_.find_by_pid(static_cast<std::uint32_t>(relationship.target_id));
        bool duplicate = false;
        if (source && target) {
            source_entity = source->id;
            target_entity = target->id;
            // The edges from this source into this target, which are the
            // source's outgoing edges with this target without walking the
            // rest of a busy parent's fan-out.
            if (const TemporalGraph::InSource* pair = graph_.in_source(target_entity, source_entity)) {
                for (const auto& [ordinal, edge_id] : pair->edges) {
                    auto it = graph_.edges.find(edge_id);
                    if (it == graph_.edges.end()) continue;
                    const CausalEdge& edge = it->second;
                    if (edge.src_id == source_entity && edge.dst_id == target_entity && edge.type == *type &&
                        edge.is_open()) {
                        duplicate = true;
                        break;
                    }
                }
            }
        }
        if (!source || !target || duplicate) return false;
    }

    const std::uint64_t now = clock_.now_ns();
    CausalEdge edge;
    edge.confidence = std::clamp(relationship.confidence, 0.0f, 1.0f);
    edge.confidence_updated_ns = now;
    edge.type = *type;
    edge.src_id = source_entity;
    edge.dst_id = target_entity;
    edge.start_ts = now;
    edge.end_ts = 0;
    edge.metadata = kInferredResourceKey;
    edge.occurrence_count = 1;
    edge.decay_rate = kInferredDecayRate;
    edge.evidence_grade = EvidenceGrade::L1;

    {
        std::unique_lock<GraphMutex> lock(graph_.mutex);
        // A prune between the check and here may have removed an end; an edge
        // into a missing entity would outlive every index that could clean it.
        const bool ends_exist = graph_.entities.count(source_entity) != 0 && graph_.entities.count(target_entity) != 0;
        if (!ends_exist) return false;
        if (!graph_.add_edge(edge)) return false;
    }
    return true;
}

void InferenceEngine::set_min_confidence(float value) {
    if (!std::isfinite(value)) {
        Logger::log(LogLevel::WARN, "InferenceEngine",
                    "Ignoring non-finite minimum confidence; keeping " + std::to_string(min_confidence_.load()));
        return;
    }
    min_confidence_.store(value);
}

}  // namespace velmor::inference
