// The insight, goal, knowledge, decision and explanation-feedback routes of
// the real daemon over HTTP, one daemon for all of it: a journal and a
// knowledge store written before start, a local time zone in force, and the
// first orchestrator cycle over before anything is looked at.

#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "daemon_fixture.h"
#include "ipc/ipc_fixture.h"
#include "support/journal_fixture.h"
#include "support/local_time.h"
#include "web_daemon.h"

namespace velmor::testing::daemon {
namespace knowledge_web_test {

using nlohmann::json;

constexpr std::uint64_t kMinuteMs = 60'000;
constexpr std::uint64_t kHourMs = 3'600'000;

// Milliseconds since the epoch by the system clock, read once for the whole suite.
std::uint64_t wall_ms() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

// 31 ten-second sessions of two alternating applications, all ended within
// the last hour and all begun in one hour of the clock, so that hour is the
// day's busiest whatever the minute now is.
std::vector<activity::AppSession> switching_sessions(std::uint64_t now_ms) {
    // hour_start is now rounded down to the hour. From 12 minutes past the hour on, sessions start
    // one minute past it. Earlier than that, they start 40 minutes before it, in the previous
    // hour.
    const std::uint64_t hour_start = now_ms - now_ms % kHourMs;
    const std::uint64_t first =
        now_ms - hour_start >= 12 * kMinuteMs ? hour_start + kMinuteMs : hour_start - 40 * kMinuteMs;
    std::vector<activity::AppSession> out;
    for (int i = 0; i < 31; ++i) {
        const std::uint64_t start = first + static_cast<std::uint64_t>(i) * 15'000;
        // Even i is Cursor and odd i is Terminal, so every session changes application.
        out.push_back({"", i % 2 ? "Terminal" : "Cursor", "", start, start + 10'000});
    }
    return out;
}

// Four items under their own ids: the second cites the first.
constexpr const char* kStoreFile = R"({"version":1,"item_count":4,"items":[
{"id":1,"type":"FACT","subject":"Quillfeather","predicate":"edits","object":"main.rs","confidence":0.5,"uncertainty":0.5,"provenance_source":"reasoning_engine"},
{"id":2,"type":"PATTERN","subject":"Terminal","predicate":"follows","object":"editor","description":"Opened after QUILLFEATHER","confidence":0.6,"uncertainty":0.4,"evidence_ids":[1],"provenance_source":"inference_engine"},
{"id":3,"type":"BELIEF","subject":"Mailbird","predicate":"is","object":"quiet","confidence":0.2,"uncertainty":0.8},
{"id":4,"type":"FACT","subject":"Notebook","predicate":"is","object":"open","confidence":0.7,"uncertainty":0.3}
]})";

class KnowledgeWeb : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The zone is created before the daemon starts, because the daemon inherits TZ at that
        // point.
        zone = new ScopedTimeZone(kZoneWithDst);  // the daemon inherits TZ
        now_ms = wall_ms();
        JournalRecords records;
        records.sessions = switching_sessions(now_ms);
        for (int i = 0; i < 6; ++i) {
            const std::string name = "part" + std::to_string(i) + ".cpp";
            // Six edits, part0.cpp to part5.cpp, made 1 to 6 minutes before now. part0.cpp is the
            // newest.
            records.edits.push_back({"file-" + name, "/src/" + name, name, now_ms - (static_cast<std::uint64_t>(i) + 1) * kMinuteMs});
        }
        // Before the start the home gets the four-item store and a journal file: activity.json is
        // first written as "{}", then write_journal_file writes the sessions and edits into it.
        daemon = new WebDaemon("orchestrator_cycle_interval_ms=600000\n", {}, [&](const TempDir& home) {
            home.write(".velmor/knowledge_store.json", kStoreFile);
            home.write(".velmor/activity.json", "{}");
            write_journal_file(home.file(".velmor/activity.json"), records);
        });
        // When the start fails, daemon stays set and not running, so SetUp fails every test with
        // its output.
        if (!daemon->running()) return;
        // Once the first cycle has begun, the rest of it takes milliseconds.
        poll_until([] {
            return contains(velmor::testing::round_trip(daemon->socket_path(), "{\"cmd\":\"HEALTH\"}\n"),
                            "uptime_seconds");
        });
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    // The daemon is deleted before the zone that was in force when it started.
    static void TearDownTestSuite() {
        delete daemon;
        daemon = nullptr;
        delete zone;
        zone = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(daemon && daemon->running()) << (daemon ? daemon->output() : ""); }

