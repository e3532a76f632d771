// The intelligence stack over its own bus and graph: what step 17 wires (the
// dispatcher, the scheduler as third mode callback, the mode controller, the
// query engine's views, the memory engine, the knowledge objects and the
// orchestrator's registrations), the health check's strikes and restarts, and
// the shutdown's saves and releases.

#include "daemon/intelligence_stack.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>

#include "config/velmor_config.h"
#include "daemon/mode_rules.h"
#include "event_bus/event_bus.h"
#include "graph/temporal_graph.h"
#include "intelligence/orchestration/intelligence_orchestrator.h"
#include "intelligence/orchestration/pipeline_gate.h"
#include "modes/adaptive_sampler.h"
#include "perception/high_attention_event.h"
#include "query/query_engine.h"
#include "storage/storage_engine.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace velmor::daemon {
namespace intelligence_stack_test {

using testing::wait_until;

// Each test gets a fresh temporary home, so the four save and load paths start absent; members are
// built in declaration order, so rules, engine and stack are built after the sampler, graph, clock
// and bus they take, and are destroyed before them.
class StackTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Pointing every history and store path into the temporary home lets the tests write, read
        // and check these files without touching any other copy.
        config.attention_history_path = home.file("attention_history.json");
        config.episode_history_path = home.file("episode_history.json");
        config.knowledge_store_path = home.file("knowledge_store.json");
        config.memory_path = home.file("memory.json");
        config.intelligence_schedule_ms = 3'600'000;  // no pass of its own during a test
        // The rules' callbacks are installed before the build, so the scheduler's callback, which
        // the build adds, comes after them on the sampler.
        rules.install_callbacks();
    }
    void TearDown() override {
        // Stopping the dispatcher first means no event is still being delivered while the
        // fixture's members are torn down.
        bus.stop_async_processing();
        // The gate is one process-wide instance, so a mode reached in one test would otherwise
        // carry into the next; it is put back to OBSERVE.
        intelligence::PipelineGate::instance().store(OperationalMode::OBSERVE);
    }

    // Quietly: the engines log their own lines, which are answered.
    std::string build() {
        ::testing::internal::CaptureStdout();
        // No storage engine is passed, so nothing about storage is registered; the start-up test
        // checks that it is not announced.
        stack.build(config, sampler, rules, engine, nullptr);
        // The captured output is returned so a test can look for the engines' start-up lines in
        // it.
        return ::testing::internal::GetCapturedStdout();
    }
    std::string start_engines() {
        ::testing::internal::CaptureStdout();
        stack.start_engines(config);
        return ::testing::internal::GetCapturedStdout();
    }
    // Reads the whole file as bytes; a file that does not exist gives an empty string, because the
    // stream has nothing to copy.
    static std::string read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }

    testing::TempDir home;
    VelmorConfig config;
    testing::ManualClock clock;
    event_bus::EventBus bus;
    TemporalGraph graph{3600, 0.01f};
    AdaptiveSampler sampler;
    ModeSettings settings;
    ModeRules rules{sampler, settings, clock};
    query::QueryEngine engine{graph, clock};
    // The stack shares the fixture's graph, bus and clock, so a test can publish on the same bus
    // and step the same clock the engines use.
    IntelligenceStack stack{graph, bus, clock};
};

