// The data import through the whole router, over small real stores: the exact
// reply to a hand-made document and what each store then holds, the refusals
// and faults that must change nothing, a busy graph, the snapshot's failures,
// and an export imported again.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "activity/activity_store.h"
#include "config/env_guard.h"
#include "event_bus/event_bus.h"
#include "graph/temporal_graph.h"
#include "intelligence/knowledge/belief_engine.h"
#include "perception/memory_engine.h"
#include "privacy/privacy_manager.h"
#include "reasoning/learning_engine.h"
#include "support/disk_faults.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"
#include "web/graph_kind_names.h"
#include "web/local_request.h"
#include "web/web_handler.h"

namespace velmor::web {
namespace {

using Json = nlohmann::json;
// A clock reading in whole seconds; kImportNowMs is 1'700'000'000'000, and the documents build
// their times from it.
constexpr std::uint64_t kImportNowNs = 1'700'000'000'000'000'000ULL;
constexpr std::uint64_t kImportNowMs = kImportNowNs / 1'000'000;
// The handler below is given this same token, so a request carrying it in the header passes
// without a confirm member.
constexpr const char* kImportToken = "import-token";

// Every file under a folder with its bytes.
std::map<std::string, std::string> files_under(const std::filesystem::path& root) {
    std::map<std::string, std::string> files;
    // Keyed by full path, so comparing two results finds any file added, removed or rewritten,
    // down to its bytes.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        if (entry.is_regular_file()) files[entry.path().string()] = velmor::testing::read_file(entry.path().string());
    }
    return files;
}

// The reply to a document refused whole, listing its faults.
std::string refusal(const std::vector<std::string>& errors) {
    // Each refusal must equal this exactly; the default json object keeps keys sorted, so the dump
    // puts error_count, errors, message and status in that order with a two-space indent.
    const Json reply = {{"status", "error"},
                        {"message", "import refused: nothing was changed"},
                        {"errors", errors},
                        {"error_count", errors.size()}};
    return reply.dump(2);
}

// Every store is attached and file-backed inside the test's folder, and the snapshot writer is a
// counter, so each test can see exactly what an import changed, saved or refused.
class DataImport : public ::testing::Test {
protected:
    DataImport() : clock(kImportNowNs), graph(3600, 0.0f, clock, std::chrono::milliseconds(1)) {
        // Points HOME into the test folder, so nothing derived from it lands in the real home.
        env.set("HOME", dir.file("home"));
        PrivacyManager::get_instance().configure(PrivacyConfig{});
        // Saves go where the settings were loaded from: this test's folder.
        PrivacyManager::get_instance().load(dir.file("privacy.json"));
        handler.set_clock(clock);
        handler.graph = &graph;
        handler.activity_store = &journal;
        handler.memory_engine = &memory;
        handler.belief_engine = &beliefs;
        handler.learning_engine = &learning;
        // Counts each call and returns snapshot_result, which tests set to false to make the
        // snapshot fail.
        handler.write_graph_snapshot = [this] {
            ++snapshots;
            return snapshot_result;
        };
    }
    // The privacy manager is shared by the whole process, so an imported retention or exclusion
    // must not reach the next test.
    ~DataImport() override { PrivacyManager::get_instance().configure(PrivacyConfig{}); }

    // Without the token a request can pass only through the document's own confirm member, which
    // several tests rely on.
    static WebRequest post(std::string body, bool with_token = true) {
        WebRequest r = velmor::testing::local_request("POST", "/api/v1/data/import", std::move(body));
        if (with_token) r.headers["X-Velmor-Token"] = kImportToken;
        return r;
    }

    WebResponse import(const std::string& body) { return handler.handle_request(post(body)); }

    std::uint64_t add_entity(std::uint32_t pid, const std::string& name) {
        std::lock_guard lock(graph.get_mutex());
        return graph.get_or_create_entity(pid, name, 5).id;
    }

    // Nothing a refused request may change has changed.
    void expect_untouched(std::size_t entities_before = 0) {
        // Tests that seed entities first pass their count; activity.json must not even exist, so a
        // refused import may not save the journal at all, and no snapshot may have been attempted.
        EXPECT_EQ(graph.entities.size(), entities_before);
        EXPECT_TRUE(graph.edges.empty());
        EXPECT_TRUE(journal.all_sessions().empty());
        EXPECT_FALSE(std::filesystem::exists(dir.file("activity.json")));
        EXPECT_TRUE(beliefs.get_all_beliefs().empty());
        EXPECT_TRUE(memory.get_all_episodes().empty());
        EXPECT_EQ(PrivacyManager::get_instance().config().retention_days, PrivacyConfig{}.retention_days);
        EXPECT_EQ(snapshots, 0);
    }

