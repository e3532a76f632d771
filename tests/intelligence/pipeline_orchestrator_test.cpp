// The pipeline orchestrator over a real bus, graph, world model, belief and
// investigation engine: the belief trigger (a strong belief starts one
// background investigation, the same question waits five minutes, a running
// investigation about the subject holds new ones back, nothing happens while
// either side is stopped), the phase and observation counting, the world-model
// feed from graph edges, backpressure, errors, and handlers against stop and
// destruction while the dispatcher delivers.

#include "intelligence/orchestration/pipeline_orchestrator.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "connectors/connector_observation_event.h"
#include "graph/graph_stream.h"
#include "perception/attention_events.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

#include "event_bus/event_bus.h"
#include "graph/temporal_graph.h"
#include "intelligence/knowledge/belief_engine.h"
#include "intelligence/knowledge/world_model.h"
#include "perception/attention_engine.h"
#include "perception/inference_engine.h"
#include "reasoning/investigation_engine.h"
#include "reasoning/reasoning_engine.h"
#include "support/manual_clock.h"
#include "support/wait_until.h"

namespace velmor::intelligence {
namespace {

using testing::ManualClock;

// A process list that can be held, so an investigation stays active.
class Gate {
public:
    // Closing only sets the flag; callers that are already past pass() are not affected.
    void close() {
        std::lock_guard<std::mutex> lock(m_);
        open_ = false;
    }
    void open() {
        {
            std::lock_guard<std::mutex> lock(m_);
            open_ = true;
        }
        // The notify comes after the lock is released, so woken waiters do not block at once on
        // m_.
        cv_.notify_all();
    }
    void pass() {
        std::unique_lock<std::mutex> lock(m_);
        // The predicate form re-checks open_, so a spurious wakeup does not pass a closed gate,
        // and an open gate never blocks.
        cv_.wait(lock, [this] { return open_; });
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    // The gate starts open, so investigations run straight through unless a test closes it.
    bool open_ = true;
};

using velmor::testing::LogCapture;

// A payload-free NORMAL event that every handler treats as a plain observation.
class PlainEvent : public event_bus::Event {
    VELMOR_EVENT_TYPE(PlainEvent)

public:
    PlainEvent() : event_bus::Event("test", event_bus::EventPriority::NORMAL) {}
};

// An event whose name cannot be read: the belief handler's guarded step throws.
class NamelessEvent : public event_bus::Event {
public:
    NamelessEvent() : event_bus::Event("test", event_bus::EventPriority::NORMAL) {}
    // Takes its type id from the address of a function-local static, which gives the type a unique
    // id without the type macro.
    static event_bus::EventTypeId get_static_type_id() {
        static const char marker = 0;
        return &marker;
    }
    event_bus::EventTypeId get_type_id() const override { return get_static_type_id(); }
    // The message carries a newline, so the tests can check that the text reaches a handler as it
    // is and is escaped when logged.
    const char* get_type_name() const override { throw std::runtime_error("no name\nforged"); }
};

// Builds a graph-stream edge between two graph ids, with a fixed default start time.
std::unique_ptr<graph_stream::GraphStreamEvent> edge_event(std::uint64_t src, std::uint64_t dst, EdgeType type,
                                                          std::uint64_t start_ns = 1'700'000'000'000'000'000ULL) {
    auto event = std::make_unique<graph_stream::GraphStreamEvent>();
    event->src_id = src;
    event->dst_id = dst;
    event->edge_type = type;
    event->timestamp_ns = start_ns;
    return event;
}

std::uint64_t entries(const PipelineMetrics& m, PipelinePhase phase) {
    auto it = m.phase_entries.find(phase);
    // A phase that was never entered has no key in phase_entries, so it reads as 0 rather than
    // needing a find at each call site.
    return it == m.phase_entries.end() ? 0 : it->second;
}

// Members are built in declaration order, so each engine exists before the engines that take it by
// reference. The investigation engine comes before the pipeline, which is given all of them.
class PipelineTriggerTest : public ::testing::Test {
protected:
    PipelineTriggerTest()
        : world(bus, graph, clock),
          beliefs(bus, graph, clock),
          attention(bus, clock),
          inference(graph, bus, clock),
          reasoning(graph, bus),
          investigations(bus, graph, attention, reasoning, inference, beliefs, world),
          pipeline(bus, graph, world, beliefs, investigations, attention, clock) {
        // Every background investigation passes through the gate and then gets an empty process
        // list. Closing the gate therefore holds an investigation active inside this step.
        investigations.process_list_provider = [this] {
            gate.pass();
            return std::vector<ProcessStats>{};
        };
    }
    ~PipelineTriggerTest() override {
        // The gate is opened before anything stops, so an investigation held in pass() can finish.
        // Otherwise stopping could block on a thread that is waiting at the gate.
        gate.open();
        pipeline.stop();
        investigations.stop();
    }

