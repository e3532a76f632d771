// The decision routes (list filters, summary, one record, recording an
// outcome) and the rating of an explanation, which records a decision and
// nudges the items it cited.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "web/record_routes_fixture.h"

namespace velmor::web {
namespace {

using namespace velmor::web::testing;
using intelligence::DecisionRecord;
using intelligence::DecisionType;
using intelligence::Outcome;
using nlohmann::json;

class DecisionRoutes : public ::testing::Test, public RecordRoutes {
protected:
    // Every helper record has the same rationale and a confidence of 0.75, so the list output
    // below differs only in id, type, outcome and time. The id the engine assigns is returned.
    std::uint64_t record(DecisionType type, Outcome outcome, std::uint64_t decided_at_ns, std::string action = "act") {
        DecisionRecord r;
        r.type = type;
        r.action = std::move(action);
        r.rationale = "because";
        r.confidence_at_decision = 0.75;
        r.outcome = outcome;
        r.decided_at_ns = decided_at_ns;
        return decisions.record_decision(std::move(r));
    }
    // Collects the ids from the reply's decisions array, in the order written.
    std::vector<std::uint64_t> listed(const std::string& path) { return RecordRoutes::listed(path, "decisions"); }
};

TEST_F(DecisionRoutes, WithoutAnEngineEveryRequestSaysSo) {
    handler.decision_engine = nullptr;
    // Every route, the POST included, gives the same offline body before any parsing of ids or
    // bodies.
    const std::string offline = R"({"status":"error","message":"decision engine offline"})";
    EXPECT_EQ(get("/api/v1/decisions"), offline);
    EXPECT_EQ(get("/api/v1/decisions/summary"), offline);
    EXPECT_EQ(get("/api/v1/decisions/abc"), offline);
    EXPECT_EQ(post("/api/v1/decisions/1/evaluate", R"({"outcome":"1"})"), offline);
}

TEST_F(DecisionRoutes, ListFilters) {
    // Ids are assigned 1, 2 and 3 in recording order. The lists below are newest first by
    // decided_at_ns.
    record(DecisionType::BELIEF_UPDATE, Outcome::PENDING, 1000);            // 1
    record(DecisionType::INVESTIGATION, Outcome::POSITIVE, 2000);           // 2
    // Type 44 has no named value. It is reached in the cases by a filter of 300, whose low eight
    // bits are 44 (300 - 256).
    record(static_cast<DecisionType>(44), Outcome::NEGATIVE, 3000);         // 3
    struct Case {
        const char* path;
        std::vector<std::uint64_t> ids;  // newest first
    } cases[] = {
        {"/api/v1/decisions", {3, 2, 1}},
        {"/api/v1/decisions/", {3, 2, 1}},
        {"/api/v1/decisions?limit=abc", {3, 2, 1}},
        {"/api/v1/decisions?limit=99999999999999999999", {3, 2, 1}},  // beyond 64 bits: the default
        {"/api/v1/decisions?limit=2", {3, 2}},
        {"/api/v1/decisions?type=1", {2}},
        {"/api/v1/decisions?type=300", {3}},  // the low eight bits: 44
        {"/api/v1/decisions?type=4294967297", {3, 2, 1}},  // beyond 32 bits: no filter
        {"/api/v1/decisions?type=x", {3, 2, 1}},
        {"/api/v1/decisions?outcome=2", {3}},
        {"/api/v1/decisions?after_ns=2000", {3, 2}},
        {"/api/v1/decisions?before_ns=2000", {2, 1}},
        {"/api/v1/decisions?after_ns=abc&before_ns=1500", {1}},
        {"/api/v1/decisions?after_ns=1500&before_ns=2500&type=1", {2}},
    };
    for (const Case& c : cases) EXPECT_EQ(listed(c.path), c.ids) << c.path;

    // The list form uses the short names confidence and impact, with three decimals, and writes
    // provenance as a number. The full record uses longer names.
    EXPECT_EQ(get("/api/v1/decisions?type=1"),
              "{\"status\":\"ok\",\"count\":1,\"decisions\":[{\"id\":2,\"type\":1,\"action\":\"act\","
              "\"rationale\":\"because\",\"confidence\":0.750,\"outcome\":1,\"impact\":0.000,"
              "\"decided_at_ns\":2000,\"provenance_source\":0}]}");
}

TEST_F(DecisionRoutes, Summary) {
    record(DecisionType::INVESTIGATION, Outcome::POSITIVE, 1000);
    record(DecisionType::INVESTIGATION, Outcome::NEGATIVE, 2000);
    record(DecisionType::ACTION_TAKEN, Outcome::PENDING, 3000);
    // evaluated_count counts every record not pending. accuracy_rate is positive over evaluated, 1
    // / 2 = 0.500. The type distribution is keyed by the numeric type written as a string:
    // INVESTIGATION is 1 and ACTION_TAKEN is 4.
    EXPECT_EQ(get("/api/v1/decisions/summary"),
              "{\"status\":\"ok\",\"summary\":{\"total_decisions\":3,\"evaluated_count\":2,\"positive_count\":1,"
              "\"negative_count\":1,\"pending_count\":1,\"avg_impact\":0.000,\"accuracy_rate\":0.500,"
              "\"type_distribution\":{\"1\":2,\"4\":1}}}");
    // A segment after summary falls through to the single-record route, where "summary" is not a
    // number.
    EXPECT_EQ(get("/api/v1/decisions/summary/x"), R"({"status":"error","message":"invalid decision id"})");
}

TEST_F(DecisionRoutes, OneRecordAndItsErrors) {
    DecisionRecord r;
    r.type = DecisionType::PATTERN_ACCEPT;
    r.action = "accept \"x\"";
    r.rationale = "seen\n3 times";
    r.alternative = "wait";
    r.confidence_at_decision = 0.5;
    r.evidence_ids = {4, 5};
    r.knowledge_item_ids = {6};
    r.decided_at_ns = 100;
    r.duration_ns = 7;
    r.provenance.source = intelligence::ProvenanceSource::REASONING_ENGINE;
    // The metadata is written in key order, so "a\"" comes out before "b" although it is given
    // second.
    r.metadata = {{"b", "2"}, {"a\"", "1"}};
    decisions.record_decision(r);
    // Quotes and the newline are escaped in the output. Both id lists are written in full.
    const std::string full =
        "{\"status\":\"ok\",\"decision\":{\"id\":1,\"type\":2,\"action\":\"accept \\\"x\\\"\","
        "\"rationale\":\"seen\\n3 times\",\"alternative\":\"wait\",\"confidence_at_decision\":0.500,\"outcome\":0,"
        "\"outcome_description\":\"\",\"impact_score\":0.000,\"decided_at_ns\":100,\"evaluated_at_ns\":0,"
        "\"duration_ns\":7,\"provenance_source\":5,\"evidence_ids\":[4,5],\"knowledge_item_ids\":[6],"
        "\"metadata\":{\"a\\\"\":\"1\",\"b\":\"2\"}}}";
    EXPECT_EQ(get("/api/v1/decisions/1"), full);
    EXPECT_EQ(get("/api/v1/decisions/1/evaluate"), full) << "a GET of evaluate reads the record";
    // Only the leading digits form the id, so "1abc" reads record 1 and the rest of the path is
    // ignored.
    EXPECT_EQ(get("/api/v1/decisions/1abc/anything"), full);

    const std::string invalid = R"({"status":"error","message":"invalid decision id"})";
    const std::string missing = R"({"status":"error","message":"decision not found"})";
    struct Case {
        const char* path;
        const std::string& answer;
    } cases[] = {
        {"/api/v1/decisions/abc", invalid},
        {"/api/v1/decisionsX", invalid},
        {"/api/v1/decisions//1", invalid},
        {"/api/v1/decisions/99999999999999999999", invalid},
        {"/api/v1/decisions/18446744073709551615", missing},
        {"/api/v1/decisions/999", missing},
        {"/api/v1/decisions/2?x=1", missing},
    };
    for (const Case& c : cases) EXPECT_EQ(get(c.path), c.answer) << c.path;
}

TEST_F(DecisionRoutes, RecordingAnOutcome) {
    const std::uint64_t id = record(DecisionType::INVESTIGATION, Outcome::PENDING, 1000);
    // The evaluation time is taken from the clock, so every case expects 5000.
    clock.set_now_ns(5000);
    struct Case {
        const char* body;
        int outcome;
        const char* impact;
    } cases[] = {
        {R"({"outcome":"1","impact":"0.4","description":"went \"well\""})", 1, "0.400"},
        {R"({"outcome":1,"impact":0.4})", 0, "0.000"},  // numbers count as absent
        {R"({"outcome":"300","impact":"-7"})", 44, "-1.000"},
        {R"({"outcome":"99999999999","impact":"1e999"})", 0, "0.000"},
        {"not json", 0, "0.000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(post("/api/v1/decisions/1/evaluate", c.body),
                  "{\"status\":\"ok\",\"evaluated\":true,\"decision_id\":" + std::to_string(id) + "}");
        const json d = json::parse(get("/api/v1/decisions/1"))["decision"];
        EXPECT_EQ(d["outcome"], c.outcome);
        EXPECT_NE(get("/api/v1/decisions/1").find(std::string("\"impact_score\":") + c.impact), std::string::npos);
        EXPECT_EQ(d["evaluated_at_ns"], 5000);
    }
    // The first case set a description, but the later evaluations without one cleared it, so it
    // reads empty here.
    EXPECT_EQ(json::parse(get("/api/v1/decisions/1"))["decision"]["outcome_description"], "");
    post("/api/v1/decisions/1/evaluate", R"({"outcome":"2","description":"went \"well\""})");
    EXPECT_EQ(json::parse(get("/api/v1/decisions/1"))["decision"]["outcome_description"], "went \"well\"");