    // Declared before the stores that take paths from it, as members are built in declaration
    // order.
    velmor::testing::TempDir dir;
    velmor::testing::EnvGuard env;
    velmor::testing::ManualClock clock;
    event_bus::EventBus bus;
    TemporalGraph graph;
    activity::ActivityStore journal{dir.file("activity.json"), clock};
    memory::MemoryEngine memory{bus, dir.file("memory"), clock};
    intelligence::BeliefEngine beliefs{bus, graph, clock};
    learning::LearningEngine learning{bus, dir.file("learning.json"), clock};
    WebHandler handler{nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                       dir.path().string(), kImportToken};
    // Read by the snapshot lambda at call time, so a test can change them between imports.
    int snapshots = 0;
    bool snapshot_result = true;
};

TEST_F(DataImport, AHandMadeDocumentIsMergedAndAnsweredInSortedIndentedForm) {
    // A pre-existing entity lets the import show an update in place beside new entities.
    const std::uint64_t known = add_entity(100, "make");
    const std::string t = std::to_string(kImportNowMs);
    // Worked total: one session, one file edit, one belief, one episode, two new entities, two
    // edges and the restored weights make total_imported 9; the privacy update is reported but not
    // counted.
    const std::string doc = R"({"format_version":"1.0",
      "activity_sessions":[{"id":"s1","app_name":"Editor","bundle_id":"org.ed","start_ms":)" + t + R"(,"end_ms":)" + std::to_string(kImportNowMs + 60'000) + R"(}],
      "file_edits":[{"id":"f1","path":"/home/u/plan.txt","basename":"plan.txt","touched_ms":)" + t + R"(}],
      "learning_weights":{"lambda":0.2},
      "beliefs":[{"id":7,"subject":"make","predicate":"blocks","object":"cc1plus","confidence":0.8}],
      "graph":{"entities":[{"id":)" + std::to_string(known) + R"(,"pid":100,"name":"make","type":"LOCK","death_ts":90},
                           {"id":9001,"pid":101,"name":"cc1plus","type":"THREAD","birth_ts":6},
                           {"id":9002,"pid":102,"name":"ld"},
                           {"id":0,"name":"skipped"}],
               "edges":[{"id":501,"src_id":9001,"dst_id":9002,"type":"blocks","start_ts":10,"confidence":7},
                        {"id":502,"src_id":9002,"dst_id":9001,"type":"FEEDS","start_ts":11,"end_ts":20,"metadata":9,"confidence":-2},
                        {"id":503,"src_id":999,"dst_id":9001,"type":"SPAWNS"}]},
      "episodes":[{"id":4,"title":"Slow build","causal_chain":["make","cc1plus"],"severity":0.75}],
      "privacy_config":{"retention_days":3.9,"excluded_apps":["Slack"],"collect_agent_claims":false,"mode":2}})";

    const WebResponse r = import(doc);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.content_type, "application/json");
    // The id-0 entity is index 3 of the list; edge 503 starts at 999, in neither graph nor
    // document. The known entity is changed, not added, so entities counts 2 of the 3 kept.
    EXPECT_EQ(r.body, R"json({
  "error_count": 2,
  "errors": [
    "graph: 1 of 4 entities not kept: they have no id (entity 3)",
    "graph: 1 of 3 edges not kept: their source or target entity is not in the graph (id 503)"
  ],
  "note": "Imported activity, graph, beliefs, episodes, and learning weights into the local stores.",
  "status": "ok",
  "summary": {
    "activity_sessions": 1,
    "beliefs": 1,
    "episodes": 1,
    "file_edits": 1,
    "graph": {
      "edges": 2,
      "entities": 2
    },
    "learning_weights": "restored",
    "privacy_config": "updated"
  },
  "total_imported": 9
})json");

    // The graph: an existing entity keeps its place but takes the type and death;
    // the lower-case kind is kept outside the four; confidences are clamped; an
    // edge from an unknown entity is left out.
    ASSERT_EQ(graph.entities.size(), 3u);
    EXPECT_EQ(graph.entities.at(known).type, EntityKind::LOCK);
    EXPECT_EQ(graph.entities.at(known).death_ts, 90u);
    EXPECT_EQ(graph.entities.at(9001).type, EntityKind::THREAD);
    EXPECT_EQ(graph.entities.at(9002).type, EntityKind::PROCESS);
    ASSERT_EQ(graph.edges.size(), 2u);
    // Lower-case "blocks" matches no edge name, so it is stored as type value 4, which the name
    // table writes as "UNKNOWN".
    EXPECT_EQ(static_cast<int>(graph.edges.at(501).type), 4);
    EXPECT_STREQ(edge_type_to_string(graph.edges.at(501).type), "UNKNOWN");
    // Confidence 7 is clamped to 1.0 and -2 to 0.0, and edge 502's confidence time is the import's
    // clock reading, kImportNowNs.
    EXPECT_EQ(graph.edges.at(501).confidence, 1.0f);
    EXPECT_EQ(graph.edges.at(502).confidence, 0.0f);
    EXPECT_EQ(graph.edges.at(502).metadata, 9u);
    EXPECT_EQ(graph.edges.at(502).confidence_updated_ns, kImportNowNs);
    // One snapshot for the whole import.
    EXPECT_EQ(snapshots, 1);

    const auto restored = beliefs.get_all_beliefs();
    ASSERT_EQ(restored.size(), 1u);
    // The belief gave only a confidence of 0.8; its uncertainty comes out as 0.2, one minus that
    // confidence.
    EXPECT_DOUBLE_EQ(restored[0].uncertainty, 0.2);
    const learning::ScorerWeights w = learning.get_weights();
    // Only lambda was given; the other three weights still sum to 1 and keep the first to the
    // third at 0.4 to 0.25, a ratio of 1.6.
    EXPECT_FLOAT_EQ(w.lambda, 0.2f);
    EXPECT_FLOAT_EQ(w.w1_temporal + w.w2_hold + w.w3_resource, 1.0f);
    EXPECT_FLOAT_EQ(w.w1_temporal / w.w3_resource, 0.4f / 0.25f);
    ASSERT_EQ(memory.get_all_episodes().size(), 1u);
    EXPECT_EQ(memory.get_all_episodes()[0].causal_chain, (std::vector<std::string>{"make", "cc1plus"}));

    // The journal reached its file; the privacy settings took only the members
    // an import may set, truncated, and reached theirs privately.
    EXPECT_NE(velmor::testing::read_file(dir.file("activity.json")).find("plan.txt"), std::string::npos);
    const PrivacyConfig privacy = PrivacyManager::get_instance().config();
    // 3.9 days is cut to 3, not rounded to 4; mode 2 is not a member an import may set, so the
    // default stays.
    EXPECT_EQ(privacy.retention_days, 3u);
    EXPECT_EQ(privacy.excluded_apps, std::vector<std::string>{"Slack"});
    EXPECT_FALSE(privacy.agent_claims);
    EXPECT_EQ(privacy.mode, PrivacyConfig{}.mode);
    struct stat st {};
    ASSERT_EQ(::stat(dir.file("privacy.json").c_str(), &st), 0);
    // The settings file may be read and written by its owner only, 0600.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(DataImport, RefusedRequestsChangeNothing) {
    // With this origin set, a request that comes from it with a correct confirm member is still
    // refused, as the "a page of another origin" case checks.
    handler.cors_origin = "http://app.example";
    struct Case {
        const char* name;
        WebRequest request;
        int status;
        std::string body;
    };
    // This body carries confirm "IMPORT" and one session, so it would import if nothing else stood
    // in the way.
    const std::string good = R"({"format_version":"1.0","confirm":"IMPORT","activity_sessions":[{"app_name":"A","start_ms":5,"end_ms":6}]})";
    auto without_token = [](std::string body) { return post(std::move(body), false); };
    // Same token and body with only the method changed: it is refused with 405.
    WebRequest get = post(good);
    get.method = "GET";
    WebRequest foreign_page = without_token(good);
    foreign_page.headers["Origin"] = "http://app.example";
    // The token is only in the query and the client is not the owner, so neither the header token
    // nor a local confirmation applies.
    WebRequest query_token = without_token(R"({"format_version":"1.0"})");
    query_token.path += "?token=import-token";
    query_token.client_ip = "192.0.2.4";
    query_token.client_is_owner = false;
    const std::string token_required = R"({"status":"error","message":"token or local confirm:IMPORT required"})";
    const std::string invalid = R"({"status":"error","message":"invalid JSON body"})";
    const std::string missing = R"({"status":"error","message":"missing format_version in import data"})";
    // Every refusal but the wrong method answers 200 with an error body; a non-text or empty
    // format_version reads as missing, and an unsupported version is quoted back JSON-escaped, as
    // "version escaped" shows.
    const std::vector<Case> cases = {
        {"get", get, 405, R"({"status":"error","message":"POST required for data import"})"},
        {"local without the word", without_token(R"({"format_version":"1.0","confirm":true})"), 200, token_required},
        {"local without confirm", without_token(R"({"format_version":"1.0","note":"IMPORT"})"), 200, token_required},
        {"a page of another origin", foreign_page, 200, token_required},
        {"query token only", query_token, 200, token_required},
        {"not json", post("{\"format_version\":"), 200, invalid},
        {"top level list", post("[{\"format_version\":\"1.0\"}]"), 200, invalid},
        {"top level text", post("\"1.0\""), 200, invalid},
        {"version a number", post(R"({"format_version":1.0,"activity_sessions":[]})"), 200, missing},
        {"version empty", post(R"({"format_version":""})"), 200, missing},
        {"no version", post(R"({"activity_sessions":[]})"), 200, missing},
        {"meta version a number", post(R"({"meta":{"format_version":1}})"), 200, missing},
        {"version 2", post(R"({"format_version":"2.0"})"), 200,
         R"({"status":"error","message":"unsupported format version: 2.0"})"},
        {"version escaped", post(R"({"format_version":"x\"\n"})"), 200,
         R"({"status":"error","message":"unsupported format version: x\"\n"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const WebResponse r = handler.handle_request(c.request);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.body);
        // After every case, no store, file, setting or snapshot may have changed.
        expect_untouched();
    }
}

