// The learning engine reached from many threads at once, as the bus
// dispatcher, IPC and web workers and the main thread reach it: feedback,
// weight imports, reasoning results, saves, restarts and readers. Afterwards
// the file and the scorer must hold the engine's latest state.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "reasoning/learning_file.h"
#include "reasoning/learning_fixture.h"

namespace velmor::learning {
namespace {

using testing::analysis;
using testing::feedback;
using testing::scorer_now;
using velmor::testing::read_file;

using LearningConcurrencyTest = testing::LearningFixture;

TEST_F(LearningConcurrencyTest, RacingCallersLeaveTheLatestStateInFileAndScorer) {
    constexpr int kWriters = 4;
    constexpr int kEach = 20;
    bus.start_async_processing();
    LearningEngine engine(bus, path);
    engine.start();

    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w) {
        threads.emplace_back([&, w] {
            for (int i = 0; i < kEach; ++i) {
                engine.add_feedback(feedback(static_cast<FeedbackVerdict>((w + i) % 3), 100 + i % 5));
            }
        });
    }
    threads.emplace_back([&] {
        for (int i = 0; i < kEach; ++i) engine.set_weights({1.0f + i, 1, 1, 0.1f + 0.01f * i});
    });
    threads.emplace_back([&] {
        for (std::uint64_t i = 0; !done.load(); ++i) bus.publish(analysis(100 + i % 5, 200, 0.5f));
    });
    threads.emplace_back([&] {
        while (!done.load()) {
            (void)engine.get_weights();
            (void)engine.get_calibration_error();
            (void)engine.get_feedback_count();
            engine.flush_to_disk();
        }
    });
    threads.emplace_back([&] {
        // A health check restarting the engine while deliveries run.
        for (int i = 0; i < 5; ++i) {
            engine.stop();
            engine.start();
        }
    });
    for (int i = 0; i < kWriters + 1; ++i) threads[i].join();
    threads.back().join();
    done = true;
    for (std::size_t i = kWriters + 1; i + 1 < threads.size(); ++i) threads[i].join();

    EXPECT_EQ(engine.get_feedback_count(), static_cast<std::uint64_t>(kWriters * kEach));
    // No earlier save overtook a later one, and the scorer got the last push.
    EXPECT_EQ(read_file(path), format_learning_file(engine.get_weights(), engine.get_feedback_count()));
    const ScorerWeights now = engine.get_weights();
    EXPECT_WEIGHTS_NEAR(scorer_now(), now.w1_temporal, now.w2_hold, now.w3_resource, now.lambda);
    engine.stop();
    bus.stop_async_processing();
    EXPECT_EQ(read_file(path), format_learning_file(engine.get_weights(), kWriters * kEach));
}

TEST_F(LearningConcurrencyTest, ARestartNeverBringsBackWeightsOlderThanTheLastChange) {
    LearningEngine engine(bus, path);
    engine.start();
    constexpr int kChanges = 200;
    std::atomic<bool> done{false};
    std::thread restarts([&] {
        while (!done.load()) {
            engine.stop();
            engine.start();
        }
    });
    for (int i = 1; i <= kChanges; ++i) engine.set_weights({static_cast<float>(i), 1, 1, 0.1f});
    done = true;
    restarts.join();
    const ScorerWeights last = normalized({static_cast<float>(kChanges), 1, 1, 0.1f});
    EXPECT_WEIGHTS_NEAR(engine.get_weights(), last.w1_temporal, last.w2_hold, last.w3_resource, last.lambda);
    EXPECT_WEIGHTS_NEAR(scorer_now(), last.w1_temporal, last.w2_hold, last.w3_resource, last.lambda);
}

TEST_F(LearningConcurrencyTest, StopWaitsOutADeliveryAlreadyUnderway) {
    bus.start_async_processing();
    for (int round = 0; round < 20; ++round) {
        auto engine = std::make_unique<LearningEngine>(bus, "");
        engine->start();
        std::thread publisher([&] {
            for (int i = 0; i < 50; ++i) bus.publish(analysis(1 + i, 2000, 0.5f));
        });
        engine.reset();  // stops, then is destroyed while events are in flight
        publisher.join();
    }
    bus.stop_async_processing();
}

}  // namespace
}  // namespace velmor::learning
