// The query, ask and ripple routes against a real query engine on a small
// graph: replies equal to the socket's, commands kept off HTTP, status-200
// errors, and the ripple document of one entity.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>

#include "ipc/engine_query_service.h"
#include "ipc/protocol.h"
#include "query/query_fixture.h"
#include "web/local_request.h"
#include "web/query_routes.h"
#include "web/web_handler.h"

namespace velmor::web {
namespace {

using namespace velmor::query;
using namespace velmor::query::testing;

// ---- Routes against a real query engine on a small graph ----

class QueryRoutesWithEngine : public ::testing::Test, public query::testing::QueryFixture {
protected:
    void SetUp() override {
        x = entity(100, "x");
        y = entity(101, "y");
        lonely = entity(102, "lonely");
        // The single BLOCKS edge between y and x gives a WHY on x a chain to follow, while lonely
        // is left with no edges at all.
        add(y, x, EdgeType::BLOCKS, 1, kT0);
        // The handler gets only the engine and the graph, and every other service pointer is null,
        // so these tests reach only the query, ask and ripple routes.
        handler = std::make_unique<WebHandler>(engine.get(), &g(), nullptr, nullptr, nullptr, nullptr, nullptr,
                                               nullptr, nullptr, nullptr, "", "token");
    }
    // Requests go straight into handle_request as local requests, with no socket in between, so
    // each reply can be compared with a direct engine run.
    WebResponse post(const std::string& path, const std::string& body) {
        return handler->handle_request(velmor::testing::local_request("POST", path, body));
    }
    WebResponse get(const std::string& path) {
        return handler->handle_request(velmor::testing::local_request("GET", path));
    }
    // Expected error bodies come from the same serializer the socket uses, so a route's error must
    // match it byte for byte.
    static std::string error_body(const std::string& message) { return Protocol::serialize_error(message); }
    // query_total lives in the process-wide MetricsCollector and builds up across tests, so only a
    // before-and-after difference means anything.
    std::uint64_t executed() { return std::stoull(MetricsCollector::instance().get_all_metrics().at("query_total")); }