// A local page confirms with the document's own "confirm" member; the word
// elsewhere in the body, or beside another value, imports nothing.
TEST_F(DataImport, OnlyTheConfirmMemberBeingTheWordConfirmsALocalImport) {
    const std::string session = R"("activity_sessions":[{"app_name":"A","start_ms":5,"end_ms":6}])";
    const std::string needs_confirm = R"({"status":"error","message":"token or local confirm:IMPORT required"})";
    // Seventy nested lists under "x" go past the 64-level nesting guard, so even a correct confirm
    // member cannot be read.
    std::string deep = R"({"format_version":"1.0","confirm":"IMPORT","x":)";
    for (int i = 0; i < 70; ++i) deep += "[";
    for (int i = 0; i < 70; ++i) deep += "]";
    deep += "}";
    // The word must be the whole value of the top-level member: other text, lower case, a list, a
    // nested member, and a repeated member with any other value are all refused, whichever copy
    // comes last.
    const std::vector<std::string> refused = {
        R"({"format_version":"1.0","confirm":"no thanks","comment":"IMPORT",)" + session + "}",
        R"({"format_version":"1.0","confirm":"import",)" + session + "}",
        R"({"format_version":"1.0","confirm":["IMPORT"],)" + session + "}",
        R"({"format_version":"1.0","meta":{"confirm":"IMPORT"},)" + session + "}",
        R"({"format_version":"1.0","confirm":"IMPORT","confirm":"no",)" + session + "}",
        R"({"format_version":"1.0","confirm":"no","confirm":"IMPORT",)" + session + "}",
        // Not JSON, or nested past the guard: no confirmation can be read.
        R"({"format_version":"1.0","confirm":"IMPORT",)" + session,
        deep,
    };
    for (const std::string& body : refused) {
        SCOPED_TRACE(body);
        const WebResponse r = handler.handle_request(post(body, false));
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, needs_confirm);
        expect_untouched();
    }
    // With the token the member is not looked at.
    EXPECT_EQ(Json::parse(import(refused.front()).body)["summary"]["activity_sessions"], 1);

    // Spacing, member order and a repeated member that is "IMPORT" both times all confirm; each
    // import counts its one session.
    const std::vector<std::string> confirmed = {
        R"({"format_version":"1.0","confirm":"IMPORT",)" + session + "}",
        "\n { " + session + ",\n \"confirm\" :\t\"IMPORT\" , \"format_version\": \"1.0\", \"note\": [1, {}] } ",
        R"({"format_version":"1.0","confirm":"IMPORT","confirm":"IMPORT",)" + session + "}",
    };
    for (const std::string& body : confirmed) {
        SCOPED_TRACE(body);
        const Json reply = Json::parse(handler.handle_request(post(body, false)).body);
        EXPECT_EQ(reply["status"], "ok");
        EXPECT_EQ(reply["summary"]["activity_sessions"], 1);
    }
}

TEST_F(DataImport, AnyFaultRefusesTheWholeDocumentWithEveryFaultNamed) {
    const std::uint64_t known = add_entity(100, "make");
    // A valid section first each time: it must not be applied either.
    const std::string head = R"({"format_version":"1","activity_sessions":[{"app_name":"A","start_ms":5,"end_ms":6}],)";
    struct Case {
        const char* name;
        std::string rest;
        std::vector<std::string> errors;
    };
    // Bounds with numbers: pid 4294967296 is 2^32; status 2147483648 is 2^31, one past a signed
    // 32-bit value; 1e300 lies beyond any float; 5.0 is a number but not an integer.
    const std::vector<Case> cases = {
        {"negative time", R"("file_edits":[{"path":"/a","touched_ms":-1}]})",
         {R"(file_edit: element 0: "touched_ms" is not a non-negative integer)"}},
        {"fractional id", R"("beliefs":[{"id":5.0}]})", {R"(belief: element 0: "id" is not a non-negative integer)"}},
        {"element not an object", R"("episodes":[{"id":1},3]})", {"episode: element 1 is not an object"}},
        {"section not a list", R"("beliefs":{"id":1}})", {R"(belief: "beliefs" is not a list)"}},
        {"pid beyond 32 bits", R"("graph":{"entities":[{"id":1,"pid":4294967296}]}})",
         {R"(graph: entity 0: "pid" is not a non-negative integer below 2^32)"}},
        {"edge confidence text", R"("graph":{"edges":[{"id":1,"confidence":"high"}]}})",
         {R"(graph: edge 0: "confidence" is not a number)"}},
        {"graph not an object", R"("graph":[]})", {R"(graph: "graph" is not an object)"}},
        {"status beyond 32 bits", R"("episodes":[{"id":1,"status":2147483648}]})",
         {R"(episode: element 0: "status" is not an integer of 32 bits)"}},
        {"id list with a negative", R"("beliefs":[{"id":1,"evidence_fact_ids":[1,-2]}]})",
         {R"(belief: element 0: "evidence_fact_ids" is not a list of non-negative integers)"}},
        {"severity beyond a float", R"("episodes":[{"id":1,"severity":1e300}]})",
         {R"(episode: element 0: "severity" is not a number within a 32-bit float's range)"}},
        {"negative weight", R"("learning_weights":{"w2_hold":-0.1}})",
         {R"(learning_weights: "w2_hold" is not a number of at least 0 within a 32-bit float's range)"}},
        {"retention as text", R"("privacy_config":{"retention_days":"abc","excluded_apps":["a",1]}})",
         {R"(privacy_config: "retention_days" is not a number of at least 0)",
          R"(privacy_config: "excluded_apps" is not a list of texts)"}},
        {"a session's null member and a null section", R"("file_edits":null,"beliefs":[{"subject":null}]})",
         {R"(file_edit: "file_edits" is not a list)", R"(belief: element 0: "subject" is not text)"}},
    };
    // Each case expects exactly its listed errors, one per fault, and the graph keeps just the
    // seeded entity with its original kind.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const WebResponse r = import(head + c.rest);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, refusal(c.errors));
        expect_untouched(1);
        EXPECT_EQ(graph.entities.at(known).type, EntityKind::PROCESS);
    }

    // Nesting is refused before the parser descends into it.
    std::string deep = head + R"("episodes":[{"causal_chain":)";
    // Seventy nested lists inside causal_chain pass the guard's depth, and the reply names only
    // the document-level error.
    for (int i = 0; i < 70; ++i) deep += "[";
    for (int i = 0; i < 70; ++i) deep += "]";
    deep += "}]}";
    const Json refused = Json::parse(import(deep).body);
    EXPECT_EQ(refused["errors"], Json::array({"document: nested deeper than 64 levels"}));
    expect_untouched(1);

    // A document full of faults lists the first hundred.
    std::string many = head + R"("file_edits":[)";
    // 150 bare numbers where file edits should be objects give 150 faults; the reply lists 100 and
    // error_count is 100 too, not 150.
    for (int i = 0; i < 150; ++i) many += std::string(i ? "," : "") + "1";
    many += "]}";
    const Json listed = Json::parse(import(many).body);
    EXPECT_EQ(listed["error_count"], 100);
    EXPECT_EQ(listed["errors"].size(), 100u);
    expect_untouched(1);
}

