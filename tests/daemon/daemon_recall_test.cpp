// Recall in the real daemon: a journal found at start-up answers ASK alike on
// the socket (JSON and text query) and over HTTP (GET and POST), the timeline
// on both doors is the builder's document over that journal, and a claim file
// dropped into the claims folder shows in the timeline, the agent-activity
// route and the answer to what the agent did.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "briefing/timeline_document.h"
#include "ipc/ipc_fixture.h"
#include "ipc/recall_fixture.h"
#include "web_daemon.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using velmor::testing::JournalRecords;
using velmor::testing::TempDir;
using velmor::testing::wait_until;
using velmor::testing::daemon::command_output;
using velmor::testing::daemon::contains;
using velmor::testing::daemon::WebDaemon;

std::uint64_t wall_ms() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

// The journal a daemon finds in its home at start-up: private, as it keeps it.
void install_journal(const TempDir& home, const JournalRecords& records) {
    const fs::path dir = home.path() / ".velmor";
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms::owner_all);
    const std::string path = (dir / "activity.json").string();
    velmor::testing::write_journal_file(path, records);
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
}

class RecallDaemon : public ::testing::Test {
protected:
    void start(const JournalRecords& records) {
        daemon_ = std::make_unique<WebDaemon>("", WebDaemon::Files{},
                                              [&](const TempDir& home) { install_journal(home, records); });
        ASSERT_TRUE(daemon_->running()) << daemon_->output();
    }
    std::string socket(const std::string& line) {
        return velmor::testing::round_trip(daemon_->socket_path(), line + "\n");
    }
    // The body only; the arguments are the test's own constants, the path is quoted for the shell.
    std::string curl(const std::string& path, const std::string& args = "") {
        return command_output("HOME=" + daemon_->scratch().path().string() + " curl -q -s --max-time 15 " + args +
                              " '" + daemon_->url(path) + "'");
    }

    std::unique_ptr<WebDaemon> daemon_;
};

TEST_F(RecallDaemon, AskAboutAnAppGivesTheSameBytesOnEveryDoor) {
    const std::uint64_t now = wall_ms();
    start(velmor::testing::slack_journal(now));
    const std::string want = velmor::testing::slack_answer(now);

    EXPECT_EQ(socket(R"({"cmd":"ASK","q":"Slack"})"), want + "\n");
    EXPECT_EQ(socket("ASK Slack"), want + "\n");
    EXPECT_EQ(curl("/api/v1/ask?q=Slack"), want);
    EXPECT_EQ(curl("/api/v1/ask", R"(-X POST -H 'Content-Type: application/json' --data-binary '{"q":"Slack"}')"),
              want);

    // Questions made to forge or flood a log line: answered, and their text
    // reaches no log line.
    const std::string marker = "qzxv";
    for (const std::string& line :
         {"ASK " + marker + "\r[ERROR] [Daemon] forged", "ASK " + marker + " \x01\x1b[2J \xff\xfe yesterday",
          R"({"cmd":"ASK","q":")" + marker + R"( \"quoted\" \\ 99999999999999pm"})"}) {
        const std::string reply = socket(line);
        EXPECT_FALSE(reply.empty()) << line;
        velmor::testing::parse_reply(reply);
    }
    const std::string web = curl("/api/v1/ask?q=" + marker + "%0A%FF%01+today");
    EXPECT_TRUE(json::accept(web)) << web;
    EXPECT_EQ(socket("ASK Slack"), want + "\n");
    EXPECT_FALSE(contains(daemon_->output(), marker)) << daemon_->output();
}