TEST_F(StackTest, BuildWiresTheDispatcherSchedulerModeControllerAndQueryViews) {
    config.attention_alert_threshold = 0.78f;
    config.inference_min_confidence = 0.6f;
    // A window of max seconds would wrap when it is multiplied into nanoseconds; the later check
    // expects the largest value instead of a wrapped small one.
    config.attention_window_seconds = std::numeric_limits<std::uint64_t>::max();
    // The sampler is set before the build, so the scheduler's starting mode is seen to come from
    // the sampler: QUIET here.
    sampler.set_mode(OperationalMode::QUIET, false);
    build();

    // The build alone turns on the bus's async dispatcher; the engines are only constructed, not
    // started.
    EXPECT_TRUE(bus.is_async_processing());
    ASSERT_NE(stack.scheduler(), nullptr);
    EXPECT_TRUE(stack.scheduler()->running());
    EXPECT_EQ(stack.scheduler()->mode(), OperationalMode::QUIET);
    EXPECT_FLOAT_EQ(stack.attention()->alert_threshold(), 0.78f);
    EXPECT_FLOAT_EQ(stack.inference()->min_confidence(), 0.6f);
    EXPECT_EQ(stack.attention()->window_ns(), std::numeric_limits<std::uint64_t>::max()) << "the window wrapped";
    // Built, not started: step 20 starts them.
    EXPECT_FALSE(stack.attention()->is_running());
    EXPECT_FALSE(stack.inference()->is_running());

    // The sampler's third callback follows every mode change.
    sampler.set_mode(OperationalMode::OBSERVE, false);
    EXPECT_EQ(stack.scheduler()->mode(), OperationalMode::OBSERVE);

    // The build also fills the query engine's views with the stack's engines, which start out
    // empty: no tracked entities and no patterns.
    ASSERT_NE(engine.attention_engine, nullptr);
    ASSERT_NE(engine.inference_engine, nullptr);
    ASSERT_NE(engine.intelligence_scheduler, nullptr);
    EXPECT_EQ(engine.attention_engine->tracked_entity_count(), 0u);
    EXPECT_EQ(engine.inference_engine->pattern_count(), 0u);
    // A mode set through the query engine's view shows up on the stack's scheduler, so the view
    // and the stack reach the same scheduler.
    engine.intelligence_scheduler->set_mode(OperationalMode::INVESTIGATE);
    EXPECT_EQ(stack.scheduler()->mode(), OperationalMode::INVESTIGATE);
    // The process-wide orchestrator is given this stack's knowledge store during the build.
    EXPECT_EQ(intelligence::IntelligenceOrchestrator::get_instance().knowledge_store(), stack.knowledge_store());

    // The reload's live settings reach the engines.
    stack.set_attention_alert_threshold(0.9f);
    stack.set_attention_window_ns(2'000'000'000ULL);
    stack.set_inference_min_confidence(0.7f);
    EXPECT_FLOAT_EQ(stack.attention()->alert_threshold(), 0.9f);
    EXPECT_EQ(stack.attention()->window_ns(), 2'000'000'000ULL);
    EXPECT_FLOAT_EQ(stack.inference()->min_confidence(), 0.7f);

    // An alert in automatic observe turns investigate on, delivered by the dispatcher.
    bus.publish(std::make_unique<attention::HighAttentionEvent>(4821, 0.9f));
    // Polling is needed because the dispatcher delivers the alert on its own thread, after publish
    // has returned.
    EXPECT_TRUE(wait_until([&] { return sampler.current_mode() == OperationalMode::INVESTIGATE; }));
}

TEST_F(StackTest, ShutdownSavesStopsAndReleasesInOrder) {
    build();
    // The engines are started so that the shutdown has running engines to stop and report.
    start_engines();
    stack.stop_scheduler();
    EXPECT_FALSE(stack.scheduler()->running());
    intelligence::KnowledgeItem item;
    item.subject = "make";
    item.predicate = "spawned";
    item.object = "cc1plus";
    // One stored item makes the orchestrator's save line report "(1 items)".
    stack.knowledge_store()->store(item);

    ::testing::internal::CaptureStdout();
    stack.shut_down(config, true);
    const std::string out = ::testing::internal::GetCapturedStdout();
    // Each line after the one before it.
    std::size_t at = 0;
    // Each expected line is searched for only after the end of the one before it, so the loop
    // checks the order as well as the presence.
    for (const std::string& line : std::initializer_list<std::string>{
             "[Daemon] Stopping intelligence pipeline...",
             "[Daemon] Saving knowledge store before shutdown...",
             "[IntelligenceOrchestrator] Knowledge store saved to " + config.knowledge_store_path + " (1 items)",
             "[Daemon] Saving attention history...",
             "Saved attention history to " + config.attention_history_path,
             "[Daemon] Saving episode history...",
             "[MemoryEngine] Saved episode history to " + config.episode_history_path,
             "[MemoryEngine] Stopped",
         }) {
        const std::size_t found = out.find(line, at);
        ASSERT_NE(found, std::string::npos) << line << "\n" << out;
        at = found + line.size();
    }
    // No episode was recorded, so the saved history is an empty JSON array.
    EXPECT_EQ(read(config.episode_history_path), "[]");
    EXPECT_NE(read(config.knowledge_store_path).find("\"subject\":\"make\""), std::string::npos);
    // The shutdown writes the knowledge store and the histories but not the memory path.
    EXPECT_FALSE(std::filesystem::exists(config.memory_path));
    EXPECT_FALSE(stack.memory()->is_running());
    EXPECT_FALSE(intelligence::IntelligenceOrchestrator::get_instance().is_running());
    EXPECT_FALSE(stack.attention()->is_running());
    EXPECT_FALSE(stack.inference()->is_running());
    EXPECT_FALSE(bus.is_async_processing());

    // The mode controller is gone: an alert (now delivered at once) changes nothing.
    bus.publish(std::make_unique<attention::HighAttentionEvent>(4821, 0.9f));
    EXPECT_EQ(sampler.current_mode(), OperationalMode::OBSERVE);
}

TEST_F(StackTest, ShutdownWithoutSavesWritesNothing) {
    build();
    ::testing::internal::CaptureStdout();
    stack.shut_down(config, false);
    const std::string out = ::testing::internal::GetCapturedStdout();
    // With saving off, the shutdown prints no "Saving" line and creates none of the four files,
    // yet it still stops the dispatcher.
    EXPECT_EQ(out.find("Saving"), std::string::npos) << out;
    for (const std::string& path : {config.attention_history_path, config.episode_history_path,
                                    config.knowledge_store_path, config.memory_path}) {
        EXPECT_FALSE(std::filesystem::exists(path)) << path;
    }
    EXPECT_FALSE(bus.is_async_processing());
}

TEST_F(StackTest, StartUpLoadsTheEpisodesAndTheStore) {
    // One episode with id 9 is written before the build, which loads the episode history.
    std::ofstream(config.episode_history_path)
        << R"([{"belief_ids":[],"causal_chain":[],"conclusion":"","description":"","end_time_ns":0,)"
           R"("entity_ids":[],"experience_signature":"","id":9,"investigation_ids":[],"lessons_learned":[],)"
           R"("patterns_discovered":[],"relationship_ids":[],"severity":0.5,"similar_episode_ids":[],)"
           R"("similarity_score":0,"start_time_ns":1,"status":0,"title":"t"}])";
    // The knowledge store file holds one item with id 3; it is loaded only when the engines start,
    // not during the build.
    std::ofstream(config.knowledge_store_path)
        << R"({"version":1,"item_count":1,"items":[{"id":3,"subject":"a","predicate":"b","object":"c"}]})";
    const std::string built = build();
    for (const char* line : {"Event bus connected to WorkingMemory", "Context service connected to WorkingMemory",
                             "[IntelligenceOrchestrator] ContextService registered",
                             "[IntelligenceOrchestrator] MemoryEngine registered",
                             "[IntelligenceOrchestrator] TemporalGraph registered"}) {
        EXPECT_NE(built.find(line), std::string::npos) << line << "\n" << built;
    }
    EXPECT_EQ(built.find("StorageEngine registered"), std::string::npos) << "a null engine is not announced";
    EXPECT_NE(built.find("Loaded 1 episode history entries from " + config.episode_history_path), std::string::npos)
        << built;
    EXPECT_EQ(stack.memory()->get_history().size(), 1u);
    EXPECT_FALSE(stack.memory()->is_running());

    const std::string started = start_engines();
    EXPECT_TRUE(stack.memory()->is_running());
    EXPECT_NE(started.find("[MemoryEngine] Started"), std::string::npos) << started;
    // Starting the engines also sets up an auto-save of the store to the configured path every 300
    // seconds.
    EXPECT_NE(started.find("Auto-save configured: " + config.knowledge_store_path + " every 300s"), std::string::npos)
        << started;
    EXPECT_NE(started.find("[IntelligenceOrchestrator] Loaded 1 items from " + config.knowledge_store_path),
              std::string::npos)
        << started;
    // Item 3 from the file can now be looked up by its id.
    ASSERT_TRUE(stack.knowledge_store()->get(3).has_value());

}

TEST_F(StackTest, ADestroyedStackLeavesNoPointerWithTheProcessWideInstances) {
    build();
    ::testing::internal::CaptureStdout();
    {
        // A second stack built after the fixture's own takes over the orchestrator's store
        // pointer.
        IntelligenceStack other{graph, bus, clock};
        other.build(config, sampler, rules, engine, nullptr);
        EXPECT_EQ(intelligence::IntelligenceOrchestrator::get_instance().knowledge_store(), other.knowledge_store());
    }
    ::testing::internal::GetCapturedStdout();
    // Destroying that inner stack clears the orchestrator's pointer to its store; it becomes null
    // and does not go back to the outer stack's store.
    EXPECT_EQ(intelligence::IntelligenceOrchestrator::get_instance().knowledge_store(), nullptr);
}

TEST_F(StackTest, HealthCheckRestartsAnEngineAtItsThirdStrikeAndTheDispatcherAtOnce) {
    ::testing::internal::CaptureStdout();
    // A real storage engine is passed, so its health is checked along with the stack's own
    // engines.
    storage::StorageEngine storage(home.file("storage"));
    storage.start();
    stack.build(config, sampler, rules, engine, &storage);
    ::testing::internal::GetCapturedStdout();
    start_engines();
    // Each case pairs a way to stop one component with a probe of whether it runs, so one loop can
    // drive the strike sequence for all of them.
    struct Case {
        const char* name;
        std::function<void()> stop;
        std::function<bool()> running;
    } cases[] = {
        {"InferenceEngine", [&] { stack.inference()->stop(); }, [&] { return stack.inference()->is_running(); }},
        {"AttentionEngine", [&] { stack.attention()->stop(); }, [&] { return stack.attention()->is_running(); }},
        {"MemoryEngine", [&] { stack.memory()->stop(); }, [&] { return stack.memory()->is_running(); }},
        {"ReasoningEngine", [&] { stack.reasoning()->stop(); }, [&] { return stack.reasoning()->is_running(); }},
        {"LearningEngine", [&] { stack.learning()->stop(); }, [&] { return stack.learning()->is_running(); }},
        {"StorageEngine", [&] { storage.stop(); }, [&] { return storage.is_running(); }},
    };
    auto check = [&] {
        ::testing::internal::CaptureStdout();
        stack.check_health();
        return ::testing::internal::GetCapturedStdout();
    };
    // For each component: one strike, a recovery that clears the count, then three strikes in a
    // row that make the health check restart it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = c.name;
        ::testing::internal::CaptureStdout();
        c.stop();
        ::testing::internal::GetCapturedStdout();
        EXPECT_NE(check().find("[WARN] [Daemon] " + name + " not running (strike 1/3)"), std::string::npos);
        // Found running in between: the count starts again.
        start_engines();
        // Storage is started on its own because the test owns it and passed it to the stack only
        // by address.
        storage.start();
        // A healthy component is not named in the output, and its strike count is zero again.
        EXPECT_EQ(check().find(name), std::string::npos);
        EXPECT_EQ(stack.strikes(name), 0);
        ::testing::internal::CaptureStdout();
        c.stop();
        ::testing::internal::GetCapturedStdout();
        EXPECT_NE(check().find(name + " not running (strike 1/3)"), std::string::npos);
        EXPECT_NE(check().find(name + " not running (strike 2/3)"), std::string::npos);
        // The third check in a row both logs the restart and restarts the component, so the probe
        // then sees it running with its count back at zero.
        const std::string third = check();
        EXPECT_NE(third.find("[WARN] [Daemon] " + name + " stopped; restarting after 3 strikes"), std::string::npos)
            << third;
        EXPECT_TRUE(c.running());
        EXPECT_EQ(stack.strikes(name), 0);
    }

    // A stopped dispatcher is restarted at the first check, with no strikes counted.
    bus.stop_async_processing();
    EXPECT_NE(check().find("[WARN] [Daemon] EventBus async processing stopped; restarting"), std::string::npos);
    EXPECT_TRUE(bus.is_async_processing());
    EXPECT_EQ(check(), "") << "a healthy stack logs nothing";
    ::testing::internal::CaptureStdout();
    // The stack is shut down before the local storage engine goes out of scope, since the stack
    // was built with its address.
    stack.shut_down(config, false);
    storage.stop();
    ::testing::internal::GetCapturedStdout();
}

}  // namespace intelligence_stack_test
}  // namespace velmor::daemon