// An id at or above 2^63 would take the graph's next edge id to the end of
// the id space, where it wraps onto edges in use: the document is refused whole.
TEST_F(DataImport, GraphIdsAtOrAboveTwoToTheSixtyThreeRefuseTheDocument) {
    const std::uint64_t known = add_entity(100, "make");
    // Each case closes the entities list after the known entity and adds what follows, so only the
    // id separates it from a valid graph.
    const std::string head = R"({"format_version":"1.0","activity_sessions":[{"app_name":"A","start_ms":5,"end_ms":6}],)"
                             R"("graph":{"entities":[{"id":)" + std::to_string(known) + "}";
    struct Case {
        const char* name;
        std::string graph_rest;
        std::vector<std::string> errors;
    };
    // 18446744073709551615 is 2^64 - 1 and 9223372036854775808 is 2^63; where an edge with id 1
    // comes first, the fault is named as edge 1.
    const std::vector<Case> cases = {
        {"the largest edge id", R"(],"edges":[{"id":18446744073709551615,"src_id":)" + std::to_string(known) +
                                    R"(,"dst_id":)" + std::to_string(known) + "}]}}",
         {R"(graph: edge 0: "id" 18446744073709551615 is at or above 2^63, beyond the graph's ids)"}},
        {"an edge id of 2^63", R"(],"edges":[{"id":1},{"id":9223372036854775808}]}})",
         {R"(graph: edge 1: "id" 9223372036854775808 is at or above 2^63, beyond the graph's ids)"}},
        {"an entity id of 2^63", R"(,{"id":9223372036854775808,"pid":7}]}})",
         {R"(graph: entity 1: "id" 9223372036854775808 is at or above 2^63, beyond the graph's ids)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const WebResponse r = import(head + c.graph_rest);
        EXPECT_EQ(r.body, refusal(c.errors));
        expect_untouched(1);
        // After each refusal the graph's next edge id is still 1, so no id from a refused document
        // reached it.
        EXPECT_EQ(graph.next_edge_id, 1u);
    }

    // Just below the bound is taken, and the next live edge still gets a fresh id.
    const Json reply = Json::parse(import(R"({"format_version":"1.0","graph":{"edges":[{"id":9223372036854775807,"src_id":)" +
                                          std::to_string(known) + R"(,"dst_id":)" + std::to_string(known) + "}]}}")
                                       .body);
    // 9223372036854775807 is 2^63 - 1, the largest id an import takes.
    EXPECT_EQ(reply["summary"]["graph"]["edges"], 1) << reply.dump();
    std::lock_guard lock(graph.get_mutex());
    CausalEdge live;
    live.src_id = live.dst_id = known;
    live.start_ts = 10;
    ASSERT_TRUE(graph.add_edge(live));
    // A live edge added afterwards gets kEdgeIdLimit as its id and sits beside the imported one,
    // two edges in all.
    EXPECT_EQ(live.id, TemporalGraph::kEdgeIdLimit);
    EXPECT_EQ(graph.edges.size(), 2u);
}

// Beliefs and episodes are bounded as graph ids are: the stores would refuse
// only that record, after merging the rest, so the document is refused whole.
TEST_F(DataImport, AnIdAtOrAboveTwoToTheSixtyThreeInAnySectionRefusesTheWholeDocument) {
    // Something of the user's in every store, each already on disk.
    const std::uint64_t known = add_entity(100, "make");
    // The second focus closes Editor and leaves Shell open; each store is then saved so later
    // tests can compare the bytes on disk.
    journal.record_app_focus("Editor", "org.ed", kImportNowMs - 5000);
    journal.record_app_focus("Shell", "org.sh", kImportNowMs - 1000);
    journal.save();
    beliefs.create_belief("make", "blocks", "cc1plus", {1}, {}, 0.6);
    memory.create_episode("Slow build", "waited");
    memory.set_persist_path(dir.file("episodes.json"));
    memory.save_to_disk();
    learning::ScorerWeights weights;
    weights.lambda = 0.3f;
    learning.set_weights(weights);
    PrivacyConfig settings = PrivacyManager::get_instance().config();
    settings.retention_days = 12;
    PrivacyManager::get_instance().configure(settings);
    ASSERT_TRUE(PrivacyManager::get_instance().save());
    // Built from post and turned into a GET of the export path; the token header it carries is
    // left in place.
    WebRequest export_request = post("");
    export_request.method = "GET";
    export_request.path = "/api/v1/data/export";
    // This export and the folder's bytes are the reference that every refused case must leave
    // unchanged.
    const std::string exported = handler.handle_request(export_request).body;
    const auto files = files_under(dir.path());
    ASSERT_EQ(files.size(), 4u);  // journal, episodes, weights, settings

    // Every other section valid.
    const std::string t = std::to_string(kImportNowMs);
    // Every other section is valid, including a graph edge from the known entity to a new one, so
    // any change at all would show in the export or on disk.
    const std::string sections =
        R"("activity_sessions":[{"id":"s9","app_name":"Imported","start_ms":)" + t + R"(,"end_ms":)" + t + R"(}],
        "file_edits":[{"path":"/home/u/new.txt","touched_ms":)" + t + R"(}],
        "learning_weights":{"lambda":0.9},
        "privacy_config":{"retention_days":2},
        "graph":{"entities":[{"id":9001,"name":"new"}],"edges":[{"id":77,"src_id":)" + std::to_string(known) +
        R"(,"dst_id":9001)" + "}]},";
    const std::string belief_error =
        R"(belief: element 1: "id" 9223372036854775808 is at or above 2^63, beyond the belief engine's ids)";
    const std::string episode_error =
        R"(episode: element 0: "id" 18446744073709551615 is at or above 2^63, beyond the memory engine's ids)";
    struct Case {
        const char* name;
        std::string rest;
        std::vector<std::string> errors;
    };
    // In the third case episodes come first in the text, yet the errors follow the merge order:
    // beliefs, graph, then episodes.
    const std::vector<Case> cases = {
        {"a belief id of 2^63 after a good one",
         R"("beliefs":[{"id":5,"confidence":0.5},{"id":9223372036854775808,"confidence":0.5}],"episodes":[{"id":4}]})",
         {belief_error}},
        {"the largest episode id", R"("beliefs":[{"id":5}],"episodes":[{"id":18446744073709551615},{"id":4}]})",
         {episode_error}},
        // The second "graph" member is the one the parser keeps.
        {"one in each section, named in the order the sections are merged",
         R"("episodes":[{"id":18446744073709551615}],"beliefs":[{"id":5},{"id":9223372036854775808}],)"
         R"("graph":{"edges":[{"id":9223372036854775809}]}})",
         {belief_error, R"(graph: edge 0: "id" 9223372036854775809 is at or above 2^63, beyond the graph's ids)",
          episode_error}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const WebResponse r = import(R"({"format_version":"1.0",)" + sections + c.rest);
        EXPECT_EQ(r.body, refusal(c.errors));
        // The export and every file are byte-identical to before, and no snapshot was attempted.
        EXPECT_EQ(handler.handle_request(export_request).body, exported);
        EXPECT_EQ(files_under(dir.path()), files);
        EXPECT_EQ(snapshots, 0);
    }

    // Just below the bound both are taken.
    const Json taken = Json::parse(
        import(R"({"format_version":"1.0","beliefs":[{"id":9223372036854775807}],"episodes":[{"id":9223372036854775807}]})")
            .body);
    // The summary names only the sections the document has, so here it holds just beliefs and
    // episodes.
    EXPECT_EQ(taken["summary"], (Json{{"beliefs", 1}, {"episodes", 1}})) << taken.dump();
    EXPECT_EQ(taken.count("errors"), 0u);
}

// The reply counts what the stores kept, and names what they did not keep.
TEST_F(DataImport, WhatTheStoresDidNotKeepIsCountedOutAndNamed) {
    // One episode with id 0 and 3000 with ids 1 to 3000: 3001 in all.
    std::string episodes = R"([{"id":0,"title":"none"})";
    for (int id = 1; id <= 3000; ++id) episodes += R"(,{"id":)" + std::to_string(id) + "}";
    episodes += "]";
    // Five more beliefs than the store holds; the expected messages put that limit at 10000, so
    // 10005 are sent.
    const std::size_t beliefs_given = intelligence::BeliefEngine::kMaxBeliefs + 5;
    std::string belief_list = "[";
    for (std::size_t id = 1; id <= beliefs_given; ++id) {
        belief_list += (id == 1 ? "" : ",") + std::string(R"({"id":)") + std::to_string(id) + R"(,"confidence":0.5})";
    }
    belief_list += "]";
    // The second session has an empty app name, which the journal does not take.
    const std::string doc = R"({"format_version":"1.0",
      "activity_sessions":[{"app_name":"A","start_ms":5,"end_ms":6},{"app_name":"","start_ms":7,"end_ms":8}],
      "beliefs":)" + belief_list + R"(,"episodes":)" + episodes + "}";

    const Json reply = Json::parse(import(doc).body);
    EXPECT_EQ(reply["status"], "ok");
    EXPECT_EQ(reply["summary"]["episodes"], memory::MemoryEngine::kMaxHistoryEntries);
    EXPECT_EQ(reply["summary"]["beliefs"], intelligence::BeliefEngine::kMaxBeliefs);
    EXPECT_EQ(reply["summary"]["activity_sessions"], 1);
    // Worked: 1 session plus 10000 beliefs plus 1000 episodes gives 11001.
    EXPECT_EQ(reply["total_imported"],
              1 + intelligence::BeliefEngine::kMaxBeliefs + memory::MemoryEngine::kMaxHistoryEntries);
    // Of the 3000 episodes with ids the newest 1000 stay, so 2000 are named, ten ids shown and the
    // other 1990 counted; the five lowest belief ids are the ones dropped.
    const std::vector<std::string> errors = {
        "activity_session: 1 of 2 sessions not kept: the journal takes none without an app name and a start time "
        "(element 1)",
        "belief: 5 of 10005 beliefs not kept: the belief store keeps its 10000 highest ids "
        "(id 1, id 2, id 3, id 4, id 5)",
        "episode: 1 of 3001 episodes not kept: they have no id (element 0)",
        "episode: 2000 of 3001 episodes not kept: the memory engine keeps the newest 1000 in its history and the "
        "10000 highest ids (id 1, id 2, id 3, id 4, id 5, id 6, id 7, id 8, id 9, id 10 and 1990 more)"};
    EXPECT_EQ(reply["errors"], Json(errors));
    EXPECT_EQ(reply["error_count"], errors.size());

    // What the reply counts is what the stores hold, and what the episode file will keep.
    EXPECT_EQ(memory.get_history().size(), memory::MemoryEngine::kMaxHistoryEntries);
    // The kept episodes are ids 2001 to 3000, so the oldest in the history is 2001.
    EXPECT_EQ(memory.get_history().front().id, 2001u);
    EXPECT_EQ(beliefs.belief_count(), intelligence::BeliefEngine::kMaxBeliefs);

    // A full store refuses a lower id; a known id is left as it is, not dropped.
    const Json again = Json::parse(
        import(R"({"format_version":"1.0","beliefs":[{"id":3},{"id":10005}],"episodes":[{"id":3000}]})").body);
    // The store now holds belief ids 6 to 10005: id 3 is below them and refused, while 10005 and
    // episode 3000 are already held and neither counted nor named.
    EXPECT_EQ(again["summary"]["beliefs"], 0);
    EXPECT_EQ(again["summary"]["episodes"], 0);
    EXPECT_EQ(again["errors"],
              Json::array({"belief: 1 of 2 beliefs not kept: the belief store keeps its 10000 highest ids (id 3)"}));
}

// Journal ids are times, so another machine's records and a document's own
// can share them: every record is kept beside the others, an open session
// older than the journal's is kept closed, and the counts are what the
// journal holds after the import and after a restart.
TEST_F(DataImport, JournalRecordsThatShareIdsAreAllKeptAndCounted) {
    // t is 100 s before the import time and t2 a second later; the journal's Local session ends
    // when Terminal starts at t + 50, and Terminal stays open.
    const std::uint64_t t = kImportNowMs - 100'000, t2 = t + 1000;
    const std::string ms = std::to_string(t), ms2 = std::to_string(t2);
    journal.record_app_focus("Local", "l", t);
    journal.record_app_focus("Terminal", "s", t + 50);
    journal.record_file_touch("/local/x.txt", t);
    // Mail's id is built from t, a time the journal itself uses; one app appears twice with start
    // t2 (elements 1 and 5), two others share that start, and the last but one is open and began
    // before the journal's own.
    const std::string doc = R"({"format_version":"1.0","activity_sessions":[)"
                            R"({"id":"sess-)" + ms + R"(","app_name":"Mail","start_ms":)" + ms + R"(,"end_ms":)" + std::to_string(t + 30) + "},"
                            R"({"app_name":"Slack","start_ms":)" + ms2 + R"(,"end_ms":)" + std::to_string(t2 + 10) + "},"
                            R"({"app_name":"Zoom","start_ms":)" + ms2 + R"(,"end_ms":)" + std::to_string(t2 + 20) + "},"
                            R"({"id":"sess-)" + ms2 + R"(","app_name":"Notes","start_ms":)" + ms2 + R"(,"end_ms":)" + std::to_string(t2 + 30) + "},"
                            R"({"id":"sess-active","app_name":"Safari","start_ms":)" + std::to_string(t - 1000) + R"(,"end_ms":0},)"
                            R"({"app_name":"Slack","start_ms":)" + ms2 + R"(,"end_ms":)" + std::to_string(t2 + 15) + "}],"
                            R"("file_edits":[{"id":"file-)" + ms + R"(","path":"/p/c.txt","touched_ms":)" + ms + "},"
                            R"({"path":"/p/a.txt","touched_ms":)" + ms + R"(},{"path":"/p/b.txt","touched_ms":)" + ms + "}]}";
    const Json reply = Json::parse(import(doc).body);
    // Six sessions less the earlier copy of the repeated one gives 5; 5 sessions plus 3 file edits
    // gives a total of 8.
    EXPECT_EQ(reply["summary"]["activity_sessions"], 5) << reply.dump(1);
    EXPECT_EQ(reply["summary"]["file_edits"], 3);
    EXPECT_EQ(reply["total_imported"], 8);
    // Of the two copies the later element wins, so that app keeps the end t2 + 15.
    EXPECT_EQ(reply["errors"], Json::array({"activity_session: 1 of 6 sessions not kept: a later element is the same "
                                            "record (the same application and start) (element 1 (as element 5))"}));

    // Each counted record is in the file the import wrote, which a restart reads.
    activity::ActivityStore restarted(dir.file("activity.json"), clock);
    restarted.load();
    std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> sessions;  // app: start, end
    std::set<std::string> ids;
    for (const auto& s : restarted.all_sessions()) {
        sessions[s.app_name] = {s.start_ms, s.end_ms};
        // Sessions and file edits share one id set, so an id reused between them also fails.
        EXPECT_TRUE(ids.insert(s.id).second) << s.id;
    }
    const std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> expected = {
        {"Local", {t, t + 50}},       {"Terminal", {t + 50, 0}},    {"Mail", {t, t + 30}},
        {"Slack", {t2, t2 + 15}},     {"Zoom", {t2, t2 + 20}},      {"Notes", {t2, t2 + 30}},
        {"Safari", {t - 1000, t + 50}}};
    // The document's open session is closed at t + 50, the start of the journal's own open
    // session.
    EXPECT_EQ(sessions, expected);
    std::set<std::string> paths;
    for (const auto& e : restarted.all_file_edits()) {
        paths.insert(e.path);
        EXPECT_TRUE(ids.insert(e.id).second) << e.id;
    }
    EXPECT_EQ(paths, (std::set<std::string>{"/local/x.txt", "/p/a.txt", "/p/b.txt", "/p/c.txt"}));
}

// Last week's export imported again: its copies are older than what the
// journal holds (Editor ended later, the file was touched later) and its
// closed "Shell" is the session the journal still watches. Each is counted as
// the one record it is, and the journal, written and read again, is as it was.
TEST_F(DataImport, AnOlderExportNeitherRollsBackNorRepeatsTheJournalsRecords) {
    const std::uint64_t t = kImportNowMs - 100'000;
    // Editor closes at t + 3000 when Shell starts, Shell stays open, and the file is last touched
    // at t + 3000.
    journal.record_app_focus("Editor", "org.ed", t);
    journal.record_app_focus("Shell", "org.sh", t + 3000);
    journal.record_file_touch("/p/report.md", t + 3000);
    const std::vector<activity::AppSession> sessions = journal.all_sessions();
    const std::vector<activity::FileEdit> edits = journal.all_file_edits();
    // Each document record is older or closed where the journal's copy is newer or still open; the
    // file edit has another id but the same path.
    const std::string doc = R"({"format_version":"1.0","activity_sessions":[)"
                            R"({"app_name":"Editor","bundle_id":"org.ed","start_ms":)" + std::to_string(t) +
                            R"(,"end_ms":)" + std::to_string(t + 60) + "},"
                            R"({"id":"sess-)" + std::to_string(t + 3000) + R"(","app_name":"Shell","bundle_id":"org.sh","start_ms":)" +
                            std::to_string(t + 3000) + R"(,"end_ms":)" + std::to_string(t + 3100) + "}],"
                            R"("file_edits":[{"id":"elsewhere","path":"/p/report.md","touched_ms":)" + std::to_string(t) + "}]}";
    const Json reply = Json::parse(import(doc).body);
    EXPECT_EQ(reply["status"], "ok") << reply.dump(1);
    // Two sessions and one edit are counted with no errors, yet the journal, in memory and in its
    // file, equals the copies taken before.
    EXPECT_EQ(reply["summary"]["activity_sessions"], 2);
    EXPECT_EQ(reply["summary"]["file_edits"], 1);
    EXPECT_FALSE(reply.contains("errors")) << reply.dump(1);
    EXPECT_EQ(journal.all_sessions(), sessions);
    EXPECT_EQ(journal.all_file_edits(), edits);
    activity::ActivityStore restarted(dir.file("activity.json"), clock);
    restarted.load();
    EXPECT_EQ(restarted.all_sessions(), sessions);
    EXPECT_EQ(restarted.all_file_edits(), edits);
}

TEST_F(DataImport, VersionsBeginningWithOneAreTakenAndTheLocalConfirmationSuffices) {
    // "1.7" and "10" both begin with 1; an empty or absent top-level version falls back to the one
    // in meta.
    for (const char* doc : {R"({"format_version":"1.7"})", R"({"format_version":"10"})",
                            R"({"format_version":"","meta":{"format_version":"1.0"}})",
                            R"({"meta":{"format_version":"1.0"}})"}) {
        SCOPED_TRACE(doc);
        EXPECT_EQ(Json::parse(import(doc).body)["status"], "ok");
    }
    // No token: the confirm member alone lets a request from a loopback Origin through, and the
    // one new entity is the whole import.
    WebRequest local = post(R"({"format_version":"1.0","confirm":"IMPORT","graph":{"entities":[{"id":7,"name":"x"}]}})", false);
    local.headers["Origin"] = "http://127.0.0.1:9477";
    const Json reply = Json::parse(handler.handle_request(local).body);
    EXPECT_EQ(reply["status"], "ok");
    EXPECT_EQ(reply["summary"]["graph"]["entities"], 1);
    EXPECT_EQ(reply["total_imported"], 1);
}

TEST_F(DataImport, AnExportImportedAgainAddsNothing) {
    const std::uint64_t a = add_entity(100, "make");
    const std::uint64_t b = add_entity(101, "cc1plus");
    {
        std::lock_guard lock(graph.get_mutex());
        CausalEdge edge;
        edge.src_id = a;
        edge.dst_id = b;
        edge.start_ts = 10;
        edge.confidence = 0.4f;
        graph.add_edge(edge);
    }
    journal.record_app_focus("Editor", "org.ed", kImportNowMs - 5000);
    journal.record_app_focus("Shell", "org.sh", kImportNowMs - 1000);
    journal.record_file_touch("/home/u/plan.txt", kImportNowMs - 500);
    beliefs.create_belief("make", "blocks", "cc1plus", {1}, {}, 0.6);
    memory.create_episode("Slow build", "waited");

    // Export everything the stores hold, then feed that exact body back in.
    WebRequest export_request = post("");
    export_request.method = "GET";
    export_request.path = "/api/v1/data/export";
    const std::string exported = handler.handle_request(export_request).body;
    const WebResponse r = import(exported);
    const Json reply = Json::parse(r.body);
    EXPECT_EQ(reply["status"], "ok") << r.body;
    // The entities, the edge, the belief and the episode are all already held, so none is counted.
    EXPECT_EQ(reply["summary"]["graph"], (Json{{"entities", 0}, {"edges", 0}}));
    EXPECT_EQ(reply["summary"]["beliefs"], 0);
    EXPECT_EQ(reply["summary"]["episodes"], 0);
    // The journal records are updated in place and still counted, as are the weights.
    EXPECT_EQ(reply["summary"]["activity_sessions"], 2);
    EXPECT_EQ(reply["summary"]["file_edits"], 1);
    // Worked: 2 sessions plus 1 file edit plus the restored weights make 4.
    EXPECT_EQ(reply["total_imported"], 4);
    EXPECT_EQ(graph.entities.size(), 2u);
    EXPECT_EQ(graph.edges.size(), 1u);
    EXPECT_EQ(journal.all_sessions().size(), 2u);
    EXPECT_EQ(beliefs.get_all_beliefs().size(), 1u);
    EXPECT_EQ(memory.get_all_episodes().size(), 1u);
    // Exported confidence survives the trip bit for bit.
    EXPECT_EQ(graph.edges.begin()->second.confidence, 0.4f);
}

TEST_F(DataImport, ABusyGraphRefusesTheImportAfterABoundedWait) {
    std::unique_lock writer(graph.get_mutex());
    std::uint64_t waited_ms = 0;
    // This hook never releases the lock, so the wait runs to its bound.
    handler.sleep_for = [&](std::chrono::milliseconds d) {
        waited_ms += static_cast<std::uint64_t>(d.count());
        clock.advance_ns(static_cast<std::uint64_t>(d.count()) * 1'000'000);
    };
    const WebResponse r = import(
        R"({"format_version":"1.0","activity_sessions":[{"app_name":"A","start_ms":5,"end_ms":6}],"graph":{"entities":[{"id":3}]}})");
    // Released only after the request has returned.
    writer.unlock();
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body, "{\"status\":\"error\",\"message\":\"graph busy \xE2\x80\x94 retry shortly\"}");
    EXPECT_GE(waited_ms, 3000u);
    // The activity section needs no graph, yet it was not applied either.
    expect_untouched();
}

TEST_F(DataImport, ASnapshotThatFailsCountsNoneOfTheGraphAndFailsTheRequest) {
    const std::string doc = R"({"format_version":"1.0","graph":{"entities":[{"id":3,"name":"a"}]}})";
    snapshot_result = false;
    // The counting writer now reports failure.
    const WebResponse failed = import(doc);
    EXPECT_EQ(failed.status, 500);
    // The entity stays in memory but counts as not kept, so entities and total_imported are 0 and
    // the status is 500.
    EXPECT_EQ(failed.body, R"json({
  "error_count": 2,
  "errors": [
    "graph: snapshot save failed after import",
    "graph: 1 of 1 entities not kept: held in memory only, as the graph snapshot could not be written (no reason given) (id 3)"
  ],
  "message": "import not saved: the graph snapshot could not be written (no reason given)",
  "status": "error",
  "summary": {
    "graph": {
      "edges": 0,
      "entities": 0
    }
  },
  "total_imported": 0
})json");
    // The entity waits in memory for the next snapshot.
    EXPECT_EQ(graph.entities.count(3), 1u);

    // A writer that throws: its text is the reason.
    handler.write_graph_snapshot = []() -> bool { throw std::runtime_error("disk full"); };
    // The thrown text becomes the reason in the message, and the reply has one error instead of
    // two.
    const Json thrown = Json::parse(import(doc).body);
    EXPECT_EQ(thrown["errors"], Json::array({"graph snapshot: disk full"}));
    EXPECT_EQ(thrown["message"], "import not saved: the graph snapshot could not be written (disk full)");
    EXPECT_EQ(thrown["total_imported"], 0);

    // Without the daemon's writer no snapshot is attempted and nothing is wrong.
    handler.write_graph_snapshot = nullptr;
    // Entity 3 already sits in memory from the earlier attempts; with no writer the import reports
    // no errors.
    EXPECT_EQ(Json::parse(import(doc).body).count("errors"), 0u);

    // A document without a graph section holds nothing a snapshot must keep:
    // the failure is named, and the rest is kept.
    snapshot_result = false;
    // A new lambda, since the counting writer was removed above.
    handler.write_graph_snapshot = [this] { return snapshot_result; };
    // The failure is still named though the document has no graph, but the status stays 200 and
    // the belief is counted.
    const WebResponse beside = import(R"({"format_version":"1.0","beliefs":[{"id":5,"subject":"s"}]})");
    EXPECT_EQ(beside.status, 200);
    const Json reply = Json::parse(beside.body);
    EXPECT_EQ(reply["status"], "ok");
    EXPECT_EQ(reply["errors"], Json::array({"graph: snapshot save failed after import"}));
    EXPECT_EQ(reply["summary"]["beliefs"], 1);
}

TEST_F(DataImport, AFullDiskCountsOnlyWhatReachedItAndTheImportAgainCountsEachRecordOnce) {
    // Gives the episode history a file, so its failed save can be named.
    memory.set_persist_path(dir.file("episodes.json"));
    // Uses the graph's own snapshot into the test folder, so the disk fault reaches it too.
    handler.write_graph_snapshot = [this] { return graph.snapshot(dir.file("velmor.snapshot")); };
    const std::string t = std::to_string(kImportNowMs - 600'000);
    const std::string doc = R"({"format_version":"1.0",
      "activity_sessions":[{"id":"s1","app_name":"Editor","start_ms":)" + t + R"(,"end_ms":)" + std::to_string(kImportNowMs - 300'000) + R"(},
                           {"id":"s2","app_name":"Mail","start_ms":)" + t + R"(,"end_ms":)" + std::to_string(kImportNowMs - 200'000) + R"(}],
      "file_edits":[{"id":"f1","path":"/home/u/plan.txt","touched_ms":)" + t + R"(}],
      "learning_weights":{"lambda":0.2},
      "beliefs":[{"id":7,"subject":"make"}],
      "graph":{"entities":[{"id":9001,"name":"make"},{"id":9002,"name":"cc1plus"}],
               "edges":[{"id":501,"src_id":9001,"dst_id":9002,"type":"BLOCKS"}]},
      "episodes":[{"id":4,"title":"Slow build"}],
      "privacy_config":{"retention_days":3}})";

    velmor::testing::DiskFaults faults;
    // Every write under the test folder now fails as on a full disk.
    faults.fail(dir.path().string());
    const WebResponse full = import(doc);
    // 507 when stores could not save; the message lists the five files, each with the system's
    // reason.
    EXPECT_EQ(full.status, 507);
    const auto held = [](const std::string& file) {
        return "held in memory only, as " + file + " could not be written (No space left on device)";
    };
    const std::string journal_file = held("the activity journal");
    const std::string snapshot_file = held("the graph snapshot");
    // Only the belief is counted as kept, making total_imported 1; everything else is named as not
    // kept.
    const Json expected = {
        {"status", "error"},
        {"message",
         "import not saved: the activity journal could not be written (No space left on device); the learning "
         "weights file could not be written (No space left on device); the episode history could not be written (No "
         "space left on device); the privacy settings file could not be written (No space left on device); the graph "
         "snapshot could not be written (No space left on device)"},
        {"errors",
         {"activity_session: 2 of 2 sessions not kept: " + journal_file + " (element 0, element 1)",
          "file_edit: 1 of 1 file edits not kept: " + journal_file + " (element 0)",
          "learning_weights: the weights are " + held("the learning weights file"),
          "episode: 1 of 1 episodes not kept: " + held("the episode history") + " (id 4)",
          "privacy_config: the settings are " + held("the privacy settings file"),
          "graph: snapshot save failed after import (No space left on device)",
          "graph: 2 of 2 entities not kept: " + snapshot_file + " (id 9001, id 9002)",
          "graph: 1 of 1 edges not kept: " + snapshot_file + " (id 501)"}},
        {"error_count", 8},
        // Beliefs have no file: the belief store is held in memory by design.
        {"summary",
         {{"activity_sessions", 0}, {"file_edits", 0}, {"learning_weights", "error"}, {"beliefs", 1},
          {"graph", {{"entities", 0}, {"edges", 0}}}, {"episodes", 0}}},
        {"total_imported", 1}};
    EXPECT_EQ(Json::parse(full.body), expected);
    // None of the five files was created.
    for (const char* file : {"activity.json", "learning.json", "episodes.json", "privacy.json", "velmor.snapshot"})
        EXPECT_FALSE(std::filesystem::exists(dir.file(file))) << file;
    // All of it is in use, held in memory for the next save.
    EXPECT_EQ(journal.all_sessions().size(), 2u);
    EXPECT_FLOAT_EQ(learning.get_weights().lambda, 0.2f);
    EXPECT_EQ(memory.get_all_episodes().size(), 1u);
    EXPECT_EQ(PrivacyManager::get_instance().config().retention_days, 3u);
    EXPECT_EQ(graph.edges.count(501), 1u);

    // Space is back: the same document again is counted where it reaches the
    // disk now, the journal's records once (updated in place, not added), and
    // the stores' next saves hold the rest.
    faults.heal();
    // The journal's records are updated in place and counted once each, the weights count as
    // restored, the belief, graph and episode are already held and count 0: total 4.
    const WebResponse again = import(doc);
    EXPECT_EQ(again.status, 200);
    const Json reply = Json::parse(again.body);
    EXPECT_EQ(reply["status"], "ok");
    EXPECT_EQ(reply.count("errors"), 0u) << reply.dump();
    EXPECT_EQ(reply["summary"], (Json{{"activity_sessions", 2}, {"file_edits", 1}, {"learning_weights", "restored"},
                                      {"beliefs", 0}, {"graph", {{"entities", 0}, {"edges", 0}}}, {"episodes", 0},
                                      {"privacy_config", "updated"}}));
    EXPECT_EQ(reply["total_imported"], 4);
    // The episode import counted nothing, so its file is written here by an explicit save.
    EXPECT_TRUE(memory.save_to_disk());

    // Each file read back as a restart would: journal, weights, episodes and settings all hold
    // what was imported.
    activity::ActivityStore reread(dir.file("activity.json"), clock);
    reread.load();
    EXPECT_EQ(reread.all_sessions().size(), 2u);
    EXPECT_EQ(reread.all_file_edits().size(), 1u);
    EXPECT_NE(velmor::testing::read_file(dir.file("learning.json")).find("\"lambda\": 0.2"), std::string::npos);
    memory::MemoryEngine episodes(bus, dir.file("memory-again"), clock);
    episodes.load_episodes(dir.file("episodes.json"));
    EXPECT_EQ(episodes.get_history().size(), 1u);
    EXPECT_EQ(Json::parse(velmor::testing::read_file(dir.file("privacy.json")))["retention_days"], 3);
    // The second import's writer wrote this snapshot, so a fresh graph loads both entities and
    // edge 501 from it.
    TemporalGraph loaded(3600, 0.0f, clock, std::chrono::milliseconds(1));
    ASSERT_TRUE(loaded.load_snapshot(dir.file("velmor.snapshot")));
    EXPECT_EQ(loaded.entities.size(), 2u);
    EXPECT_EQ(loaded.edges.count(501), 1u);
}

}  // namespace
}  // namespace velmor::web