    // Refused evaluations are checked against the summary so that any change to any record would
    // show.
    const std::string before = get("/api/v1/decisions/summary");
    EXPECT_EQ(post("/api/v1/decisions/999/evaluate", R"({"outcome":"1"})"),
              R"({"status":"error","message":"decision not found"})");
    EXPECT_EQ(post("/api/v1/decisions/x/evaluate", R"({"outcome":"1"})"),
              R"({"status":"error","message":"invalid decision id"})");
    EXPECT_EQ(get("/api/v1/decisions/summary"), before) << "a refused evaluation changes nothing";
}

class ExplainFeedback : public ::testing::Test, public RecordRoutes {
protected:
    // A clock far from zero makes decided_at_ns and evaluated_at_ns distinguishable from unset
    // fields.
    ExplainFeedback() { clock.set_now_ns(1'800'000'000'000'000'000ULL); }

    DecisionRecord last_decision() {
        // With no filter, the front of the query is the decision just recorded, as every case
        // relies on.
        const auto all = decisions.query({});
        EXPECT_FALSE(all.empty());
        return all.empty() ? DecisionRecord{} : all.front();
    }
};

TEST_F(ExplainFeedback, RatingsAndCitedIds) {
    struct Case {
        const char* body;
        const char* thumbs;
        Outcome outcome;
        std::vector<std::uint64_t> cited;
    } cases[] = {
        {R"({"thumbs":"up","cited_item_ids":"3,7","query":"q"})", "up", Outcome::POSITIVE, {3, 7}},
        {R"({"rating":0})", "down", Outcome::NEGATIVE, {}},
        {R"({"rating":1})", "up", Outcome::POSITIVE, {}},
        {R"({"rating":true})", "up", Outcome::POSITIVE, {}},
        {R"({"rating":false})", "down", Outcome::NEGATIVE, {}},
        {R"({"rating":1.0})", "", Outcome::NEGATIVE, {}},
        {R"({"thumbs":"","rating":1})", "up", Outcome::POSITIVE, {}},
        {R"({"thumbs":"m\"eh","rating":1})", "m\\\"eh", Outcome::NEGATIVE, {}},
        {R"({"cited_item_ids":"5,,x,9"})", "", Outcome::NEGATIVE, {5, 9}},
        {R"({"cited_item_ids":" 4, 6x,99999999999999999999,8"})", "", Outcome::NEGATIVE, {4, 6, 8}},
        {R"({"cited_item_ids":5})", "", Outcome::NEGATIVE, {}},
        {"[1,2]", "", Outcome::NEGATIVE, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(post("/api/v1/explain/feedback", c.body),
                  std::string("{\"status\":\"ok\",\"received\":true,\"persisted\":false,\"thumbs\":\"") + c.thumbs +
                      "\",\"cited_count\":" + std::to_string(c.cited.size()) + "}");
        const DecisionRecord d = last_decision();
        EXPECT_EQ(d.outcome, c.outcome);
        EXPECT_EQ(d.knowledge_item_ids, c.cited);
    }
}

