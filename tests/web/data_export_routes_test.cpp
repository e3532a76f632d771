// The data export through the whole router: the empty document's members and
// their order, every section's conversion, the download's name, a busy graph's
// bounded wait, paths with queries or slashes, and stored text that is not UTF-8.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "activity/activity_store.h"
#include "event_bus/event_bus.h"
#include "graph/temporal_graph.h"
#include "intelligence/knowledge/belief_engine.h"
#include "perception/memory_engine.h"
#include "privacy/privacy_manager.h"
#include "reasoning/learning_engine.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"
#include "web/local_request.h"
#include "web/web_handler.h"

namespace velmor::web {
namespace {

using Json = nlohmann::json;
// A fixed clock reading in nanoseconds with a sub-millisecond tail; integer division turns it into
// export_date_ms 1'700'000'000'123, so the expected meta shows the tail is cut off, not rounded.
constexpr std::uint64_t kNowNs = 1'700'000'000'123'456'789ULL;

// Each test gets its own temporary folder, manual clock and stores; the stores exist from the
// start but reach the handler only through attach_all, so a test can export with every store
// absent.
class DataExport : public ::testing::Test {
protected:
    // The clock goes to the graph and to the handler, so the export's time is kNowNs and no wall
    // clock is read; the privacy manager is one shared instance, reset here so settings from an
    // earlier test cannot reach privacy_config.
    DataExport() : clock(kNowNs), graph(3600, 0.0f, clock, std::chrono::milliseconds(1)) {
        handler.set_clock(clock);
        PrivacyManager::get_instance().configure(PrivacyConfig{});
    }

    // Builds the request as the shared test helper builds a local client's request, passing the
    // method and path through unchanged.
    static WebRequest request(std::string method, std::string path) {
        return velmor::testing::local_request(std::move(method), std::move(path));
    }

    // Exports through the full router and checks what every successful export must have; because
    // the body must equal its own re-dump byte for byte, any other key order, spacing or escaping
    // fails.
    Json export_doc(const char* path = "/api/v1/data/export") {
        const WebResponse r = handler.handle_request(request("GET", path));
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.content_type, "application/json");
        const Json doc = Json::parse(r.body);  // throws on anything but valid UTF-8 JSON
        // Written exactly as the library writes it with a two-space indent.
        EXPECT_EQ(r.body, doc.dump(2));
        return doc;
    }

    // All ten constructor slots are null; these four stores are public members set afterwards, and
    // no learning engine is attached, so learning_weights stays empty unless a test sets one.
    void attach_all() {
        handler.graph = &graph;
        handler.activity_store = &journal;
        handler.memory_engine = &memory;
        handler.belief_engine = &beliefs;
    }

    // Holds the graph's mutex around the lookup-or-create and the kind change, then returns the id
    // the graph chose, which the tests use as the key for their expected values.
    std::uint64_t add_entity(std::uint32_t pid, const std::string& name, EntityKind kind = EntityKind::PROCESS) {
        std::lock_guard lock(graph.get_mutex());
        Entity& e = graph.get_or_create_entity(pid, name, 5);
        e.type = kind;
        return e.id;
    }

    // The metadata of 40 plus the type makes edges differ in more than their type byte; add_edge
    // writes the new id into edge, and that id is returned.
    std::uint64_t add_edge(std::uint64_t src, std::uint64_t dst, std::uint8_t type, float confidence) {
        CausalEdge edge;
        edge.type = static_cast<EdgeType>(type);
        edge.src_id = src;
        edge.dst_id = dst;
        edge.start_ts = 100;
        edge.metadata = 40 + type;
        edge.confidence = confidence;
        std::lock_guard lock(graph.get_mutex());
        graph.add_edge(edge);
        return edge.id;
    }

