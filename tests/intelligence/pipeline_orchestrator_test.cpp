// The pipeline orchestrator's belief trigger: a strong belief starts one
// background investigation, the same question waits five minutes, a running
// investigation about the subject holds new ones back, and nothing happens
// while either side is stopped.

#include "intelligence/orchestration/pipeline_orchestrator.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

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
    void close() {
        std::lock_guard<std::mutex> lock(m_);
        open_ = false;
    }
    void open() {
        {
            std::lock_guard<std::mutex> lock(m_);
            open_ = true;
        }
        cv_.notify_all();
    }
    void pass() {
        std::unique_lock<std::mutex> lock(m_);
        cv_.wait(lock, [this] { return open_; });
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool open_ = true;
};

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
        investigations.process_list_provider = [this] {
            gate.pass();
            return std::vector<ProcessStats>{};
        };
    }
    ~PipelineTriggerTest() override {
        gate.open();
        pipeline.stop();
        investigations.stop();
    }

    void believe(const std::string& subject, double confidence) {
        beliefs.create_belief(subject, "blocks", "build", {}, Provenance{}, confidence);
    }
    // Background investigations finished or still running.
    std::size_t started() const { return investigations.stored_report_count(); }
    bool settle() {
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

TEST_F(PipelineTriggerTest, NothingStartsWhileEitherSideIsStopped) {
    believe("disk", 0.95);
    investigations.start();
    believe("disk", 0.96);  // the orchestrator is not started
    pipeline.start();
    investigations.stop();
    believe("disk", 0.97);  // the investigation engine is stopped
    EXPECT_EQ(started(), 0u);
}

TEST_F(PipelineTriggerTest, AStrongBeliefStartsOneInvestigationAndTheSameQuestionWaitsFiveMinutes) {
    investigations.start();
    pipeline.start();
    believe("weak", 0.5);  // below 0.9: no question
    EXPECT_EQ(started(), 0u);

    believe("disk", 0.95);
    ASSERT_TRUE(settle());
    ASSERT_EQ(started(), 1u);

    believe("other", 0.2);  // another update; the strongest is still "disk blocks build"
    clock.advance_ns(PipelineOrchestrator::kRepeatAfterNs - 1);
    believe("other2", 0.2);
    ASSERT_TRUE(settle());
    EXPECT_EQ(started(), 1u);

    clock.advance_ns(1);
    believe("other3", 0.2);
    ASSERT_TRUE(settle());
    EXPECT_EQ(started(), 2u);
}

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

}  // namespace
}  // namespace velmor::intelligence
