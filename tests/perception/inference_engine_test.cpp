// The inference engine over a real graph and a synchronous bus: which
// relationships become L1 edges between live entities, the mode gate, the
// events it publishes and its lifecycle.
#include "perception/inference_engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "event_bus/event_bus.h"
#include "graph/temporal_graph.h"
#include "intelligence/orchestration/pipeline_gate.h"
#include "normalization/unified_event.h"
#include "perception/inference_events.h"
#include "support/manual_clock.h"

namespace velmor::inference::engine_test {

using intelligence::PipelineGate;
using normalization::SemanticCategory;
using normalization::UnifiedEvent;

// The manual clock counts nanoseconds; advances below are written in milliseconds times this.
constexpr std::uint64_t kMs = 1'000'000ULL;

// What the watch handler copies out of each InferenceResultEvent, so assertions can run after
// delivery.
struct SeenResult {
    std::uint64_t source_id;
    std::uint64_t target_id;
    std::string type;
    float confidence;
    std::vector<std::string> evidence;
};

struct SeenPattern {
    std::string name;
    std::uint64_t hash;
    std::uint32_t count;
    std::vector<std::uint64_t> pids;
};

// The child is the source actor in the "pid:N" form and the parent arrives only as the float
// feature parent_pid; the target actor is left empty.
UnifiedEvent make_spawn(std::uint32_t pid, float parent) {
    UnifiedEvent event("test", event_bus::EventPriority::NORMAL);
    event.set_category(SemanticCategory::ProcessSpawn);
    normalization::Actor actor;
    actor.id = "pid:" + std::to_string(pid);
    event.set_source_actor(actor);
    event.add_feature("parent_pid", parent);
    return event;
}

// With bursts empty the event carries no cpu_burst_count feature at all; the contention test sends
// one event of each kind.
UnifiedEvent make_sync(std::uint32_t pid, std::optional<float> bursts) {
    UnifiedEvent event("test", event_bus::EventPriority::NORMAL);
    event.set_category(SemanticCategory::Synchronization);
    normalization::Actor actor;
    actor.id = "pid:" + std::to_string(pid);
    event.set_source_actor(actor);
    if (bursts) event.add_feature("cpu_burst_count", *bursts);
    return event;
}

// Feeds process_inferred_relationship directly, skipping extraction, so ids, type text and
// confidence can be set to any value, including ones no extractor would produce.
InferredRelationship relationship(std::uint64_t source, std::uint64_t target, std::string type, float confidence) {
    InferredRelationship rel;
    rel.source_id = source;
    rel.target_id = target;
    rel.relationship_type = std::move(type);
    rel.confidence = confidence;
    rel.evidence = {"evt_1"};
    return rel;
}

class InferenceEngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The gate is process-wide, so each test starts in INVESTIGATE and TearDown puts OBSERVE
        // back for whatever runs next.
        PipelineGate::instance().store(OperationalMode::INVESTIGATE);
        // The bus is synchronous, so both vectors are filled before publish or on_event returns;
        // events of other types are ignored.
        watch = bus.subscribe_all(
            [this](const event_bus::Event& event) {
                if (const auto* r = dynamic_cast<const InferenceResultEvent*>(&event)) {
                    results.push_back({r->source_id, r->target_id, r->relationship_type, r->confidence, r->evidence});
                } else if (const auto* p = dynamic_cast<const PatternDetectedEvent*>(&event)) {
                    patterns.push_back({p->pattern_name, p->structural_hash, p->occurrence_count, p->pids});
                }
            },
            "watch");
    }
    void TearDown() override { PipelineGate::instance().store(OperationalMode::OBSERVE); }

    // Returns the graph's entity id, not the pid; tests compare edges against these ids and
    // results against pids.
    std::uint64_t entity(std::uint32_t pid) {
        std::lock_guard<GraphMutex> lock(graph.mutex);
        return graph.get_or_create_entity(pid, "proc" + std::to_string(pid), clock.now_ns()).id;
    }
    void kill(std::uint32_t pid) {
        std::lock_guard<GraphMutex> lock(graph.mutex);
        // Throws through at() or dereferences null if the pid has no entity, so call it only for
        // pids created with entity().
        graph.entities.at(graph.find_by_pid(pid)->id).death_ts = clock.now_ns();
    }
    // An end_ts of 0 marks the edge open, the same form the engine's own SPAWNS edge is checked
    // for.
    std::uint64_t add_edge(std::uint64_t src, std::uint64_t dst, EdgeType type, bool open) {
        std::lock_guard<GraphMutex> lock(graph.mutex);
        CausalEdge edge;
        edge.type = type;
        edge.src_id = src;
        edge.dst_id = dst;
        edge.start_ts = clock.now_ns();
        edge.end_ts = open ? 0 : clock.now_ns();
        graph.add_edge(edge);
        return edge.id;
    }
    // Edges of the graph that the engine made (grade L1).
    std::vector<CausalEdge> inferred_edges() {
        std::lock_guard<GraphMutex> lock(graph.mutex);
        std::vector<CausalEdge> found;
        for (const auto& [id, edge] : graph.edges) {
            if (edge.evidence_grade == EvidenceGrade::L1) found.push_back(edge);
        }
        return found;
    }

    // Members are built in declaration order, so the engine, declared last, is constructed after
    // the clock, graph and bus it is given and destroyed before them.
    velmor::testing::ManualClock clock;
    TemporalGraph graph{3600, 0.0f, clock, std::chrono::milliseconds(1)};
    event_bus::EventBus bus;
    std::unique_ptr<event_bus::Subscription> watch;
    std::vector<SeenResult> results;
    std::vector<SeenPattern> patterns;
    InferenceEngine engine{graph, bus, clock};
};

