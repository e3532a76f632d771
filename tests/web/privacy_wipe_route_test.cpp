// The wipe route through the whole router: the origin check before any privacy
// row, the exact refusals whatever the body, token against local confirm:WIPE
// (the body's own "confirm" member), an incomplete wipe reported as such, and
// the route without a coordinator, which still empties every store it holds.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "activity/activity_store.h"
#include "config/env_guard.h"
#include "event_bus/event_bus.h"
#include "graph/temporal_graph.h"
#include "intelligence/knowledge/belief_engine.h"
#include "intelligence/knowledge/knowledge_store.h"
#include "intelligence/orchestration/decision_replay_engine.h"
#include "perception/attention_engine.h"
#include "perception/memory_engine.h"
#include "reasoning/learning_engine.h"
#include "support/temp_dir.h"
#include "web/web_handler.h"

namespace velmor::web {
namespace {

// The handler is built with this token, and make() sends it either bare or after "Bearer ", so
// both header forms carry the same secret.
constexpr const char* kWipeToken = "s3cret-token";
// The expected body when the data_wipe stub reports nothing left behind. Bodies are compared byte
// for byte, so member order and spacing matter.
constexpr const char* kOk = "{\"status\":\"ok\",\"wiped\":true}";
// The cases expect this refusal with status 200 rather than an HTTP error code.
constexpr const char* kNeedsConfirm = "{\"status\":\"error\",\"message\":\"token or local confirm:WIPE required\"}";
// Paired with status 403 in every case that expects it. In those cases a POST carries a non-local
// Origin and no token header.
constexpr const char* kCrossOrigin = "{\"status\":\"error\",\"message\":\"cross-origin request rejected\"}";
// This handler holds neither a journal nor an identity, so a request no row
// before the presence test takes gets this.
constexpr const char* kNotAvailable = "{\"status\":\"error\",\"message\":\"privacy APIs not available\"}";
// An origin the router lets through (it is the configured CORS origin) but
// that is not local: only the privacy routes' own check refuses it.
constexpr const char* kConfirm = R"({"confirm":"WIPE"})";
// Installed as the fixture's cors_origin and used as the Origin header of cases that must get 403.
constexpr const char* kAppOrigin = "http://app.example:8080";

// One request, described by what differs from a local POST of the wipe path.
struct Req {
    std::string method_ = "POST";
    std::string path_ = "/api/v1/privacy/wipe";
    std::string body_;
    // Null means make() adds no Origin header; the "local, no origin" case shows such a request
    // wipes with the confirm body.
    const char* origin_ = nullptr;
    const char* token_header_ = nullptr;  // "X-Velmor-Token" or "Authorization"
    // Together with owner_, this default address makes the request count as local; stranger()
    // changes both at once.
    std::string client_ip_ = "127.0.0.1";
    bool owner_ = true;

    // Each setter assigns through the comma operator and returns *this, so calls chain, as in
    // Req().body(x).origin(y).
    Req& method(std::string v) { return method_ = std::move(v), *this; }
    Req& path(std::string v) { return path_ = std::move(v), *this; }
    Req& body(std::string v) { return body_ = std::move(v), *this; }
    Req& origin(const char* v) { return origin_ = v, *this; }
    Req& token(const char* header) { return token_header_ = header, *this; }
    // A client of another address, or a loopback socket of another user.
    Req& stranger(std::string ip) { return client_ip_ = std::move(ip), owner_ = false, *this; }
};

// Copies the fields into a WebRequest and adds an Origin header or token header only when the Req
// set one.
WebRequest make(const Req& q) {
    WebRequest r;
    r.method = q.method_;
    r.path = q.path_;
    r.body = q.body_;
    r.client_ip = q.client_ip_;
    r.client_is_owner = q.owner_;
    if (q.origin_) r.headers["Origin"] = q.origin_;
    // An "Authorization" header gets "Bearer " plus the token; any other name, such as
    // "X-Velmor-Token", gets the bare token.
    if (q.token_header_)
        r.headers[q.token_header_] =
            std::string(q.token_header_) == "Authorization" ? std::string("Bearer ") + kWipeToken : kWipeToken;
    return r;
}

class PrivacyWipeRoute : public ::testing::Test {
protected:
    PrivacyWipeRoute() {
        handler.cors_origin = kAppOrigin;
        // Stands in for the real wipe: each call bumps wipes and returns not_removed as the count
        // of items left. IncompleteWipeIsAnError sets that count to 3.
        handler.data_wipe = [this] {
            ++wipes;
            return not_removed;
        };
    }

