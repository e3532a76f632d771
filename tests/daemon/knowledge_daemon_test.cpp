// Knowledge and episodic memory in the real daemon: the start-up and shutdown
// lines, the two state files and their modes, the store's export and import
// over HTTP with the file written at shutdown and read back at the next
// start, a seeded episode history rewritten in its own form, and nothing of
// it with the intelligence key off.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "daemon_fixture.h"
#include "ipc/ipc_fixture.h"
#include "web_daemon.h"

namespace velmor::testing::daemon {
namespace knowledge_test {

using nlohmann::json;

// Both paths are relative to the daemon's home and are resolved through home_file.
constexpr const char* kStore = ".velmor/knowledge_store.json";
constexpr const char* kEpisodes = ".velmor/episode_history.json";

// Unlike the import helper below, no token is sent, so the GET routes are reached without one.
std::string curl(const WebDaemon& daemon, const std::string& args, const std::string& path) {
    return command_output("HOME=" + daemon.scratch().path().string() + " curl -q -s --max-time 15 " + args + " " +
                          daemon.url(path));
}

std::string import_body(const WebDaemon& daemon, const std::string& body_file) {
    // The token is read from the file the daemon wrote into its home. substr up to the first line
    // feed drops a trailing newline; with no line feed, find returns npos and the whole text is
    // used.
    const std::string token = read_file(daemon.home_file(".velmor/api.token"));
    return curl(daemon, "-X POST -H 'X-Velmor-Token: " + token.substr(0, token.find('\n')) +
                            "' -H 'Content-Type: application/json' --data-binary @" + body_file,
                "/api/v1/store/import");
}

// One cycle at start-up, the next ten minutes later: once the first has run,
// the store changes only through what a test does.
constexpr const char* kOneCycle = "orchestrator_cycle_interval_ms=600000\n";

// The socket's HEALTH reads the orchestrator's measurement once its first cycle
// has begun; the rest of that cycle takes milliseconds.
void wait_first_cycle(const WebDaemon& daemon) {
    // poll_until repeats the HEALTH round trip over the daemon's socket until a reply carries
    // uptime_seconds, which shows the first cycle has begun.
    ASSERT_TRUE(poll_until([&] {
        return contains(velmor::testing::round_trip(daemon.socket_path(), "{\"cmd\":\"HEALTH\"}\n"), "uptime_seconds");
    }));
    std::this_thread::sleep_for(std::chrono::seconds(1));
}

// The items a test put in the store, without the edges, beliefs and patterns
// the cycles took in.
json imported_items(const json& doc) {
    json items = json::array();
    for (const json& item : doc["items"]) {
        const std::string source = item.value("provenance_source", "");
        // Only these three sources are dropped. Anything else is kept, including "unknown", which
        // an imported item without a source gets, and "inference_engine".
        if (source == "collector" || source == "belief_engine" || source == "reasoning_engine") continue;
        items.push_back(item);
    }
    return items;
}

TEST(KnowledgeDaemon, FirstStartLogsItsLinesAndShutdownWritesBothFilesInOrder) {
    // With a ten-minute interval only the start-up cycle runs while the test looks, which the
    // shutdown line "Total cycles: 1" checks.
    WebDaemon daemon(kOneCycle);
    ASSERT_TRUE(daemon.running()) << daemon.output();
    wait_first_cycle(daemon);
    const std::string last_export = curl(daemon, "", "/api/v1/store/export");
    const json export_doc = json::parse(last_export);
    EXPECT_TRUE(imported_items(export_doc).empty()) << last_export;
    // Nothing but the simulation's edges: none before the first cycle ran.
    if (export_doc["item_count"] == 0) {
        EXPECT_EQ(last_export, "{\"version\":1,\"item_count\":0,\"items\":[]}");
    }
    const std::string started = daemon.output();
    const std::string store = daemon.home_file(kStore);
    const std::string episodes = daemon.home_file(kEpisodes);
    // Each start-up line below must appear, and before this one: a line missing from the output
    // gives npos, which is not less than all, so that check fails.
    const std::size_t all = started.find("All services started");
    ASSERT_NE(all, std::string::npos);
    for (const std::string& line :
         {"[INFO] [MemoryEngine] No episode history at " + episodes + " yet, starting empty",
          "Auto-save configured: " + store + " every 300s", std::string("WorkingMemory initialized"),
          std::string("Event bus connected to WorkingMemory"), std::string("Context service connected to WorkingMemory"),
          std::string("[MemoryEngine] Started")}) {
        const std::size_t at = started.find(line);
        EXPECT_LT(at, all) << line << "\n" << started;
    }
    // session_<ms>_<1000-9999>
    const std::string session = "ContextService initialized with session: session_";
    const std::size_t at = started.find(session);
    ASSERT_LT(at, all) << started;
    // The id is the text from after the prefix to the end of that line. For
    // "session_1712345678901_4821" it is "1712345678901_4821": the part before '_' must be a
    // millisecond wall-clock stamp above the bound, and 4821 must lie in 1000..9999.
    const std::string id = started.substr(at + session.size(), started.find('\n', at) - at - session.size());
    const std::size_t cut = id.find('_');
    ASSERT_NE(cut, std::string::npos) << id;
    EXPECT_GT(std::stoull(id.substr(0, cut)), 1'700'000'000'000ULL) << id;
    const int suffix = std::stoi(id.substr(cut + 1));
    EXPECT_TRUE(suffix >= 1000 && suffix <= 9999) << id;

    // stop returns the child's result: exited must be true and the exit status 0.
    const ChildResult& result = daemon.stop();
    ASSERT_TRUE(result.exited) << result.out;
    EXPECT_EQ(result.status, 0) << result.out;
    std::string missing;
    // in_order needs these lines in this order and writes the first one it cannot find into
    // missing. The store line carries the item count of the last export, so nothing may change the
    // store between that export and shutdown.
    EXPECT_TRUE(in_order(result.out,
                         {"[Daemon] Stopping agent ingestion...", "[Daemon] Stopping intelligence pipeline...",
                          "[Daemon] Saving knowledge store before shutdown...",
                          "[IntelligenceOrchestrator] Knowledge store saved to " + store + " (" +
                              std::to_string(export_doc["item_count"].get<int>()) + " items)",
                          "[Daemon] Saving episode history...", "[MemoryEngine] Saved episode history to " + episodes,
                          "[MemoryEngine] Stopped", "[Daemon] Flushing WAL...", "[Daemon] Shutdown complete.",
                          "IntelligenceOrchestrator shutting down. Total cycles: 1"},
                         &missing))
        << "missing " << missing << " in\n" << result.out;
    // With no episodes recorded, the history file holds an empty JSON array.
    EXPECT_EQ(read_file(episodes), "[]");
    // The file written at shutdown must equal the last HTTP export byte for byte.
    EXPECT_EQ(read_file(store), last_export) << "the shutdown file is the last export";
    // Both state files are mode 0600 and the .velmor directory is 0700.
    EXPECT_EQ(mode_of(episodes), 0600u);
    EXPECT_EQ(mode_of(store), 0600u);
    EXPECT_EQ(mode_of(daemon.home_file(".velmor")), 0700u);
    // The memory.json file is never created.
    EXPECT_FALSE(std::filesystem::exists(daemon.home_file(".velmor/memory.json")));
}

TEST(KnowledgeDaemon, WithTheKeyOffNothingExistsAndTheStoreRoutesSaySo) {
    // With the intelligence key off, none of the memory or knowledge services is built.
    WebDaemon daemon("intelligence_enabled=false\n");
    ASSERT_TRUE(daemon.running()) << daemon.output();
    // Both store routes give this exact reply, which reports status ok even though it carries an
    // error message.
    const std::string none = "{\"status\":\"ok\",\"error\":\"knowledge_store not initialized\"}";
    EXPECT_EQ(curl(daemon, "", "/api/v1/store/export"), none);
    // An import with one item is refused in the same way, so nothing is written.
    daemon.scratch().write("body.json", "{\"items\":[{}]}");
    EXPECT_EQ(import_body(daemon, daemon.scratch().file("body.json")), none);
    const ChildResult& result = daemon.stop();
    EXPECT_EQ(result.status, 0) << result.out;
    // None of these component names may appear anywhere in the output, from start-up to shutdown.
    for (const char* line : {"MemoryEngine", "WorkingMemory", "ContextService", "IntelligenceOrchestrator",
                             "Saving knowledge store", "Saving episode history"}) {
        EXPECT_FALSE(contains(result.out, line)) << line;
    }
    EXPECT_FALSE(std::filesystem::exists(daemon.home_file(kStore)));
    EXPECT_FALSE(std::filesystem::exists(daemon.home_file(kEpisodes)));
}

// Two episodes as another run left them: members in another order, a closed
// one, text beyond ASCII, a severity a float cannot hold exactly.
constexpr const char* kSeededEpisodes =
    R"([{"title":"Build stalled \u2013 caf\u00e9","id":4,"description":"make waited on ld","start_time_ns":100,)"
    R"("end_time_ns":0,"belief_ids":[1],"investigation_ids":[],"entity_ids":[77,78],"relationship_ids":[],)"
    R"("causal_chain":["make","ld"],"conclusion":"","lessons_learned":[],"patterns_discovered":[],)"
    R"("similar_episode_ids":[],"similarity_score":0,"experience_signature":"","status":0,"severity":0.1},)"
    R"({"id":9,"title":"Disk full","description":"","start_time_ns":200,"end_time_ns":300,"belief_ids":[],)"
    R"("investigation_ids":[5],"entity_ids":[],"relationship_ids":[],"causal_chain":[],"conclusion":"Gelöst",)"
    R"("lessons_learned":["clean /tmp"],"patterns_discovered":[],"similar_episode_ids":[],"similarity_score":0.5,)"
    R"("experience_signature":"sig","status":2,"severity":0.75}])";

constexpr const char* kRewrittenEpisodes = R"([
  {
    "belief_ids": [
      1
    ],
    "causal_chain": [
      "make",
      "ld"
    ],
    "conclusion": "",
    "description": "make waited on ld",
    "end_time_ns": 0,
    "entity_ids": [
      77,
      78
    ],
    "experience_signature": "",
    "id": 4,
    "investigation_ids": [],
    "lessons_learned": [],
    "patterns_discovered": [],
    "relationship_ids": [],
    "severity": 0.10000000149011612,
    "similar_episode_ids": [],
    "similarity_score": 0.0,
    "start_time_ns": 100,
    "status": 0,
    "title": "Build stalled – café"
  },
  {
    "belief_ids": [],
    "causal_chain": [],
    "conclusion": "Gelöst",
    "description": "",
    "end_time_ns": 300,
    "entity_ids": [],
    "experience_signature": "sig",
    "id": 9,
    "investigation_ids": [
      5
    ],
    "lessons_learned": [
      "clean /tmp"
    ],
    "patterns_discovered": [],
    "relationship_ids": [],
    "severity": 0.75,
    "similar_episode_ids": [],
    "similarity_score": 0.5,
    "start_time_ns": 200,
    "status": 2,
    "title": "Disk full"
  }
])";