    // Declared first because members are built in declaration order and journal and memory take
    // their paths from dir.
    velmor::testing::TempDir dir;
    // Built before graph for the same reason: the constructor hands it to the graph.
    velmor::testing::ManualClock clock;
    event_bus::EventBus bus;
    TemporalGraph graph;
    activity::ActivityStore journal{(dir.path() / "activity.json").string(), clock};
    memory::MemoryEngine memory{bus, (dir.path() / "memory").string(), clock};
    intelligence::BeliefEngine beliefs{bus, graph, clock};
    WebHandler handler{nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                       dir.path().string(), "token"};
};

TEST_F(DataExport, AnEmptyDocumentHasEveryMemberInKeyOrder) {
    // The same checks run first with nothing attached, then with four empty stores attached; both
    // must give the same empty document.
    for (bool attached : {false, true}) {
        SCOPED_TRACE(attached);
        if (attached) attach_all();
        const WebResponse r = handler.handle_request(request("GET", "/api/v1/data/export"));
        ASSERT_EQ(r.status, 200);
        std::size_t at = 0;
        // Only top-level members follow a newline and exactly two spaces, so each search finds
        // that member and not a nested one; each must lie past the previous, proving alphabetical
        // order, e.g. "activity_sessions" before "beliefs".
        for (const char* member : {"activity_sessions", "beliefs", "episodes", "file_edits", "format_version", "graph",
                                   "learning_weights", "meta", "privacy_config", "summary"}) {
            const std::size_t found = r.body.find("\n  \"" + std::string(member) + "\":");
            ASSERT_NE(found, std::string::npos) << member;
            EXPECT_GT(found, at) << member;
            at = found;
        }
        const Json doc = Json::parse(r.body);
        EXPECT_EQ(r.body, doc.dump(2));
        EXPECT_EQ(doc.size(), 10u);
        EXPECT_EQ(doc["format_version"], "1.0");
        // 1'700'000'000'123'456'789 ns divided by 1'000'000 gives 1'700'000'000'123 ms.
        EXPECT_EQ(doc["meta"], (Json{{"export_date_ms", kNowNs / 1'000'000}, {"format_version", "1.0"},
                                     {"application", "Velmor"}, {"version", "1.0.0"}}));
        for (const char* list : {"activity_sessions", "beliefs", "episodes", "file_edits"}) EXPECT_EQ(doc[list], Json::array());
        EXPECT_EQ(doc["graph"], (Json{{"entities", Json::array()}, {"edges", Json::array()}}));
        EXPECT_EQ(doc["learning_weights"], Json::object());
        // Every count is zero both when the stores are absent and when they are attached but
        // empty.
        EXPECT_EQ(doc["summary"], (Json{{"activity_sessions", 0}, {"file_edits", 0}, {"episodes", 0}, {"beliefs", 0},
                                        {"graph_entities", 0}, {"graph_edges", 0}}));
        const Json& privacy = doc["privacy_config"];
        // The default configuration set in the fixture exports fifteen members; a few of their
        // values are pinned here.
        EXPECT_EQ(privacy.size(), 15u);
        EXPECT_EQ(privacy["mode"], 1);
        EXPECT_EQ(privacy["retention_days"], 7);
        EXPECT_EQ(privacy["excluded_apps"], Json::array());
        EXPECT_EQ(privacy["collect_window_titles"], false);
        EXPECT_EQ(privacy["collect_app_focus"], true);
        // Two-space indent.
        EXPECT_EQ(r.body.rfind("{\n  \"activity_sessions\": [],", 0), 0u);
    }
}

// The file name carries the same millisecond value as meta.export_date_ms, here 1700000000123, so
// the download's name and the document's date agree.
TEST_F(DataExport, TheDownloadIsNamedAfterTheExportTime) {
    const WebResponse r = handler.handle_request(request("GET", "/api/v1/data/export"));
    const std::uint64_t ms = Json::parse(r.body)["meta"]["export_date_ms"];
    ASSERT_EQ(r.headers.count("Content-Disposition"), 1u);
    EXPECT_EQ(r.headers.at("Content-Disposition"), "attachment; filename=\"velmor-export-" + std::to_string(ms) + ".json\"");
}

// The manual clock never moves in this test, so each later export is byte-identical to the
// reference; a query string, a trailing slash, a longer path and three methods all get status 200
// and that same body.
TEST_F(DataExport, QueriesSlashesAndMethodsGetTheSameDocument) {
    attach_all();
    add_entity(10, "a");
    const std::string reference = handler.handle_request(request("GET", "/api/v1/data/export")).body;
    for (const char* path : {"/api/v1/data/export?types=beliefs", "/api/v1/data/export/", "/api/v1/data/exportx"}) {
        for (const char* method : {"GET", "POST", "DELETE"}) {
            SCOPED_TRACE(std::string(method) + " " + path);
            const WebResponse r = handler.handle_request(request(method, path));
            EXPECT_EQ(r.status, 200);
            EXPECT_EQ(r.body, reference);
        }
    }
}

TEST_F(DataExport, EverySectionIsConverted) {
    attach_all();
    // The journal records in milliseconds, so its times are offsets before the fixed export time.
    const std::uint64_t ms = kNowNs / 1'000'000;
    // Quotes, control characters and other UTF-8 take the library's own escapes.
    journal.record_app_focus("Term \"inal\"\n\x01 \xC3\xA9", "com.apple.Terminal", ms - 3'000);
    journal.record_app_focus("Editor", "org.editor", ms - 2'000);  // still open
    journal.record_file_touch("/home/u/notes.txt", ms - 1'500);
    // The episode takes belief id 3, the id the belief restored below also has, and is expected to
    // export it as belief_ids [3].
    const auto episode = memory.create_episode("Slow build", "cc1plus waited");
    memory.add_belief_to_episode(episode, 3);

    const auto p = add_entity(10, "make");
    // Each kind maps to the name the export should write; the value 9 has no name of its own and
    // is expected as "PROCESS".
    const auto kinds = std::vector<std::pair<EntityKind, const char*>>{{EntityKind::THREAD, "THREAD"},
                                                                       {EntityKind::LOCK, "LOCK"},
                                                                       {EntityKind::CPU_CORE, "CPU_CORE"},
                                                                       {static_cast<EntityKind>(9), "PROCESS"}};
    std::map<std::uint64_t, std::string> expected_kind{{p, "PROCESS"}};
    // pids start at 11, so none repeats the first entity's pid 10 and each call creates a new
    // entity.
    std::uint32_t pid = 11;
    for (const auto& [kind, name] : kinds) {
        expected_kind[add_entity(pid, "e" + std::to_string(pid), kind)] = name;
        ++pid;
    }
    // Type 7 has no name of its own and is expected as "UNKNOWN"; all five edges run from p to p +
    // 1 with confidence 0.4f.
    const std::map<std::uint8_t, const char*> edge_types{{0, "BLOCKS"}, {1, "FEEDS"}, {2, "SPAWNS"}, {3, "CONTENDS"}, {7, "UNKNOWN"}};
    std::map<std::uint64_t, std::string> expected_edge;
    for (const auto& [type, name] : edge_types) expected_edge[add_edge(p, p + 1, type, 0.4f)] = name;

    // Restored rather than created, so its ids, times and lists are fixed values the test can
    // compare exactly.
    intelligence::Belief b;
    b.id = 3;
    b.subject = "make";
    b.predicate = "feeds";
    b.object = "cc1plus";
    b.confidence = 0.75;
    b.uncertainty = 0.25;
    b.created_at_ns = 11;
    b.updated_at_ns = 12;
    b.evidence_fact_ids = {1, 2};
    b.dependency_belief_ids = {4};
    // The history entry must not appear: the exported belief is compared below as exactly twelve
    // members.
    b.history.push_back({0.5, 0.75, "decay", 12, {}});
    ASSERT_TRUE(beliefs.restore_belief(b));

    const WebResponse r = handler.handle_request(request("GET", "/api/v1/data/export"));
    const Json doc = Json::parse(r.body);
    EXPECT_EQ(r.body, doc.dump(2));

    ASSERT_EQ(doc["activity_sessions"].size(), 2u);
    const Json& sessions = doc["activity_sessions"];
    // The sessions are not asserted in any order, so the open one is found by its id; its end_ms
    // is 0 because no later focus closed it.
    const Json& open = sessions[0]["id"] == "sess-active" ? sessions[0] : sessions[1];
    EXPECT_EQ(open, (Json{{"id", "sess-active"}, {"app_name", "Editor"}, {"bundle_id", "org.editor"},
                          {"start_ms", ms - 2000}, {"end_ms", 0}}));
    ASSERT_EQ(doc["file_edits"].size(), 1u);
    // A file edit exports four members; touched_ms is the recorded time, 1'500 ms before the
    // export.
    EXPECT_EQ(doc["file_edits"][0].size(), 4u);
    EXPECT_EQ(doc["file_edits"][0]["touched_ms"], ms - 1500);

    ASSERT_EQ(doc["episodes"].size(), 1u);
    const Json& ep = doc["episodes"][0];
    // An episode exports eighteen members; its severity, not set by the test, is 0.5f read back as
    // a double.
    EXPECT_EQ(ep.size(), 18u);
    EXPECT_EQ(ep["title"], "Slow build");
    EXPECT_EQ(ep["belief_ids"], Json::array({3}));
    EXPECT_EQ(ep["severity"], static_cast<double>(0.5f));

    ASSERT_EQ(doc["beliefs"].size(), 1u);
    // No evidence or dependent belief ids were restored, so those lists are written empty rather
    // than left out.
    EXPECT_EQ(doc["beliefs"][0], (Json{{"id", 3}, {"subject", "make"}, {"predicate", "feeds"}, {"object", "cc1plus"},
                                       {"confidence", 0.75}, {"uncertainty", 0.25}, {"created_at_ns", 11},
                                       {"updated_at_ns", 12}, {"evidence_fact_ids", {1, 2}},
                                       {"evidence_belief_ids", Json::array()}, {"dependency_belief_ids", {4}},
                                       {"dependent_belief_ids", Json::array()}}));

    ASSERT_EQ(doc["graph"]["entities"].size(), expected_kind.size());
    // Entities come in no asserted order, so each is checked through its id; none has died, so
    // death_ts is 0.
    for (const auto& e : doc["graph"]["entities"]) {
        EXPECT_EQ(e.size(), 6u);
        EXPECT_EQ(e["type"], expected_kind.at(e["id"].get<std::uint64_t>()));
        EXPECT_EQ(e["death_ts"], 0);
    }
    ASSERT_EQ(doc["graph"]["edges"].size(), expected_edge.size());
    for (const auto& e : doc["graph"]["edges"]) {
        EXPECT_EQ(e.size(), 8u);
        EXPECT_EQ(e["type"], expected_edge.at(e["id"].get<std::uint64_t>()));
    }
    // A stored 32-bit 0.4 is written widened.
    EXPECT_NE(r.body.find("\"confidence\": 0.4000000059604645"), std::string::npos);
    // Five entities (p and the four kinds), five edges, and two sessions: the closed first session
    // and the open one.
    EXPECT_EQ(doc["summary"], (Json{{"activity_sessions", 2}, {"file_edits", 1}, {"episodes", 1}, {"beliefs", 1},
                                    {"graph_entities", 5}, {"graph_edges", 5}}));
}

// The test's own thread holds the graph's mutex through the whole first request, so the export
// cannot read the graph.
TEST_F(DataExport, ABusyGraphIsWaitedForABoundedTimeThenRefused) {
    attach_all();
    add_edge(add_entity(10, "a"), add_entity(11, "b"), 0, 0.5f);
    std::unique_lock writer(graph.get_mutex());
    // The writer lets go after `release_after` of waiting (never, when 0).
    std::uint64_t waited_ms = 0;
    std::uint64_t release_after = 0;
    // Replaces the handler's real sleep: each pause is added to waited_ms and moves the manual
    // clock by the same span, so the bounded wait passes without real time.
    handler.sleep_for = [&](std::chrono::milliseconds d) {
        waited_ms += static_cast<std::uint64_t>(d.count());
        clock.advance_ns(static_cast<std::uint64_t>(d.count()) * 1'000'000);
        if (release_after != 0 && waited_ms >= release_after && writer.owns_lock()) writer.unlock();
    };

    const WebResponse refused = handler.handle_request(request("GET", "/api/v1/data/export"));
    // With no release the export gives up with 503 and no download header; the pauses must add up
    // to between 3000 and 3004 ms.
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.body, "{\"status\":\"error\",\"message\":\"graph busy \xE2\x80\x94 retry shortly\"}");
    EXPECT_EQ(refused.headers.count("Content-Disposition"), 0u);
    EXPECT_GE(waited_ms, 3000u);
    EXPECT_LE(waited_ms, 3004u);

    waited_ms = 0;
    // Now the hook releases the lock once 1000 ms of pauses have passed, and the export then
    // completes with the graph's two entities and one edge.
    release_after = 1000;
    const Json doc = export_doc();
    EXPECT_FALSE(writer.owns_lock());
    EXPECT_EQ(doc["graph"]["edges"].size(), 1u);
    EXPECT_EQ(doc["summary"]["graph_entities"], 2);
    EXPECT_EQ(doc["summary"]["graph_edges"], 1);
}

TEST_F(DataExport, LearningWeightsHaveTheirSixMembersWithAnEngine) {
    // The empty path gives the engine no file; set_weights takes the three weights and then
    // lambda.
    learning::LearningEngine learning(bus, "", clock);
    learning.set_weights({0.5f, 0.3f, 0.2f, 0.25f});
    handler.learning_engine = &learning;
    // The first three weights are compared with what the engine returns, not with the values
    // passed in; lambda 0.25 is exact in float and double, so it is written directly, and
    // feedback_count is 0 as no feedback was given.
    const learning::ScorerWeights w = learning.get_weights();
    const Json doc = export_doc();
    EXPECT_EQ(doc["learning_weights"],
              (Json{{"w1_temporal", static_cast<double>(w.w1_temporal)}, {"w2_hold", static_cast<double>(w.w2_hold)},
                    {"w3_resource", static_cast<double>(w.w3_resource)}, {"lambda", 0.25},
                    {"feedback_count", 0}, {"calibration_error", static_cast<double>(learning.get_calibration_error())}}));
}

// The same malformed text goes into an entity name, an app name and a belief subject, while the
// bundle id and the belief object hold only invalid bytes.
TEST_F(DataExport, TextThatIsNotUtf8IsReplacedNotDropped) {
    attach_all();
    const std::string bad = std::string("gi") + "\xC3\x28" + "t\xFF";
    add_entity(10, bad);
    journal.record_app_focus(bad, "\x80", kNowNs / 1'000'000);
    beliefs.create_belief(bad, "blocks", "\xE2\x82", {}, {}, 0.5);

    const WebResponse r = handler.handle_request(request("GET", "/api/v1/data/export"));
    ASSERT_EQ(r.status, 200);
    // Parsing throws on anything but valid UTF-8, so reaching the checks already shows every
    // invalid byte was replaced.
    const Json doc = Json::parse(r.body);
    EXPECT_EQ(r.body, doc.dump(2));
    // Each invalid run becomes one replacement sequence while the valid characters between them,
    // "gi", "(" and "t", stay in place; text made only of invalid bytes becomes a single
    // replacement.
    const std::string replaced = "gi\xEF\xBF\xBD(t\xEF\xBF\xBD";
    EXPECT_EQ(doc["graph"]["entities"][0]["name"], replaced);
    EXPECT_EQ(doc["beliefs"][0]["subject"], replaced);
    EXPECT_EQ(doc["beliefs"][0]["object"], "\xEF\xBF\xBD");
    EXPECT_EQ(doc["activity_sessions"][0]["bundle_id"], "\xEF\xBF\xBD");
}

}  // namespace
}  // namespace velmor::web
