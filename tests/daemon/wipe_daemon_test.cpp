// The complete data wipe in the real daemon: a text planted in every kind of
// data file before the wipe is in no file afterwards, nor after the shutdown's
// saves, nor after a restart; the daemon collects on; a body that declines
// wipes nothing; and a wipe cut short by SIGKILL is finished by the next start
// before any store reads its file.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "daemon_fixture.h"
#include "web_daemon.h"

namespace velmor::testing::daemon {
namespace wipe_test {

constexpr const char* kPlanted = "PLANTED-BEFORE-WIPE-5c1e";
constexpr const char* kWiped = "{\"status\":\"ok\",\"wiped\":true}";
constexpr const char* kNeedsConfirm = "{\"status\":\"error\",\"message\":\"token or local confirm:WIPE required\"}";
// After a wipe the store holds at most what the orchestrator's cycles took in
// since: the edges, beliefs and patterns of collection that went on.
bool holds_only_fresh_cycle_items(const std::string& exported) {
    const nlohmann::json doc = nlohmann::json::parse(exported, nullptr, false);
    if (!doc.is_object() || !doc.contains("items")) return false;
    for (const nlohmann::json& item : doc["items"]) {
        const std::string source = item.value("provenance_source", "");
        if (source != "collector" && source != "belief_engine" && source != "reasoning_engine") return false;
    }
    return exported.find(kPlanted) == std::string::npos;
}

std::string curl(const WebDaemon& daemon, const std::string& args, const std::string& path) {
    return command_output("HOME=" + daemon.scratch().path().string() + " curl -q -s --max-time 60 " + args + " " +
                          daemon.url(path));
}

std::string wipe(const WebDaemon& daemon) {
    return curl(daemon, "-X POST -H 'Content-Type: application/json' --data '{\"confirm\":\"WIPE\"}'",
                "/api/v1/privacy/wipe");
}

std::string token_of(const WebDaemon& daemon) {
    const std::string token = read_file(daemon.home_file(".velmor/api.token"));
    return token.substr(0, token.find('\n'));
}

// Puts the planted text in the knowledge store, in memory, where only a save
// would write it.
void import_planted(const WebDaemon& daemon) {
    daemon.scratch().write("body.json", std::string("{\"items\":[{\"subject\":\"") + kPlanted +
                                            "\",\"predicate\":\"spawned\",\"object\":\"cc1plus\"}]}");
    curl(daemon,
         "-X POST -H 'X-Velmor-Token: " + token_of(daemon) + "' --data-binary @" +
             daemon.scratch().file("body.json"),
         "/api/v1/store/import");
}

// Every file under root that holds the planted text, links not followed.
std::vector<std::string> files_holding_planted(const fs::path& root) {
    std::vector<std::string> found;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it); it.increment(ec)) {
        if (it->is_symlink(ec) || !it->is_regular_file(ec)) continue;
        if (contains(read_file(it->path().string()), kPlanted)) found.push_back(it->path().string());
    }
    return found;
}

// Data of every kind, each holding the planted text: the journal the daemon
// loads, every log generation, leftovers, the tiers, the claims folder, logs.
void plant_everything(const TempDir& home) {
    const std::string line = std::string(kPlanted) + "\n";
    home.write(".velmor/activity.json",
               std::string("{\"app_sessions\":[{\"id\":\"s1\",\"app_name\":\"") + kPlanted +
                   "\",\"bundle_id\":\"b\",\"start_ms\":1000,\"end_ms\":2000}],\"file_edits\":[],\"agent_claims\":[]}");
    for (const char* name : {".velmor/velmor.wal.1", ".velmor/velmor.wal.pre-snapshot",
                             ".velmor/velmor.wal.damaged-20261214T124520Z", ".velmor/activity.json.tmp",
                             ".velmor/velmor.snapshot.tmp", ".velmor/memory.json", ".velmor/learning.json",
                             ".velmor/recommendations.json", ".velmor/warm/2026121412.seg",
                             ".velmor/archive/2026121311.seg.gz", ".velmor/var/log/velmor.log.1",
                             ".config/velmor/claims/failed/bad.json", ".config/velmor/claims/partial.json.part"})
        home.write(name, line);
}