    velmor::testing::TempDir dir;
    // All ten component pointers are null, so only the data directory and token are real. Privacy
    // requests that reach the presence test therefore get kNotAvailable.
    WebHandler handler{nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                       dir.path().string(), kWipeToken};
    // Each test compares this against a count taken before a case, so a case that wipes twice or
    // not at all fails on its own.
    int wipes = 0;
    std::size_t not_removed = 0;
};

TEST_F(PrivacyWipeRoute, RefusalsAreExactAndWipeNothing) {
    // 1 << 20 is 1,048,576 bytes, to show that body size alone neither confirms nor errors.
    const std::string huge(1 << 20, 'W');
    // The explicit length keeps the embedded NUL and the bytes after it, which the const char*
    // constructor would cut off at the NUL.
    const std::string binary("\"confirm\"\0\xff\xfe", 13);
    struct Case {
        const char* name;
        Req req;
        int status;
        const char* body;
    };
    // Three groups follow. Non-local origins on a POST get 403: a longer host, https, a port other
    // than the 9477 the next test accepts, or no port at all. Bad or missing confirmations get
    // kNeedsConfirm, and so does a token sent only in the query string. Requests the wipe row does
    // not take (GET, other privacy paths, a trailing slash) get kNotAvailable. A foreign origin on
    // a GET still gets kNotAvailable.
    const std::vector<Case> cases = {
        {"foreign origin the router allows", Req().body(kConfirm).origin(kAppOrigin), 403, kCrossOrigin},
        {"loopback name with a longer host",
         Req().body(kConfirm).origin("http://localhost.evil.example"), 403, kCrossOrigin},
        {"https loopback origin", Req().body(kConfirm).origin("https://127.0.0.1"), 403, kCrossOrigin},
        {"page on another loopback port", Req().body(kConfirm).origin("http://localhost:8000"), 403, kCrossOrigin},
        {"loopback origin without the port", Req().body(kConfirm).origin("http://127.0.0.1"), 403, kCrossOrigin},
        {"token only in the query string of another loopback page",
         Req().path(std::string("/api/v1/privacy/wipe?token=") + kWipeToken).body(kConfirm).origin("http://[::1]:80"),
         403, kCrossOrigin},
        {"other privacy path from a foreign origin", Req().path("/api/v1/privacy/config").origin(kAppOrigin), 403,
         kCrossOrigin},
        {"lower-case confirmation word", Req().body(R"({"confirm":"wipe"})"), 200, kNeedsConfirm},
        {"word without the confirm key", Req().body(R"({"WIPE":true})"), 200, kNeedsConfirm},
        {"confirm key unquoted", Req().body("confirm WIPE"), 200, kNeedsConfirm},
        {"empty body", Req(), 200, kNeedsConfirm},
        {"a megabyte of W", Req().body(huge), 200, kNeedsConfirm},
        {"binary body", Req().body(binary), 200, kNeedsConfirm},
        {"JSON array", Req().body(R"(["WIPE"])"), 200, kNeedsConfirm},
        {"token only in the query string",
         Req().path(std::string("/api/v1/privacy/wipe?token=") + kWipeToken).stranger("10.0.0.5"), 200,
         kNeedsConfirm},
        {"loopback socket of another user",
         Req().path(std::string("/api/v1/privacy/wipe?token=") + kWipeToken).body(kConfirm).stranger("127.0.0.1"), 200,
         kNeedsConfirm},
        {"GET of the wipe path", Req().method("GET"), 200, kNotAvailable},
        {"GET of the wipe path with a foreign origin", Req().method("GET").origin(kAppOrigin), 200, kNotAvailable},
        {"other privacy path", Req().path("/api/v1/privacy/inventory").body(kConfirm), 200, kNotAvailable},
        {"wipe path with a trailing slash", Req().path("/api/v1/privacy/wipe/").body(kConfirm), 200,
         kNotAvailable},
    };
    // SCOPED_TRACE puts the case name into any failure. Every refusal must also be labelled
    // application/json.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WebResponse r = handler.handle_request(make(c.req));
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.content_type, "application/json");
        EXPECT_EQ(r.body, c.body);
    }
    // Checked once after all twenty cases, so a single stray wipe among them fails the test.
    EXPECT_EQ(wipes, 0);
}