    // Set in SetUp from the ids that entity() returns.
    std::uint64_t x = 0, y = 0, lonely = 0;
    std::unique_ptr<WebHandler> handler;
};

TEST_F(QueryRoutesWithEngine, QueryRouteAnswersAsTheSocketDoes) {
    for (const char* text : {"WHY x", "SHOW INFO"}) {
        SCOPED_TRACE(text);
        // The JSON command for each text line; SHOW_INFO in a body turns into the text "SHOW
        // INFO", which the parser reads.
        std::string cmd = std::string(text) == "WHY x" ? R"({"cmd":"WHY","target":"x"})" : R"({"cmd":"SHOW_INFO"})";
        WebResponse r = post("/api/v1/query", cmd);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.content_type, "application/json");
        // The reference reply is a direct INTERACTIVE run of the same text, so the route's body
        // must equal what serialize_result gives for it.
        QueryResult direct = run(text, QueryPriority::INTERACTIVE);
        ASSERT_TRUE(direct.success);
        EXPECT_EQ(r.body, Protocol::serialize_result(direct));
    }
    // A fractional window is read by its leading digits; the query runs.
    EXPECT_EQ(post("/api/v1/query", R"({"cmd":"WHY","target":"x","window_secs":2.5})").body.rfind("{\"status\":\"ok\"", 0), 0u);
}

TEST_F(QueryRoutesWithEngine, CommandsThatChangeTheDaemonStayOnTheSocket) {
    // The exact refusal text, with its em dash written as its three UTF-8 bytes, so the comparison
    // is byte-exact.
    const std::string refused = error_body("command not allowed over HTTP \xE2\x80\x94 use IPC");
    AdaptiveSampler sampler;
    FakeCounters scheduler;
    // A real sampler and a counting scheduler are wired into the engine so that any mode change
    // that got through would show up afterwards.
    engine->adaptive_sampler = &sampler;
    engine->intelligence_scheduler = &scheduler;
    const OperationalMode mode = sampler.current_mode();
    // If the sampler already started in QUIET, the unchanged-mode check below would pass even when
    // SET MODE had run.
    ASSERT_NE(mode, OperationalMode::QUIET);
    const std::uint64_t before = executed();
    // The lower-case "set mode" may be turned away by the parser before its kind is checked, so
    // the loop accepts that error as well as the refusal.
    for (const char* body : {R"({"cmd":"SET MODE","target":"quiet"})", R"({"cmd":"SNAPSHOT"})",
                             R"({"cmd":"INVESTIGATE","target":"x"})", R"({"cmd":"FEEDBACK","target":"1 CORRECT"})",
                             R"({"cmd":"set mode","target":"quiet"})"}) {
        SCOPED_TRACE(body);
        WebResponse r = post("/api/v1/query", body);
        EXPECT_EQ(r.status, 200);
        if (r.body != refused) {
            // A command the parser refuses never reaches the kind test.
            EXPECT_EQ(r.body.rfind("{\"status\":\"error\"", 0), 0u) << r.body;
        }
    }
    // The upper-case forms must get the refusal itself, not just any error.
    EXPECT_EQ(post("/api/v1/query", R"({"cmd":"SET MODE","target":"quiet"})").body, refused);
    EXPECT_EQ(post("/api/v1/query", R"({"cmd":"SNAPSHOT"})").body, refused);
    // An unchanged query_total shows that the engine ran none of the refused commands.
    EXPECT_EQ(executed(), before);  // nothing ran
    EXPECT_EQ(sampler.current_mode(), mode);
    EXPECT_TRUE(scheduler.modes.empty());
    // The same command on the socket's path does change the mode.
    ASSERT_TRUE(run("SET MODE quiet").success);
    EXPECT_EQ(sampler.current_mode(), OperationalMode::QUIET);
}

TEST_F(QueryRoutesWithEngine, ErrorsAreStatus200Replies) {
    std::string syntax;
    // The parser's own message for a bare "WHY" is captured rather than written out, because an
    // empty or unreadable body becomes the text "WHY" and gets exactly that error.
    try {
        query::VqlParser::parse("WHY");
    } catch (const std::exception& e) {
        syntax = e.what();
    }
    ASSERT_FALSE(syntax.empty());
    // Each reply is paired with its exact expected body. The ripple cases show that an id of 0, a
    // non-numeric id and one past 64 bits all count as missing, that a trailing slash is an
    // unknown endpoint, and that an id absent from the graph gets the engine's not-found message.
    struct Case {
        WebResponse reply;
        std::string body;
    } cases[] = {
        {post("/api/v1/query", "{}"), error_body(syntax)},
        {post("/api/v1/query", "not json"), error_body(syntax)},
        {post("/api/v1/ask", R"({"other":"x"})"), error_body("missing question in request body")},
        {get("/api/v1/ask"), error_body("missing question parameter")},
        {get("/api/v1/ask?q="), error_body("missing question parameter")},
        {get("/api/v1/ripple"), error_body("unknown ripple endpoint")},
        {get("/api/v1/ripple/trace/?entity_id=1"), error_body("unknown ripple endpoint")},
        {get("/api/v1/ripple/trace?entity_id=0"), error_body("missing entity_id parameter")},
        {get("/api/v1/ripple/trace?entity_id=abc"), error_body("missing entity_id parameter")},
        {get("/api/v1/ripple/trace?entity_id=99999999999999999999999"), error_body("missing entity_id parameter")},
        {get("/api/v1/ripple/trace"), error_body("missing entity_id parameter")},
        {get("/api/v1/ripple/trace?entity_id=42"), error_body("No entity found matching: 42")},
    };
    // Every failure here still has status 200, and the error is carried only in the body.
    for (const auto& c : cases) {
        EXPECT_EQ(c.reply.status, 200);
        EXPECT_EQ(c.reply.body, c.body);
    }
}

TEST_F(QueryRoutesWithEngine, AskRoutesRunTheQuestion) {
    // The expectation follows the direct run whichever way it goes: a result if it succeeded, an
    // error with its message if not. So the test holds whether or not the engine can answer.
    QueryResult direct = run("ASK why is x slow?", QueryPriority::INTERACTIVE);
    const std::string expected =
        direct.success ? Protocol::serialize_result(direct) : Protocol::serialize_error(direct.message);
    // Three spellings of one question: q with '+' and %3F, question with %20 and a raw '?', and a
    // POST body; all must give the same bytes.
    EXPECT_EQ(get("/api/v1/ask?q=why+is+x+slow%3F").body, expected);
    EXPECT_EQ(get("/api/v1/ask?question=why%20is%20x%20slow?").body, expected);
    EXPECT_EQ(post("/api/v1/ask", R"({"question":"why is x slow?"})").body, expected);
}

TEST_F(QueryRoutesWithEngine, AskRoutesSurviveHostileQuestions) {
    // A journal that echoes the question back, so it reaches the reply's text.
    struct EchoJournal : briefing::ActivityJournal {
        // The question is echoed into both the text and the notes, so raw control bytes, quotes
        // and invalid UTF-8 end up inside the serialized reply.
        briefing::ActivityAskAnswer answer_activity_question(const std::string& question) const override {
            briefing::ActivityAskAnswer a;
            a.answered = true;
            a.text = "You asked: " + question;
            a.confidence = 0.5;
            a.notes = {question};
            return a;
        }
    } echo;
    engine->activity_store = &echo;
    // A socket-side service on the same engine produces the reference reply for each question.
    ipc::EngineQueryService socket(*engine);
    // Mirrors the socket door: prepare() gives a callable that builds the reply text, and a thrown
    // error turns into the same error body the web route sends.
    auto socket_reply = [&](const std::string& question) {
        try {
            return socket.prepare("ASK " + question)();
        } catch (const std::exception& e) {
            return error_body(e.what());
        }
    };
    // Percent-escapes cover NUL, invalid UTF-8, control bytes, quotes and backslash, a multibyte
    // dash, CR/LF, repeated '+' and an escaped '+', which must stay a literal plus.
    struct Case {
        const char* raw;       // as sent in the query string
        std::string question;  // as the socket would be asked it
    } cases[] = {
        {"%00", std::string("\0", 1)},
        {"a%00b", std::string("a\0b", 3)},
        {"%FF%FEbad%C3", "\xFF\xFE" "bad\xC3"},
        {"%01%1Ftab%09x%7F", "\x01\x1Ftab\tx\x7F"},
        {"%22quoted%22+and+%5C", "\"quoted\" and \\"},
        {"%E2%80%94+dash", "\xE2\x80\x94 dash"},
        {"%0Anew%0Dline", "\nnew\rline"},
        {"why+++spaced", "why   spaced"},
        {"%2B", "+"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw);
        const std::string expected = socket_reply(c.question);
        WebResponse r = get(std::string("/api/v1/ask?q=") + c.raw);
        EXPECT_EQ(r.status, 200);
        // Whatever the question held, the reply must still parse as JSON.
        EXPECT_TRUE(nlohmann::json::accept(r.body)) << r.body;
        EXPECT_EQ(r.body, expected);
        // The body form reads the question as plain text up to the next quote.
        const std::string plain = c.question.substr(0, c.question.find('"'));
        // A question that starts with a quote leaves nothing to read, so the POST form is skipped
        // for it.
        if (plain.empty()) continue;
        WebResponse posted = post("/api/v1/ask", "{\"question\":\"" + c.question + "\"}");
        EXPECT_EQ(posted.status, 200);
        EXPECT_TRUE(nlohmann::json::accept(posted.body)) << posted.body;
        EXPECT_EQ(posted.body, socket_reply(plain));
    }
    // Empty after decoding, or nothing to read: the route's own refusals.
    for (const char* path : {"/api/v1/ask", "/api/v1/ask?q=", "/api/v1/ask?question=", "/api/v1/ask?q=&question=",
                             "/api/v1/ask?x=1"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(get(path).body, error_body("missing question parameter"));
    }
    // An empty body, an empty object, an empty value under either key, a truncated member and a
    // bare member with no braces all get the body refusal.
    for (const char* body : {"", "{}", R"({"question":""})", R"({"q":""})", R"({"question":)", "\"question\":"}) {
        SCOPED_TRACE(body);
        EXPECT_EQ(post("/api/v1/ask", body).body, error_body("missing question in request body"));
    }
}

// The socket's JSON ASK reads its question as the text line and the web
// routes do: padding trimmed, runs of white space one blank, so one question
// gets the same bytes on every door.
TEST_F(QueryRoutesWithEngine, APaddedQuestionGetsTheSameBytesOnEveryDoor) {
    struct EchoJournal : briefing::ActivityJournal {
        briefing::ActivityAskAnswer answer_activity_question(const std::string& question) const override {
            briefing::ActivityAskAnswer a;
            a.answered = true;
            // The brackets in the echo show exactly which padding, if any, reached the journal.
            a.text = "You asked: [" + question + "]";
            a.confidence = 0.5;
            return a;
        }
    } echo;
    engine->activity_store = &echo;
    ipc::EngineQueryService socket(*engine);
    // The encoded form spells the same characters as the question, so all three doors start from
    // the same text.
    struct Case {
        std::string question;  // as sent on the socket's JSON door and the POST body
        const char* encoded;   // the same in the query string
        const char* asked;     // what the journal is asked
    } cases[] = {
        {"  what did I do  ", "%20%20what%20did%20I%20do%20%20", "what did I do"},
        {"\t what\n did  I do \r\n", "%09%20what%0A%20did%20%20I%20do%20%0D%0A", "what did I do"},
        {"what did I do", "what+did+I+do", "what did I do"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.encoded);
        const std::string text = socket.prepare("ASK " + c.question)();
        EXPECT_NE(text.find(std::string("You asked: [") + c.asked + "]"), std::string::npos) << text;
        EXPECT_EQ(socket.ask(c.question), text);
        EXPECT_EQ(get(std::string("/api/v1/ask?q=") + c.encoded).body, text);
        // The POST body carries the question unescaped, so questions holding a tab, CR or LF are
        // checked only on the other doors.
        if (c.question.find_first_of("\t\r\n") == std::string::npos) {
            EXPECT_EQ(post("/api/v1/ask", "{\"question\":\"" + c.question + "\"}").body, text);
        }
    }
    // Only padding: the engine is asked the empty question, as on the text door.
    EXPECT_EQ(socket.ask("   "), socket.prepare("ASK")());
}

TEST_F(QueryRoutesWithEngine, RippleRunsWhyOnTheEntityItself) {
    // The reference is a WHY built by entity id, not by name, and run at NORMAL priority.
    ParsedQuery why;
    why.kind = QueryKind::WHY;
    why.entity_id = x;
    why.target = std::to_string(x);
    QueryResult direct = engine->execute(why, QueryPriority::NORMAL);
    ASSERT_TRUE(direct.success) << direct.message;
    // An empty chain would make the node-by-node comparison below prove nothing.
    ASSERT_FALSE(direct.chain.empty());

    WebResponse r = get("/api/v1/ripple/trace?entity_id=" + std::to_string(x) + "&window_secs=300");
    EXPECT_EQ(r.status, 200);
    auto doc = nlohmann::json::parse(r.body);
    // The prefix also fixes the key order: status first, then a ripple object that opens with
    // confidence.
    EXPECT_EQ(r.body.rfind("{\"status\":\"ok\",\"ripple\":{\"confidence\":", 0), 0u) << r.body;
    EXPECT_EQ(doc["ripple"]["root_cause"]["entity_id"], direct.root_cause.id);
    EXPECT_EQ(doc["ripple"]["root_cause"]["name"], direct.root_cause.name);
    ASSERT_EQ(doc["ripple"]["node_count"], direct.chain.size());
    ASSERT_EQ(doc["ripple"]["nodes"].size(), direct.chain.size());
    // The nodes must follow the chain's order, with each node's id, edge type and birth time taken
    // from that chain entry.
    for (std::size_t i = 0; i < direct.chain.size(); ++i) {
        const auto& node = doc["ripple"]["nodes"][i];
        EXPECT_EQ(node["entity_id"], direct.chain[i].entity.id);
        EXPECT_EQ(node["edge_type"], direct.chain[i].edge_type);
        EXPECT_EQ(node["birth_ts"], direct.chain[i].entity.birth_ts);
    }
    // "WHY <number>" would look for a process of that name; the route never does.
    EXPECT_NE(get("/api/v1/ripple/trace?entity_id=" + std::to_string(lonely)).body,
              error_body("No entity found matching: " + std::to_string(lonely)));
}

TEST_F(QueryRoutesWithEngine, RippleWindowReachesTheAnalysis) {
    // The window reaches the WHY analysis: an edge that ended long before it is not seen.
    const std::uint64_t child = entity(103, "child");
    add(entity(104, "parent"), child, EdgeType::SPAWNS, 2, kT0);
    clock.advance_ns(3600 * kSec);
    const std::string base = "/api/v1/ripple/trace?entity_id=" + std::to_string(child);
    auto nodes = [&](const std::string& path) {
        auto doc = nlohmann::json::parse(get(path).body);
        EXPECT_EQ(doc["status"], "ok") << doc.dump();
        return doc["ripple"]["node_count"].get<std::size_t>();
    };
    // With no window the parent is reached, so the chain holds more than the child alone.
    const std::size_t unbounded = nodes(base);
    EXPECT_GT(unbounded, 1u);
    // A 60-second window leaves out the edge from an hour ago, so fewer nodes are listed.
    EXPECT_LT(nodes(base + "&window_secs=60"), unbounded);
    // A window of 0 gives the same count as no window at all.
    EXPECT_EQ(nodes(base + "&window_secs=0"), unbounded);
}

TEST(RippleDocument, EmptyChainAndEscapedNames) {
    QueryResult empty;
    empty.success = true;
    // An empty successful result still gets a full document, with a zeroed root cause, an empty
    // nodes array and a count of 0.
    EXPECT_EQ(ripple_document(empty),
              R"({"status":"ok","ripple":{"confidence":0,"root_cause":{"entity_id":0,"name":"","type":0},)"
              R"("nodes":[],"node_count":0}})");

    QueryResult one;
    one.success = true;
    // The float confidence is printed to six significant digits, so 0.123456789 appears as
    // 0.123457.
    one.root_cause_confidence = 0.123456789f;
    one.root_cause.id = 7;
    // The embedded quote must come out escaped as \" in both the root cause and the node.
    one.root_cause.name = "a\"b";
    one.root_cause.type = EntityKind::LOCK;
    ChainNode node;
    node.entity = one.root_cause;
    node.entity.birth_ts = 5;
    node.entity.last_seen_ts = 6;
    node.confidence = 0.5f;
    one.chain.push_back(node);
    EXPECT_EQ(ripple_document(one),
              R"({"status":"ok","ripple":{"confidence":0.123457,"root_cause":{"entity_id":7,"name":"a\"b","type":2},)"
              R"("nodes":[{"entity_id":7,"name":"a\"b","type":2,"edge_type":4,"confidence":0.5,"birth_ts":5,)"
              R"("last_seen_ts":6}],"node_count":1}})");
}

}  // namespace
}  // namespace velmor::web