// A restart on the data a stopped (or killed) daemon left: its folders copied
// into the next daemon's home, the lock left behind.
std::function<void(const TempDir&)> copy_data_of(const fs::path& root) {
    return [root](const TempDir& home) {
        for (const char* folder : {".velmor", ".config"}) {
            std::error_code ec;
            fs::copy(root / folder, home.path() / folder, fs::copy_options::recursive | fs::copy_options::copy_symlinks,
                     ec);
        }
        fs::remove(home.path() / ".velmor/velmord.lock");
    };
}

TEST(WipeDaemon, NothingFromBeforeSurvivesTheWipeTheShutdownOrARestartAndCollectionGoesOn) {
    // File logging on, at its default place under var/log.
    WebDaemon daemon("log_to_file=true\n", {}, plant_everything);
    ASSERT_TRUE(daemon.running()) << daemon.output();
    const std::string log_file = daemon.home_file(".velmor/var/log/velmor.log");
    ASSERT_TRUE(contains(read_file(log_file), "All services started")) << read_file(log_file);
    import_planted(daemon);
    ASSERT_NE(curl(daemon, "", "/api/v1/store/export").find(kPlanted), std::string::npos);
    // A snapshot now holds the graph as it was.
    ::kill(daemon.pid(), SIGUSR1);
    ASSERT_TRUE(poll_until([&] { return contains(daemon.output(), "Snapshot written successfully."); }));
    const std::string wal = daemon.home_file(".velmor/velmor.wal");
    ASSERT_TRUE(poll_until([&] { return file_size_or_zero(wal) > 4096; })) << daemon.output();

    ASSERT_EQ(wipe(daemon), kWiped) << daemon.output();
    const std::string after = daemon.output();
    EXPECT_TRUE(contains(after, "[INFO] [Privacy] Data wipe complete")) << after;
    EXPECT_FALSE(contains(after, "Could not remove")) << after;
    // Logging goes on in a fresh file that holds nothing from before the wipe.
    const std::string fresh_log = read_file(log_file);
    EXPECT_TRUE(contains(fresh_log, "Data wipe complete")) << fresh_log;
    EXPECT_FALSE(contains(fresh_log, "All services started")) << fresh_log;

    // Nothing in the running daemon's home holds the planted text.
    const fs::path root = fs::path(daemon.home_file(""));
    std::vector<std::string> holding = files_holding_planted(root);
    EXPECT_TRUE(holding.empty()) << holding.front();
    for (const char* gone : {".velmor/velmor.wal.1", ".velmor/velmor.wal.pre-snapshot", ".velmor/velmor.snapshot",
                             ".velmor/warm/2026121412.seg", ".velmor/archive", ".velmor/var/log/velmor.log.1",
                             ".config/velmor/claims/failed/bad.json", ".velmor/wipe.pending"})
        EXPECT_FALSE(fs::exists(daemon.home_file(gone))) << gone;
    // The drop folders come back, empty: the claim service keeps them ready.
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(daemon.home_file(".config/velmor/claims"), ec);
         !ec && it != fs::end(it); it.increment(ec))
        EXPECT_TRUE(it->is_directory(ec)) << it->path();
    for (const char* kept : {".velmor/privacy.json", ".velmor/identity.json", ".velmor/api.token",
                             ".velmor/velmord.lock", ".config/velmor/hmac.key"})
        EXPECT_TRUE(fs::exists(daemon.home_file(kept))) << kept;
    const std::string after_wipe = curl(daemon, "", "/api/v1/store/export");
    EXPECT_TRUE(holds_only_fresh_cycle_items(after_wipe)) << after_wipe;

    // Collection goes on into the fresh log.
    const std::uint64_t fresh = file_size_or_zero(wal);
    EXPECT_LT(fresh, 4096u);
    EXPECT_TRUE(poll_until([&] { return file_size_or_zero(wal) > fresh; })) << daemon.output();

    const ChildResult& stopped = daemon.stop();
    ASSERT_TRUE(stopped.exited) << stopped.out;
    EXPECT_EQ(stopped.status, 0) << stopped.out;
    // Nor after the shutdown's saves.
    holding = files_holding_planted(root);
    EXPECT_TRUE(holding.empty()) << holding.front();

    // A restart on the same data shows nothing from before.
    WebDaemon restarted({}, {}, copy_data_of(root));
    ASSERT_TRUE(restarted.running()) << restarted.output();
    const std::string restarted_store = curl(restarted, "", "/api/v1/store/export");
    EXPECT_TRUE(holds_only_fresh_cycle_items(restarted_store)) << restarted_store;
    EXPECT_FALSE(contains(restarted.output(), kPlanted));
    EXPECT_FALSE(contains(restarted.output(), "Completing an interrupted data wipe"));
}


