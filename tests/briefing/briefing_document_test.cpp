// The daily briefing: its exact text, the health line's rules, the focus and
// files cards, the graph glance (busy, unnamed and named ends) and the meta
// block's sources.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "briefing/briefing_document.h"
#include "document_fixture.h"
#include "graph/temporal_graph.h"

namespace velmor::testing {
namespace {

using briefing::build_briefing_json;
using nlohmann::json;

// The Recall card every briefing is expected to end with; ExactDocument splices this text in
// verbatim and HealthLineAndSources compares the parsed last card against it.
const std::string kRecall =
    R"({"id":"recall","type":"recall","title":"Recall","body":"Ask what you were working on — answers come from your local timeline.","action":{"label":"Open Recall","kind":"open_recall","target":"#recall"}})";

// Adds a temporal graph to DocumentTest's journal and manual clock; graph_ owns the graph and
// context_.graph only borrows it.
class BriefingTest : public DocumentTest {
protected:
    // Parses the builder's text, so a test fails with a parse exception if the output is not valid
    // JSON.
    json briefing() { return json::parse(build_briefing_json(context_)); }

    // A fresh graph of these entities and edges; an edge end is an index into
    // the entities, or past them an id no entity has.
    void graph_with(const std::vector<std::pair<std::uint32_t, std::string>>& entities,
                    const std::vector<std::pair<std::size_t, std::size_t>>& open_edges, std::size_t closed_edges = 0) {
        // Clears the borrowed pointer first, because the next assignment destroys the previous
        // graph that context_ may still point at.
        context_.graph = nullptr;
        // Built on the fixture's clock_, so the graph and the documents read the same manual time.
        graph_ = std::make_unique<TemporalGraph>(3600, 0.0f, clock_, std::chrono::milliseconds(1));
        // Held exclusively while entities and edges are written straight into the graph's maps.
        std::unique_lock lock(graph_->mutex);
        std::vector<std::uint64_t> ids;
        for (const auto& [pid, name] : entities) ids.push_back(graph_->get_or_create_entity(pid, name, 1).id);
        // Maps an index to an entity id; an index past the entities gets a made-up id such as
        // 0xABCD'0000'0000 + 1000 for index 1000, giving an edge end with no entity record.
        auto id = [&](std::size_t i) { return i < ids.size() ? ids[i] : 0xABCD'0000'0000ULL + i; };
        auto put = [&](std::uint64_t src, std::uint64_t dst, std::uint64_t end) {
            CausalEdge e;
            // Ids run 1, 2, 3 in insertion order, so each emplace gets a new key.
            e.id = graph_->edges.size() + 1;
            e.src_id = src;
            e.dst_id = dst;
            e.start_ts = 1;
            // An end_ts of 0 marks an open edge; closed edges end at 2, after their start at 1.
            e.end_ts = end;
            graph_->edges.emplace(e.id, e);
        };
        for (const auto& [src, dst] : open_edges) put(id(src), id(dst), 0);
        // Closed edges are self-loops on index 0 and exist only to show they are not counted; with
        // no entities, index 0 is itself a made-up id.
        for (std::size_t i = 0; i < closed_edges; ++i) put(id(0), id(0), 2);
        context_.graph = graph_.get();
    }