TEST_F(PrivacyWipeRoute, StrictTokenOrLocalConfirmWipes) {
    // A token header wipes with no body, even from a foreign origin or another address. Without
    // it, the local request must carry the confirm body. The last case shows a query string on the
    // path still reaches the wipe row.
    const std::vector<std::pair<const char*, Req>> cases = {
        {"token header, foreign origin, no body", Req().origin("http://evil.example").token("X-Velmor-Token")},
        {"bearer token from another address", Req().token("Authorization").stranger("10.0.0.5")},
        {"local, no origin", Req().body(kConfirm)},
        {"local origin with a port, other members beside the word",
         Req().body(R"({"why":"tidy up", "confirm" : "WIPE"})").origin("http://localhost:9477")},
        {"IPv6 loopback origin", Req().body(kConfirm).origin("http://[::1]:9477")},
        {"query string dropped", Req().path("/api/v1/privacy/wipe?now=1").body(kConfirm)},
    };
    for (const auto& [name, req] : cases) {
        SCOPED_TRACE(name);
        const int before = wipes;
        WebResponse r = handler.handle_request(make(req));
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, kOk);
        EXPECT_EQ(wipes, before + 1);
    }
}

// A local page confirms with the body's own "confirm" member; the word
// elsewhere in the body, or beside another value, confirms nothing.
TEST_F(PrivacyWipeRoute, OnlyTheConfirmMemberBeingTheWordConfirms) {
    // The confirm member comes first, yet the case list expects no wipe. The body is judged whole,
    // and this nesting of 70 arrays is refused.
    std::string deep = R"({"confirm":"WIPE","x":)";
    for (int i = 0; i < 70; ++i) deep += "[";
    for (int i = 0; i < 70; ++i) deep += "]";
    deep += "}";
    // Read in one pass: a reader that went back over each container's
    // elements would take minutes over this megabyte.
    std::string many = R"({"confirm":"WIPE","list":[{})";
    while (many.size() < (1u << 20)) many += ",{}";
    many += "]}";
    struct Case {
        const char* body;
        bool wipes;
    };
    const std::vector<Case> cases = {
        {R"({"confirm":"NO","note":"do not WIPE"})", false},
        {R"({"why":"WIPE it", "confirm":1})", false},
        {R"({"confirm":"wipe"})", false},
        {R"({"confirm":"WIPE "})", false},
        {R"({"confirm":"IMPORT"})", false},
        {R"({"confirm":["WIPE"]})", false},
        {R"({"confirm":{"WIPE":true}})", false},
        {R"({"confirm":true,"WIPE":true})", false},
        {R"({"options":{"confirm":"WIPE"}})", false},
        {R"([{"confirm":"WIPE"}])", false},
        {R"("{"confirm":"WIPE"}")", false},
        {R"({"confirm":"WIPE")", false},
        {R"({"confirm":"WIPE"} and more)", false},
        {deep.c_str(), false},
        // The parser keeps the last of two equal keys; a body whose two say
        // different things is not a confirmation, whichever comes last.
        {R"({"confirm":"NO","confirm":"WIPE"})", false},
        {R"({"confirm":"WIPE","confirm":"NO"})", false},
        {R"({"confirm":"WIPE","confirm":"WIPE"})", true},
        {many.c_str(), true},
        {R"({"confirm":"WIPE"})", true},
        {" \n{ \"note\" : \"all of it\",\n  \"confirm\" :\t\"WIPE\", \"n\": [1, {\"a\": null}] }\n", true},
        {R"({"confi\u0072m":"\u0057IPE"})", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        const int before = wipes;
        WebResponse r = handler.handle_request(make(Req().body(c.body)));
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, c.wipes ? kOk : kNeedsConfirm);
        EXPECT_EQ(wipes, before + (c.wipes ? 1 : 0));
    }
    // The token needs no confirmation, whatever the body says.
    WebResponse r = handler.handle_request(make(Req().body(R"({"confirm":"NO"})").token("X-Velmor-Token")));
    EXPECT_EQ(r.body, kOk);
}

