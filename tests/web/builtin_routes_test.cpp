// The rows the router answers itself: the fixed commands against a real query
// engine (the socket's replies, status-200 refusals), the metrics document, the
// running reply, and the HTTP side of the lens (question decoding, item ids,
// 503, 400 and 404).

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <exception>
#include <memory>
#include <string>

#include "intelligence/knowledge/knowledge_store.h"
#include "ipc/protocol.h"
#include "query/query_fixture.h"
#include "support/manual_clock.h"
#include "web/builtin_routes.h"
#include "web/local_request.h"
#include "web/mirror_lens.h"
#include "web/web_handler.h"

namespace velmor::web {
namespace builtin_routes_test {

using namespace velmor::query;
using namespace velmor::query::testing;
using nlohmann::json;

using velmor::testing::local_request;

// ---- Readers of the lens rows' targets ----

TEST(BuiltinRouteReaders, ExplainQuestionIsFoundAnywhereAndDecodedLeftToRight) {
    // The first "q=" anywhere in the path starts the question, so "faq=1" gives "1". '+' becomes a
    // space. After '%', two characters are read as a strtol number: "%4z" gives byte 4, "+4" gives
    // 4, and "-1" gives 0xFF. With no number, or fewer than two characters left, the '%' is copied
    // and decoding resumes, so "%%41" gives "%A".
    struct Case {
        const char* path;
        std::string question;
    } cases[] = {
        {"/api/v1/explain?q=why+is+chrome+slow", "why is chrome slow"},
        {"/api/v1/explain?q=%41", "A"},
        {"/api/v1/explain", ""},
        {"/api/v1/explain?faq=1", "1"},  // the search starts at the path, not the '?'
        {"/api/v1/explain?q=a&q=b", "a"},
        {"/api/v1/explain?x=1&q=why%2042&y=2", "why 42"},
        {"/api/v1/explain?q=ab%4", "ab%4"},    // too close to the end: copied
        {"/api/v1/explain?q=ab%", "ab%"},
        {"/api/v1/explain?q=%zz", "%zz"},      // no number: '%' copied, then what follows
        {"/api/v1/explain?q=%%41", "%A"},
        {"/api/v1/explain?q=%4z", "\x04"},     // the leading hex digit alone, both consumed
        {"/api/v1/explain?q=%+4!", "\x04!"},   // an optional sign, as strtol reads it
        {"/api/v1/explain?q=%-1", "\xFF"},
        {"/api/v1/explain?q=%00x", std::string("\0x", 2)},
        {"/api/v1/explain?q=%22%0A", "\"\n"},
        {"/api/v1/explain?q=caf%C3%A9", "caf\xC3\xA9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // Extraction and decoding are separate steps; the route chains them the same way.
        EXPECT_EQ(detail::decode_explain_question(detail::explain_raw_question(c.path)), c.question);
    }
}

// Only the digits that open the last segment count, and anything after them is ignored. An empty
// segment, a leading sign or letter, or a value one past 2^64-1 gives no id.
TEST(BuiltinRouteReaders, ProvenanceIdIsTheLeadingDigitsAfterTheLastSlash) {
    struct Case {
        const char* path;
        std::optional<std::uint64_t> id;
    } cases[] = {
        {"/api/v1/provenance/42", 42},
        {"/api/v1/provenance/42?x=1", 42},
        {"/api/v1/provenance/7abc", 7},
        {"/api/v1/provenance/18446744073709551615", 18446744073709551615ULL},
        {"/api/v1/provenance/", std::nullopt},
        {"/api/v1/provenance/abc", std::nullopt},
        {"/api/v1/provenance/-3", std::nullopt},
        {"/api/v1/provenance/18446744073709551616", std::nullopt},  // one past 64 bits
        {"/api/v1/provenance/99999999999999999999999", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(detail::provenance_item_id(c.path), c.id);
    }
}

// ---- Fixed commands against a real query engine ----

class BuiltinCommandRoutes : public ::testing::Test, public QueryFixture {
protected:
    // y BLOCKS x gives SHOW BLOCKERS something to report. The handler gets the engine and graph
    // and nothing else.
    void SetUp() override {
        const auto x = entity(100, "x");
        const auto y = entity(101, "y");
        add(y, x, EdgeType::BLOCKS, 1, kT0);
        handler = std::make_unique<WebHandler>(engine.get(), &g(), nullptr, nullptr, nullptr, nullptr, nullptr,
                                               nullptr, nullptr, nullptr, "", "token");
    }
    WebResponse send(const std::string& method, const std::string& path, const std::string& body = {}) {
        return handler->handle_request(local_request(method, path, body));
    }
    // What the socket answers to the text: the result, or the error a parse or
    // a run gives.
    std::string socket_reply(const std::string& text) {
        try {
            QueryResult r = run(text, QueryPriority::INTERACTIVE);
            return r.success ? Protocol::serialize_result(r) : Protocol::serialize_error(r.message);
        } catch (const std::exception& e) {
            return Protocol::serialize_error(e.what());
        }
    }
    // Reads the process-wide metrics singleton, whose counts carry over between tests, so callers
    // compare differences, not absolute values.
    std::string metric(const std::string& name) { return MetricsCollector::instance().get_all_metrics().at(name); }

    std::unique_ptr<WebHandler> handler;
};

// Status answers as the socket only on an exact GET. Blockers does so for any method, even with a
// query string. Other status paths, and the query row, get the fixed running reply, all with
// status 200.
TEST_F(BuiltinCommandRoutes, StatusAndBlockersAnswerAsTheSocketAndOtherStatusPathsGetTheRunningReply) {
    const std::string running = R"({"status":"running","version":"1.0.0"})";
    struct Case {
        const char* method;
        const char* path;
        std::string body;
    } cases[] = {
        {"GET", "/api/v1/status", socket_reply("SHOW INFO")},
        {"GET", "/api/v1/blockers", socket_reply("SHOW BLOCKERS")},
        {"POST", "/api/v1/blockers", socket_reply("SHOW BLOCKERS")},
        {"DELETE", "/api/v1/blockers?x=1", socket_reply("SHOW BLOCKERS")},
        {"GET", "/api/v1/status/", running},
        {"GET", "/api/v1/status?x=1", running},
        {"POST", "/api/v1/status", running},
        {"GET", "/api/v1/query", running},
        {"PUT", "/api/v1/query", running},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        WebResponse r = send(c.method, c.path);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.content_type, "application/json");
        EXPECT_EQ(r.body, c.body);
    }
    EXPECT_NE(send("GET", "/api/v1/blockers").body.find("\"status\":\"ok\""), std::string::npos);
}

// The body's JSON numbers and booleans are written into a REPLAY command, with doubles given six
// decimals, so 2.5 becomes "2.500000". Strings, missing fields, a body that is not JSON, or an
// empty body get the missing-times error, still with status 200.
TEST_F(BuiltinCommandRoutes, ReplayRunsTheBodysNumbersAndRefusesWithStatus200) {
    const std::string missing = Protocol::serialize_error("replay requires t_start and t_end");
    struct Case {
        const char* body;
        std::string reply;
    } cases[] = {
        {R"({"t_start":1000,"t_end":2000})", socket_reply("REPLAY 1000 2000")},
        {R"({"t_start":2.5,"t_end":2000})", socket_reply("REPLAY 2.500000 2000")},
        {R"({"t_start":2000,"t_end":1000})", socket_reply("REPLAY 2000 1000")},  // the parser's refusal
        {R"({"t_start":true,"t_end":false})", socket_reply("REPLAY true false")},
        {R"({"t_start":1000})", missing},
        {R"({"t_end":1000})", missing},
        {R"({"t_start":"1000","t_end":"2000"})", missing},
        {"t_start=1000&t_end=2000", missing},
        {"", missing},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        WebResponse r = send("POST", "/api/v1/replay", c.body);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.content_type, "application/json");
        EXPECT_EQ(r.body, c.reply);
    }
    EXPECT_NE(socket_reply("REPLAY 2000 1000").find("start time must be before end time"), std::string::npos);
    // Only POST is a replay: a GET falls through to the static files.
    EXPECT_EQ(send("GET", "/api/v1/replay").content_type, "text/plain");
}

// The count rises by exactly two for two status calls because each one runs SHOW INFO once.
TEST_F(BuiltinCommandRoutes, MetricsListsThirteenStringsAndCountsEachStatusCall) {
    const std::string before = metric("query_show_info");
    send("GET", "/api/v1/status");
    send("GET", "/api/v1/status");
    EXPECT_EQ(std::stoull(metric("query_show_info")), std::stoull(before) + 2);

    WebResponse r = send("GET", "/api/v1/metrics");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.content_type, "application/json");
    ASSERT_EQ(r.body.rfind("{\"status\":\"ok\",\"metrics\":{", 0), 0u) << r.body;
    const json doc = json::parse(r.body);
    ASSERT_EQ(doc["metrics"].size(), 13u) << r.body;
    for (const char* name : {"query_total", "query_why", "query_trace", "query_show_blockers", "query_replay",
                             "query_show_info", "query_failed", "query_avg_time_us", "query_max_time_us",
                             "graph_entity_count", "graph_edge_count", "graph_active_edges", "graph_events_processed"}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(doc["metrics"].contains(name));
        EXPECT_TRUE(doc["metrics"][name].is_string());
    }
    EXPECT_EQ(doc["metrics"]["query_show_info"], metric("query_show_info"));
    // Exact, not prefix: /api/v1/metrics?x=1 is not the metrics row.
    EXPECT_NE(send("GET", "/api/v1/metrics?x=1").body.rfind("{\"status\":\"ok\",\"metrics\"", 0), 0u);
}

// Replay checks its body before the engine, so an empty object still gets the missing-times error
// rather than the no-engine one.
TEST(BuiltinCommandRoutesWithoutEngine, EveryCommandRowSaysSoWithStatus200) {
    WebHandler handler(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "", "");
    const std::string none = Protocol::serialize_error("query engine not available");
    EXPECT_EQ(handler.handle_request(local_request("GET", "/api/v1/status")).body, none);
    EXPECT_EQ(handler.handle_request(local_request("GET", "/api/v1/blockers")).body, none);
    EXPECT_EQ(handler.handle_request(local_request("POST", "/api/v1/replay", R"({"t_start":1,"t_end":2})")).body, none);
    EXPECT_EQ(handler.handle_request(local_request("POST", "/api/v1/replay", "{}")).body,
              Protocol::serialize_error("replay requires t_start and t_end"));
}

// ---- The lens rows ----

struct LensRoutes : ::testing::Test {
    // The clock is declared first because the store and the lens are built on it.
    LensRoutes() {
        lens.set_knowledge_store(&store);
        handler.mirror_lens = &lens;
    }
    WebResponse get(const std::string& path) { return handler.handle_request(local_request("GET", path)); }