    // The URL is single-quoted so that ? and & in query strings reach curl instead of the shell.
    static std::string curl(const std::string& args, const std::string& path) {
        return command_output("HOME=" + daemon->scratch().path().string() + " curl -q -s --max-time 15 " + args +
                              " '" + daemon->url(path) + "'");
    }
    static std::string get(const std::string& path) { return curl("", path); }
    static std::string post(const std::string& path, const std::string& body) {
        // Every post writes the same body.json, so each call replaces the previous body.
        daemon->scratch().write("body.json", body);
        return curl("-X POST -H 'Content-Type: application/json' --data-binary @" +
                        daemon->scratch().file("body.json"),
                    path);
    }
    static json get_json(const std::string& path) {
        const std::string text = get(path);
        // Parsed with exceptions off: a reply that is not JSON fails the check here and comes back
        // as a discarded value rather than throwing.
        json doc = json::parse(text, nullptr, false);
        EXPECT_TRUE(doc.is_object()) << path << ": " << text;
        return doc;
    }

    // Static members shared by every test of the suite, so all tests look at one daemon and one
    // now_ms.
    static inline ScopedTimeZone* zone = nullptr;
    static inline WebDaemon* daemon = nullptr;
    static inline std::uint64_t now_ms = 0;
};

TEST_F(KnowledgeWeb, InsightsFromTheSeededJournal) {
    const json doc = get_json("/api/v1/insights");
    // Three insights in a fixed order: app switching, the busiest hour and the files being edited.
    ASSERT_EQ(doc["insights"].size(), 3u) << doc.dump();
    EXPECT_EQ(doc["insight_count"], 3);
    const json& switching = doc["insights"][0];
    EXPECT_EQ(switching["severity"], "high");
    EXPECT_EQ(switching["message"], "You switched apps 31 times in the last hour");
    EXPECT_EQ(switching["impact"], "This likely cost you about 15 minutes of focus");
    EXPECT_EQ(switching["actionable"], "App switching rate is high (31 switches)");

    // The zone's hour, an hour off the UTC one.
    const auto first = static_cast<time_t>(switching_sessions(now_ms).front().start_ms / 1000);
    struct tm local {}, utc {};
    localtime_r(&first, &local);
    gmtime_r(&first, &utc);
    // The test only means something when the zone puts that moment in a different hour than UTC
    // does, so that case is required.
    ASSERT_NE(local.tm_hour, utc.tm_hour);
    EXPECT_EQ(doc["insights"][1]["message"], "You're most active around " + std::to_string(local.tm_hour) + ":00");

    EXPECT_EQ(doc["insights"][2]["message"], "You've been working on part0.cpp and 4 other files");

    // Both methods of the ranked route get this same fixed reply.
    const std::string removed =
        R"({"status":"removed","message":"InsightBuilder and InsightRankingEngine removed: they fabricated relevance and novelty scores from string length"})";
    EXPECT_EQ(get("/api/v1/insights/ranked"), removed);
    EXPECT_EQ(post("/api/v1/insights/ranked", "{}"), removed);
    EXPECT_EQ(get("/api/v1/goals"), R"({"status":"ok","goals":[],"message":"Goal engine not available"})");
    EXPECT_EQ(get("/api/v1/goals/alignment"), R"({"status":"error","message":"goal engine offline"})");
}

TEST_F(KnowledgeWeb, KnowledgeListItemHistoryAndChain) {
    const json all = get_json("/api/v1/knowledge?limit=1000");
    ASSERT_GE(all["count"].get<int>(), 4) << all.dump();
    // A limit of 1000 lists everything. The first four entries must be the ids from the store
    // file, 1 to 4, in order.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(all["items"][i]["id"], i + 1) << "the stored ids, in order";
    EXPECT_EQ(all["items"][0]["subject"], "Quillfeather");

    const std::string mail = get("/api/v1/knowledge?subject=Mailbird");
    // Checked as raw text: this route writes the type as a number, 1 for this BELIEF, and
    // confidence and uncertainty with three decimals.
    EXPECT_TRUE(contains(mail, R"({"status":"ok","count":1,"items":[{"id":3,"type":1,"subject":"Mailbird","predicate":"is","object":"quiet","description":"","confidence":0.200,"uncertainty":0.800,"created_at_ns":)"))
        << mail;
    // Search ignores case and looks beyond the subject: item 1 matches on its subject and item 2
    // on "QUILLFEATHER" in its description.
    const json found = get_json("/api/v1/knowledge/search?q=qUiLLfEaThEr");
    ASSERT_EQ(found["count"], 2) << found.dump();
    EXPECT_EQ(found["items"][0]["id"], 1);
    EXPECT_EQ(found["items"][1]["id"], 2);

    const json item = get_json("/api/v1/knowledge/2")["item"];
    EXPECT_EQ(item["evidence_ids"], json::array({1}));
    // The stored source name "inference_engine" comes back as the number 2.
    EXPECT_EQ(item["provenance_source"], 2);

    const json history = get_json("/api/v1/knowledge/3/history")["history"];
    ASSERT_EQ(history.size(), 1u) << history.dump();
    // An item untouched since loading has one history entry with the reason "initial".
    EXPECT_EQ(history[0]["reason"], "initial");

    const json chain = get_json("/api/v1/knowledge/2/provenance")["chain"];
    // Item 2 cites item 1, so the chain runs from 1 to 2. The first node's label is item 1's
    // source from the store file.
    EXPECT_EQ(chain["chain_length"], 2);
    EXPECT_EQ(chain["nodes"][0]["item_id"], 1);
    EXPECT_EQ(chain["nodes"][0]["source_label"], "reasoning_engine");
    EXPECT_EQ(chain["nodes"][1]["item_id"], 2);

    EXPECT_EQ(get("/api/v1/knowledge/abc"), R"({"status":"error","message":"invalid item id"})");
    // Twenty nines exceed the largest 64-bit unsigned value, so the id is invalid rather than
    // merely not found.
    EXPECT_EQ(get("/api/v1/knowledge/99999999999999999999"), R"({"status":"error","message":"invalid item id"})");
    EXPECT_EQ(get("/api/v1/knowledge/999999/history"), R"({"status":"error","message":"item not found"})");
}

