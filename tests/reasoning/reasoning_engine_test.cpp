// The reasoning engine: inline and worker analyses, time-outs that bound the
// call, the cap on concurrent workers, lock waits, and one event per analysis.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "event_bus/event_bus.h"
#include "graph/graph_fixture.h"
#include "reasoning/reasoning_engine.h"

namespace velmor::reasoning {
namespace {

using velmor::testing::kT0;

// Counts the entries of /proc/self/task, one per thread of this process on Linux, to see that no
// worker thread outlives the calls.
std::size_t thread_count() {
    std::size_t n = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

// Events are recorded under a mutex because they may come from worker or dispatcher threads; the
// graph is gp -> p -> t, both edges BLOCKS, with weights 0.8 and 0.5.
class ReasoningEngineTest : public ::testing::Test, public velmor::testing::GraphFixture {
protected:
    void SetUp() override {
        sub = bus.subscribe<ReasoningCompleteEvent>(
            [this](const ReasoningCompleteEvent& e) {
                std::lock_guard lock(m);
                events.push_back(e.result);
                event_ids.push_back(e.entity_id);
                analyzed_at.push_back(e.analyzed_at_ns);
            },
            "test");
        t = entity(1, "target");
        p = entity(2, "parent");
        gp = entity(3, "grandparent");
        add(p, t, EdgeType::BLOCKS, 1, kT0, 0.8f);
        add(gp, p, EdgeType::BLOCKS, 2, kT0, 0.5f);
    }
    // Reads the event count under the same mutex the subscriber writes it under.
    std::size_t event_count() {
        std::lock_guard lock(m);
        return events.size();
    }

    event_bus::EventBus bus;
    std::unique_ptr<event_bus::Subscription> sub;
    std::mutex m;
    std::vector<ReasoningResult> events;
    std::vector<std::uint64_t> event_ids;
    std::vector<std::uint64_t> analyzed_at;
    std::uint64_t t = 0, p = 0, gp = 0;
};

TEST_F(ReasoningEngineTest, InlineAndWorkerAnalysesAgree) {
    // Both time-out settings must give the same result, and each call publishes one event.
    ReasoningEngine engine(g(), bus, clock);  // never started: analyses all the same
    for (std::uint64_t timeout : {0ULL, 2000ULL}) {
        SCOPED_TRACE(timeout);
        engine.timeout_ms = timeout;
        ReasoningResult r = engine.analyze_root_cause(t, false, 0);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.root_causes, (std::vector<std::uint64_t>{p, gp}));  // p: 0.8 + 0.4
        ASSERT_EQ(r.dependency_graph.nodes.size(), 3u);
        // The grandparent's weight multiplies along the path: 0.8 x 0.5 = 0.4.
        EXPECT_EQ(r.dependency_graph.nodes[2].path, (std::vector<std::uint64_t>{t, p, gp}));
        EXPECT_FLOAT_EQ(r.dependency_graph.nodes[2].weight, 0.4f);
    }
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(event_ids[0], t);
    // The event is stamped from the fixture's clock, which never moves here.
    EXPECT_EQ(analyzed_at[0], clock.now_ns());
    EXPECT_EQ(events[1].root_causes, (std::vector<std::uint64_t>{p, gp}));
}

// A target missing from the graph still gives a result holding only itself, weight 1, and one
// event.
TEST_F(ReasoningEngineTest, UnknownTargetGivesItsOwnNodeAndOneEvent) {
    ReasoningEngine engine(g(), bus, clock);
    ReasoningResult r = engine.analyze_root_cause(999, false, 0);
    ASSERT_EQ(r.dependency_graph.nodes.size(), 1u);
    EXPECT_EQ(r.dependency_graph.nodes[0].entity_id, 999u);
    EXPECT_FLOAT_EQ(r.dependency_graph.nodes[0].weight, 1.0f);
    EXPECT_EQ(r.dependency_graph.nodes[0].path, (std::vector<std::uint64_t>{999}));
    EXPECT_TRUE(r.root_causes.empty());
    EXPECT_EQ(event_count(), 1u);
}

// With 20 ms per step and a 5 ms time-out, only one step runs, the whole result comes back empty,
// no analysis stays active, and the event still goes out marked as timed out.
TEST_F(ReasoningEngineTest, SlowAnalysisStopsAtItsDeadlineAndTheEventSaysSo) {
    ReasoningEngine engine(g(), bus, clock);
    engine.timeout_ms = 5;
    std::atomic<int> steps{0};
    // Every step takes longer than the whole time-out; the worker must stop after
    // its first step instead of walking on under the caller's lock.
    engine.step_observer = [&] {
        ++steps;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    };
    ReasoningResult r = engine.analyze_root_cause(t, false, 0);
    EXPECT_TRUE(r.timed_out);
    EXPECT_TRUE(r.root_causes.empty());
    EXPECT_TRUE(r.dependency_graph.nodes.empty());
    EXPECT_TRUE(r.influence_scores.empty());
    EXPECT_EQ(steps.load(), 1);
    EXPECT_EQ(engine.active_analyses(), 0u);
    ASSERT_EQ(event_count(), 1u);
    EXPECT_TRUE(events[0].timed_out);
}

// An exception thrown in a step reaches the caller under both settings, and no event is published.
TEST_F(ReasoningEngineTest, FailureWithinTheTimeoutReachesTheCallerWithoutEvent) {
    ReasoningEngine engine(g(), bus, clock);
    engine.step_observer = [] { throw std::runtime_error("out of memory"); };
    for (std::uint64_t timeout : {0ULL, 2000ULL}) {
        engine.timeout_ms = timeout;
        EXPECT_THROW(engine.analyze_root_cause(t, false, 0), std::runtime_error);
    }
    EXPECT_EQ(event_count(), 0u);
}

// The true argument says the caller already holds the shared lock; the writer is queued before the
// call so that any second shared acquisition would block.
TEST_F(ReasoningEngineTest, CallerHoldingTheLockWhileAWriterWaitsStillGetsItsAnalysis) {
    ReasoningEngine engine(g(), bus, clock);
    engine.timeout_ms = 2000;
    std::shared_lock<GraphMutex> held(g().mutex);
    std::thread writer([&] { std::unique_lock<GraphMutex> w(g().mutex); });
    while (g().mutex.waiting_writers() == 0) std::this_thread::yield();
    // Walk and ranking must both rely on the caller's lock: a second shared
    // acquisition would queue behind the writer, which waits for us.
    ReasoningResult r = engine.analyze_root_cause(t, true, 0);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.root_causes.size(), 2u);
    // Released before the join, which otherwise would wait on the writer forever.
    held.unlock();
    writer.join();
}

// At the second step a writer is started and queued; it can only write once the analysis lets go
// of the graph.
TEST_F(ReasoningEngineTest, UnlockedAnalysisLetsAQueuedWriterInBetweenItsSteps) {
    ReasoningEngine engine(g(), bus, clock);
    engine.timeout_ms = 2000;
    std::atomic<int> steps{0}, steps_when_written{-1};
    std::thread writer;
    engine.step_observer = [&] {
        if (++steps != 2) return;
        writer = std::thread([&] {
            std::unique_lock<GraphMutex> w(g().mutex);
            steps_when_written = steps.load();
        });
        while (g().mutex.waiting_writers() == 0) std::this_thread::yield();
    };
    const ReasoningResult r = engine.analyze_root_cause(t, false, 0);
    writer.join();
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.root_causes.size(), 2u);
    // The writer had the graph in the middle of the walk, not after it.
    EXPECT_EQ(steps_when_written.load(), 2);
    EXPECT_GT(steps.load(), 2);
}