    std::unique_ptr<TemporalGraph> graph_;
};

// Cursor runs 60,000 ms (shown as 1 min) and Slack 59,999 ms, which floors to 0 min and is named
// in the body without a length. The quoted file name tests JSON escaping, and its later edit puts
// it ahead of a.txt.
JournalRecords focus_and_files() {
    JournalRecords r;
    r.sessions = {session("/Applications/Cursor.app", kNowMs - 3 * kHourMs, kNowMs - 3 * kHourMs + 60'000),
                  session("Slack", kNowMs - 2 * kHourMs, kNowMs - 2 * kHourMs + 59'999),
                  // The largest total, dropped as noise before anything is named.
                  session("WindowServer", kNowMs - kHourMs, kNowMs - kHourMs + 10 * kMinMs)};
    // Edit records: empty first field, full path, display name, time.
    r.edits = {{"", "/home/u/a.txt", "a.txt", kNowMs - 2000}, {"", "/home/u/q\"uote.md", "q\"uote.md", kNowMs - 1000}};
    return r;
}

// Byte-for-byte comparison, so field order, escaping and the card order (focus, files, recall) are
// all fixed here; the headline combines the newest edit with the top focus app.
TEST_F(BriefingTest, ExactDocument) {
    journal(focus_and_files());
    // Echoed unchanged as meta.daemon_mode.
    context_.collector_mode = "live-darwin";
    // These capabilities add "feeds" and "esf" after the journal-derived sources in
    // connectors_active.
    context_.collector_capabilities = "spawns,blocks,feeds,contends,proc_exit";
    const std::string expected =
        R"({"version":1,"generated_at_ms":1700000000000,)"
        R"("health":{"status":"all_clear","headline":"Editing q\"uote.md · focused on Cursor","subline":"File activity and app focus feed your timeline."},)"
        R"("cards":[{"id":"focus-recent","type":"yesterday_focus","title":"Your focus","body":"Recently: Cursor (1m), Slack",)"
        R"("items":[{"label":"Cursor","detail":"1 min"},{"label":"Slack","detail":"0 min"}]},)"
        R"({"id":"files-recent","type":"files","title":"Files","body":"Recently touched: q\"uote.md, a.txt",)"
        R"("items":[{"label":"q\"uote.md","detail":"/home/u/q\"uote.md"},{"label":"a.txt","detail":"/home/u/a.txt"}]},)" +
        kRecall +
        R"(],"meta":{"daemon_mode":"live-darwin","connectors_active":["graph","app_focus","files","feeds","esf"],"permissions_missing":[]}})";
    EXPECT_EQ(build_briefing_json(context_), expected);
}

// Each row loads a journal (or none) and checks the health line and the meta source lists; every
// row still ends with the Recall card.
TEST_F(BriefingTest, HealthLineAndSources) {
    const std::string kDefaultHeadline = "Velmor is watching your Mac.";
    const std::string kDefaultSubline = "No activity recorded yet today.";
    // A session and an edit 24 hours and 1 ms old are handled like an empty journal: default
    // headline, files listed as missing.
    JournalRecords stale;  // all of it just over 24 hours old
    stale.sessions = {session("Cursor", kNowMs - 26 * kHourMs, kNowMs - 24 * kHourMs - 1)};
    stale.edits = {{"", "/home/u/a.txt", "a.txt", kNowMs - 24 * kHourMs - 1}};
    JournalRecords noise_and_file;
    // WindowServer is noise, so the health line falls back on the edited file.
    noise_and_file.sessions = {session("WindowServer", kNowMs - kHourMs, kNowMs - kHourMs + 10 * kMinMs)};
    noise_and_file.edits = {{"", "/home/u/a.txt", "a.txt", kNowMs - 1000}};
    JournalRecords focus_only;
    // The titled label reduces to "Cursor" in the headline.
    focus_only.sessions = {session("You were in Cursor", kNowMs - kHourMs, kNowMs - kHourMs + 10 * kMinMs)};

    struct Case {
        std::string name;
        std::string mode;
        std::optional<JournalRecords> records;  // nullopt: no journal
        std::string status, headline, subline;
        std::vector<std::string> active, missing;
    };
    const std::vector<Case> cases = {
        {"simulation", "simulation", focus_and_files(), "all_clear",
         "Demo mode — sample graph data, not your real apps.", "Run without --simulate on your Mac for live activity.",
         {"graph", "app_focus", "files"}, {}},
        {"no journal", "", std::nullopt, "heads_up", kDefaultHeadline,
         "Activity store unavailable — timeline may be limited.", {"graph"}, {"app_focus", "files"}},
        {"empty journal", "", JournalRecords{}, "heads_up", kDefaultHeadline, kDefaultSubline,
         {"graph", "app_focus"}, {"files"}},
        {"only older than a day", "", stale, "heads_up", kDefaultHeadline, kDefaultSubline,
         {"graph", "app_focus"}, {"files"}},
        {"noise focus and a file", "", noise_and_file, "all_clear", "Recently touched a.txt",
         "File edits appear on your timeline.", {"graph", "app_focus", "files"}, {}},
        {"focus only", "", focus_only, "all_clear", "You've spent most of your time in Cursor recently.",
         "Activity recorded earlier today.", {"graph", "app_focus"}, {"files"}},
    };
    // Cases run in order on one fixture, so each row resets the state the previous row left.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Drops the previous row's store so a nullopt row really has no journal.
        context_.activity = nullptr;
        if (c.records) journal(*c.records);
        context_.collector_mode = c.mode;
        const json doc = briefing();
        EXPECT_EQ(doc["health"]["status"], c.status);
        EXPECT_EQ(doc["health"]["headline"], c.headline);
        EXPECT_EQ(doc["health"]["subline"], c.subline);
        EXPECT_EQ(doc["meta"]["daemon_mode"], c.mode);
        EXPECT_EQ(doc["meta"]["connectors_active"], json(c.active));
        EXPECT_EQ(doc["meta"]["permissions_missing"], json(c.missing));
        EXPECT_EQ(doc["cards"].back(), json::parse(kRecall));
    }
}

