// The pattern, attention and feedback doors through the whole router: the
// PATTERNS line of a real query engine, the attention count read from the
// query string, the verdict and factors a feedback body gives the learning
// engine, the saved learning file's mode, and the replies without engines.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "event_bus/event_bus.h"
#include "normalization/unified_event.h"
#include "perception/attention_engine.h"
#include "query/query_fixture.h"
#include "reasoning/learning_engine.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"
#include "web/local_request.h"
#include "web/request_helpers.h"
#include "web/web_handler.h"

namespace velmor::web {
namespace pattern_routes_test {

using velmor::testing::local_request;

// Reports seven patterns whatever is asked, so the route's reply can be written out in full
// beforehand as pattern_count=7.
struct CountingPatterns : query::PatternCounter {
    std::uint64_t pattern_count() const override { return 7; }
};

// The fixture provides the query engine. Each test swaps the engine's inference_engine and the
// handler's query_engine pointer to reach each of the route's replies.
class PatternRoutes : public ::testing::Test, public query::testing::QueryFixture {
protected:
    // Only the first two arguments are set (the fixture's engine and g()). Every other engine
    // pointer is null, so routes that need another engine answer as if it were absent. "token" is
    // the API token.
    PatternRoutes()
        : handler(engine.get(), &g(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "",
                  "token") {}
    // Sends one request through the full router and keeps only the body; the status is not checked
    // here.
    std::string body_of(const std::string& method, const std::string& path) {
        return handler.handle_request(local_request(method, path)).body;
    }

    // Owned by the fixture, so it stays alive for as long as a test has engine->inference_engine
    // pointing at it.
    CountingPatterns counter;
    WebHandler handler;
};

TEST_F(PatternRoutes, ThePatternLineOfTheQueryEngine) {
    // With a pattern counter attached, the patterns route writes the counter's line into the list
    // instead of an empty array.
    engine->inference_engine = &counter;
    const std::string listed = "{\"status\":\"ok\",\"patterns\":[\"pattern_count=7\"]}";
    // Only the exact path /api/v1/patterns, with any method and any query string, gives the list.
    // A trailing slash, a longer segment or a suffix such as "x" gets the bare ok reply instead.
    const struct {
        const char* method;
        const char* path;
        std::string body;
    } cases[] = {
        {"GET", "/api/v1/patterns", listed},
        {"POST", "/api/v1/patterns?since=1", listed},
        {"GET", "/api/v1/patterns/", "{\"status\":\"ok\"}"},
        {"GET", "/api/v1/patterns/recent", "{\"status\":\"ok\"}"},
        {"GET", "/api/v1/patternsx", "{\"status\":\"ok\"}"},
    };
    for (const auto& c : cases) EXPECT_EQ(body_of(c.method, c.path), c.body) << c.method << " " << c.path;

    // Without an inference engine the list is still sent, but it is empty.
    engine->inference_engine = nullptr;
    EXPECT_EQ(body_of("GET", "/api/v1/patterns"), "{\"status\":\"ok\",\"patterns\":[]}");
    // Without a query engine the patterns path falls through to "unknown endpoint" inside an ok
    // status. The /patterns/recent reply does not change, so that reply does not depend on the
    // query engine.
    handler.query_engine = nullptr;
    EXPECT_EQ(body_of("GET", "/api/v1/patterns"), "{\"status\":\"ok\",\"error\":\"unknown endpoint\"}");
    EXPECT_EQ(body_of("GET", "/api/v1/patterns/recent"), "{\"status\":\"ok\"}");
}

// ---- Attention ----

class AttentionRoutes : public ::testing::Test {
protected:
    // The attention engine is the only engine attached; every pointer passed to the handler's
    // constructor is null.
    AttentionRoutes() { handler.attention_engine = &attention; }

    // Entity i scored from an event of confidence i / 20, so higher ids score higher.
    void score_entities(int count) {
        // For a count of 12 the confidences run from 0.05 for entity 1 up to 0.6 for entity 12, so
        // entity 12 heads every top list.
        for (int i = 1; i <= count; ++i) {
            normalization::UnifiedEvent event("eBPF", event_bus::EventPriority::NORMAL);
            event.confidence = static_cast<float>(i) / 20.0f;
            attention.update_entity_score(static_cast<std::uint64_t>(i), event);
        }
    }
    // Parses the reply body as JSON; a body that is not JSON throws, and the test fails at that
    // point.
    nlohmann::json get_json(const std::string& path) {
        return nlohmann::json::parse(handler.handle_request(local_request("GET", path)).body);
    }