TEST(KnowledgeDaemon, StoreImportSurvivesARestartByteForByteAndSeededEpisodesAreRewritten) {
    // The export outlives the first daemon so the second can be seeded with it and compared
    // against it.
    std::string exported;
    {
        // The block ends the first daemon's object before the second WebDaemon is made.
        WebDaemon daemon(kOneCycle);
        ASSERT_TRUE(daemon.running()) << daemon.output();
        wait_first_cycle(daemon);
        // An empty element, a kept id with evidence naming itself, a type
        // that is not matched in lower case, an upper-case source name, a
        // text to escape, and a mistyped element that is skipped.
        daemon.scratch().write(
            "body.json",
            R"({"items":[{},{"id":7,"type":"belief","subject":"caf\u00e9 \"q\"\n","confidence":0.123456789,)"
            R"("provenance_source":"INFERENCE_ENGINE","evidence_ids":[7]},{"type":"PATTERN","confidence":"high"}]})");
        // Of the three elements, two are imported: the empty one and id 7. The element with a
        // string confidence is left out of the count.
        EXPECT_EQ(import_body(daemon, daemon.scratch().file("body.json")), "{\"status\":\"ok\",\"imported\":2}");
        exported = curl(daemon, "", "/api/v1/store/export");
        ASSERT_TRUE(json::accept(exported)) << exported;
        const json doc = json::parse(exported);
        const json items = imported_items(doc);
        ASSERT_EQ(items.size(), 2u) << exported;
        // The export lists items by id, so the id given to the empty element must be below the
        // kept id 7.
        const json& blank = items[0];
        const json& kept = items[1];
        EXPECT_LT(blank["id"].get<std::uint64_t>(), kept["id"].get<std::uint64_t>()) << "export in id order";
        // An empty element takes these defaults: type FACT, confidence 1, uncertainty 0, source
        // "unknown" and provenance confidence 0.8.
        EXPECT_EQ(blank["type"], "FACT");
        EXPECT_EQ(blank["confidence"], 1);
        EXPECT_EQ(blank["uncertainty"], 0);
        EXPECT_EQ(blank["provenance_source"], "unknown");
        EXPECT_EQ(blank["provenance_confidence"], 0.8);
        // created_at_ns is in nanoseconds, so a current stamp is far above the 1.7e18 bound.
        EXPECT_GT(blank["created_at_ns"].get<std::uint64_t>(), 1'700'000'000'000'000'000ULL) << "a wall-clock stamp";
        EXPECT_EQ(kept["id"], 7);
        // "belief" in lower case is not matched and falls back to FACT, while the source name is
        // lowered from INFERENCE_ENGINE.
        EXPECT_EQ(kept["type"], "FACT");
        EXPECT_EQ(kept["evidence_ids"], json::array({7}));
        EXPECT_EQ(kept["provenance_source"], "inference_engine");
        // The confidence 0.123456789 is written with six significant digits, as 0.123457.
        EXPECT_TRUE(contains(exported, "\"confidence\":0.123457,")) << exported;
        // é leaves as the UTF-8 bytes C3 A9, while the quote and line feed are escaped.
        EXPECT_TRUE(contains(exported, "\"subject\":\"caf\xC3\xA9 \\\"q\\\"\\n\"")) << exported;

        const ChildResult& result = daemon.stop();
        EXPECT_EQ(result.status, 0) << result.out;
        // The shutdown line's count matches item_count from the export made just before the stop.
        EXPECT_TRUE(contains(result.out, "Knowledge store saved to " + daemon.home_file(kStore) + " (" +
                                             std::to_string(doc["item_count"].get<int>()) + " items)"));
        EXPECT_EQ(read_file(daemon.home_file(kStore)), exported) << "the shutdown file is the last export";
    }

    // The restart must log loading exactly as many items as the first daemon exported.
    const std::size_t stored = json::parse(exported)["items"].size();
    // The new home is seeded before the start with the exported store and the hand-written episode
    // history.
    WebDaemon again(kOneCycle, {}, [&](const TempDir& home) {
        home.write(kStore, exported);
        home.write(kEpisodes, kSeededEpisodes);
    });
    ASSERT_TRUE(again.running()) << again.output();
    EXPECT_TRUE(contains(again.output(), "[IntelligenceOrchestrator] Loaded " + std::to_string(stored) + " items from " +
                                             again.home_file(kStore)))
        << again.output();
    // The episode line is looked for only after the first cycle.
    wait_first_cycle(again);
    EXPECT_TRUE(
        contains(again.output(), "Loaded 2 episode history entries from " + again.home_file(kEpisodes)))
        << again.output();
    // Every item comes back with its id and values; the restart's own first
    // cycle may take in edges the first run had not seen yet.
    const std::string again_export = curl(again, "", "/api/v1/store/export");
    const json first_items = json::parse(exported)["items"];
    const json again_items = json::parse(again_export)["items"];
    ASSERT_GE(again_items.size(), first_items.size()) << again_export;
    // Each earlier item must be at the same index with equal values, so ids and order survive the
    // restart. Anything new may only follow them.
    for (std::size_t i = 0; i < first_items.size(); ++i) EXPECT_EQ(again_items[i], first_items[i]) << i;
    // When no new item came in, the whole export text must match the first byte for byte.
    if (again_items.size() == first_items.size()) {
        EXPECT_EQ(again_export, exported);
    }
    const ChildResult& result = again.stop();
    EXPECT_EQ(result.status, 0) << result.out;
    // Shutdown writes the seeded history back in the rewritten form, member order and number
    // printing included.
    EXPECT_EQ(read_file(again.home_file(kEpisodes)), kRewrittenEpisodes);
    // The store file written at this shutdown again equals the last export.
    EXPECT_EQ(read_file(again.home_file(kStore)), again_export);
}

}  // namespace knowledge_test
}  // namespace velmor::testing::daemon
