// The learning engine: the update rule, feedback reaching the scorer, the bus
// and the file, predictions from reasoning results, calibration, reset and
// the bounds on what it remembers.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <limits>

#include "reasoning/learning_file.h"
#include "reasoning/learning_fixture.h"

#include "support/kept_copies.h"

namespace velmor::learning {
namespace {

using testing::analysis;
using testing::feedback;
using testing::LearningFixture;
using testing::scorer_now;
using velmor::testing::read_file;

// NaN and infinity, used both as factor inputs that must be tolerated and as weights that must be
// refused.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// One update from the default weights; predicted is the earlier confidence, the three factors feed
// the step, and w1 to w3 are the expected results, with lambda expected to stay 0.1.
struct UpdateCase {
    const char* name;
    FeedbackVerdict verdict;
    float predicted;
    float temporal, hold, resource;
    float w1, w2, w3;
};

TEST(LearningUpdateRule, MovesTheDefaultsAsTheVerdictSays) {
    const UpdateCase cases[] = {
        {"correct, no factors", FeedbackVerdict::CORRECT, 0.5f, -1, -1, -1, 0.3999f, 0.349975f, 0.250125f},
        {"incorrect, no factors", FeedbackVerdict::INCORRECT, 0.5f, -1, -1, -1, 0.4001f, 0.350025f, 0.249875f},
        {"partial, no factors", FeedbackVerdict::PARTIAL, 0.5f, -1, -1, -1, 0.39995f, 0.349988f, 0.250062f},
        {"unknown verdict is partial", static_cast<FeedbackVerdict>(7), 0.5f, -1, -1, -1, 0.39995f, 0.349988f,
         0.250062f},
        {"nan and infinite factors count as 0.1", FeedbackVerdict::CORRECT, 0.5f, kNaN, kInf, -kInf, 0.3999f,
         0.349975f, 0.250125f},
        {"a factor of 0 stays 0", FeedbackVerdict::CORRECT, 0.5f, 0, 0, 1, 0.4f / 1.005f, 0.35f / 1.005f,
         0.255f / 1.005f},
        {"a weight driven below 0 stops at 0", FeedbackVerdict::INCORRECT, 0.0f, 100, -1, -1, 0.0f,
         0.349f / 0.598f, 0.249f / 0.598f},
        {"a nan prediction leaves the weights", FeedbackVerdict::CORRECT, kNaN, 1, 1, 1, 0.4f, 0.35f, 0.25f},
        {"an overflowing step leaves the weights", FeedbackVerdict::CORRECT, -3e38f, 3e38f, 1, 1, 0.4f, 0.35f,
         0.25f},
    };
    for (const UpdateCase& c : cases) {
        SCOPED_TRACE(c.name);
        ConfidenceModel model;
        // The rate passed here, 0.01, must not be stored as a change to learning_rate.
        model.update_weights(c.verdict, c.predicted, c.temporal, c.hold, c.resource, 0.01f);
        EXPECT_WEIGHTS_NEAR(model.get_weights(), c.w1, c.w2, c.w3, 0.1f);
        EXPECT_FLOAT_EQ(model.learning_rate, 0.01f);
    }
}

// Only w1 to w3 are divided by their sum, so {2,1,1,7} gives 0.5, 0.25, 0.25 and keeps lambda at
// 7; a zero sum leaves the zeros as they are.
TEST(LearningUpdateRule, NormalisesOnlyAPositiveSumAndNeverLambda) {
    ConfidenceModel model;
    model.set_weights({2, 1, 1, 7});
    EXPECT_WEIGHTS_NEAR(model.get_weights(), 0.5f, 0.25f, 0.25f, 7.0f);
    model.set_weights({0, 0, 0, 0.3f});
    EXPECT_WEIGHTS_NEAR(model.get_weights(), 0.0f, 0.0f, 0.0f, 0.3f);
    // Three values of 3e38 still give a third each, so the normalisation does not rely on a float
    // sum, which would overflow here.
    model.set_weights({3e38f, 3e38f, 3e38f, 0.1f});  // a float sum would be infinite
    EXPECT_WEIGHTS_NEAR(model.get_weights(), 1.0f / 3, 1.0f / 3, 1.0f / 3, 0.1f);
    model.reset_to_defaults();
    EXPECT_WEIGHTS_NEAR(model.get_weights(), 0.4f, 0.35f, 0.25f, 0.1f);

    // The mean absolute gap: (|0.5-1| + |1-0|) / 2 = 0.75; empty lists, or lists of unequal
    // length, give 0.
    EXPECT_FLOAT_EQ(model.get_calibration_error({0.5f, 1.0f}, {1.0f, 0.0f}), 0.75f);
    EXPECT_EQ(model.get_calibration_error({}, {}), 0.0f);
    EXPECT_EQ(model.get_calibration_error({0.5f}, {1.0f, 0.0f}), 0.0f);
}

using LearningEngineTest = LearningFixture;

// The engine is never started, yet one feedback still changes the weights, reaches the scorer,
// publishes one event and writes the file.
TEST_F(LearningEngineTest, FeedbackReachesScorerBusAndFileEvenWhenStopped) {
    LearningEngine engine(bus, path);
    engine.add_feedback(feedback(FeedbackVerdict::CORRECT));

    EXPECT_WEIGHTS_NEAR(engine.get_weights(), 0.3999f, 0.349975f, 0.250125f, 0.1f);
    EXPECT_WEIGHTS_NEAR(scorer_now(), 0.3999f, 0.349975f, 0.250125f, 0.1f);
    ASSERT_EQ(seen().size(), 1u);
    EXPECT_EQ(seen()[0].feedback_count, 1u);
    EXPECT_WEIGHTS_NEAR(seen()[0].old_weights, 0.4f, 0.35f, 0.25f, 0.1f);
    EXPECT_WEIGHTS_NEAR(seen()[0].new_weights, 0.3999f, 0.349975f, 0.250125f, 0.1f);
    EXPECT_EQ(read_file(path),
              "{\n  \"weights\": {\n    \"w1_temporal\": 0.3999,\n    \"w2_hold\": 0.349975,\n"
              "    \"w3_resource\": 0.250125,\n    \"lambda\": 0.1\n  },\n  \"feedback_count\": 1\n}\n");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // Only the owner may read or write the saved weights.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A second piece: the announcement counts only what came since the last.
    engine.add_feedback(feedback(FeedbackVerdict::INCORRECT));
    // The event counts only the feedback since the last announcement, 1, while the file keeps the
    // running total, 2.
    ASSERT_EQ(seen().size(), 2u);
    EXPECT_EQ(seen()[1].feedback_count, 1u);
    EXPECT_NE(read_file(path).find("\"feedback_count\": 2\n"), std::string::npos);
    EXPECT_EQ(engine.get_feedback_count(), 2u);
}

TEST_F(LearningEngineTest, SetWeightsNormalisesAnnouncesAndSaves) {
    LearningEngine engine(bus, path);
    engine.set_weights({2, 1, 1, 0.3f});
    EXPECT_WEIGHTS_NEAR(engine.get_weights(), 0.5f, 0.25f, 0.25f, 0.3f);
    EXPECT_WEIGHTS_NEAR(scorer_now(), 0.5f, 0.25f, 0.25f, 0.3f);
    ASSERT_EQ(seen().size(), 1u);
    // Set weights without feedback are announced with a count of 0.
    EXPECT_EQ(seen()[0].feedback_count, 0u);
    EXPECT_EQ(read_file(path), format_learning_file({0.5f, 0.25f, 0.25f, 0.3f}, 0));
}

// Each refused set logs a WARN on stdout and leaves the engine and the scorer at the defaults;
// with no change there is no event, and no file is created.
TEST_F(LearningEngineTest, SetWeightsRefusesValuesThatAreNotFiniteOrNegative) {
    const ScorerWeights bad[] = {{kNaN, 0.35f, 0.25f, 0.1f}, {0.4f, kInf, 0.25f, 0.1f},
                                 {0.4f, 0.35f, -1.0f, 0.1f}, {0.4f, 0.35f, 0.25f, -kInf}};
    LearningEngine engine(bus, path);
    for (const ScorerWeights& w : bad) {
        ::testing::internal::CaptureStdout();
        engine.set_weights(w);
        EXPECT_NE(::testing::internal::GetCapturedStdout().find("WARN"), std::string::npos);
        EXPECT_WEIGHTS_NEAR(engine.get_weights(), 0.4f, 0.35f, 0.25f, 0.1f);
        EXPECT_WEIGHTS_NEAR(scorer_now(), 0.4f, 0.35f, 0.25f, 0.1f);
    }
    EXPECT_TRUE(seen().empty());
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(LearningEngineTest, PredictionsFromReasoningResultsSetTheCalibration) {
    struct Case {
        const char* name;
        std::unique_ptr<reasoning::ReasoningCompleteEvent> event;  // null: none published
        FeedbackVerdict verdict;
        float calibration;
    };
    // A default result carries no root cause, so no prediction is stored for target 10.
    auto timed_out = std::make_unique<reasoning::ReasoningCompleteEvent>(10, reasoning::ReasoningResult{}, 1);
    Case cases[] = {
        {"root cause among the nodes: its weight", analysis(10, 20, 0.8f), FeedbackVerdict::CORRECT, 0.2f},
        {"root cause not among the nodes: 0", analysis(10, 20, 0.8f, false), FeedbackVerdict::CORRECT, 1.0f},
        {"no root cause: no prediction, 0.5", std::move(timed_out), FeedbackVerdict::INCORRECT, 0.5f},
        {"no analysis: 0.5", nullptr, FeedbackVerdict::PARTIAL, 0.0f},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty path, so none of these engines touches the disk.
        LearningEngine engine(bus, "");
        engine.start();
        if (c.event) bus.publish(std::move(c.event));
        // Read under the id of the analysed target.
        engine.add_feedback(feedback(c.verdict, 10));
        EXPECT_NEAR(engine.get_calibration_error(), c.calibration, 1e-6);
    }

    // A stopped engine does not listen.
    LearningEngine stopped(bus, "");
    bus.publish(analysis(10, 20, 1.0f));
    stopped.add_feedback(feedback(FeedbackVerdict::CORRECT, 10));
    EXPECT_NEAR(stopped.get_calibration_error(), 0.5f, 1e-6);
}

// An engine with no outcomes reports 0; after one outcome with error 1 and 99 with error 0.5, the
// mean is (1 + 49.5) / 100 = 0.505, and the 101st outcome pushes out the 1, leaving 0.5.
TEST_F(LearningEngineTest, KeepsTheNewestHundredOutcomesAndTenThousandTargets) {
    LearningEngine engine(bus, "");
    engine.start();
    EXPECT_EQ(engine.get_calibration_error(), 0.0f);
    bus.publish(analysis(5, 6, 0.0f));
    engine.add_feedback(feedback(FeedbackVerdict::CORRECT, 5));  // error 1
    for (int i = 0; i < 99; ++i) engine.add_feedback(feedback(FeedbackVerdict::CORRECT));  // 0.5 each
    EXPECT_NEAR(engine.get_calibration_error(), 0.505f, 1e-5);
    engine.add_feedback(feedback(FeedbackVerdict::CORRECT));
    EXPECT_NEAR(engine.get_calibration_error(), 0.5f, 1e-6);

    // Clears the outcomes too, so only the two feedbacks below count for the mean.
    engine.reset_to_defaults();
    // Targets 1..10001 with prediction 0.25: the first written is forgotten,
    // and one written again moves to the newest end.
    bus.publish(analysis(1, 900000, 0.25f));
    bus.publish(analysis(2, 900000, 0.25f));
    for (std::uint64_t t = 3; t <= LearningEngine::kMaxPredictions + 1; ++t) {
        if (t == 100) bus.publish(analysis(1, 900000, 0.25f));
        bus.publish(analysis(t, 900000, 0.25f));
    }
    engine.add_feedback(feedback(FeedbackVerdict::CORRECT, 1));  // kept: |0.25 - 1|
    EXPECT_NEAR(engine.get_calibration_error(), 0.75f, 1e-6);
    // The mean of 0.75 and 0.5 is 0.625.
    engine.add_feedback(feedback(FeedbackVerdict::CORRECT, 2));  // dropped: |0.5 - 1|
    EXPECT_NEAR(engine.get_calibration_error(), 0.625f, 1e-6);
}

// Reset puts back the defaults, a count of 0 and an empty calibration, but neither rewrites the
// file nor publishes; only the later stop saves the defaults.
TEST_F(LearningEngineTest, ResetForgetsEverythingWithoutSavingAndStopWritesDefaults) {
    LearningEngine engine(bus, path);
    engine.start();
    bus.publish(analysis(10, 20, 0.8f));
    engine.add_feedback(feedback(FeedbackVerdict::INCORRECT, 10));
    const std::string saved = read_file(path);
    const std::size_t events_before = seen().size();

    engine.reset_to_defaults();
    EXPECT_WEIGHTS_NEAR(engine.get_weights(), 0.4f, 0.35f, 0.25f, 0.1f);
    EXPECT_WEIGHTS_NEAR(scorer_now(), 0.4f, 0.35f, 0.25f, 0.1f);
    EXPECT_EQ(engine.get_feedback_count(), 0u);
    EXPECT_EQ(engine.get_calibration_error(), 0.0f);
    EXPECT_EQ(read_file(path), saved);
    EXPECT_EQ(seen().size(), events_before);

    // Reset also forgot the stored prediction for target 10, so the default 0.5 gives an error of
    // 0.5.
    engine.add_feedback(feedback(FeedbackVerdict::CORRECT, 10));  // the prediction is gone: p = 0.5
    EXPECT_NEAR(engine.get_calibration_error(), 0.5f, 1e-6);
    engine.reset_to_defaults();
    engine.stop();
    EXPECT_EQ(read_file(path), format_learning_file(ScorerWeights{}, 0));
}

TEST_F(LearningEngineTest, RestartAndNewRunTakeTheWeightsFromTheFile) {
    {
        LearningEngine engine(bus, path);
        engine.start();
        // The scorer is reset after the save, so the check after the restart shows that start()
        // pushed the weights from the file again.
        engine.set_weights({2, 1, 1, 0.2f});
        query::Scorer::reset_weights();
        engine.stop();
        engine.start();  // a health-check restart
        EXPECT_WEIGHTS_NEAR(scorer_now(), 0.5f, 0.25f, 0.25f, 0.2f);
        query::Scorer::reset_weights();
    }  // the destructor saves
    LearningEngine next(bus, path);
    ::testing::internal::CaptureStdout();
    next.start();
    const std::string log = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("Loaded weights from " + path), std::string::npos);
    EXPECT_EQ(log.find("WARN"), std::string::npos);
    EXPECT_WEIGHTS_NEAR(scorer_now(), 0.5f, 0.25f, 0.25f, 0.2f);
    // The file this engine wrote read back cleanly, so no copy of it was kept aside.
    EXPECT_FALSE(!velmor::testing::kept_copies(path).empty());
}

// With no path, start() logs nothing about a learning file, and nothing is created in the folder.
TEST_F(LearningEngineTest, AnEmptyPathNeitherLoadsNorSaves) {
    LearningEngine engine(bus, "");
    ::testing::internal::CaptureStdout();
    engine.start();
    engine.add_feedback(feedback(FeedbackVerdict::CORRECT));
    engine.stop();
    const std::string log = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(log.find("learning file"), std::string::npos);
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

}  // namespace
}  // namespace velmor::learning