    void believe(const std::string& subject, double confidence) {
        // Each call creates "<subject> blocks build" with no evidence, at the given confidence.
        beliefs.create_belief(subject, "blocks", "build", {}, Provenance{}, confidence);
    }
    // Background investigations finished or still running.
    std::size_t started() const { return investigations.stored_report_count(); }
    bool settle() {
        // Returns false if background investigations are still active when wait_until gives up, so
        // callers can ASSERT on it.
        return testing::wait_until([this] { return investigations.active_background_count() == 0; });
    }

    ManualClock clock;
    event_bus::EventBus bus;
    TemporalGraph graph{3600, 0.0f, clock};
    WorldModel world;
    BeliefEngine beliefs;
    attention::AttentionEngine attention;
    inference::InferenceEngine inference;
    reasoning::ReasoningEngine reasoning;
    InvestigationEngine investigations;
    PipelineOrchestrator pipeline;
    Gate gate;
};

// Each belief arrives while at least one side is not running, so no investigation may be recorded.
TEST_F(PipelineTriggerTest, NothingStartsWhileEitherSideIsStopped) {
    believe("disk", 0.95);
    investigations.start();
    believe("disk", 0.96);  // the orchestrator is not started
    pipeline.start();
    investigations.stop();
    believe("disk", 0.97);  // the investigation engine is stopped
    EXPECT_EQ(started(), 0u);
}

// Each belief update re-checks the strongest belief. "disk blocks build" at 0.95 stays the
// strongest, so the later weak updates keep asking the same question.
TEST_F(PipelineTriggerTest, AStrongBeliefStartsOneInvestigationAndTheSameQuestionWaitsFiveMinutes) {
    investigations.start();
    pipeline.start();
    believe("weak", 0.5);  // below 0.9: no question
    EXPECT_EQ(started(), 0u);

    believe("disk", 0.95);
    ASSERT_TRUE(settle());
    ASSERT_EQ(started(), 1u);

    believe("other", 0.2);  // another update; the strongest is still "disk blocks build"
    // One nanosecond short of kRepeatAfterNs, the same question is still held back. Adding that
    // nanosecond lets it start again, so the wait ends once exactly kRepeatAfterNs has elapsed.
    clock.advance_ns(PipelineOrchestrator::kRepeatAfterNs - 1);
    believe("other2", 0.2);
    ASSERT_TRUE(settle());
    EXPECT_EQ(started(), 1u);

    clock.advance_ns(1);
    believe("other3", 0.2);
    ASSERT_TRUE(settle());
    EXPECT_EQ(started(), 2u);
}

// With the gate closed the first investigation stays active. A new, stronger belief about "disk"
// still starts nothing, even after the full repeat window.
TEST_F(PipelineTriggerTest, ARunningInvestigationAboutTheSubjectHoldsNewOnesBack) {
    investigations.start();
    pipeline.start();
    gate.close();
    believe("disk", 0.95);
    ASSERT_TRUE(testing::wait_until([this] { return investigations.active_background_count() == 1; }));

    // A stronger belief about a subject the running question contains.
    clock.advance_ns(PipelineOrchestrator::kRepeatAfterNs);
    beliefs.create_belief("disk", "feeds", "cache", {}, Provenance{}, 0.99);
    EXPECT_EQ(investigations.active_background_count(), 1u);
    EXPECT_EQ(started(), 1u);

    gate.open();
    ASSERT_TRUE(settle());
    // Once nothing is running, a belief about a new subject starts a second investigation.
    believe("cache", 0.999);  // a new subject once nothing runs
    ASSERT_TRUE(settle());
    EXPECT_EQ(started(), 2u);
}

TEST_F(PipelineTriggerTest, StopUnsubscribes) {
    investigations.start();
    pipeline.start();
    pipeline.stop();
    pipeline.stop();  // idempotent
    believe("disk", 0.95);
    EXPECT_EQ(started(), 0u);
    pipeline.start();
    believe("disk", 0.96);
    ASSERT_TRUE(settle());
    EXPECT_EQ(started(), 1u);
}

// One start subscribes the pipeline to eight event types on the bus. Repeated start and stop calls
// neither add nor remove subscriptions, and neither logs a second time.
TEST_F(PipelineTriggerTest, StartAndStopAreIdempotentAndOwnEightSubscriptions) {
    LogCapture log;
    const std::size_t before = bus.get_subscriber_count();
    pipeline.start();
    pipeline.start();
    EXPECT_EQ(bus.get_subscriber_count(), before + 8);
    EXPECT_EQ(log.count("Starting pipeline orchestration"), 1u);
    pipeline.stop();
    pipeline.stop();
    EXPECT_EQ(bus.get_subscriber_count(), before);
    EXPECT_EQ(log.count("Stopping pipeline orchestration"), 1u);
    EXPECT_FALSE(pipeline.is_running());
}

// Each row gives the change one event makes to each counter. A plain event goes through
// Observation, GraphUpdate and BeliefUpdate once each. An edge or connector event counts
// Observation and GraphUpdate twice, once generically and once through its typed handler. Under
// backpressure only the observation steps are refused, and the event counts as dropped.
TEST_F(PipelineTriggerTest, EveryEventIsAnObservationThroughThreePhasesAndTypedOnesAddTheirOwn) {
    struct Case {
        const char* name;
        std::function<std::unique_ptr<event_bus::Event>()> make;
        bool under_backpressure;
        std::uint64_t processed, dropped, observation, graph_update, belief_update;
    };
    auto plain = [] { return std::unique_ptr<event_bus::Event>(std::make_unique<PlainEvent>()); };
    auto edge = [] { return std::unique_ptr<event_bus::Event>(edge_event(1, 2, EdgeType::FEEDS)); };
    auto connector = [] {
        auto e = std::make_unique<ConnectorObservationEvent>();
        e->connector_id = "git_local";
        e->entity_name = "repo\nforged";
        e->entity_type = "Repository";
        return std::unique_ptr<event_bus::Event>(std::move(e));
    };
    // Backpressure never clears, so the cases under it come last.
    const Case cases[] = {
        {"any event", plain, false, 1, 0, 1, 1, 1},
        {"graph edge", edge, false, 1, 0, 2, 2, 1},
        {"connector observation", connector, false, 1, 0, 2, 2, 1},
        {"any event, backpressure", plain, true, 0, 1, 0, 1, 1},
        {"graph edge, backpressure", edge, true, 0, 1, 1, 2, 1},
    };
    pipeline.start();
    EXPECT_EQ(pipeline.get_metrics().avg_processing_ns, 0u);
    for (const Case& c : cases) {
        // The backlog event (11 over 10) is published only once, since backpressure stays on for
        // the rest of the test.
        if (c.under_backpressure && !pipeline.is_under_backpressure()) {
            bus.publish(std::make_unique<attention::AttentionBacklogEvent>(11, 10));
            ASSERT_TRUE(pipeline.is_under_backpressure());
        }
        const PipelineMetrics before = pipeline.get_metrics();
        bus.publish(c.make());
        // The bus here was never switched to asynchronous processing, so these reads, taken right
        // after publish, see what the handlers did.
        const PipelineMetrics after = pipeline.get_metrics();
        EXPECT_EQ(after.events_processed - before.events_processed, c.processed) << c.name;
        EXPECT_EQ(after.events_dropped - before.events_dropped, c.dropped) << c.name;
        EXPECT_EQ(entries(after, PipelinePhase::Observation) - entries(before, PipelinePhase::Observation),
                  c.observation)
            << c.name;
        EXPECT_EQ(entries(after, PipelinePhase::GraphUpdate) - entries(before, PipelinePhase::GraphUpdate),
                  c.graph_update)
            << c.name;
        EXPECT_EQ(entries(after, PipelinePhase::BeliefUpdate) - entries(before, PipelinePhase::BeliefUpdate),
                  c.belief_update)
            << c.name;
    }
    const PipelineMetrics m = pipeline.get_metrics();
    // The average is integer division of the total time by the number of processed events.
    EXPECT_EQ(m.avg_processing_ns, m.total_processing_ns / m.events_processed);
    EXPECT_EQ(m.processing_errors, 0u);
}

// The two graph entities are restored under graph ids 1 and 2, each with two numbers and a name.
// The world model should key them as process_<first>_<second> and name them after the process.
TEST_F(PipelineTriggerTest, GraphEdgesReachTheWorldModelKeyedAndNamedByProcess) {
    {
        std::unique_lock<GraphMutex> lock(graph.get_mutex());
        graph.restore_entity(1, 100, "make", 111);
        graph.restore_entity(2, 200, "cc1", 222);
    }
    pipeline.start();
    const std::pair<EdgeType, const char*> relations[] = {{EdgeType::BLOCKS, "blocks"},
                                                          {EdgeType::FEEDS, "feeds"},
                                                          {EdgeType::SPAWNS, "spawned"},
                                                          {EdgeType::CONTENDS, "contends"},
                                                          {static_cast<EdgeType>(7), "interacts"}};
    // Each relation is published twice. The second edge only reinforces the existing relationship,
    // so the entity count stays at 2 and each relationship ends with observation_count 2.
    for (auto [type, name] : relations) {
        bus.publish(edge_event(1, 2, type));
        bus.publish(edge_event(1, 2, type));  // reinforces, adds nothing
        EXPECT_EQ(world.get_entity_count(), 2u) << name;
    }
    ASSERT_EQ(world.get_relationship_count(), 5u);

    std::unordered_map<std::string, WorldEntity> by_key;
    for (const WorldEntity& e : world.search_entities("")) by_key[e.natural_key] = e;
    ASSERT_EQ(by_key.count("process_100_111"), 1u);
    ASSERT_EQ(by_key.count("process_200_222"), 1u);
    EXPECT_EQ(by_key["process_100_111"].name, "make");
    EXPECT_EQ(by_key["process_200_222"].name, "cc1");
    EXPECT_EQ(by_key["process_100_111"].type, EntityType::APPLICATION);

    const auto rels = world.get_relationships_from(by_key["process_100_111"].id);
    ASSERT_EQ(rels.size(), 5u);
    // The relationships come back in the order they were first added, which matches the order of
    // `relations`.
    for (std::size_t i = 0; i < rels.size(); ++i) {
        EXPECT_EQ(rels[i].type, relations[i].second);
        EXPECT_EQ(rels[i].to_entity_id, by_key["process_200_222"].id);
        EXPECT_DOUBLE_EQ(rels[i].strength, 0.9);
        EXPECT_EQ(rels[i].observation_count, 2u);
    }

    // Ends the graph no longer holds still arrive, under their graph ids.
    bus.publish(edge_event(98, 99, EdgeType::BLOCKS));
    by_key.clear();
    for (const WorldEntity& e : world.search_entities("entity_")) by_key[e.natural_key] = e;
    ASSERT_EQ(by_key.count("entity_98"), 1u);
    EXPECT_EQ(by_key["entity_98"].name, "entity_98");
    EXPECT_EQ(world.get_relationships_from(by_key["entity_98"].id).size(), 1u);
}

TEST_F(PipelineTriggerTest, ABacklogBeyondItsThresholdRefusesObservationsForGoodLoggingOnceAMinute) {
    LogCapture log;
    pipeline.start();
    // The stored threshold is the orchestrator's own; the rule compares the
    // two numbers the event carries.
    pipeline.set_backpressure_threshold(5);
    EXPECT_EQ(pipeline.get_backpressure_threshold(), 5u);
    EXPECT_EQ(log.count("Backpressure threshold set to 5"), 1u);
    // 10 over 10 is not backpressure, so the rule needs the backlog to exceed the event's own
    // threshold. The event is still counted in backpressure_events.
    bus.publish(std::make_unique<attention::AttentionBacklogEvent>(10, 10));
    EXPECT_FALSE(pipeline.is_under_backpressure());
    EXPECT_EQ(pipeline.get_metrics().backpressure_events, 1u);
    EXPECT_EQ(log.count("Attention backlog: 10 / 10"), 1u);

    // Handed over directly: through the bus, whether the backlog event itself
    // is refused would depend on the order of delivery.
    pipeline.on_attention_backlog(attention::AttentionBacklogEvent(11, 10));
    EXPECT_TRUE(pipeline.is_under_backpressure());
    EXPECT_EQ(log.count("Backpressure activated due to attention backlog"), 1u);

    // Resetting the metrics zeroes the counters but leaves backpressure on.
    pipeline.reset_metrics();
    for (int i = 0; i < 5; ++i) bus.publish(std::make_unique<PlainEvent>());
    PipelineMetrics m = pipeline.get_metrics();
    EXPECT_EQ(m.events_dropped, 5u);
    EXPECT_EQ(m.backpressure_events, 5u);
    EXPECT_EQ(m.events_processed, 0u);
    // The first refusal is reported at once, the next ones are held back.
    EXPECT_EQ(log.count("Event dropped due to backpressure (1 dropped since the last report)"), 1u);

    // Tracing the drop report: the first drop is reported as 1, and drops two to five are held
    // back. One nanosecond short of kDropReportIntervalNs a sixth drop is also held. At the full
    // interval the seventh drop reports 6, counting every drop since the last report, itself
    // included.
    clock.advance_ns(PipelineOrchestrator::kDropReportIntervalNs - 1);
    bus.publish(std::make_unique<PlainEvent>());
    EXPECT_EQ(log.count("Event dropped due to backpressure"), 1u);
    clock.advance_ns(1);
    bus.publish(std::make_unique<PlainEvent>());
    EXPECT_EQ(log.count("Event dropped due to backpressure (6 dropped since the last report)"), 1u);

    // Neither a smaller backlog, a reset nor a stop clears it.
    bus.publish(std::make_unique<attention::AttentionBacklogEvent>(0, 10));
    pipeline.reset_metrics();
    pipeline.stop();
    EXPECT_TRUE(pipeline.is_under_backpressure());
}

TEST_F(PipelineTriggerTest, AnAttentionPriorityIsLoggedMarkedAndCountedEvenWhenStopped) {
    LogCapture log;
    attention::AttentionPriority priority;
    priority.id = 7;
    priority.attention_score = 0.75f;
    priority.target_type = 2;
    // Called directly on a stopped pipeline, the handler still logs the priority and counts one
    // processed event.
    pipeline.on_attention_priority(attention::AttentionPriorityEvent(priority));
    EXPECT_EQ(pipeline.get_metrics().events_processed, 1u);
    EXPECT_EQ(log.count("High attention priority: 7 score=0.750000 type=2"), 1u);

    pipeline.start();
    bus.publish(std::make_unique<attention::AttentionPriorityEvent>(priority));
    // One for the priority, one for the event as an observation.
    EXPECT_EQ(pipeline.get_metrics().events_processed, 3u);
}

TEST_F(PipelineTriggerTest, ErrorsGoToTheHandlerOrToOneEscapedLogLine) {
    LogCapture log;
    // With no handler set, the error goes to the log with its newline escaped to a literal
    // backslash-n.
    pipeline.report_error("Phase", "bad\nline");
    EXPECT_EQ(log.count("Error in phase Phase: bad\\nline"), 1u);

    std::vector<std::pair<std::string, std::string>> seen;
    pipeline.set_error_handler([&seen](const std::string& phase, const std::string& message) {
        seen.emplace_back(phase, message);
    });
    pipeline.start();
    // The belief handler's throw goes to the handler with its message unchanged. Only the earlier
    // direct report appears in the log, so a set handler takes the place of logging.
    bus.publish(std::make_unique<NamelessEvent>());  // the belief handler's step throws
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], std::make_pair(std::string("BeliefUpdate"), std::string("no name\nforged")));
    EXPECT_EQ(log.count("Error in phase"), 1u);
    PipelineMetrics m = pipeline.get_metrics();
    // The direct report plus the caught throw make 2. Only the throw counts as a processing error.
    EXPECT_EQ(m.errors_reported, 2u);
    EXPECT_EQ(m.processing_errors, 1u);
    EXPECT_EQ(m.events_processed, 1u);  // the other handlers went on

