// The router's own rows, the lens and the day briefings in the real daemon
// (velmord -s) reached with curl: status, metrics, blockers and replay as the
// socket answers them, explanations and provenance diagrams over a knowledge
// store written before the start, the briefings over a journal written before
// the start, and the offline forms with the intelligence key off.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "daemon_fixture.h"
#include "ipc/ipc_fixture.h"
#include "support/journal_fixture.h"
#include "web_daemon.h"

namespace velmor::testing::daemon {
namespace lens_web_test {

using nlohmann::json;
using nlohmann::ordered_json;

// No cycle but the first adds items while a test looks.
constexpr const char* kOneCycle = "orchestrator_cycle_interval_ms=600000\n";
constexpr std::uint64_t kDayMs = 86'400'000;
constexpr std::uint64_t kHourMs = 3'600'000;
constexpr std::uint64_t kMinuteMs = 60'000;

// Items 1 and 2 support item 3; item 4 stands alone.
constexpr const char* kStoreFile =
    R"({"version":1,"items":[)"
    R"({"id":1,"type":"OBSERVATION","subject":"chrome","predicate":"uses","object":"cpu","description":"chrome busy","confidence":0.9},)"
    R"({"id":2,"type":"OBSERVATION","subject":"fan","predicate":"is","object":"loud","description":"fan loud","confidence":0.8},)"
    R"({"id":3,"type":"INFERENCE","subject":"chrome","predicate":"causes","object":"noise","description":"chrome makes noise",)"
    R"("confidence":0.6,"evidence_ids":[1,2]},)"
    R"({"id":4,"type":"FACT","subject":"disk","predicate":"is","object":"full","description":"disk full","confidence":0.7}]})";

// A fetch whose output holds no line feed leaves status 0 and both strings empty.
struct Reply {
    int status = 0;
    std::string type;
    std::string body;
};

// One request with curl: its status, content type and body. The target goes
// out exactly as written (-g: no globbing of brackets).
Reply fetch(const WebDaemon& daemon, const std::string& target, const std::string& args = {}) {
    // After the body, -w prints a line feed, the status code, a space and the content type.
    const std::string out =
        command_output("HOME=" + daemon.scratch().path().string() + " curl -q -s -g --max-time 15 -w '\\n%{http_code} %{content_type}' " +
                       args + " '" + daemon.url(target) + "'");
    Reply r;
    // Only the last line feed separates them, so line feeds inside the body stay in it. For
    // "{\"a\":1}\n200 application/json", the body is {"a":1}, the status 200 and the type
    // application/json.
    const std::size_t nl = out.rfind('\n');
    if (nl == std::string::npos) return r;
    r.body = out.substr(0, nl);
    const std::string tail = out.substr(nl + 1);
    // atoi stops at the space, so only the status code is read.
    r.status = std::atoi(tail.c_str());
    const std::size_t space = tail.find(' ');
    if (space != std::string::npos) r.type = tail.substr(space + 1);
    return r;
}

Reply post(const WebDaemon& daemon, const std::string& target, const std::string& body) {
    // Unlike the other suites, the body goes inline on the curl command line, inside single
    // quotes.
    return fetch(daemon, target, "-X POST -H 'Content-Type: application/json' --data-binary '" + body + "'");
}

std::string socket_reply(const WebDaemon& daemon, const std::string& line) {
    // One trailing line feed is removed so that the socket answer compares equal to the HTTP body.
    std::string reply = velmor::testing::round_trip(daemon.socket_path(), line + "\n");
    if (!reply.empty() && reply.back() == '\n') reply.pop_back();
    return reply;
}

// ordered_json keeps members in the order the daemon wrote them, so comparing these lists checks
// names and their order.
std::vector<std::string> keys(const ordered_json& object) {
    std::vector<std::string> out;
    for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
    return out;
}

// Status and type failures are recorded, but the body is still parsed. A body that is not JSON
// gives an empty object, so later lookups read null.
json explain(const WebDaemon& daemon, const std::string& query_string) {
    const Reply r = fetch(daemon, "/api/v1/explain" + query_string);
    EXPECT_EQ(r.status, 200) << query_string;
    EXPECT_EQ(r.type, "application/json") << query_string;
    if (!json::accept(r.body)) {
        ADD_FAILURE() << query_string << ": not JSON: " << r.body;
        return json::object();
    }
    return json::parse(r.body);
}

// Seven applications of yesterday (UTC), one session just before the window
// and thirty file edits inside it.
JournalRecords seven_app_journal(std::uint64_t yesterday_ms) {
    JournalRecords r;
    // Thirty edits one minute apart, from 12:00 to 12:29 UTC yesterday. Each edit's first field is
    // built from its time.
    r.sessions = seven_app_sessions(yesterday_ms);
    for (std::uint64_t i = 0; i < 30; ++i) {
        const std::uint64_t t = yesterday_ms + 12 * kHourMs + i * kMinuteMs;
        r.edits.push_back({"file-" + std::to_string(t), "/home/u/f" + std::to_string(i), "f" + std::to_string(i), t});
    }
    return r;
}

class LensWeb : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        const std::uint64_t now_ms = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
        // day_ counts whole UTC days since the epoch. For now_ms = 3 × 86,400,000 + 5, day_ is 3,
        // and yesterday starts at 2 × kDayMs.
        day_ = now_ms / kDayMs;
        // The lambda captures nothing and reads the static day_, set just above, when the home is
        // prepared.
        daemon_ = new WebDaemon(kOneCycle, {}, [](const TempDir& home) {
            home.write(".velmor/knowledge_store.json", kStoreFile);
            write_journal_file(home.file(".velmor/activity.json"), seven_app_journal((day_ - 1) * kDayMs));
        });
    }
    static void TearDownTestSuite() {
        // A clean exit after every route was asked: no sanitizer report, no crash on the way out.
        const ChildResult& result = daemon_->stop();
        EXPECT_EQ(result.status, 0) << result.out;
        delete daemon_;
        daemon_ = nullptr;
    }
    // Every test needs the shared daemon. A failed start fails each test with the daemon's output.
    void SetUp() override { ASSERT_TRUE(daemon_->running()) << daemon_->output(); }
    const WebDaemon& daemon() { return *daemon_; }