// Records of the user's in every store a door lists: an imported session,
// belief, episode, graph entity and learnt weight, a knowledge item, and a
// rated explanation whose question the decision history quotes.
void fill_every_store(const WebDaemon& daemon) {
    const std::uint64_t now = now_ms();
    const std::string ns = std::to_string(now * 1'000'000);
    const std::string planted = kPlanted;
    daemon.scratch().write(
        "import.json",
        R"({"format_version":"1.0","confirm":"IMPORT",
      "activity_sessions":[{"id":"wiped-1","app_name":")" + planted + R"(","bundle_id":"org.wiped","start_ms":)" +
            std::to_string(now - 600'000) + R"(,"end_ms":)" + std::to_string(now - 60'000) + R"(}],
      "learning_weights":{"lambda":0.2},
      "beliefs":[{"id":7000000001,"subject":")" + planted + R"(","predicate":"blocks","object":"cc","confidence":0.8}],
      "graph":{"entities":[{"id":9001,"pid":4100001,"name":")" + planted + R"(","type":"PROCESS","birth_ts":)" + ns + R"(}]},
      "episodes":[{"id":7000000001,"title":")" + planted + R"("}]})");
    curl(daemon, "-X POST -H 'X-Velmor-Token: " + token_of(daemon) + "' --data-binary @" +
                     daemon.scratch().file("import.json"),
         "/api/v1/data/import");
    import_planted(daemon);
    curl(daemon,
         "-X POST -H 'X-Velmor-Token: " + token_of(daemon) + "' --data '{\"thumbs\":\"up\",\"query\":\"" + planted +
             "\"}'",
         "/api/v1/explain/feedback");
}

// The stores whose listing still shows what fill_every_store put in.
std::vector<std::string> stores_holding_planted(const WebDaemon& daemon) {
    std::vector<std::string> holding;
    const nlohmann::json exported = nlohmann::json::parse(curl(daemon, "", "/api/v1/data/export"), nullptr, false);
    if (!exported.is_object()) return {"data export unreadable"};
    const std::vector<std::pair<std::string, nlohmann::json>> lists = {
        {"journal", exported["activity_sessions"]},
        {"beliefs", exported["beliefs"]},
        {"episodes", exported["episodes"]},
        {"graph", exported["graph"]["entities"]},
    };
    for (const auto& [store, list] : lists) {
        if (contains(list.dump(), kPlanted)) holding.push_back(store);
    }
    // Kept as a float: 0.2 comes back as 0.2000000030.
    if (std::abs(exported["learning_weights"].value("lambda", 0.0) - 0.2) < 1e-6) holding.push_back("learning");
    if (contains(curl(daemon, "", "/api/v1/store/export"), kPlanted)) holding.push_back("knowledge");
    if (contains(curl(daemon, "", "/api/v1/decisions"), std::string("Mirror Lens feedback for query: ") + kPlanted))
        holding.push_back("decisions");
    return holding;
}

TEST(WipeDaemon, EveryStoreListsNothingFromBeforeTheWipe) {
    WebDaemon daemon("intelligence_enabled=true\n");
    ASSERT_TRUE(daemon.running()) << daemon.output();
    fill_every_store(daemon);
    const std::vector<std::string> every = {"journal",  "beliefs",   "episodes", "graph",
                                            "learning", "knowledge", "decisions"};
    ASSERT_EQ(stores_holding_planted(daemon), every) << daemon.output();

    // A body that declines, though it holds the word, leaves every store as it was.
    EXPECT_EQ(curl(daemon, "-X POST --data '{\"confirm\":\"NO\",\"note\":\"do not WIPE\"}'", "/api/v1/privacy/wipe"),
              kNeedsConfirm);
    EXPECT_EQ(stores_holding_planted(daemon), every) << daemon.output();

    ASSERT_EQ(wipe(daemon), kWiped) << daemon.output();
    EXPECT_EQ(stores_holding_planted(daemon), std::vector<std::string>{}) << daemon.output();

    // Nor does the shutdown's save bring any of it back to disk.
    const ChildResult& stopped = daemon.stop();
    EXPECT_EQ(stopped.status, 0) << stopped.out;
    const std::vector<std::string> holding = files_holding_planted(fs::path(daemon.home_file("")));
    EXPECT_TRUE(holding.empty()) << holding.front();
}