TEST_F(InferenceEngineTest, SpawnBecomesAnOpenL1EdgeBetweenTheLiveEntities) {
    const std::uint64_t parent = entity(1);
    entity(500);
    kill(500);
    clock.advance_ns(10 * kMs);
    // Pid 500 now has a dead entity and a newer live one; the edge must end at the live one.
    const std::uint64_t child = entity(500);  // the pid reused: the newest live entity counts
    clock.advance_ns(10 * kMs);

    const UnifiedEvent spawn = make_spawn(500, 1.0f);
    engine.on_event(spawn);

    const auto edges = inferred_edges();
    ASSERT_EQ(edges.size(), 1u);
    const CausalEdge& edge = edges[0];
    EXPECT_EQ(edge.type, EdgeType::SPAWNS);
    EXPECT_EQ(edge.src_id, parent);
    EXPECT_EQ(edge.dst_id, child);
    EXPECT_EQ(edge.start_ts, clock.now_ns());
    EXPECT_EQ(edge.end_ts, 0u);
    EXPECT_EQ(edge.metadata, 2u);
    EXPECT_EQ(edge.occurrence_count, 1u);
    EXPECT_FLOAT_EQ(edge.confidence, 0.8f);
    EXPECT_EQ(edge.confidence_updated_ns, clock.now_ns());
    EXPECT_FLOAT_EQ(edge.decay_rate, 0.01f);
    EXPECT_TRUE(edge.source_backend.empty());
    EXPECT_FALSE(edge.unclaimed);
    EXPECT_TRUE(edge.attributed_claim_id.empty());
    {
        std::lock_guard<GraphMutex> lock(graph.mutex);
        EXPECT_EQ(graph.open_edge_by_key.count({parent, child, EdgeType::SPAWNS, 2}), 1u);
    }

    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].source_id, 1u);  // pids, as the extractor gave them
    EXPECT_EQ(results[0].target_id, 500u);
    EXPECT_EQ(results[0].type, "SPAWNS");
    EXPECT_FLOAT_EQ(results[0].confidence, 0.8f);
    // The evidence is the spawn event's own id, not the fixed "evt_1" the relationship helper
    // uses.
    EXPECT_EQ(results[0].evidence, std::vector<std::string>{spawn.get_event_id()});
}