// App i starts i + 2 hours ago and lasts 10 - i minutes, so App0 is longest (10 min) and App7
// shortest (3 min); the body names the top three, while the items list all eight longest first.
TEST_F(BriefingTest, EightFocusRecordsNameThreeAndListAll) {
    JournalRecords r;
    for (std::uint64_t i = 0; i < 8; ++i) {
        const std::uint64_t start = kNowMs - (i + 2) * kHourMs;
        r.sessions.push_back(session("App" + std::to_string(i), start, start + (10 - i) * kMinMs));
    }
    journal(r);
    const json doc = briefing();
    // No edits gives no files card and no graph gives no system card, leaving focus and Recall.
    ASSERT_EQ(doc["cards"].size(), 2u);  // no files: focus and recall
    const json& card = doc["cards"][0];
    EXPECT_EQ(card["id"], "focus-recent");
    EXPECT_EQ(card["body"], "Recently: App0 (10m), App1 (9m), App2 (8m)");
    ASSERT_EQ(card["items"].size(), 8u);
    for (std::size_t i = 0; i < 8; ++i) {
        EXPECT_EQ(card["items"][i]["label"], "App" + std::to_string(i));
        EXPECT_EQ(card["items"][i]["detail"], std::to_string(10 - i) + " min");
    }
}