// The test holds the exclusive lock for the whole call, so the analysis waits 20 ms, gives up as
// timed out and still publishes one event.
TEST_F(ReasoningEngineTest, UnlockedAnalysisWaitsForTheGraphNoLongerThanItsTimeout) {
    ReasoningEngine engine(g(), bus, clock);
    engine.timeout_ms = 20;
    std::unique_lock<GraphMutex> writer(g().mutex);
    ReasoningResult r = engine.analyze_root_cause(t, false, 0);
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(event_count(), 1u);
}

// 64 callers x 8 calls = 512 analyses; steps running at once must never exceed the cap, every call
// must end answered or timed out, and each must publish one event.
TEST_F(ReasoningEngineTest, WorkersAreCappedAndAllEnd) {
    ReasoningEngine engine(g(), bus, clock);
    engine.timeout_ms = 50;
    std::atomic<int> inside{0}, peak{0};
    engine.step_observer = [&] {
        int now = ++inside;
        int seen = peak.load();
        // On failure compare_exchange_weak reloads seen, so the loop ends once peak is at least
        // now.
        while (now > seen && !peak.compare_exchange_weak(seen, now)) {}
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        --inside;
    };
    // Taken before the callers start, and compared after they are joined, so only leftover workers
    // could make a difference.
    const std::size_t before = thread_count();
    std::atomic<int> timed_out{0}, answered{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < 64; ++i) {
        callers.emplace_back([&] {
            for (int k = 0; k < 8; ++k) {
                ReasoningResult r = engine.analyze_root_cause(t, false, 0);
                ++(r.timed_out ? timed_out : answered);
            }
        });
    }
    for (auto& c : callers) c.join();
    EXPECT_LE(peak.load(), static_cast<int>(ReasoningEngine::kMaxConcurrentAnalyses));
    EXPECT_EQ(timed_out + answered, 64 * 8);
    // The cap must not make every call time out.
    EXPECT_GT(answered.load(), 0);
    EXPECT_EQ(event_count(), 64u * 8u);
    EXPECT_EQ(engine.active_analyses(), 0u);
    EXPECT_EQ(thread_count(), before);
}

// Events arrive on the dispatcher thread, so the test polls for up to about two seconds; after
// stopping, exactly five proves there are no duplicates.
TEST_F(ReasoningEngineTest, OneEventPerAnalysisThroughTheDispatcher) {
    bus.start_async_processing();
    ReasoningEngine engine(g(), bus, clock);
    for (int i = 0; i < 5; ++i) engine.analyze_root_cause(t, false, 0);
    for (int i = 0; i < 2000 && event_count() < 5; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    bus.stop_async_processing();
    EXPECT_EQ(event_count(), 5u);
}

// Repeated start and stop calls only set the flag; analyses above run without start.
TEST_F(ReasoningEngineTest, StartAndStopOnlyChangeTheFlag) {
    ReasoningEngine engine(g(), bus, clock);
    engine.start();
    engine.start();
    EXPECT_TRUE(engine.is_running());
    engine.stop();
    engine.stop();
    EXPECT_FALSE(engine.is_running());
}

}  // namespace
}  // namespace velmor::reasoning
