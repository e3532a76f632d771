// Edge scorer: the four terms, normalisation over siblings and the weights.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include "query/scorer.h"

namespace velmor::query {
namespace {

constexpr std::uint64_t kNow = 1'700'000'000'000'000'000ULL;
constexpr std::uint64_t kSec = 1'000'000'000ULL;

CausalEdge edge(std::uint64_t src, EdgeType type, std::uint64_t start, std::uint64_t end = 0) {
    CausalEdge e;
    e.src_id = src;
    e.type = type;
    e.start_ts = start;
    e.end_ts = end;
    return e;
}

class ScorerTest : public ::testing::Test {
protected:
    void TearDown() override { Scorer::reset_weights(); }
};

TEST_F(ScorerTest, RawTermsBeforeNormalisation) {
    // Raw scores are recovered from the normalised ones by knowing the sum; with
    // two candidates the ratio of the two is the ratio of the raw scores.
    std::vector<CausalEdge> edges = {
        edge(1, EdgeType::CONTENDS, kNow - 10 * kSec),  // oldest start: longest hold, the only CONTENDS
        edge(2, EdgeType::BLOCKS, kNow, 0),             // starts now: temporal 1, hold 0
    };
    auto scored = Scorer::score_candidates_at(edges, kNow);
    ASSERT_EQ(scored.size(), 2u);
    const float rec2 = 0.1f * 0.5f * std::log(2.0f);
    const float raw_a = 0.4f * std::exp(-1.0f) + 0.35f + 0.25f + rec2;
    const float raw_b = 0.4f + 0.0f + 0.0f + rec2;
    EXPECT_EQ(scored[0].first.src_id, 1u);
    EXPECT_NEAR(scored[0].second, raw_a / (raw_a + raw_b), 1e-6);
    EXPECT_NEAR(scored[1].second, raw_b / (raw_a + raw_b), 1e-6);
    EXPECT_NEAR(scored[0].second + scored[1].second, 1.0f, 1e-6);

    // The example of an edge starting now, holding longest, the only CONTENDS of two.
    edges = {edge(1, EdgeType::CONTENDS, kNow), edge(2, EdgeType::BLOCKS, kNow, kNow)};
    const float raw_c = 0.4f + 0.35f + 0.25f + rec2;
    // Sibling: temporal 1, hold 1 (every hold 0 means each is 1.0), resource 0.
    const float raw_d = 0.4f + 0.35f + rec2;
    scored = Scorer::score_candidates_at(edges, kNow);
    EXPECT_NEAR(scored[0].second, raw_c / (raw_c + raw_d), 1e-6);
}

TEST_F(ScorerTest, RecurrenceAndSingleCandidate) {
    auto one = Scorer::score_candidates_at({edge(1, EdgeType::FEEDS, kNow - kSec)}, kNow);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_FLOAT_EQ(one[0].second, 1.0f);
    EXPECT_TRUE(Scorer::score_candidates_at({}, kNow).empty());

    // Only the recurrence term differs: two edges from source 1, one from source 2.
    Scorer::set_weights(0, 0, 0, 0);
    auto three = Scorer::score_candidates_at(
        {edge(1, EdgeType::SPAWNS, kNow, kNow), edge(2, EdgeType::SPAWNS, kNow, kNow),
         edge(1, EdgeType::SPAWNS, kNow, kNow)},
        kNow);
    const double r3 = 0.1 * 0.5 * std::log(3.0), r2 = 0.1 * 0.5 * std::log(2.0), sum = 2 * r3 + r2;
    EXPECT_NEAR(three[0].second, r3 / sum, 1e-6);
    EXPECT_NEAR(three[1].second, r3 / sum, 1e-6);
    EXPECT_EQ(three[2].first.src_id, 2u);
    EXPECT_NEAR(three[2].second, r2 / sum, 1e-6);
}

TEST_F(ScorerTest, FutureStartsNonFiniteWeightsAndLambdaZero) {
    // An edge starting after now has a huge age: temporal 0, but no NaN.
    Scorer::set_weights(1, 0, 0, 0.1f);
    auto future = Scorer::score_candidates_at({edge(1, EdgeType::BLOCKS, kNow + kSec)}, kNow);
    EXPECT_FLOAT_EQ(future[0].second, 1.0f);  // recurrence alone, normalised

    Scorer::set_weights(std::numeric_limits<float>::infinity(), 0, 0, 0);
    auto inf = Scorer::score_candidates_at({edge(1, EdgeType::BLOCKS, kNow), edge(2, EdgeType::BLOCKS, kNow)}, kNow);
    for (auto& [e, s] : inf) EXPECT_EQ(s, 0.0f);

    Scorer::set_weights(1, 0, 0, 0);  // LAMBDA 0: every temporal term is 1
    auto flat = Scorer::score_candidates_at(
        {edge(1, EdgeType::BLOCKS, kNow - 1000 * kSec), edge(2, EdgeType::BLOCKS, kNow)}, kNow);
    EXPECT_FLOAT_EQ(flat[0].second, 0.5f);
    EXPECT_FLOAT_EQ(flat[1].second, 0.5f);

    Scorer::reset_weights();
    EXPECT_FLOAT_EQ(Scorer::W1.load(), 0.4f);
    EXPECT_FLOAT_EQ(Scorer::W2.load(), 0.35f);
    EXPECT_FLOAT_EQ(Scorer::W3.load(), 0.25f);
    EXPECT_FLOAT_EQ(Scorer::LAMBDA.load(), 0.1f);
}

}  // namespace
}  // namespace velmor::query
