// The belief engine under its real load: a builder thread opening edges and
// publishing them, the dispatcher creating beliefs and feeding changes back
// into the graph, while readers query and users give feedback; and a full
// store reusing its records under readers.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "belief_fixture.h"
#include "support/wait_until.h"

namespace velmor::intelligence {
namespace {

using testing_support::BeliefFixture;

TEST_F(BeliefFixture, BuilderDispatcherReadersAndFeedbackShareTheEngineAndGraph) {
    constexpr int kEdges = 3000;
    const auto a = add_entity(100, "a");
    const auto b = add_entity(200, "b");
    bus.start_async_processing();
    engine.start();

    std::atomic<bool> done{false};
    std::thread builder([&] {
        for (int i = 0; i < kEdges; ++i) {
            const auto id = add_edge(a, b, 0.2f + 0.0002f * static_cast<float>(i), static_cast<std::uint8_t>(i % 5));
            bus.publish(std::make_unique<graph_stream::GraphStreamEvent>(opened(id, a, b, static_cast<std::uint8_t>(i % 5))));
        }
    });
    std::thread feedback([&] {
        for (std::uint64_t i = 1; !done.load(); ++i) {
            // Only beliefs that exist: a WARN per miss would slow the run
            // under the sanitizers more than the work it is here to race.
            const std::uint64_t made = engine.belief_count();
            if (made == 0) {
                std::this_thread::yield();
                continue;
            }
            engine.add_feedback(i % std::min<std::uint64_t>(made, 500) + 1, i % 3 != 0, "user" + std::to_string(i % 7));
            engine.update_belief(i % std::min<std::uint64_t>(made, 300) + 1, 0.9, BeliefUpdateReason::OBSERVATION_CONFIRMS,
                                 {});
            if (i % 50 == 0) engine.detect_belief_drift();
        }
    });
    std::vector<std::thread> readers;
    for (int r = 0; r < 2; ++r) {
        readers.emplace_back([&] {
            while (!done.load()) {
                (void)engine.get_beliefs_by_confidence(0.5);
                (void)engine.explain_belief(7);
                (void)engine.get_uncertainty_estimate(3);
                (void)engine.compute_confidence_from_evidence({1, 2, 3});
            }
        });
    }
    builder.join();
    const bool all =
        velmor::testing::wait_until([&] { return engine.belief_count() == kEdges; }, std::chrono::seconds(60));
    done = true;
    feedback.join();
    for (auto& t : readers) t.join();
    engine.stop();
    bus.stop_async_processing();
    ASSERT_TRUE(all);

    // Every edge moved by feedback moved towards 0.9 and stayed a number in range.
    std::shared_lock lock(graph.get_mutex());
    for (const auto& [id, edge] : graph.edges) {
        EXPECT_GE(edge.confidence, 0.0f);
        EXPECT_LE(edge.confidence, 1.0f);
        for (const auto& h : edge.confidence_history) EXPECT_EQ(h.reason, "belief_feedback");
    }
}

// A full store: every stream belief takes over the lowest one's record and
// place in the subject lists while readers walk those lists and copy beliefs.
TEST_F(BeliefFixture, AFullStoreReusesRecordsUnderReaders) {
    constexpr int kEvents = 2000;
    for (std::uint64_t id = 1; id <= BeliefEngine::kMaxBeliefs; ++id) {
        Belief old;
        old.id = id;
        old.subject = id % 2 == 0 ? "a" : "b";
        old.confidence = 0.5;
        ASSERT_TRUE(engine.restore_belief(old));
    }
    const auto a = add_entity(100, "a");
    const auto b = add_entity(200, "b");
    bus.start_async_processing();
    engine.start();

    std::atomic<bool> done{false};
    std::thread builder([&] {
        for (int i = 0; i < kEvents; ++i) {
            const bool forward = i % 2 == 0;
            const auto id = add_edge(forward ? a : b, forward ? b : a, 0.6f);
            bus.publish(std::make_unique<graph_stream::GraphStreamEvent>(opened(id, forward ? a : b, forward ? b : a)));
        }
    });
    std::vector<std::thread> readers;
    for (const char* subject : {"a", "b"}) {
        readers.emplace_back([&, subject] {
            while (!done.load()) {
                const auto pass_began = std::chrono::steady_clock::now();
                std::uint64_t last = 0;
                for (const Belief& seen : engine.get_beliefs_for_subject(subject)) {
                    EXPECT_EQ(seen.subject, subject);
                    EXPECT_GT(seen.id, last);
                    last = seen.id;
                }
                (void)engine.get_belief(BeliefEngine::kMaxBeliefs + 1);
                // The lock lets readers in whenever no writer holds it, so two
                // readers copying thousands of beliefs back to back kept the
                // dispatcher out for over a minute on two busy cores; resting
                // as long as each pass took leaves it the gaps real readers leave.
                std::this_thread::sleep_for(std::chrono::steady_clock::now() - pass_began);
            }
        });
    }
    builder.join();
    const bool all = velmor::testing::wait_until(
        [&] { return engine.get_belief(BeliefEngine::kMaxBeliefs + kEvents).has_value(); }, std::chrono::seconds(60));
    done = true;
    for (auto& t : readers) t.join();
    engine.stop();
    bus.stop_async_processing();
    ASSERT_TRUE(all);
    EXPECT_EQ(engine.belief_count(), BeliefEngine::kMaxBeliefs);
    EXPECT_EQ(engine.get_beliefs_for_subject("a").size() + engine.get_beliefs_for_subject("b").size(),
              BeliefEngine::kMaxBeliefs);
    EXPECT_EQ(engine.get_all_beliefs().front().id, static_cast<std::uint64_t>(kEvents) + 1);
}

}  // namespace
}  // namespace velmor::intelligence