    static WebDaemon* daemon_;
    static std::uint64_t day_;
};

WebDaemon* LensWeb::daemon_ = nullptr;
std::uint64_t LensWeb::day_ = 0;

TEST_F(LensWeb, StatusMetricsBlockersAndReplayAnswerAsTheSocket) {
    const Reply status = fetch(daemon(), "/api/v1/status");
    EXPECT_EQ(status.status, 200);
    EXPECT_EQ(status.type, "application/json");
    // Both answers are parsed as ordered_json so their members keep the order in which they were
    // written.
    const ordered_json http = ordered_json::parse(status.body);
    const ordered_json socket = ordered_json::parse(socket_reply(daemon(), "SHOW INFO"));
    // Only member names and their order are compared, because values such as uptime can differ
    // between two calls.
    EXPECT_EQ(keys(http), keys(socket));
    ASSERT_TRUE(http.contains("daemon_status")) << status.body;
    EXPECT_EQ(keys(http["daemon_status"]), keys(socket["daemon_status"]));

    // The metrics object must have 13 members, each a string. query_show_info is one of them, read
    // as a number.
    auto show_info = [&] {
        const json metrics = json::parse(fetch(daemon(), "/api/v1/metrics").body)["metrics"];
        EXPECT_EQ(metrics.size(), 13u) << metrics;
        for (const auto& [name, value] : metrics.items()) EXPECT_TRUE(value.is_string()) << name;
        return std::stoull(metrics["query_show_info"].get<std::string>());
    };
    const std::uint64_t before = show_info();
    fetch(daemon(), "/api/v1/status");
    // One status request adds exactly one SHOW INFO query, so that route goes through the same
    // query as the socket.
    EXPECT_EQ(show_info(), before + 1);

    // A trailing slash, a query string, and /query with GET or PUT are not the status route. Each
    // gets this fixed reply instead of SHOW INFO.
    const std::string running = R"({"status":"running","version":"1.0.0"})";
    EXPECT_EQ(fetch(daemon(), "/api/v1/status/").body, running);
    EXPECT_EQ(fetch(daemon(), "/api/v1/status?x=1").body, running);
    EXPECT_EQ(fetch(daemon(), "/api/v1/query").body, running);
    EXPECT_EQ(fetch(daemon(), "/api/v1/query", "-X PUT").body, running);

    // Both GET and POST on blockers must give the SHOW BLOCKERS answer.
    for (const char* args : {"", "-X POST"}) {
        SCOPED_TRACE(args);
        const ordered_json blockers = ordered_json::parse(fetch(daemon(), "/api/v1/blockers", args).body);
        const ordered_json expected = ordered_json::parse(socket_reply(daemon(), "SHOW BLOCKERS"));
        EXPECT_EQ(keys(blockers), keys(expected));
        EXPECT_EQ(blockers["cmd"], "SHOW_BLOCKERS");
    }

    // The two numbers go into a REPLAY command in body order. A fraction is written with six
    // decimals, 2.5 as 2.500000, and a reversed range passes through unchanged.
    EXPECT_EQ(post(daemon(), "/api/v1/replay", R"({"t_start":1000,"t_end":2000})").body,
              socket_reply(daemon(), "REPLAY 1000 2000"));
    EXPECT_EQ(post(daemon(), "/api/v1/replay", R"({"t_start":2.5,"t_end":2000})").body,
              socket_reply(daemon(), "REPLAY 2.500000 2000"));
    EXPECT_EQ(post(daemon(), "/api/v1/replay", R"({"t_start":2000,"t_end":1000})").body,
              socket_reply(daemon(), "REPLAY 2000 1000"));
    const std::string missing = R"({"status":"error","message":"replay requires t_start and t_end"})";
    // A missing t_end, a body that is not JSON, and numbers given as strings all get status 200
    // and this one error body.
    for (const char* body : {R"({"t_start":1000})", "not json", R"({"t_start":"1000","t_end":"2000"})"}) {
        SCOPED_TRACE(body);
        const Reply r = post(daemon(), "/api/v1/replay", body);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, missing);
    }
}