TEST_F(ExplainFeedback, TheRecordedDecision) {
    post("/api/v1/explain/feedback", R"({"thumbs":"up","cited_item_ids":"2","query":"why \"x\"?"})");
    const DecisionRecord d = last_decision();
    EXPECT_EQ(d.type, DecisionType::INVESTIGATION);
    EXPECT_EQ(d.action, "User rated explanation: up");
    EXPECT_EQ(d.rationale, "Mirror Lens feedback for query: why \"x\"?");
    EXPECT_EQ(d.alternative, "");
    EXPECT_DOUBLE_EQ(d.confidence_at_decision, 0.8);
    EXPECT_TRUE(d.evidence_ids.empty());
    EXPECT_EQ(d.outcome, Outcome::POSITIVE);
    // The decision is recorded already evaluated at the same instant, with zero duration. It
    // therefore never appears among the pending decisions.
    EXPECT_EQ(d.decided_at_ns, clock.now_ns());
    EXPECT_EQ(d.evaluated_at_ns, clock.now_ns());
    EXPECT_EQ(d.duration_ns, 0u);
    EXPECT_EQ(d.provenance.source, intelligence::ProvenanceSource::USER_FEEDBACK);
    EXPECT_EQ(d.provenance.description, "User feedback on Mirror Lens explanation");
    EXPECT_DOUBLE_EQ(d.provenance.confidence, 0.9);
    EXPECT_TRUE(d.metadata.empty());
    EXPECT_TRUE(decisions.get_pending().empty());
}