    velmor::testing::ManualClock clock;  // one monotonic reading: answers compare whole
    intelligence::KnowledgeStore store{clock};
    MirrorLens lens{clock};
    WebHandler handler{nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "", ""};
};

// The lens check comes before the item id is read, so even an invalid id gets 503.
TEST_F(LensRoutes, WithoutALensBothRowsAnswer503) {
    handler.mirror_lens = nullptr;
    for (const char* path : {"/api/v1/explain?q=why+1", "/api/v1/provenance/1", "/api/v1/provenance/abc"}) {
        SCOPED_TRACE(path);
        WebResponse r = get(path);
        EXPECT_EQ(r.status, 503);
        EXPECT_EQ(r.content_type, "application/json");
        EXPECT_EQ(r.body, R"({"error":"Mirror Lens not initialized"})");
    }
}

// Each expected body is the lens's own answer to the question the readers decode, and it must stay
// valid JSON even when the question holds quotes, newlines or a NUL.
TEST_F(LensRoutes, ExplainAnswersTheLensOnTheDecodedQuestionAsValidJson) {
    for (const char* path : {"/api/v1/explain?q=why+do+you+believe+1", "/api/v1/explain?q=%22quoted%22%0Aline",
                             "/api/v1/explain", "/api/v1/explain?faq=1", "/api/v1/explain?q=%zz%00+%",
                             "/api/v1/explain?q=why+99999999999999999999999"}) {
        SCOPED_TRACE(path);
        WebResponse r = get(path);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.content_type, "application/json");
        const std::string question = detail::decode_explain_question(detail::explain_raw_question(path));
        EXPECT_EQ(r.body, lens.explain(question).to_json());
        EXPECT_TRUE(json::accept(r.body)) << r.body;
    }
    // The usage answer keeps the question as asked: the decoding reaches the lens.
    EXPECT_EQ(json::parse(get("/api/v1/explain?q=%22a%22%0Ab").body)["query_text"], "\"a\"\nb");
    // Explain feedback is its own row, and only a GET explains.
    EXPECT_EQ(handler.handle_request(local_request("POST", "/api/v1/explain?q=why+1")).content_type, "text/plain");
}