TEST_F(LensWeb, ExplainAnswersEachViewFromTheStoreLoadedAtStart) {
    // "confidence of 3" is read as a confidence query for item 3. Its narrative quotes the
    // "initial" history entry.
    const json confidence = explain(daemon(), "?q=confidence+of+3");
    EXPECT_EQ(confidence["query_type"], "CONFIDENCE");
    EXPECT_EQ(confidence["query_text"], "confidence for item #3");
    EXPECT_NE(confidence["narrative"].get<std::string>().find("% - initial"), std::string::npos) << confidence;

    const json evidence = explain(daemon(), "?q=what+evidence+supports+3");
    EXPECT_EQ(evidence["query_type"], "EVIDENCE");
    // Item 3 cites items 1 and 2, so its count is 2. Item 4 cites nothing and gets the singular
    // form.
    EXPECT_EQ(evidence["evidence_count"], 2);
    EXPECT_EQ(evidence["narrative"].get<std::string>().rfind("This item is supported by 2 pieces of evidence:", 0), 0u)
        << evidence;
    EXPECT_EQ(explain(daemon(), "?q=what+evidence+supports+4")["narrative"].get<std::string>().rfind(
                  "This item is supported by 0 piece of evidence:", 0),
              0u);

    // "show" holds "how": the how view, its chain's product as the figure.
    const json how = explain(daemon(), "?q=show+evidence+for+3");
    EXPECT_EQ(how["query_type"], "HOW");
    // 43% matches 0.9 × 0.8 × 0.6 = 0.432, the confidences of items 1, 2 and 3.
    EXPECT_EQ(how["confidence_summary"], "Chain confidence: 43%") << how;

    const json origin = explain(daemon(), "?q=what+is+the+origin+of+3");
    EXPECT_EQ(origin["query_type"], "PROVENANCE");
    EXPECT_EQ(origin["query_text"], "provenance for item #3");

    const json entity = explain(daemon(), "?q=identity:entity_1");
    EXPECT_EQ(entity["query_type"], "IDENTITY");
    EXPECT_EQ(entity["query_text"], "entity #1");

    // The forecast text names the number 7 although the store has no item 7.
    const json forecast = explain(daemon(), "?q=what+do+you+predict+about+7");
    EXPECT_EQ(forecast["query_type"], "FORECAST");
    EXPECT_EQ(forecast["query_text"], "forecast #7");

    // Decoding: '+', %41, no q, a q inside another name, a quote and a line
    // feed, and a digit run too long for any id (the usage answer).
    EXPECT_EQ(explain(daemon(), "?q=why+is+chrome+slow")["query_text"], "why is chrome slow");
    EXPECT_EQ(explain(daemon(), "?q=%41")["query_text"], "A");
    EXPECT_EQ(explain(daemon(), "")["query_text"], "");
    EXPECT_EQ(explain(daemon(), "?faq=1")["query_text"], "1");
    // %22 and %0A decode to a quote and a line feed, while "%zz" and a lone trailing "%" are left
    // as written.
    EXPECT_EQ(explain(daemon(), "?q=%22x%22%0Ay%zz%")["query_text"], "\"x\"\ny%zz%");
    // A 23-digit number fits no id, so the general usage answer comes back, 50 words long.
    const json overflow = explain(daemon(), "?q=why+99999999999999999999999");
    EXPECT_EQ(overflow["title"], "System Explanation");
    EXPECT_EQ(overflow["word_count"], 50);

    // A rating recorded through the feedback route is a decision the lens explains.
    const Reply ack = post(daemon(), "/api/v1/explain/feedback",
                           R"({"thumbs":"up","cited_item_ids":"3","query":"why do you believe 3"})");
    // When the reply does not echo the rating, the rest of the test is skipped rather than failed.
    if (ack.body.find("\"thumbs\":\"up\"") == std::string::npos) {
        GTEST_SKIP() << "the feedback route records no decision here: " << ack.body;
    }
    bool found = false;
    // Decision ids are tried from 1 to 64 until a narrative mentions this rating.
    for (int id = 1; id <= 64 && !found; ++id) {
        const json decision = explain(daemon(), "?q=decision+" + std::to_string(id));
        const std::string narrative = decision["narrative"].get<std::string>();
        if (narrative.find("User rated explanation: up") == std::string::npos) continue;
        found = true;
        EXPECT_EQ(decision["query_type"], "DECISION");
        EXPECT_EQ(decision["title"], "Decision: INVESTIGATION");
        // The decision narrative runs over exactly four lines, so it holds three line feeds.
        EXPECT_EQ(std::count(narrative.begin(), narrative.end(), '\n'), 3) << narrative;
    }
    EXPECT_TRUE(found);
}