TEST_F(ExplainFeedback, CitedItemsAreNudgedWithinBounds) {
    const std::uint64_t mid = item("mid", 0.5);
    const std::uint64_t high = item("high", 0.98);
    const std::uint64_t low = item("low", 0.03);
    const std::uint64_t untouched = item("other", 0.5);
    // The third cited id, 77, has no item.
    post("/api/v1/explain/feedback",
         R"({"thumbs":"up","cited_item_ids":")" + std::to_string(mid) + "," + std::to_string(high) + ",77\"}");
    post("/api/v1/explain/feedback", R"({"thumbs":"down","cited_item_ids":")" + std::to_string(low) + "\"}");
    struct Case {
        std::uint64_t id;
        double confidence;
        const char* reason;
    } cases[] = {
        {mid, 0.53, "User feedback: up"},
        {high, 0.99, "User feedback: up"},
        {low, 0.01, "User feedback: down"},
        {untouched, 0.5, "initial"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        const auto it = knowledge.get(c.id);
        ASSERT_TRUE(it);
        EXPECT_NEAR(it->confidence, c.confidence, 1e-12);
        EXPECT_NEAR(it->uncertainty, 1.0 - c.confidence, 1e-12);
        // The history's last reason names the rating. The uncited item keeps the reason it was
        // created with.
        EXPECT_EQ(it->confidence_history.back().reason, c.reason);
    }
    EXPECT_EQ(knowledge.get_item_count(), 4u) << "an id without an item is skipped, not created";
}

TEST_F(ExplainFeedback, WithoutEnginesAndForOtherMethods) {
    const std::uint64_t id = item("a", 0.5);
    // Without a knowledge store, the decision is still recorded and the reply still counts the
    // cited ids, although none can be nudged.
    handler.knowledge_store = nullptr;
    EXPECT_EQ(post("/api/v1/explain/feedback", R"({"thumbs":"up","cited_item_ids":"1"})"),
              R"({"status":"ok","received":true,"persisted":false,"thumbs":"up","cited_count":1})");
    EXPECT_EQ(decisions.get_decision_count(), 1u) << "recorded without a store";

    handler.knowledge_store = &knowledge;
    // Without a decision engine, the reply drops thumbs and cited_count, and no item is nudged
    // even with the store present.
    handler.decision_engine = nullptr;
    EXPECT_EQ(post("/api/v1/explain/feedback", R"({"thumbs":"up","cited_item_ids":"1"})"),
              R"({"status":"ok","received":true,"persisted":false})");
    EXPECT_DOUBLE_EQ(knowledge.get(id)->confidence, 0.5) << "nothing changes without a decision engine";

    // A wrong method is refused with 405 before any body is read.
    const WebResponse wrong = send("GET", "/api/v1/explain/feedback");
    EXPECT_EQ(wrong.status, 405);
    EXPECT_EQ(wrong.body, R"({"status":"error","message":"POST required for explain feedback"})");
}

}  // namespace
}  // namespace velmor::web