    velmor::testing::ManualClock clock;
    event_bus::EventBus bus;
    // Holds references to bus and clock, so it must be declared after them; members are built in
    // declaration order.
    attention::AttentionEngine attention{bus, clock};
    WebHandler handler{nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "",
                       "token"};
};

// With twelve scored entities, any count larger than 12 would be cut back, so each expected size
// below shows the count that was actually parsed.
TEST_F(AttentionRoutes, TheCountComesFromTheFirstNEqualsAfterTheQuestionMark) {
    score_entities(12);
    const struct {
        const char* query;
        std::size_t count;
    } cases[] = {
        {"", 10},
        {"?n=3", 3},
        {"?n=3x", 3},
        {"?n=abc", 10},
        {"?n=", 10},
        {"?n=-2", 10},
        {"?n=0", 0},
        {"?n=99999999999999999999999", 10},  // beyond 64 bits: not a number
        {"?token=5", 5},                     // the "n=" that ends "token="
        {"?x=1&n=2&n=4", 2},
    };
    // A missing n, a non-number, a negative value or a number too large for 64 bits all fall back
    // to 10. Digits stop at the first non-digit, so "3x" gives 3. The search finds the first "n="
    // after the question mark, even inside "token=".
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        const auto reply = get_json(std::string("/api/v1/attention/top") + c.query);
        // ASSERT rather than EXPECT, so the [0] index below is only reached when the list has the
        // expected size.
        ASSERT_EQ(reply.at("top_entities").size(), c.count);
        if (c.count > 0) {
            // The first entry is the highest-scored entity, entity 12, for every non-zero count.
            EXPECT_EQ(reply["top_entities"][0]["entity_id"], 12) << "highest score first";
        }
    }
    // The exact body proves the score is printed by stream_number, the same formatter the test
    // uses, so the route's number text must match the engine's own score.
    const std::string body =
        handler.handle_request(local_request("GET", "/api/v1/attention/top?n=1")).body;
    EXPECT_EQ(body, "{\"status\":\"ok\",\"top_entities\":[{\"entity_id\":12,\"score\":" +
                        stream_number(attention.get_attention_score(12)) + "}]}");
}

TEST_F(AttentionRoutes, PrioritiesWithEveryMemberInOrder) {
    // Two world changes give two priorities. The route's list is compared field by field with
    // get_top_priorities, in the same order.
    attention.score_world_change(5, 1, 9);
    attention.score_world_change(6, 0, 2);
    const auto priorities = attention.get_top_priorities(10);
    ASSERT_EQ(priorities.size(), 2u);
    const auto reply = get_json("/api/v1/attention/priorities");
    ASSERT_EQ(reply.at("priorities").size(), 2u);
    for (std::size_t i = 0; i < priorities.size(); ++i) {
        const auto& p = reply["priorities"][i];
        EXPECT_EQ(p["id"], priorities[i].id);
        EXPECT_EQ(p["entity_id"], priorities[i].entity_id);
        EXPECT_EQ(p["description"], priorities[i].description);
        EXPECT_EQ(p["contributing_factors"].get<std::vector<std::string>>(), priorities[i].contributing_factors);
    }
    // Passing n=1 limits the reply to the first priority, so the whole prefix up to the
    // description can be written out.
    const std::string body = handler.handle_request(local_request("GET", "/api/v1/attention/priorities?n=1")).body;
    const auto& p = priorities[0];
    // rfind(prefix, 0) == 0 is a starts-with test. It pins the member order and the number
    // formatting without having to rebuild the escaped description text.
    EXPECT_EQ(body.rfind("{\"status\":\"ok\",\"priorities\":[{\"id\":" + std::to_string(p.id) +
                             ",\"target_type\":4,\"attention_score\":" + stream_number(p.attention_score) +
                             ",\"novelty\":" + stream_number(p.novelty) + ",\"uncertainty\":" +
                             stream_number(p.uncertainty) + ",\"importance\":" + stream_number(p.importance) +
                             ",\"time_sensitivity\":" + stream_number(p.time_sensitivity) + ",\"timestamp_ns\":" +
                             std::to_string(p.timestamp_ns) + ",\"entity_id\":" + std::to_string(p.entity_id) +
                             ",\"description\":\"",
                         0),
              0u)
        << body;
}

// The short path, the trailing slash, the longer segment and the bare path with a query all get
// the same "not available" reply even though an engine is attached. Only /top and /priorities
// reach the engine.
TEST_F(AttentionRoutes, OtherPathsAndNoEngine) {
    score_entities(2);
    const std::string none = "{\"status\":\"error\",\"message\":\"attention engine not available\"}";
    for (const char* path : {"/api/v1/attention", "/api/v1/attention/", "/api/v1/attention/topx",
                             "/api/v1/attention?n=3"}) {
        EXPECT_EQ(handler.handle_request(local_request("GET", path)).body, none) << path;
    }
    // With the engine removed, the two real routes give that same reply as well.
    handler.attention_engine = nullptr;
    for (const char* path : {"/api/v1/attention/top", "/api/v1/attention/priorities"}) {
        EXPECT_EQ(handler.handle_request(local_request("GET", path)).body, none) << path;
    }
}

// ---- Feedback ----

// The learning engine as the route drives it, keeping each record it is given.
class RecordingLearning : public learning::LearningEngine {
public:
    using LearningEngine::LearningEngine;
    // Records each record before passing it on, so the base engine still updates its weights and
    // saves its file.
    bool add_feedback(const learning::FeedbackRecord& record) override {
        records.push_back(record);
        return LearningEngine::add_feedback(record);
    }
    std::vector<learning::FeedbackRecord> records;
};

// A learning engine is attached, and the handler reads time from the manual clock, so timestamps
// can be checked exactly.
class FeedbackRoute : public ::testing::Test {
protected:
    // Without set_clock the route would stamp records with a real clock, and the timestamp_ns
    // check would fail.
    FeedbackRoute() {
        handler.learning_engine = &learning;
        handler.set_clock(clock);
    }
    // The scorer's weights are process-wide: later tests rank with the defaults.
    ~FeedbackRoute() override { learning.reset_to_defaults(); }
    // Posts to the feedback path unless a path is given; the callers use this to reach the wrong
    // paths.
    WebResponse post(const std::string& body, const std::string& path = "/api/v1/feedback") {
        return handler.handle_request(local_request("POST", path, body));
    }