    // An empty handler sends errors back to the log.
    pipeline.set_error_handler({});
    pipeline.report_error("GraphUpdate", "again");
    EXPECT_EQ(log.count("Error in phase GraphUpdate: again"), 1u);
    EXPECT_EQ(seen.size(), 1u);
}

TEST_F(PipelineTriggerTest, PhasesAreNamedCountedAndTimed) {
    const std::pair<int, const char*> names[] = {{0, "Observation"},     {1, "FeatureExtraction"}, {2, "GraphUpdate"},
                                                 {3, "BeliefUpdate"},    {4, "MemoryUpdate"},      {5, "Reasoning"},
                                                 {6, "Investigation"},   {7, "Learning"},          {8, "Prediction"},
                                                 {9, "Planning"},        {10, "Recommendation"},   {11, "Attention"},
                                                 {12, "Complete"},       {13, "Unknown"},          {-1, "Unknown"}};
    // Values 0 to 12 have names; 13 and -1 both map to "Unknown".
    for (auto [value, name] : names) EXPECT_STREQ(pipeline_phase_to_string(static_cast<PipelinePhase>(value)), name);

    // The phase starts at Observation without counting an entry, which is why only Reasoning
    // appears in phase_entries below.
    EXPECT_EQ(pipeline.get_current_phase(), PipelinePhase::Observation);
    pipeline.advance_to_phase(PipelinePhase::Reasoning);
    pipeline.advance_to_phase(PipelinePhase::Reasoning);  // counted again, no time credited
    pipeline.advance_to_phase(static_cast<PipelinePhase>(40));  // not a phase: ignored
    EXPECT_EQ(pipeline.get_current_phase(), PipelinePhase::Reasoning);
    PipelineMetrics m = pipeline.get_metrics();
    EXPECT_EQ(entries(m, PipelinePhase::Reasoning), 2u);
    EXPECT_EQ(m.phase_entries.size(), 1u);
    // Leaving Observation credited it (0 ns on a clock that stands still).
    EXPECT_EQ(m.phase_time_ns.count(PipelinePhase::Observation), 1u);
    EXPECT_EQ(m.phase_time_ns.count(PipelinePhase::Reasoning), 0u);

    pipeline.reset_metrics();
    m = pipeline.get_metrics();
    EXPECT_TRUE(m.phase_entries.empty());
    EXPECT_TRUE(m.phase_time_ns.empty());
    // Resetting the metrics clears both maps but leaves the current phase where it was.
    EXPECT_EQ(pipeline.get_current_phase(), PipelinePhase::Reasoning);
}

// Publishers on several threads, the dispatcher delivering, start and stop
// racing them, and the orchestrator destroyed while events are in flight.
TEST(PipelineConcurrency, HandlersRaceStartStopAndDestruction) {
    // Three rounds, each building a pipeline and destroying it while publishers still feed an
    // asynchronous bus and a toggler stops and restarts it 20 times.
    ManualClock clock;
    event_bus::EventBus bus;
    TemporalGraph graph{3600, 0.0f, clock};
    {
        std::unique_lock<GraphMutex> lock(graph.get_mutex());
        graph.restore_entity(1, 100, "make", 111);
        graph.restore_entity(2, 200, "cc1", 222);
    }
    WorldModel world(bus, graph, clock);
    BeliefEngine beliefs(bus, graph, clock);
    attention::AttentionEngine attention(bus, clock);
    inference::InferenceEngine inference(graph, bus, clock);
    reasoning::ReasoningEngine reasoning(graph, bus);
    InvestigationEngine investigations(bus, graph, attention, reasoning, inference, beliefs, world);
    bus.start_async_processing();

    for (int round = 0; round < 3; ++round) {
        auto pipeline =
            std::make_unique<PipelineOrchestrator>(bus, graph, world, beliefs, investigations, attention, clock);
        pipeline->start();
        std::atomic<bool> done{false};
        std::vector<std::thread> publishers;
        for (int t = 0; t < 3; ++t) {
            // Thread 0 publishes 1→2 edges and the others publish plain events, each up to 2000 or
            // until done.
            publishers.emplace_back([&bus, &done, t] {
                for (int i = 0; !done.load() && i < 2000; ++i) {
                    if (t == 0) {
                        bus.publish(edge_event(1, 2, EdgeType::FEEDS));
                    } else {
                        bus.publish(std::make_unique<PlainEvent>());
                    }
                }
            });
        }
        std::thread toggler([&] {
            for (int i = 0; i < 20; ++i) {
                pipeline->stop();
                pipeline->start();
                (void)pipeline->get_metrics();
            }
        });
        toggler.join();
        // The short sleep leaves the dispatcher with events in flight when the pipeline is
        // destroyed.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        pipeline.reset();  // deliveries still queued must not reach it
        // done is set only after the reset, so publishing continues through the destruction.
        done.store(true);
        for (auto& p : publishers) p.join();
    }
    bus.stop_async_processing();
    // Every edge joins the two restored entities, so no number of deliveries may create a third
    // world entity.
    EXPECT_EQ(world.get_entity_count(), 2u);
}

}  // namespace
}  // namespace velmor::intelligence