TEST_F(InferenceEngineTest, AProcessWithoutALiveEntityDropsTheRelationshipSilently) {
    entity(1);
    entity(2);
    entity(3);
    kill(3);
    const std::vector<InferredRelationship> cases = {
        relationship(1, 99, "SPAWNS", 0.8f),                  // target never seen
        relationship(99, 1, "SPAWNS", 0.8f),                  // source never seen
        relationship(1, 3, "SPAWNS", 0.8f),                   // target dead
        relationship(1, (1ULL << 32) + 2, "SPAWNS", 0.8f),    // not a pid: no truncation onto pid 2
        relationship((1ULL << 32) + 1, 2, "CONTENDS", 0.8f),
    };
    // Each case is refused before any edge is written, so neither the graph nor the results
    // change.
    for (const auto& rel : cases) engine.process_inferred_relationship(rel);
    EXPECT_TRUE(inferred_edges().empty());
    EXPECT_TRUE(results.empty());
}

TEST_F(InferenceEngineTest, TheGateLetsOnlyInvestigateThroughAndQuietModesRecordNothing) {
    entity(1);
    entity(10);
    entity(20);
    entity(500);
    // The same engine sees both quiet modes in turn, so anything either one recorded would add up
    // for the INVESTIGATE step below.
    for (OperationalMode mode : {OperationalMode::QUIET, OperationalMode::OBSERVE}) {
        SCOPED_TRACE(static_cast<int>(mode));
        PipelineGate::instance().store(mode);
        engine.on_event(make_spawn(500, 1.0f));
        engine.on_event(make_spawn(500, 1.0f));
        engine.on_event(make_sync(10, std::nullopt));
        EXPECT_TRUE(inferred_edges().empty());
        EXPECT_TRUE(results.empty());
        EXPECT_EQ(engine.patterns_detected(), 0u);
    }

    // Had the quiet modes recorded anything, pid 10 would contend with 20 and
    // the next spawn would be the pair's fifth.
    PipelineGate::instance().store(OperationalMode::INVESTIGATE);
    // 30 ms after the quiet-mode sync of pid 10, well within the 140 ms gap that produces
    // contention in ContentionBecomesACONTENDSEdge.
    clock.advance_ns(30 * kMs);
    engine.on_event(make_sync(20, 5.0f));
    engine.on_event(make_spawn(500, 1.0f));
    // Four unrecorded spawns plus this one would have passed the count of three at which a pattern
    // is announced; zero shows none were counted.
    EXPECT_EQ(engine.patterns_detected(), 0u);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].type, "SPAWNS");
    EXPECT_EQ(inferred_edges().size(), 1u);
}

TEST_F(InferenceEngineTest, ContentionBecomesACONTENDSEdge) {
    const std::uint64_t holder = entity(10);
    const std::uint64_t waiter = entity(20);
    engine.on_event(make_sync(10, std::nullopt));
    clock.advance_ns(140 * kMs);
    // The second sync, 140 ms after the first and carrying 5 bursts, makes pid 10 the edge's
    // source and pid 20 its target.
    engine.on_event(make_sync(20, 5.0f));
    const auto edges = inferred_edges();
    ASSERT_EQ(edges.size(), 1u);
    EXPECT_EQ(edges[0].type, EdgeType::CONTENDS);
    EXPECT_EQ(edges[0].src_id, holder);
    EXPECT_EQ(edges[0].dst_id, waiter);
    EXPECT_FLOAT_EQ(edges[0].confidence, 0.5f);
}