// Item 42 cites item 41 as evidence, so a chain exists for it. Ids that cannot be read get 400 as
// JSON, while an unknown id gets 404 with a JSON body but the SVG content type.
TEST_F(LensRoutes, ProvenanceAnswersTheDiagramOr400Or404) {
    store.import_json(R"({"items":[{"id":41,"subject":"a","predicate":"is","object":"b","description":"evidence",)"
                      R"("confidence":0.9},{"id":42,"subject":"c","predicate":"is","object":"d",)"
                      R"("description":"item","confidence":0.6,"evidence_ids":[41]}]})");
    const std::string svg = lens.render_provenance_svg(42);
    ASSERT_EQ(svg.rfind("<svg ", 0), 0u) << svg;
    for (const char* path : {"/api/v1/provenance/42", "/api/v1/provenance/42?x=1"}) {
        SCOPED_TRACE(path);
        WebResponse r = get(path);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.content_type, "image/svg+xml");
        EXPECT_EQ(r.body, svg);
    }
    for (const char* path : {"/api/v1/provenance/abc", "/api/v1/provenance/", "/api/v1/provenance/x42",
                             "/api/v1/provenance/99999999999999999999999"}) {
        SCOPED_TRACE(path);
        WebResponse r = get(path);
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.content_type, "application/json");
        EXPECT_EQ(r.body, R"({"error":"Invalid item ID"})");
    }
    WebResponse unknown = get("/api/v1/provenance/7");
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(unknown.content_type, "image/svg+xml");
    EXPECT_EQ(unknown.body, R"({"error":"No provenance chain found for this item"})");
}

}  // namespace builtin_routes_test
}  // namespace velmor::web
