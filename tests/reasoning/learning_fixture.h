// Shared set-up of the learning engine tests: a private folder holding the
// learning file, a bus whose WeightUpdateEvents are collected, the
// process-wide scorer put back to its defaults, and reasoning results built
// the way the reasoning engine announces them.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "event_bus/event_bus.h"
#include "query/scorer.h"
#include "reasoning/learning_engine.h"
#include "reasoning/reasoning_events.h"
#include "reasoning/weight_update_event.h"
#include "support/temp_dir.h"

namespace velmor::learning::testing {

inline ScorerWeights scorer_now() {
    return {query::Scorer::W1.load(), query::Scorer::W2.load(), query::Scorer::W3.load(),
            query::Scorer::LAMBDA.load()};
}

// A finished analysis of `target` whose first root cause is `cause`, reached
// with `weight` when `cause_in_nodes`.
inline std::unique_ptr<reasoning::ReasoningCompleteEvent> analysis(std::uint64_t target, std::uint64_t cause,
                                                                   float weight, bool cause_in_nodes = true) {
    reasoning::ReasoningResult result;
    result.root_causes = {cause, cause + 1};
    result.dependency_graph.nodes.push_back({cause + 1, 0.9f, {target, cause + 1}});
    if (cause_in_nodes) result.dependency_graph.nodes.push_back({cause, weight, {target, cause}});
    return std::make_unique<reasoning::ReasoningCompleteEvent>(target, std::move(result), 1);
}

inline FeedbackRecord feedback(FeedbackVerdict verdict, std::uint64_t cause = 0) {
    FeedbackRecord r;
    r.verdict = verdict;
    r.true_root_cause_entity_id = cause;
    return r;
}

class LearningFixture : public ::testing::Test {
protected:
    void SetUp() override {
        query::Scorer::reset_weights();
        path = dir.file("learning.json");
        sub = bus.subscribe<WeightUpdateEvent>(
            [this](const WeightUpdateEvent& e) {
                std::lock_guard lock(events_mutex);
                events.push_back({e.old_weights, e.new_weights, e.feedback_count});
            },
            "test");
    }
    void TearDown() override { query::Scorer::reset_weights(); }

    struct Seen {
        ScorerWeights old_weights;
        ScorerWeights new_weights;
        std::uint64_t feedback_count;
    };
    std::vector<Seen> seen() {
        std::lock_guard lock(events_mutex);
        return events;
    }

    velmor::testing::TempDir dir;
    std::string path;
    event_bus::EventBus bus;
    std::unique_ptr<event_bus::Subscription> sub;
    std::mutex events_mutex;
    std::vector<Seen> events;
};

#define EXPECT_WEIGHTS_NEAR(actual, e1, e2, e3, el)          \
    do {                                                     \
        const ::velmor::learning::ScorerWeights w_ = (actual); \
        EXPECT_NEAR(w_.w1_temporal, (e1), 1e-6);             \
        EXPECT_NEAR(w_.w2_hold, (e2), 1e-6);                 \
        EXPECT_NEAR(w_.w3_resource, (e3), 1e-6);             \
        EXPECT_NEAR(w_.lambda, (el), 1e-6);                  \
    } while (0)

}  // namespace velmor::learning::testing