TEST(WipeDaemon, RefusedWipeChangesNothing) {
    WebDaemon daemon({}, {}, plant_everything);
    ASSERT_TRUE(daemon.running()) << daemon.output();
    // Planted files that only a wipe touches.
    std::map<std::string, std::string> dormant;
    for (const char* name : {".velmor/velmor.wal.1", ".velmor/warm/2026121412.seg", ".velmor/archive/2026121311.seg.gz",
                             ".velmor/var/log/velmor.log.1"})
        dormant[name] = read_file(daemon.home_file(name));
    const std::pair<std::string, std::string> refusals[] = {
        {"-X POST --data '{\"confirm\":\"wipe\"}'", kNeedsConfirm},
        {"-X POST --data '{\"confirm\":\"NO\",\"note\":\"do not WIPE\"}'", kNeedsConfirm},
        {"-X POST --data '{\"why\":\"WIPE\",\"confirm\":true}'", kNeedsConfirm},
        {"-X POST -H 'Origin: http://localhost.evil.example' --data '{\"confirm\":\"WIPE\"}'",
         "{\"status\":\"error\",\"message\":\"cross-origin request rejected\"}"},
    };
    for (const auto& [args, reply] : refusals) EXPECT_EQ(curl(daemon, args, "/api/v1/privacy/wipe"), reply) << args;
    for (const auto& [name, content] : dormant) {
        EXPECT_TRUE(fs::exists(daemon.home_file(name))) << name;
        EXPECT_EQ(read_file(daemon.home_file(name)), content) << name;
    }
    EXPECT_FALSE(contains(daemon.output(), "Data wipe complete")) << daemon.output();
}

TEST(WipeDaemon, StartFinishesAWipeCutShortBySigkill) {
    // Many warm segments make the removal long enough to be caught in the act.
    WebDaemon daemon({}, {}, [](const TempDir& home) {
        plant_everything(home);
        const std::string line = std::string(kPlanted) + "\n";
        for (int i = 0; i < 3000; ++i) {
            std::string name = ".velmor/warm/many/";
            name += std::to_string(i);
            name += ".seg";
            home.write(name, line);
        }
    });
    ASSERT_TRUE(daemon.running()) << daemon.output();
    import_planted(daemon);
    const std::string marker = daemon.home_file(".velmor/wipe.pending");
    auto reply = std::async(std::launch::async, [&] { return wipe(daemon); });
    const bool caught = poll_until([&] { return fs::exists(marker); }, std::chrono::seconds(30));
    ::kill(daemon.pid(), SIGKILL);
    reply.wait();
    daemon.stop();
    ASSERT_TRUE(caught) << daemon.output();

    const bool interrupted = fs::exists(marker);
    std::cout << "wipe " << (interrupted ? "interrupted" : "finished") << " before SIGKILL\n";
    WebDaemon next({}, {}, copy_data_of(fs::path(daemon.home_file(""))));
    ASSERT_TRUE(next.running()) << next.output();
    const std::string out = next.output();
    if (interrupted) {
        std::string missing;
        // Before the snapshot, the log or the journal is read.
        EXPECT_TRUE(in_order(out, {"[WARN] [Privacy] Completing an interrupted data wipe", "Clock calibrated",
                                   "Collector mode:", "All services started"},
                             &missing))
            << missing << "\n" << out;
    }
    EXPECT_FALSE(fs::exists(next.home_file(".velmor/wipe.pending")));
    const std::string next_store = curl(next, "", "/api/v1/store/export");
    EXPECT_TRUE(holds_only_fresh_cycle_items(next_store)) << next_store;
    const std::vector<std::string> holding = files_holding_planted(fs::path(next.home_file("")));
    EXPECT_TRUE(holding.empty()) << holding.front() << "\n" << out;
}

}  // namespace wipe_test
}  // namespace velmor::testing::daemon
