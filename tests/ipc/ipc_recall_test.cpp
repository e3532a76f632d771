// Recall over the socket with the real query engine, journal and document
// builders: ASK by JSON and by text query, awkward questions, and the
// briefing, timeline and search documents as the builders write them.

#include <string>

#include "briefing/briefing_document.h"
#include "briefing/store_journal.h"
#include "briefing/timeline_document.h"
#include "briefing/timeline_search.h"
#include "graph/graph_fixture.h"
#include "ipc/ipc_fixture.h"
#include "ipc/recall_fixture.h"
#include "query/query_engine.h"

using namespace velmor::testing;
namespace briefing = velmor::briefing;

namespace {

// Builds the real recall stack over a journal holding the Slack records plus one edit and one
// claim on plan.md, then serves it on the fixture's socket with four workers.
class RecallOverSocket : public IpcServerTest {
protected:
    void SetUp() override {
        IpcServerTest::SetUp();
        // Records are dated relative to the fixture clock's now, so slack_answer(now_ms()) can
        // predict the exact reply.
        records_ = slack_journal(now_ms());
        // The edit is dated 20 minutes ago and the claim 10 minutes ago, both on plan.md, so
        // TIMELINE_SEARCH "plan.md" has something to find.
        records_.edits.push_back({"", "/home/u/notes/plan.md", "plan.md", now_ms() - 20 * 60'000});
        records_.claims.push_back({"", "build-agent", "s1", "FILE_WRITE", "/home/u/notes/plan.md", "REPORTED",
                                   "SUCCESS", now_ms() - 10 * 60'000});
        journal_ = load_journal(tmp_.file("activity.json"), records_, graph_.clock);
        store_journal_ = std::make_unique<briefing::StoreJournal>(*journal_, graph_.clock);
        engine_ = std::make_unique<velmor::query::QueryEngine>(graph_.g(), graph_.clock);
        // The engine reads activity through store_journal_; declared before engine_, it is
        // destroyed after it.
        engine_->activity_store = store_journal_.get();
        engine_->set_collector_capabilities("spawns,feeds");
        server_ = std::make_unique<velmor::IpcServer>(*engine_, socket_path_, 4, &graph_.g(), journal_.get(),
                                                      nullptr, nullptr);
        server_->set_limits(limits_);
        // The server's documents use the graph's clock, so they match builders called here with
        // context() at the same moment.
        server_->set_document_clock(graph_.clock);
        server_->start();
        ASSERT_TRUE(server_->is_running());
    }

    // The fixture clock counts nanoseconds; the journal and cursors use milliseconds.
    std::uint64_t now_ms() const { return graph_.clock.now_ns() / 1'000'000; }
    std::string ask_line(const std::string& line) { return round_trip(socket_path_, line + "\n"); }
    // The context the server fills for the document commands.
    briefing::BriefingContext context() {
        briefing::BriefingContext c;
        c.graph = &graph_.g();
        c.activity = journal_.get();
        c.collector_mode = engine_->collector_mode;
        c.collector_capabilities = engine_->collector_capabilities();
        c.clock = &graph_.clock;
        return c;
    }

    GraphFixture graph_;
    JournalRecords records_;
    std::unique_ptr<velmor::activity::ActivityStore> journal_;
    std::unique_ptr<briefing::StoreJournal> store_journal_;
    std::unique_ptr<velmor::query::QueryEngine> engine_;
};

}  // namespace

TEST_F(RecallOverSocket, AskGivesTheSameBytesAsJsonCommandAndAsTextQuery) {
    const std::string want = slack_answer(now_ms()) + "\n";
    // The JSON form, the lower-case form with an empty q falling back to question, and the plain
    // text query must all produce identical bytes.
    for (const char* line : {R"({"cmd":"ASK","q":"Slack"})", R"({"cmd":"ask","q":"","question":"Slack"})",
                             "ASK Slack"}) {
        EXPECT_EQ(ask_line(line), want) << line;
    }
}

// Whatever the question holds, the asker gets one valid UTF-8 JSON line back,
// and the server stays up for the next one.
TEST_F(RecallOverSocket, AwkwardQuestionsAreAnsweredAsOneJsonLine) {
    // The default request limit; the cases below are sized against it.
    const std::size_t room = velmor::IpcServer::Limits{}.max_request_bytes;
    const std::string text_head = "ASK ";
    const std::string json_head = R"({"cmd":"ASK","q":")";
    struct Case {
        const char* name;
        std::string line;
        bool answered;  // false: refused as too long
    };
    // "ASK " (4) + "Slack " (6) + room − 10 bytes comes to exactly room; the JSON case is 18 +
    // (room − 20) + 2 = room; "ASK " + room − 3 bytes is room + 1.
    const Case cases[] = {
        {"text query of the longest line", text_head + "Slack " + std::string(room - 10, 'x'), true},
        {"json of the longest line", json_head + std::string(room - json_head.size() - 2, 'y') + "\"}", true},
        {"one byte over the line limit", text_head + std::string(room - 3, 'z'), false},
        {"quotes and backslashes", R"({"cmd":"ASK","q":"what was \"I\" doing in C:\\dev\\ \\"})", true},
        {"quotes in a text query", R"(ASK "Slack" \"yesterday\" \)", true},
        {"control characters", "ASK Slack\t\x01\x1b[31m\x7f today", true},
        {"escaped control characters", R"({"cmd":"ASK","q":"Sl\u0000ack\n\t"})", true},
        {"invalid UTF-8", "ASK what did I do in \xff\xfe\xc3 caf\xc3\xa9 \xed\xa0\x80", true},
        {"invalid UTF-8 in json", "{\"cmd\":\"ASK\",\"q\":\"Slack \xc0\xaf notes\xf5\"}", true},
        {"punctuation only", "ASK ?!.,;:", true},
        {"stopwords only", "ASK what is this", true},
        {"absurd clock time", "ASK what was I doing at 99999999999999pm", true},
        {"absurd clock time alone", R"({"cmd":"ASK","q":"99999999999999pm"})", true},
        {"digits past every range", "ASK 99999999999999999999999999:99999999999999999999 am", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string reply = ask_line(c.line);
        const nlohmann::json doc = parse_reply(reply);
        // Even a refusal must parse as one JSON line, which parse_reply above has already checked.
        if (!c.answered) {
            EXPECT_EQ(reply, error_reply("request too long (max " + std::to_string(room) + " bytes)"));
            continue;
        }
        ASSERT_TRUE(doc.is_object());
        if (doc["status"] == "ok") {
            EXPECT_EQ(doc["cmd"], "ASK");
            EXPECT_TRUE(doc["result"].is_string());
        } else {
            // Neither journal nor investigation engine takes a question about nothing.
            EXPECT_EQ(doc["message"], "Investigation engine not available");
        }
    }
    // The server still answers a normal question after all the awkward ones.
    EXPECT_EQ(ask_line("ASK Slack"), slack_answer(now_ms()) + "\n");
}

TEST_F(RecallOverSocket, DocumentCommandsServeTheBuildersOverTheJournal) {
    const briefing::BriefingContext c = context();
    struct Case {
        std::string line;
        std::string want;
    };
    // A since_ms value is used as the before_ms cursor, and an absent q searches for the empty
    // string.
    const Case cases[] = {
        {R"({"cmd":"BRIEFING"})", briefing::build_briefing_json(c)},
        {R"({"cmd":"TIMELINE"})", briefing::build_timeline_json(c, 50, 0, false)},
        {R"({"cmd":"timeline","limit":2})", briefing::build_timeline_json(c, 2, 0, false)},
        {R"({"cmd":"TIMELINE","limit":2,"before_ms":)" + std::to_string(now_ms() - 100 * 60'000) + "}",
         briefing::build_timeline_json(c, 2, now_ms() - 100 * 60'000, false)},
        {R"({"cmd":"TIMELINE","since_ms":)" + std::to_string(now_ms() - 100 * 60'000) + "}",
         briefing::build_timeline_json(c, 50, now_ms() - 100 * 60'000, false)},
        {R"({"cmd":"TIMELINE_SEARCH","q":"plan.md"})", briefing::build_timeline_search_json(c, "plan.md", 20)},
        {R"({"cmd":"TIMELINE_SEARCH","q":"Slack","limit":1})", briefing::build_timeline_search_json(c, "Slack", 1)},
        {R"({"cmd":"TIMELINE_SEARCH"})", briefing::build_timeline_search_json(c, "", 20)},
    };
    for (const Case& cs : cases) EXPECT_EQ(ask_line(cs.line), cs.want + "\n") << cs.line;
}