TEST_F(InferenceEngineTest, MinimumConfidenceIsInclusive) {
    entity(1);
    entity(2);
    entity(3);
    engine.set_min_confidence(0.8f);
    // Exactly at the threshold passes.
    engine.process_inferred_relationship(relationship(1, 2, "SPAWNS", 0.8f));
    // The next float below 0.8 is refused; its target, pid 3, differs from the accepted one, so no
    // open edge can be what blocks it.
    engine.process_inferred_relationship(relationship(1, 3, "SPAWNS", std::nextafter(0.8f, 0.0f)));
    // NaN is refused as well, though an ordinary less-than test against it would be false.
    engine.process_inferred_relationship(relationship(1, 3, "SPAWNS", std::nanf("")));
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].target_id, 2u);
    EXPECT_EQ(inferred_edges().size(), 1u);
}

TEST_F(InferenceEngineTest, OnlyAnOpenEdgeOfTheSameTypeBetweenTheSameEntitiesBlocks) {
    struct Case {
        const char* name;
        std::optional<EdgeType> existing;
        bool open;
        bool reversed;
        bool added;
    };
    const std::vector<Case> cases = {
        {"none", std::nullopt, true, false, true},
        {"open SPAWNS", EdgeType::SPAWNS, true, false, false},
        {"open CONTENDS", EdgeType::CONTENDS, true, false, true},
        {"closed SPAWNS", EdgeType::SPAWNS, false, false, true},
        {"open SPAWNS the other way", EdgeType::SPAWNS, true, true, true},
    };
    // Each case takes two fresh pids (100 and 101, then 102 and 103, and so on), so edges from one
    // case cannot block the next.
    std::uint32_t pid = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::uint32_t a = pid++;
        const std::uint32_t b = pid++;
        const std::uint64_t ea = entity(a);
        const std::uint64_t eb = entity(b);
        if (c.existing) {
            if (c.reversed) {
                add_edge(eb, ea, *c.existing, c.open);
            } else {
                add_edge(ea, eb, *c.existing, c.open);
            }
        }
        results.clear();
        engine.process_inferred_relationship(relationship(a, b, "SPAWNS", 0.8f));
        EXPECT_EQ(results.size(), c.added ? 1u : 0u);
        // The engine's own edge blocks the next one.
        results.clear();
        // Blocked in every case: either the engine's first edge or the existing open SPAWNS is now
        // in place.
        engine.process_inferred_relationship(relationship(a, b, "SPAWNS", 0.8f));
        EXPECT_TRUE(results.empty());
    }
}

TEST_F(InferenceEngineTest, TypesAreExactAndConfidenceIsClampedOnlyOnTheEdge) {
    entity(1);
    entity(2);
    entity(3);
    entity(4);
    // Type names must match exactly: lower case and near spellings give no result and no edge.
    engine.process_inferred_relationship(relationship(1, 2, "spawns", 0.9f));
    engine.process_inferred_relationship(relationship(1, 2, "SPAWN", 0.9f));
    EXPECT_TRUE(results.empty());

    // Above 1, yet still accepted; the result keeps 1.3 while the stored edge is clamped to 1.0.
    engine.process_inferred_relationship(relationship(1, 2, "SPAWNS", 1.3f));
    engine.process_inferred_relationship(relationship(1, 3, "BLOCKS", 0.6f));
    engine.process_inferred_relationship(relationship(1, 4, "FEEDS", 0.6f));
    ASSERT_EQ(results.size(), 3u);
    EXPECT_FLOAT_EQ(results[0].confidence, 1.3f);

    std::vector<EdgeType> types;
    for (const CausalEdge& edge : inferred_edges()) {
        types.push_back(edge.type);
        if (edge.type == EdgeType::SPAWNS) {
            EXPECT_FLOAT_EQ(edge.confidence, 1.0f);
        }
    }
    // Sorted so the check does not depend on the order in which graph.edges is iterated.
    std::sort(types.begin(), types.end());
    EXPECT_EQ(types, (std::vector<EdgeType>{EdgeType::BLOCKS, EdgeType::FEEDS, EdgeType::SPAWNS}));
}