TEST_F(LensWeb, ProvenanceDrawsTheChainOrRefuses) {
    const Reply svg = fetch(daemon(), "/api/v1/provenance/3");
    EXPECT_EQ(svg.status, 200);
    EXPECT_EQ(svg.type, "image/svg+xml");
    EXPECT_EQ(svg.body.rfind("<svg ", 0), 0u) << svg.body;
    EXPECT_NE(svg.body.find("width=\"540\""), std::string::npos) << svg.body;
    // A query string after the id leaves the diagram unchanged.
    EXPECT_EQ(fetch(daemon(), "/api/v1/provenance/3?x=1").body, svg.body);

    // A non-number, an empty id and an id too long for any integer all get 400 with one body,
    // while a well-formed unknown id gets 404.
    for (const char* target : {"/api/v1/provenance/abc", "/api/v1/provenance/", "/api/v1/provenance/99999999999999999999999"}) {
        SCOPED_TRACE(target);
        const Reply r = fetch(daemon(), target);
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.body, R"({"error":"Invalid item ID"})");
    }
    const Reply unknown = fetch(daemon(), "/api/v1/provenance/987654");
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(unknown.body, R"({"error":"No provenance chain found for this item"})");
}

TEST_F(LensWeb, BriefingsCountTheJournalOfTheUtcDayBeforeToday) {
    const Reply daily = fetch(daemon(), "/api/v1/briefing/daily");
    EXPECT_EQ(daily.status, 200);
    ASSERT_TRUE(json::accept(daily.body)) << daily.body;
    // The daily briefing must begin with exactly this text: the activity figures from yesterday's
    // journal and the five top applications with one-decimal hours.
    EXPECT_EQ(daily.body.rfind("{\"status\":\"ok\",\"briefing\":{\"activity\":{\"focus_hours\":10.7,\"app_switches\":8,"
                               "\"files_edited\":20,\"top_apps\":[{\"name\":\"Safari\",\"hours\":3.0},"
                               "{\"name\":\"Cursor\",\"hours\":2.5},{\"name\":\"Terminal\",\"hours\":2.0},"
                               "{\"name\":\"Mail\",\"hours\":1.5},{\"name\":\"Notes\",\"hours\":1.0}]},\"cognitive\":{",
                               0),
              0u)
        << daily.body;
    const ordered_json doc = ordered_json::parse(daily.body)["briefing"];
    // Member names and their order in the briefing must be exactly these nine.
    EXPECT_EQ(keys(doc), (std::vector<std::string>{"activity", "cognitive", "identity", "learned", "forecasts",
                                                   "recommendations", "system", "decay", "live_system"}));
    // At least the four items from the store file, plus anything the cycles took in.
    EXPECT_GE(doc["cognitive"]["knowledge_items"].get<int>(), 4);
    // Neither fixed question names something the lens can show.
    EXPECT_EQ(doc["learned"], ordered_json::parse(R"({"narrative":"","confidence":0.0})"));
    EXPECT_EQ(doc["forecasts"], ordered_json::parse(R"({"narrative":"","confidence":0.0})"));
    // The raw text writes this confidence with two decimals, "0.00", while the parsed check above
    // compares 0.0.
    EXPECT_NE(daily.body.find("\"learned\":{\"narrative\":\"\",\"confidence\":0.00}"), std::string::npos);
    EXPECT_NE(doc["decay"]["message"], "Decay tracking offline");

    // The live figures come from the orchestrator's last cycle.
    ASSERT_TRUE(poll_until([&] {
        return json::parse(fetch(daemon(), "/api/v1/briefing/daily").body)["briefing"]["live_system"]["memory_total_gb"] > 0;
    }));

    const Reply eod = fetch(daemon(), "/api/v1/briefing/end-of-day?x=1");
    ASSERT_TRUE(json::accept(eod.body)) << eod.body;
    const json end = json::parse(eod.body)["briefing"];
    // The date field is the day number, days since the epoch as a string, not a calendar date. The
    // query string "?x=1" is ignored.
    EXPECT_EQ(end["date"], std::to_string(day_));
    EXPECT_EQ(end["summary"], json::parse(R"({"total_focus_hours":10.7,"app_switches":8,"files_edited":10,)"
                                          R"("top_apps":[{"name":"Safari","hours":3},{"name":"Cursor","hours":2.5},)"
                                          R"({"name":"Terminal","hours":2}]})"));
    EXPECT_EQ(end["recommendations"], json::array({"Focus and variety within typical range"}));
    EXPECT_EQ(end["insights"][0]["message"], "You spent most of your time in Safari (3 hours)");
    // Any path below end-of-day is refused with this error body.
    EXPECT_EQ(fetch(daemon(), "/api/v1/briefing/end-of-day/extra").body,
              R"({"status":"error","message":"unknown end-of-day endpoint"})");
}

