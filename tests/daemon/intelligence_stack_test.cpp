// The intelligence stack over its own bus and graph: what step 17 wires (the
// dispatcher, the scheduler as third mode callback, the mode controller, the
// query engine's views), the health check's strikes and restarts, and the
// shutdown's saves and releases.

#include "daemon/intelligence_stack.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "config/velmor_config.h"
#include "daemon/mode_rules.h"
#include "event_bus/event_bus.h"
#include "graph/temporal_graph.h"
#include "intelligence/orchestration/pipeline_gate.h"
#include "modes/adaptive_sampler.h"
#include "perception/high_attention_event.h"
#include "query/query_engine.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace velmor::daemon {
namespace intelligence_stack_test {

using testing::wait_until;

class StackTest : public ::testing::Test {
protected:
    void SetUp() override {
        config.attention_history_path = home.file("attention_history.json");
        config.intelligence_schedule_ms = 3'600'000;  // no pass of its own during a test
        rules.install_callbacks();
    }
    void TearDown() override {
        bus.stop_async_processing();
        intelligence::PipelineGate::instance().store(OperationalMode::OBSERVE);
    }

    // Quietly: the engines log their own lines.
    void build() {
        ::testing::internal::CaptureStdout();
        stack.build(config, sampler, rules, engine);
        ::testing::internal::GetCapturedStdout();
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
    IntelligenceStack stack{graph, bus, clock};
};

TEST_F(StackTest, BuildWiresTheDispatcherSchedulerModeControllerAndQueryViews) {
    config.attention_alert_threshold = 0.78f;
    config.inference_min_confidence = 0.6f;
    config.attention_window_seconds = std::numeric_limits<std::uint64_t>::max();
    sampler.set_mode(OperationalMode::QUIET, false);
    build();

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

    ASSERT_NE(engine.attention_engine, nullptr);
    ASSERT_NE(engine.inference_engine, nullptr);
    ASSERT_NE(engine.intelligence_scheduler, nullptr);
    EXPECT_EQ(engine.attention_engine->tracked_entity_count(), 0u);
    EXPECT_EQ(engine.inference_engine->pattern_count(), 0u);
    engine.intelligence_scheduler->set_mode(OperationalMode::INVESTIGATE);
    EXPECT_EQ(stack.scheduler()->mode(), OperationalMode::INVESTIGATE);

    // The reload's live settings reach the engines.
    stack.set_attention_alert_threshold(0.9f);
    stack.set_attention_window_ns(2'000'000'000ULL);
    stack.set_inference_min_confidence(0.7f);
    EXPECT_FLOAT_EQ(stack.attention()->alert_threshold(), 0.9f);
    EXPECT_EQ(stack.attention()->window_ns(), 2'000'000'000ULL);
    EXPECT_FLOAT_EQ(stack.inference()->min_confidence(), 0.7f);

    // An alert in automatic observe turns investigate on, delivered by the dispatcher.
    bus.publish(std::make_unique<attention::HighAttentionEvent>(4821, 0.9f));
    EXPECT_TRUE(wait_until([&] { return sampler.current_mode() == OperationalMode::INVESTIGATE; }));
}

TEST_F(StackTest, ShutdownSavesStopsAndReleasesInOrder) {
    build();
    stack.start_engines();
    stack.stop_scheduler();
    EXPECT_FALSE(stack.scheduler()->running());

    ::testing::internal::CaptureStdout();
    stack.shut_down(config.attention_history_path, true);
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::size_t stopping = out.find("[Daemon] Stopping intelligence pipeline...");
    const std::size_t saving = out.find("[Daemon] Saving attention history...");
    const std::size_t saved = out.find("Saved attention history to " + config.attention_history_path);
    ASSERT_NE(stopping, std::string::npos) << out;
    ASSERT_NE(saving, std::string::npos) << out;
    ASSERT_NE(saved, std::string::npos) << out;
    EXPECT_LT(stopping, saving);
    EXPECT_LT(saving, saved);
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
    stack.shut_down(config.attention_history_path, false);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("Saving attention history..."), std::string::npos) << out;
    EXPECT_FALSE(std::filesystem::exists(config.attention_history_path));
    EXPECT_FALSE(bus.is_async_processing());
}

TEST_F(StackTest, HealthCheckRestartsAnEngineAtItsThirdStrikeAndTheDispatcherAtOnce) {
    build();
    stack.start_engines();
    struct Case {
        const char* name;
        std::function<void()> stop;
        std::function<bool()> running;
    } cases[] = {
        {"InferenceEngine", [&] { stack.inference()->stop(); }, [&] { return stack.inference()->is_running(); }},
        {"AttentionEngine", [&] { stack.attention()->stop(); }, [&] { return stack.attention()->is_running(); }},
    };
    auto check = [&] {
        ::testing::internal::CaptureStdout();
        stack.check_health();
        return ::testing::internal::GetCapturedStdout();
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = c.name;
        ::testing::internal::CaptureStdout();
        c.stop();
        ::testing::internal::GetCapturedStdout();
        EXPECT_NE(check().find("[WARN] [Daemon] " + name + " not running (strike 1/3)"), std::string::npos);
        // Found running in between: the count starts again.
        ::testing::internal::CaptureStdout();
        stack.start_engines();
        ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(check().find(name), std::string::npos);
        EXPECT_EQ(stack.strikes(name), 0);
        ::testing::internal::CaptureStdout();
        c.stop();
        ::testing::internal::GetCapturedStdout();
        EXPECT_NE(check().find(name + " not running (strike 1/3)"), std::string::npos);
        EXPECT_NE(check().find(name + " not running (strike 2/3)"), std::string::npos);
        const std::string third = check();
        EXPECT_NE(third.find("[WARN] [Daemon] " + name + " stopped; restarting after 3 strikes"), std::string::npos)
            << third;
        EXPECT_TRUE(c.running());
        EXPECT_EQ(stack.strikes(name), 0);
    }

    bus.stop_async_processing();
    EXPECT_NE(check().find("[WARN] [Daemon] EventBus async processing stopped; restarting"), std::string::npos);
    EXPECT_TRUE(bus.is_async_processing());
    EXPECT_EQ(check(), "") << "a healthy stack logs nothing";
}

}  // namespace intelligence_stack_test
}  // namespace velmor::daemon