    velmor::testing::TempDir dir;
    velmor::testing::ManualClock clock;
    event_bus::EventBus bus;
    // Built after dir, bus and clock because it takes them; it saves its weights to learning.json
    // in the temporary directory.
    RecordingLearning learning{bus, dir.file("learning.json"), clock};
    WebHandler handler{nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "",
                       "token"};
};

// A rating of 1 or true gives CORRECT and 0 or false gives INCORRECT; any other rating, or none,
// gives PARTIAL. An upper-case verdict word wins over the rating, while a non-string verdict
// leaves the rating to decide. Factors stay at -1 unless a plain number that fits a float is
// given.
TEST_F(FeedbackRoute, TheBodyGivesTheVerdictIdAndFactors) {
    using V = learning::FeedbackVerdict;
    const struct {
        const char* body;
        V verdict;
        std::uint64_t entity;
        float temporal, hold, resource;
    } cases[] = {
        {R"({"rating":1})", V::CORRECT, 0, -1, -1, -1},
        {R"({"rating":true})", V::CORRECT, 0, -1, -1, -1},
        {R"({"rating":0})", V::INCORRECT, 0, -1, -1, -1},
        {R"({"rating":false})", V::INCORRECT, 0, -1, -1, -1},
        {R"({"rating":0.5})", V::PARTIAL, 0, -1, -1, -1},
        {R"({"rating":1.0})", V::PARTIAL, 0, -1, -1, -1},
        {R"({"rating":"1"})", V::PARTIAL, 0, -1, -1, -1},
        {R"({})", V::PARTIAL, 0, -1, -1, -1},
        {"not json", V::PARTIAL, 0, -1, -1, -1},
        {R"({"verdict":"correct"})", V::INCORRECT, 0, -1, -1, -1},
        {R"({"verdict":"CORRECT","rating":0})", V::CORRECT, 0, -1, -1, -1},
        {R"({"verdict":"PARTIAL"})", V::PARTIAL, 0, -1, -1, -1},
        {R"({"verdict":"INCORRECT"})", V::INCORRECT, 0, -1, -1, -1},
        {R"({"verdict":7,"rating":1})", V::CORRECT, 0, -1, -1, -1},
        {R"({"true_root_cause_entity_id":42,"factor_temporal":0.5,"factor_hold":1,"factor_resource":true})",
         V::PARTIAL, 42, 0.5f, 1.0f, -1},
        {R"({"true_root_cause_entity_id":-5,"factor_temporal":"0.5"})", V::PARTIAL, 0, -1, -1, -1},
        {R"({"true_root_cause_entity_id":"42"})", V::PARTIAL, 0, -1, -1, -1},
        {R"({"true_root_cause_entity_id":18446744073709551615})", V::PARTIAL, 0, -1, -1, -1},
        {R"({"true_root_cause_entity_id":7.9})", V::PARTIAL, 7, -1, -1, -1},
        {R"({"factor_hold":1e300})", V::PARTIAL, 0, -1, -1, -1},  // beyond a float: not given
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        // Cleared before each case, so the record found afterwards can only come from this case's
        // post.
        learning.records.clear();
        // Moving the clock forward gives each post a different time, which shows the timestamp is
        // read when the post arrives.
        clock.advance_ns(1000);
        WebResponse r = post(c.body);
        EXPECT_EQ(r.status, 200);
        ASSERT_EQ(learning.records.size(), 1u);
        const learning::FeedbackRecord& got = learning.records[0];
        EXPECT_EQ(got.verdict, c.verdict);
        EXPECT_EQ(got.true_root_cause_entity_id, c.entity);
        EXPECT_EQ(got.factor_temporal, c.temporal);
        EXPECT_EQ(got.factor_hold, c.hold);
        EXPECT_EQ(got.factor_resource, c.resource);
        EXPECT_EQ(got.timestamp_ns, clock.now_ns());
        // The route never sets a confidence; every record has zero.
        EXPECT_EQ(got.confidence, 0.0f);
    }
    // The escaped quotes in event_id are decoded, so the record holds edge-"7" with plain quotes.
    learning.records.clear();
    post(R"({"event_id":"edge-\"7\"","verdict":"CORRECT"})");
    ASSERT_EQ(learning.records.size(), 1u);
    EXPECT_EQ(learning.records[0].event_id, "edge-\"7\"");
}

// Three posts give feedback_count values 1, 2 and 3. This shows each post is counted exactly once,
// with no double add through the recording override.
TEST_F(FeedbackRoute, EachPostCountsOnceAndTheWeightsAreSavedPrivately) {
    for (std::uint64_t i = 1; i <= 3; ++i) {
        const std::string body = post(R"({"rating":1,"factor_temporal":0.9})").body;
        const auto reply = nlohmann::json::parse(body);
        EXPECT_EQ(reply.at("feedback_count"), i);
        const learning::ScorerWeights w = learning.get_weights();
        // The weights are printed by stream_number in the order temporal, hold, resource, lambda,
        // and they match the engine's current weights after each post.
        EXPECT_EQ(body, "{\"status\":\"ok\",\"received\":true,\"persisted\":true,\"feedback_count\":" +
                            std::to_string(i) + ",\"weights\":{\"w1_temporal\":" + stream_number(w.w1_temporal) +
                            ",\"w2_hold\":" + stream_number(w.w2_hold) + ",\"w3_resource\":" +
                            stream_number(w.w3_resource) + ",\"lambda\":" + stream_number(w.lambda) + "}}");
        // The three scorer weights, without lambda, always add up to one after an update.
        const double sum = reply["weights"]["w1_temporal"].get<double>() + reply["weights"]["w2_hold"].get<double>() +
                           reply["weights"]["w3_resource"].get<double>();
        EXPECT_NEAR(sum, 1.0, 1e-5);
    }
    // The saved weights file must have owner-only access, 0600, and no group or other bits.
    struct stat st {};
    ASSERT_EQ(::stat(dir.file("learning.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Wrong paths return an error body with a 200 status, while a wrong method on the right path
// returns 405.
TEST_F(FeedbackRoute, OtherPathsMethodsAndNoEngine) {
    const struct {
        const char* method;
        const char* path;
        int status;
        const char* body;
    } cases[] = {
        {"POST", "/api/v1/feedback/more", 200, "{\"status\":\"error\",\"message\":\"unknown endpoint\"}"},
        {"POST", "/api/v1/feedbacks", 200, "{\"status\":\"error\",\"message\":\"unknown endpoint\"}"},
        {"GET", "/api/v1/feedback", 405, "{\"status\":\"error\",\"message\":\"POST required for feedback\"}"},
        {"DELETE", "/api/v1/feedback", 405, "{\"status\":\"error\",\"message\":\"POST required for feedback\"}"},
    };
    for (const auto& c : cases) {
        WebResponse r = handler.handle_request(local_request(c.method, c.path, R"({"rating":1})"));
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
        EXPECT_EQ(r.body, c.body) << c.method << " " << c.path;
    }
    // None of these requests reached add_feedback, so nothing was recorded.
    EXPECT_TRUE(learning.records.empty()) << "nothing refused reaches the engine";
    // Without a learning engine the route still accepts the post but reports persisted false.
    handler.learning_engine = nullptr;
    EXPECT_EQ(post(R"({"rating":1})").body, "{\"status\":\"ok\",\"received\":true,\"persisted\":false}");
}

}  // namespace pattern_routes_test
}  // namespace velmor::web