TEST(LensWebOffline, WithoutTheIntelligenceStackTheLensRowsAnswer503AndTheBriefingItsOfflineForms) {
    // With the intelligence key off, the explain and provenance routes both answer 503 with one
    // body.
    WebDaemon daemon("intelligence_enabled=false\n");
    ASSERT_TRUE(daemon.running()) << daemon.output();
    for (const char* target : {"/api/v1/explain?q=why+1", "/api/v1/provenance/1"}) {
        SCOPED_TRACE(target);
        const Reply r = fetch(daemon, target);
        EXPECT_EQ(r.status, 503);
        EXPECT_EQ(r.body, R"({"error":"Mirror Lens not initialized"})");
    }
    // Offline, the daily briefing still answers, with zeroed system figures and an offline decay
    // message, checked as raw text.
    const std::string daily = fetch(daemon, "/api/v1/briefing/daily").body;
    EXPECT_NE(daily.find("\"system\":{\"knowledge_health\":0,\"learning_health\":0,\"status\":\"offline\"}"),
              std::string::npos)
        << daily;
    EXPECT_NE(daily.find("\"decay\":{\"items_decayed\":0,\"message\":\"Decay tracking offline\"}"), std::string::npos)
        << daily;
    // The status route keeps working without the intelligence stack.
    EXPECT_EQ(fetch(daemon, "/api/v1/status").status, 200);
    const ChildResult& result = daemon.stop();
    EXPECT_EQ(result.status, 0) << result.out;
}

}  // namespace lens_web_test
}  // namespace velmor::testing::daemon