TEST_F(RecallDaemon, APaddedQuestionGetsTheSameBytesOnEveryDoor) {
    const std::uint64_t now = wall_ms();
    start(velmor::testing::slack_journal(now));
    const std::string want = velmor::testing::slack_answer(now);
    struct Case {
        const char* text_line;  // the socket's text door
        const char* json_line;  // the socket's JSON door
        const char* query;      // GET /api/v1/ask
        const char* body;       // POST /api/v1/ask
    } cases[] = {
        {"ASK    Slack   ", R"({"cmd":"ASK","q":"   Slack   "})", "?q=%20%20%20Slack%20%20%20", R"({"q":"   Slack   "})"},
        // The socket's field reader takes "\t" as the letter t, so a raw tab.
        {"ASK \t Slack \t", "{\"cmd\":\"ASK\",\"q\":\"\t Slack \t\"}", "?q=%09%20Slack%20%09", R"({"q":"  Slack  "})"},
        {"ASK Slack", R"({"cmd":"ASK","question":" Slack "})", "?question=Slack%0A", R"({"question":"Slack "})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json_line);
        EXPECT_EQ(socket(c.text_line), want + "\n");
        EXPECT_EQ(socket(c.json_line), want + "\n");
        EXPECT_EQ(curl(std::string("/api/v1/ask") + c.query), want);
        EXPECT_EQ(curl("/api/v1/ask", std::string("-X POST -H 'Content-Type: application/json' --data-binary '") +
                                          c.body + "'"),
                  want);
    }
}

TEST_F(RecallDaemon, TimelineOnBothDoorsIsTheBuildersDocument) {
    const std::uint64_t now = wall_ms();
    JournalRecords records = velmor::testing::slack_journal(now);
    records.sessions.push_back({"", "Cursor", "com.todesktop.cursor", now - 250 * 60'000, now - 200 * 60'000});
    records.edits.push_back({"", "/home/u/notes/plan.md", "plan.md", now - 45 * 60'000});
    start(records);

    // The same journal read here; every session is closed, so "now" does not show.
    TempDir here;
    auto journal = velmor::testing::load_journal(here.file("activity.json"), records,
                                                 velmor::util::SystemClock::instance());
    velmor::briefing::BriefingContext context;
    context.activity = journal.get();

    EXPECT_EQ(socket(R"({"cmd":"TIMELINE"})"),
              velmor::briefing::build_timeline_json(context, 50, 0, false) + "\n");
    const std::string cursor = std::to_string(now - 100 * 60'000);
    EXPECT_EQ(socket(R"({"cmd":"TIMELINE","limit":2,"before_ms":)" + cursor + "}"),
              velmor::briefing::build_timeline_json(context, 2, now - 100 * 60'000, false) + "\n");
    EXPECT_EQ(curl("/api/v1/timeline"), velmor::briefing::build_timeline_json(context, 50, 0, true));
    EXPECT_EQ(curl("/api/v1/timeline?limit=2&before_ms=" + cursor),
              velmor::briefing::build_timeline_json(context, 2, now - 100 * 60'000, true));
}

TEST_F(RecallDaemon, DroppedClaimFileReachesTimelineAgentActivityAndAsk) {
    const std::uint64_t now = wall_ms();
    start(velmor::testing::slack_journal(now));

    // Written beside the folder and renamed in, so the folder never holds half a file.
    const std::string claims_dir = daemon_->home_file(".config/velmor/claims");
    const std::string staged = daemon_->home_file("plan.claim.json");
    std::ofstream(staged) << R"({"agent_id":"build-agent","agent_session_id":"e2e","claim_type":"FILE_WRITE",)"
                          << R"("claimed_outcome":"SUCCESS","reported_at_ns":)" << now * 1'000'000
                          << R"(,"claimed_action":{"path":"/srv/notes/plan.md"}})";
    fs::rename(staged, claims_dir + "/plan.claim.json");

    // Graded, listed, then journaled: once the timeline shows it, every door does.
    json row;
    ASSERT_TRUE(wait_until(
        [&] {
            const json timeline = json::parse(socket(R"({"cmd":"TIMELINE"})"), nullptr, false);
            if (!timeline.is_object() || !timeline["entries"].is_array()) return false;
            for (const json& entry : timeline["entries"]) {
                if (entry["kind"] == "agent_activity") row = entry;
            }
            return row.is_object();
        },
        std::chrono::seconds(20)));
    EXPECT_EQ(row["title"], "build-agent reported activity");
    EXPECT_EQ(row["subtitle"], "REPORTED \u00b7 FILE_WRITE \u00b7 plan.md");
    EXPECT_EQ(row["start_ms"], now);

    const json listed = json::parse(curl("/api/v1/agent/activity"), nullptr, false);
    ASSERT_TRUE(listed.is_array() && listed.size() == 1) << listed.dump();
    EXPECT_EQ(listed[0]["agent_id"], "build-agent");
    EXPECT_EQ(listed[0]["agent_session_id"], "e2e");
    EXPECT_EQ(listed[0]["claim_type"], "FILE_WRITE");
    EXPECT_EQ(listed[0]["claimed_action"]["path"], "/srv/notes/plan.md");
    EXPECT_EQ(listed[0]["evidence_grade"], "REPORTED");

    const json answer = velmor::testing::parse_reply(socket(R"({"cmd":"ASK","q":"what did the agent do"})"));
    EXPECT_EQ(answer["status"], "ok") << answer.dump();
    EXPECT_EQ(answer["chain_source"], "activity");
    EXPECT_TRUE(answer["result"].get<std::string>().starts_with("build-agent reported FILE_WRITE")) << answer.dump();
    ASSERT_TRUE(answer["evidence"].is_array() && !answer["evidence"].empty()) << answer.dump();
    EXPECT_EQ(answer["evidence"][0]["kind"], "agent_activity");
    EXPECT_EQ(answer["evidence"][0]["app"], "build-agent");
    EXPECT_EQ(answer["evidence"][0]["start_ms"], now);
}

}  // namespace
