// The orchestrated analysis side in the real daemon: the stack's start-up lines
// in their order, cycles turning the simulation's relations into knowledge
// items once each across a restart, planted items decaying in the first
// cycle, the socket's HEALTH reading the orchestrator's last measurement, and
// the shutdown's lines and saves inside the bound; none of it with the
// intelligence key off.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "daemon_fixture.h"
#include "ipc/ipc_fixture.h"
#include "web_daemon.h"

namespace velmor::testing::daemon {
namespace orchestration_test {

using nlohmann::json;

// Relative to the daemon's private home; home_file turns it into a full path.
constexpr const char* kStore = ".velmor/knowledge_store.json";

json socket_json(const WebDaemon& daemon, const std::string& line) {
    // The newline ends the one request line the socket reads.
    return velmor::testing::parse_reply(velmor::testing::round_trip(daemon.socket_path(), line + "\n"));
}

// Reads the file on disk, so it shows what the daemon saved, unlike the export route, which asks
// the running daemon.
json store_file(const WebDaemon& daemon) { return json::parse(read_file(daemon.home_file(kStore))); }

// Wall-clock nanoseconds since the epoch, the same base as the stamps planted below.
std::uint64_t now_ns() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

TEST(OrchestrationDaemon, TheStackStartsInItsOrderAndStopsWithItsSavesInsideTheBound) {
    WebDaemon daemon;
    ASSERT_TRUE(daemon.running()) << daemon.output();
    // "Collector mode: " is the last start-up line awaited, so once it appears all the lines
    // checked below should be present.
    ASSERT_TRUE(poll_until([&] { return contains(daemon.output(), "Collector mode: "); })) << daemon.output();
    const std::string out = daemon.output();
    const std::string store = daemon.home_file(kStore);
    // in_order fills this with the first expected line it could not find in sequence.
    std::string missing;
    // "Cycle interval set to: 10000ms" is what this daemon prints with no interval set in its
    // configuration.
    EXPECT_TRUE(in_order(out,
                         {"IntelligenceOrchestrator initialized", "Event bus connected to IntelligenceOrchestrator",
                          "ContextService registered", "WorkingMemory registered", "PatternEngine registered",
                          "BeliefModel registered", "BeliefDecaySystem registered", "InferenceEngine registered",
                          "AttentionEngine registered", "MemoryEngine registered", "ReasoningEngine registered",
                          "LearningEngine registered", "StorageEngine registered", "WorldModel registered",
                          "BeliefEngine registered", "InvestigationEngine registered",
                          "PipelineOrchestrator registered", "TemporalGraph registered",
                          "Cycle interval set to: 10000ms", "Orchestration notifications enabled",
                          "Personal Causal OS initialized (10 phases wired)", "Starting pipeline orchestration",
                          "IntelligenceOrchestrator started", "Intelligence pipeline started (full cognitive stack)",
                          "Auto-save configured: " + store + " every 300s", "Collector mode: "},
                         &missing))
        << "missing " << missing << " in\n"
        << out;
    // Counting only in the start-up part keeps later lines from adding to the totals.
    const std::string before = out.substr(0, out.find("Collector mode: "));
    EXPECT_EQ(count_of(before, "Registered engine: "), 24u) << before;
    // 16 is exactly the number of "X registered" lines listed above, so any extra registration
    // line fails.
    EXPECT_EQ(count_of(before, " registered\n"), 16u) << before;

    // Steady clock, so the time taken to stop cannot be skewed by changes to the wall clock.
    const auto asked = std::chrono::steady_clock::now();
    const ChildResult& result = daemon.stop();
    const auto took = std::chrono::steady_clock::now() - asked;
    ASSERT_TRUE(result.exited) << result.out;
    EXPECT_EQ(result.status, 0) << result.out;
    EXPECT_LT(took, std::chrono::seconds(30));
    // The knowledge store is saved after the orchestrator stops and before the engines shut down.
    // The WAL flush comes last.
    EXPECT_TRUE(in_order(result.out,
                         {"[Daemon] Stopping intelligence pipeline...", "IntelligenceOrchestrator stopped",
                          "[Daemon] Saving knowledge store before shutdown...", "Knowledge store saved to " + store + " (",
                          "[Daemon] Saving attention history...", "[Daemon] Saving episode history...",
                          "Stopping pipeline orchestration", "[InvestigationEngine] Stopping...", "[MemoryEngine] Stopped",
                          "[Daemon] Flushing WAL..."},
                         &missing))
        << "missing " << missing << " in\n"
        << result.out;
}

// Items of the simulation's relations, by description; each must be there once.
std::map<std::string, int> observations(const json& doc) {
    std::map<std::string, int> seen;
    for (const json& item : doc["items"]) {
        // Only OBSERVATION items are counted, keyed by description, so a relation stored twice
        // shows up as 2.
        if (item.value("type", "") == "OBSERVATION") ++seen[item.value("description", "")];
    }
    return seen;
}

std::string curl(const WebDaemon& daemon, const std::string& path) {
    // HOME set to the scratch folder and -q keep any curl configuration from changing the request.
    // --max-time 15 bounds a hung reply.
    return command_output("HOME=" + daemon.scratch().path().string() + " curl -q -s --max-time 15 '" +
                          daemon.url(path) + "'");
}

TEST(OrchestrationDaemon, CyclesStoreEachSimulatedRelationOnceAndARestartAddsNoDuplicate) {
    // A one-second cycle instead of ten, so several cycles pass within the test.
    const std::string fast = "orchestrator_cycle_interval_ms=1000\n";
    // Outlives the first daemon's block and keeps a copy of its .velmor folder for the restart.
    TempDir kept;
    std::size_t items = 0;
    {
        WebDaemon daemon(fast);
        ASSERT_TRUE(daemon.running()) << daemon.output();
        // Cycles a second apart while the simulation runs its rounds.
        ASSERT_TRUE(poll_until([&] {
            // With exceptions off, a bad or empty body parses to a discarded value. is_object is
            // then false and the poll simply tries again.
            const json doc = json::parse(curl(daemon, "/api/v1/store/export"), nullptr, false);
            return doc.is_object() && observations(doc).size() >= 4;
        })) << daemon.output();
        // About three more one-second cycles, each a chance to store the same relations again.
        std::this_thread::sleep_for(std::chrono::seconds(3));
        const ChildResult& result = daemon.stop();
        ASSERT_EQ(result.status, 0) << result.out;
        // The saved store must be readable by its owner only.
        EXPECT_EQ(mode_of(daemon.home_file(kStore)), 0600u);
        const json doc = store_file(daemon);
        // Kept so the restarted daemon's "Loaded N items" line can be matched exactly.
        items = doc["items"].size();
        // Any scripted spawn will do: a scripted pid that a live process holds
        // takes that process's name, so no one name is certain.
        bool spawns = false;
        for (const auto& [description, n] : observations(doc)) {
            EXPECT_EQ(n, 1) << description;
            // |= keeps the flag once any description has matched.
            spawns |= description.find(" spawns ") != std::string::npos;
        }
        EXPECT_TRUE(spawns) << doc.dump(1);
        for (const json& item : doc["items"]) {
            if (item.value("type", "") != "OBSERVATION") continue;
            EXPECT_EQ(item.value("provenance_source", ""), "collector") << item.dump();
            EXPECT_EQ(item.value("provenance_description", ""), "Edge observation from graph") << item.dump();
            // Uncertainty must equal one minus confidence; for example, confidence 0.8 needs 0.2.
            // The defaults -1.0 and 0.0 make a missing member fail.
            EXPECT_NEAR(item.value("uncertainty", -1.0), 1.0 - item.value("confidence", 0.0), 1e-6) << item.dump();
        }
        // Copied inside the block, while the first daemon's home can still be reached through
        // home_file.
        std::filesystem::copy(daemon.home_file(".velmor"), kept.file("velmor"),
                              std::filesystem::copy_options::recursive);
    }
    // The restored graph is ingested again from the first edge; nothing may
    // come in twice.
    WebDaemon again(fast, {}, [&](const TempDir& home) {
        // Runs as the new home's setup, so the store and graph are in place before the daemon
        // starts.
        std::filesystem::copy(kept.file("velmor"), home.file(".velmor"), std::filesystem::copy_options::recursive);
    });
    ASSERT_TRUE(again.running()) << again.output();
    // The loaded count must equal what the first run saved, so nothing was lost or added on save.
    EXPECT_TRUE(contains(again.output(), "[IntelligenceOrchestrator] Loaded " + std::to_string(items) + " items from " +
                                             again.home_file(kStore)))
        << again.output();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const ChildResult& result = again.stop();
    ASSERT_EQ(result.status, 0) << result.out;
    // After three more cycles over the re-ingested graph, each relation is still stored once.
    for (const auto& [description, n] : observations(store_file(again))) EXPECT_EQ(n, 1) << description;
}

// One planted OBSERVATION item: confidence and the age of its last update
// (negative: stamped ahead of the clock).
std::string planted_item(int id, double confidence, double hours_ago) {
    // 3.6e12 nanoseconds per hour. For example, 10 hours puts the stamp 3.6e13 ns before now; a
    // negative age puts it ahead of now.
    const auto stamp = static_cast<std::uint64_t>(static_cast<double>(now_ns()) - hours_ago * 3.6e12);
    // std::to_string prints doubles with six decimals, so 0.09 is written as 0.090000, which still
    // parses to the same value.
    return "{\"id\":" + std::to_string(id) + ",\"type\":\"OBSERVATION\",\"subject\":\"s" + std::to_string(id) +
           "\",\"predicate\":\"feeds\",\"object\":\"o\",\"confidence\":" + std::to_string(confidence) +
           ",\"uncertainty\":" + std::to_string(1 - confidence) + ",\"created_at_ns\":" + std::to_string(stamp) +
           ",\"updated_at_ns\":" + std::to_string(stamp) + "}";
}

TEST(OrchestrationDaemon, PlantedItemsDecayInTheFirstCycleByTheirAge) {
    struct Case {
        int id;
        double confidence;
        double hours_ago;
        double after;
    };
    // Expected results: item 1 at 0.5, ten hours old, falls to 0.485. Items 2 and 3, 1000 hours
    // old, both end at 0.08, a level neither goes below. A half-hour age and a stamp in the future
    // leave 0.5 unchanged.
    const std::vector<Case> cases = {
        {1, 0.5, 10, 0.485}, {2, 0.09, 1000, 0.08}, {3, 0.08, 1000, 0.08}, {4, 0.5, 0.5, 0.5}, {5, 0.5, -1, 0.5}};
    std::string body = "{\"version\":1,\"items\":[";
    // The comma goes before every item but the first, which relies on the ids starting at 1.
    for (const Case& c : cases) body += (c.id > 1 ? "," : "") + planted_item(c.id, c.confidence, c.hours_ago);
    body += "]}";
    // A ten-minute interval, so only the first cycle runs during the test and every change seen
    // comes from that one cycle.
    WebDaemon daemon("orchestrator_cycle_interval_ms=600000\n", {}, [&](const TempDir& home) {
        home.write(".velmor/knowledge_store.json", body);
    });
    ASSERT_TRUE(daemon.running()) << daemon.output();
    ASSERT_TRUE(poll_until([&] { return contains(daemon.output(), "Loaded 5 items from"); })) << daemon.output();
    std::map<int, double> seen;
    ASSERT_TRUE(poll_until([&] {
        const json doc = json::parse(curl(daemon, "/api/v1/store/export"), nullptr, false);
        if (!doc.is_object()) return false;
        for (const json& item : doc["items"]) seen[item.value("id", 0)] = item.value("confidence", -1.0);
        // `seen` is refilled on each poll. Item 1 dropping below 0.5 is the sign that the first
        // cycle has run.
        return seen.count(1) && seen[1] < 0.5;
    })) << daemon.output();
    for (const Case& c : cases) EXPECT_NEAR(seen[c.id], c.after, 1e-4) << "item " << c.id;
    EXPECT_EQ(daemon.stop().status, 0);
}

TEST(OrchestrationDaemon, HealthReadsTheLastCycleAndTheKeyOffMeasuresEachTime) {
    struct Case {
        std::string config;
        bool one_reading;
    };
    for (const Case& c : {Case{"orchestrator_cycle_interval_ms=600000\n", true},
                          Case{"intelligence_enabled=false\n", false}}) {
        // With a long interval, HEALTH must repeat the last cycle's measurement. With intelligence
        // off, it must measure on each request.
        SCOPED_TRACE(c.config);
        WebDaemon daemon(c.config);
        ASSERT_TRUE(daemon.running()) << daemon.output();
        // The first cycle has measured once the cognitive phase reports.
        if (c.one_reading) {
            ASSERT_TRUE(poll_until([&] { return socket_json(daemon, R"({"cmd":"HEALTH"})").contains("uptime_seconds"); }));
        }
        const json first = socket_json(daemon, R"({"cmd":"HEALTH"})");
        // Just over two seconds, so a value measured at each request has moved on between the two
        // readings.
        std::this_thread::sleep_for(std::chrono::milliseconds(2100));
        const json second = socket_json(daemon, R"({"cmd":"HEALTH"})");
        ASSERT_TRUE(first.contains("uptime_seconds")) << first.dump();
        if (c.one_reading) {
            EXPECT_EQ(first["uptime_seconds"], second["uptime_seconds"]);
        } else {
            EXPECT_NE(first["uptime_seconds"], second["uptime_seconds"]);
        }
        const std::string info = velmor::testing::round_trip(daemon.socket_path(), "SHOW INFO\n");
        // These keys appear in SHOW INFO only when the orchestrator runs.
        for (const char* key : {"attention_entities", "inferred_patterns", "last_intelligence_run_ms"}) {
            EXPECT_EQ(contains(info, key), c.one_reading) << key << " in " << info;
        }
        const ChildResult& result = daemon.stop();
        EXPECT_EQ(result.status, 0) << result.out;
        EXPECT_EQ(contains(result.out, "IntelligenceOrchestrator"), c.one_reading);
        // The knowledge store is written only when intelligence is on.
        EXPECT_EQ(std::filesystem::exists(daemon.home_file(kStore)), c.one_reading);
    }
}

}  // namespace orchestration_test
}  // namespace velmor::testing::daemon