// Each row builds a fresh graph and an empty journal, then checks the system activity card, then
// shows focus records displace it.
TEST_F(BriefingTest, GraphGlance) {
    struct Case {
        std::string name;
        std::vector<std::pair<std::uint32_t, std::string>> entities;
        std::vector<std::pair<std::size_t, std::size_t>> open;  // indexes into the entities, or past them: none
        std::size_t closed;
        std::optional<std::string> body;  // nullopt: no system activity card
    };
    // Twelve entities with pids 100 to 111, named p0 to p11.
    std::vector<std::pair<std::uint32_t, std::string>> twelve;
    for (std::uint32_t i = 0; i < 12; ++i) twelve.emplace_back(100 + i, "p" + std::to_string(i));
    // The second entry is Safari's executable path, which reduces to Safari so both processes
    // count toward one name.
    const std::vector<std::pair<std::uint32_t, std::string>> named = {
        {1, "Safari"}, {2, "/Applications/Safari.app/Contents/MacOS/Safari"}, {3, "Slack"}, {4, "Cursor"}, {5, "Zed"}};
    // In "named ends", open-edge end counts are Slack 4, Safari 3 (two from the first entity, one
    // from the path entity), Cursor 2 and Zed 1, so the top three read Slack, Safari, Cursor. The
    // five closed self-loops on Safari would add 10 and move Safari first if counted. Ends at 1000
    // and up have no entity and give no name.
    const std::vector<Case> cases = {
        {"ends without entity records", twelve, {{1000, 1001}, {1002, 1003}, {1004, 1005}}, 2,
         "Tracking 12 processes with 3 active links."},
        // Both ends count, one application's two processes add up, closed edges do not count.
        {"named ends", named, {{0, 1}, {0, 2}, {3, 2}, {3, 4}, {2, 1000}, {2, 1001}}, 5,
         "Process links around Slack, Safari, Cursor"},
        {"one name", {{1, "Safari"}}, {{0, 0}}, 0, "Process links around Safari"},
        {"no open edge", named, {}, 3, std::nullopt},
        {"no entity at all", {}, {{1000, 1001}}, 0, "Tracking 0 processes with 1 active links."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Replaces the graph for each case.
        graph_with(c.entities, c.open, c.closed);
        // An empty journal leaves the graph card as the only card before Recall.
        journal({});
        json doc = briefing();
        if (c.body) {
            ASSERT_EQ(doc["cards"].size(), 2u);
            EXPECT_EQ(doc["cards"][0], json({{"id", "focus-graph"},
                                             {"type", "yesterday_focus"},
                                             {"title", "System activity"},
                                             {"body", *c.body},
                                             {"items", json::array()}}));
        } else {
            // No open edge: only the Recall card remains.
            EXPECT_EQ(doc["cards"].size(), 1u);
        }
        // Focus records take the place of the system card.
        journal({{session("Cursor", kNowMs - kHourMs, kNowMs - kHourMs + kMinMs)}, {}, {}});
        // Rebuilt after loading a one-minute Cursor session.
        doc = briefing();
        EXPECT_EQ(doc["cards"][0]["id"], "focus-recent");
        EXPECT_EQ(doc["cards"].size(), 2u);
    }
}

// The builder runs while this same thread holds the graph lock exclusively, so it must skip the
// graph rather than wait; waiting would never return.
TEST_F(BriefingTest, BusyGraphIsSkippedNotWaitedFor) {
    graph_with({{1, "Safari"}, {2, "Slack"}}, {{0, 1}});
    journal({});
    std::unique_lock writer(graph_->mutex);
    const std::string text = build_briefing_json(context_);
    writer.unlock();
    const json doc = json::parse(text);
    // With the graph skipped and an empty journal, the health line falls back to its defaults.
    EXPECT_EQ(doc["health"], json::parse(R"({"status":"heads_up","headline":"Velmor is watching your Mac.","subline":"No activity recorded yet today."})"));
    // Checked on the raw text so that only the Recall card may sit in the cards array.
    EXPECT_NE(text.find(R"("cards":[)" + kRecall + R"(],"meta")"), std::string::npos) << text;
    // The empty journal still reports files as missing.
    EXPECT_EQ(doc["meta"]["permissions_missing"], json::parse(R"(["files"])"));
    // Free again: the same graph gives its card, and the glance left the lock free.
    EXPECT_EQ(briefing()["cards"][0]["body"], "Process links around Safari, Slack");
    // try_lock succeeds only if the earlier builds released every hold on the mutex.
    EXPECT_TRUE(graph_->mutex.try_lock());
    graph_->mutex.unlock();
}

// "graph" comes first in every row; in these rows "feeds" adds feeds, "spawns" or "blocks" adds
// esf, and "none" or an empty string adds nothing.
TEST_F(BriefingTest, CapabilityTexts) {
    const std::pair<std::string, std::vector<std::string>> cases[] = {
        {"spawns,blocks,feeds,contends,proc_exit", {"graph", "feeds", "esf"}},
        {"none", {"graph"}},
        {"", {"graph"}},
        {"feeds", {"graph", "feeds"}},
        {"spawns,blocks", {"graph", "esf"}},
    };
    for (const auto& [capabilities, active] : cases) {
        SCOPED_TRACE(capabilities);
        // No journal is loaded in this test, so these lists reflect the graph and the capability
        // text.
        context_.collector_capabilities = capabilities;
        EXPECT_EQ(briefing()["meta"]["connectors_active"], json(active));
    }
}

// Covers an empty app name, a session from time 0, one ending before it starts and one starting
// five years ago.
TEST_F(BriefingTest, OddRecordsNeitherBreakNorWrap) {
    const std::uint64_t five_years = 5ULL * 365 * 86'400'000;
    JournalRecords r;
    r.sessions = {session("", kNowMs - kHourMs, kNowMs - 1000), session("Zed", 0, kNowMs - 1000),
                  session("Odd", kNowMs - 1'000'000, kNowMs - 2'000'000),
                  session("Old", kNowMs - five_years, kNowMs - kHourMs)};
    journal(r);
    const std::string text = build_briefing_json(context_);
    const json doc = json::parse(text);
    // Existing comment notes why Odd is dropped.
    EXPECT_EQ(doc["cards"][0]["items"].size(), 2u) << text;  // Zed and Old; Odd has no length
    // A length computed as end minus start with end before start would wrap near 2^64, well above
    // kNowMs, and this walk would find it.
    EXPECT_EQ(number_above(doc, static_cast<double>(kNowMs)), std::nullopt) << text;
}

// Now is 2 hours after the epoch, so a one-day window computed by subtracting 24 hours from now in
// unsigned arithmetic would wrap; the session from 1 h to 1 h 5 min must still count as recent.
TEST_F(BriefingTest, ClockWithinADayOfTheEpochDoesNotWrapTheWindow) {
    // 2 * kHourMs milliseconds converted to nanoseconds for the manual clock.
    clock_.set_now_ns(2 * kHourMs * 1'000'000);
    journal({{session("Cursor", kHourMs, kHourMs + 5 * kMinMs)}, {}, {}});
    EXPECT_EQ(briefing()["health"]["headline"], "You've spent most of your time in Cursor recently.");
}

}  // namespace
}  // namespace velmor::testing