TEST_F(PrivacyWipeRoute, IncompleteWipeIsAnError) {
    // The stub now reports 3 items left, and the response must carry that count in its error
    // message while keeping status 200.
    not_removed = 3;
    WebResponse r = handler.handle_request(make(Req().body(kConfirm)));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\"status\":\"error\",\"message\":\"wipe incomplete: 3 item(s) could not be removed\"}");
}

// No data_wipe stub is installed on the handler built here, so the route does its own wipe over
// whatever stores it was given.
TEST_F(PrivacyWipeRoute, WithoutACoordinatorTheRouteWipesFilesAndTheStoresItHolds) {
    velmor::testing::TempDir home;
    velmor::testing::EnvGuard env;
    // Points HOME at a temporary directory so the ".velmor" files created below sit where the wipe
    // looks for them.
    env.set("HOME", home.path().string());
    // A rotated log file that the route must delete from disk.
    const std::string rotated = home.write(".velmor/velmor.wal.1", "old");
    activity::ActivityStore journal(home.file(".velmor/activity.json"));
    journal.record_app_focus("Editor", "com.example.editor", 1000);
    journal.record_file_touch("/work/secret-plan.txt", 1500);
    journal.save();
    TemporalGraph graph(60, 0.9f);
    graph.get_or_create_entity(42, "make", 1);
    // Every derived store the handler holds, each with a record of the user's.
    event_bus::EventBus bus;
    memory::MemoryEngine memory(bus, "");
    memory.create_episode("secret episode", "");
    attention::AttentionEngine attention(bus);
    attention.load_attention_history(home.write(
        "attention_history.json",
        R"([{"attention_score":0.5,"contributing_factors":[],"description":"secret","entity_id":1,"id":1,)"
        R"("importance":0.5,"is_processed":false,"novelty":0.5,"processed_at_ns":0,"target_type":0,)"
        R"("time_sensitivity":0.5,"timestamp_ns":1,"uncertainty":0.5}])"));
    learning::LearningEngine learning(bus, "");
    learning.add_feedback(learning::FeedbackRecord{});
    intelligence::KnowledgeStore knowledge;
    knowledge.import_json(R"({"items":[{"subject":"secret","predicate":"spawned","object":"cc1plus"}]})");
    intelligence::BeliefEngine beliefs(bus, graph);
    beliefs.create_belief("secret", "blocks", "cc", {}, intelligence::Provenance{}, 0.8);
    intelligence::DecisionReplayEngine decisions;
    decisions.record(intelligence::DecisionType::INVESTIGATION, "rated", "Mirror Lens feedback for query: secret",
                     0.8);
    // Preconditions: the stores must really hold a record, so their emptiness afterwards shows the
    // wipe removed it.
    ASSERT_EQ(attention.history().size(), 1u);
    ASSERT_EQ(knowledge.get_item_count(), 1u);

    // The knowledge, belief and decision stores are not constructor arguments; they are attached
    // as members before the request.
    WebHandler bare{nullptr, &graph, &memory, &attention, nullptr, &learning, &journal, nullptr, nullptr, nullptr,
                    dir.path().string(), kWipeToken};
    bare.knowledge_store = &knowledge;
    bare.belief_engine = &beliefs;
    bare.decision_engine = &decisions;
    // A token header with no body, so the wipe needs no confirmation.
    WebResponse r = bare.handle_request(make(Req().token("X-Velmor-Token")));
    EXPECT_EQ(r.body, kOk);
    EXPECT_FALSE(std::filesystem::exists(rotated));
    EXPECT_TRUE(graph.entities.empty());
    EXPECT_TRUE(memory.get_history().empty());
    EXPECT_TRUE(attention.history().empty());
    EXPECT_EQ(learning.get_feedback_count(), 0u);
    EXPECT_EQ(knowledge.get_item_count(), 0u);
    EXPECT_EQ(beliefs.belief_count(), 0u);
    EXPECT_EQ(decisions.get_decision_count(), 0u);
    // Re-reads the saved journal from disk: the wipe must rewrite the file, not only clear the
    // records in memory.
    const std::string saved = velmor::testing::read_file(home.file(".velmor/activity.json"));
    EXPECT_EQ(saved.find("Editor"), std::string::npos) << saved;
    EXPECT_EQ(saved.find("secret-plan"), std::string::npos) << saved;
}

}  // namespace
}  // namespace velmor::web