TEST_F(InferenceEngineTest, RepeatedInteractionsAreCountedAndAnnouncedOnce) {
    entity(1);
    entity(500);
    // Four spawns 500 ms apart: the third reaches the count the pattern is announced at, and the
    // fourth announces nothing new.
    for (int i = 0; i < 4; ++i) {
        engine.on_event(make_spawn(500, 1.0f));
        clock.advance_ns(500 * kMs);
    }
    EXPECT_EQ(engine.patterns_detected(), 1u);
    ASSERT_EQ(patterns.size(), 1u);
    // The recognizer pairs the source actor with the target actor, which a
    // spawn event leaves empty: the child with itself.
    const std::uint64_t hash = compute_structural_hash(500, 500, EdgeType::SPAWNS);
    EXPECT_EQ(patterns[0].hash, hash);
    EXPECT_EQ(patterns[0].name, pattern_name_from_hash(hash));
    EXPECT_EQ(patterns[0].count, 3u);
    EXPECT_EQ(patterns[0].pids, std::vector<std::uint64_t>{500});
    EXPECT_EQ(results.size(), 1u);  // later spawns found the first edge still open
}

TEST_F(InferenceEngineTest, NonFiniteMinimumConfidenceIsRefused) {
    engine.set_min_confidence(0.7f);
    // Each of NaN, +inf and -inf logs a WARN naming the engine and leaves the earlier 0.7 in
    // place.
    for (float bad : {std::nanf(""), std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity()}) {
        ::testing::internal::CaptureStdout();
        engine.set_min_confidence(bad);
        const std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("WARN"), std::string::npos) << out;
        EXPECT_NE(out.find("InferenceEngine"), std::string::npos) << out;
        EXPECT_FLOAT_EQ(engine.min_confidence(), 0.7f);
    }
    // Zero is finite and accepted, so the refusal concerns finiteness only.
    engine.set_min_confidence(0.0f);
    EXPECT_FLOAT_EQ(engine.min_confidence(), 0.0f);
}

TEST_F(InferenceEngineTest, StartSubscribesOnceAndStopUnsubscribes) {
    entity(1);
    entity(500);
    entity(501);
    // Taken after SetUp, so the test's own watch subscription is already part of the count.
    const std::size_t before = bus.get_subscriber_count();
    ::testing::internal::CaptureStdout();
    engine.start();
    // A second start adds no subscription and no second log line; find equal to rfind means the
    // text occurs once.
    engine.start();
    const std::string started = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(engine.is_running());
    EXPECT_EQ(bus.get_subscriber_count(), before + 1);
    EXPECT_NE(started.find("[InferenceEngine] Started"), std::string::npos);
    EXPECT_EQ(started.find("[InferenceEngine] Started"), started.rfind("[InferenceEngine] Started"));

    // Goes through the bus to the engine's subscription, not through on_event as the other tests
    // do.
    bus.publish(std::make_unique<UnifiedEvent>(make_spawn(500, 1.0f)));
    EXPECT_EQ(results.size(), 1u);

    ::testing::internal::CaptureStdout();
    engine.stop();
    engine.stop();
    const std::string stopped = ::testing::internal::GetCapturedStdout();
    EXPECT_FALSE(engine.is_running());
    EXPECT_EQ(bus.get_subscriber_count(), before);
    EXPECT_NE(stopped.find("[InferenceEngine] Stopped"), std::string::npos);
    EXPECT_EQ(stopped.find("[InferenceEngine] Stopped"), stopped.rfind("[InferenceEngine] Stopped"));
    // After stop the engine no longer hears the bus, so this spawn of 501 leaves no edge behind.
    bus.publish(std::make_unique<UnifiedEvent>(make_spawn(501, 1.0f)));
    EXPECT_EQ(results.size(), 1u);

    engine.start();  // restarting keeps working
    // Since the earlier spawn of 501 recorded nothing, this one finds no open edge and adds the
    // second result.
    bus.publish(std::make_unique<UnifiedEvent>(make_spawn(501, 1.0f)));
    EXPECT_EQ(results.size(), 2u);
    engine.stop();
}

}  // namespace velmor::inference::engine_test