TEST_F(KnowledgeWeb, FeedbackNudgesItemsAndIsRecordedAsADecision) {
    // In "1,,x,4" the empty entry and "x" are skipped, leaving 1 and 4, hence cited_count 2.
    EXPECT_EQ(post("/api/v1/explain/feedback", R"({"thumbs":"up","cited_item_ids":"1,,x,4","query":"why?"})"),
              R"({"status":"ok","received":true,"persisted":false,"thumbs":"up","cited_count":2})");
    for (const char* id : {"1", "4"}) {
        const json history = get_json(std::string("/api/v1/knowledge/") + id + "/history")["history"];
        ASSERT_EQ(history.size(), 2u) << history.dump();
        EXPECT_EQ(history[1]["reason"], "User feedback: up");
        // Each cited item gains a second history entry whose confidence is 0.03 above the first.
        EXPECT_NEAR(history[1]["confidence"].get<double>(), history[0]["confidence"].get<double>() + 0.03, 1e-9);
    }
    EXPECT_EQ(get_json("/api/v1/knowledge/3/history")["history"].size(), 1u) << "an uncited item is untouched";

    // Other decisions may match the same filters, so the one for this rating is picked out by its
    // action.
    const json listed = get_json("/api/v1/decisions?type=1&outcome=1");
    json mine;
    for (const json& d : listed["decisions"]) {
        if (d["action"] == "User rated explanation: up") mine = d;
    }
    ASSERT_TRUE(mine.is_object()) << listed.dump();
    EXPECT_EQ(mine["rationale"], "Mirror Lens feedback for query: why?");
    // The decision's provenance_source comes back as the number 11.
    EXPECT_EQ(mine["provenance_source"], 11);
    const std::string id = std::to_string(mine["id"].get<std::uint64_t>());
    // The raw listing shows confidence with three decimals and the field order type, action,
    // rationale, confidence, outcome.
    EXPECT_TRUE(contains(get("/api/v1/decisions?type=1&outcome=1"),
                         "\"type\":1,\"action\":\"User rated explanation: up\",\"rationale\":\"Mirror Lens feedback "
                         "for query: why?\",\"confidence\":0.800,\"outcome\":1,"));

    // outcome and impact are sent as strings and stored as the numbers 3 and 0.25.
    EXPECT_EQ(post("/api/v1/decisions/" + id + "/evaluate", R"({"outcome":"3","impact":"0.25","description":"fine"})"),
              "{\"status\":\"ok\",\"evaluated\":true,\"decision_id\":" + id + "}");
    const json decision = get_json("/api/v1/decisions/" + id)["decision"];
    EXPECT_EQ(decision["outcome"], 3);
    EXPECT_EQ(decision["impact_score"], 0.25);
    EXPECT_EQ(decision["outcome_description"], "fine");
    // The decision keeps the cited ids, 1 and 4, as its knowledge items.
    EXPECT_EQ(decision["knowledge_item_ids"], json::array({1, 4}));
    EXPECT_EQ(post("/api/v1/decisions/99999999/evaluate", R"({"outcome":"1"})"),
              R"({"status":"error","message":"decision not found"})");

    const json summary = get_json("/api/v1/decisions/summary")["summary"];
    EXPECT_GE(summary["total_decisions"].get<int>(), 1) << summary.dump();
    // The summary's total must equal the count of a listing with a limit too large to cut anything
    // off.
    EXPECT_EQ(summary["total_decisions"], get_json("/api/v1/decisions?limit=100000")["count"]);

    // -w adds a space and the status code after the body, so a GET to the feedback route shows its
    // 405.
    const std::string wrong = curl("-w ' %{http_code}'", "/api/v1/explain/feedback");
    EXPECT_EQ(wrong, R"({"status":"error","message":"POST required for explain feedback"} 405)");
}

}  // namespace knowledge_web_test
}  // namespace velmor::testing::daemon
