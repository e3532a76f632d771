// The data export and import of the real daemon (`velmord -s`) over HTTP: the
// download's name and shape, a hand-made document imported by a local page
// without the token, what the stores then show, an export imported again adding
// nothing, a kill -9 a few seconds after the import losing nothing that was
// seen before it, and documents refused whole (an id at or above 2^63, a body
// that declines) changing no store; another daemon's journal, whose ids are
// this one's, kept beside this one's; and an import into a full home, whose
// reply counts none of what it could not save, saved by the next import once
// space is back.

#include <gtest/gtest.h>
#include <signal.h>

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <utility>

#include <nlohmann/json.hpp>

#include "daemon_fixture.h"
#include "support/tmpfs_mount.h"
#include "web_daemon.h"

namespace data_import_web {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using velmor::testing::TempDir;
using velmor::testing::daemon::command_output;
using velmor::testing::daemon::WebDaemon;
using velmor::testing::daemon::copy_home;
using velmor::testing::daemon::now_ms;

constexpr std::uint64_t kFirstEntity = 9001;
constexpr std::uint64_t kSecondEntity = 9002;
constexpr std::uint64_t kBlocksEdge = 900000001;
constexpr std::uint64_t kFeedsEdge = 900000002;



class ImportClient {
public:
    explicit ImportClient(const WebDaemon& daemon) : daemon_(daemon) {}

    std::string curl(const std::string& args) const {
        return command_output("HOME=" + daemon_.scratch().path().string() + " curl -q -s --max-time 30 " + args);
    }
    // Headers and body of the export, split.
    std::pair<std::string, std::string> export_document() const {
        const std::string out = curl("-D - " + daemon_.url("/api/v1/data/export"));
        const std::size_t split = out.find("\r\n\r\n");
        if (split == std::string::npos) return {out, ""};
        return {out.substr(0, split), out.substr(split + 4)};
    }
    // A token-less POST from the daemon's own page.
    std::string post_import(const std::string& body, const std::string& extra_args = {}) const {
        const std::string file = daemon_.scratch().write("import-" + std::to_string(++posts_) + ".json", body);
        return curl(extra_args + " -X POST -H 'Content-Type: application/json' -H 'Origin: http://127.0.0.1:" +
                    std::to_string(daemon_.port()) + "' --data-binary @" + file + " " +
                    daemon_.url("/api/v1/data/import"));
    }
    // The same, answered with its HTTP status.
    std::pair<int, json> post_import_answer(const std::string& body) const {
        const std::string out = post_import(body, "-w '\\n%{http_code}'");
        const std::size_t split = out.rfind('\n');
        if (split == std::string::npos) return {0, json()};
        return {std::atoi(out.c_str() + split + 1), json::parse(out.substr(0, split), nullptr, false)};
    }

private:
    const WebDaemon& daemon_;
    mutable int posts_ = 0;
};

std::set<std::uint64_t> ids_of(const json& list) {
    std::set<std::uint64_t> ids;
    for (const json& e : list) ids.insert(e["id"].get<std::uint64_t>());
    return ids;
}

const json* find_id(const json& list, std::uint64_t id) {
    for (const json& e : list) {
        if (e["id"] == id) return &e;
    }
    return nullptr;
}

TEST(DataImportWeb, ImportIsVisibleAddsNothingTheSecondTimeAndSurvivesAKill) {
    WebDaemon daemon("intelligence_enabled=true\n");
    ASSERT_TRUE(daemon.running()) << daemon.output();
    const ImportClient client(daemon);

    // The export's download: its name carries the export time, its members
    // are in byte order, each element has its members, the counts match.
    {
        const auto [headers, body] = client.export_document();
        const json doc = json::parse(body, nullptr, false);
        ASSERT_TRUE(doc.is_object()) << headers << body.substr(0, 300);
        const std::string ms = std::to_string(doc["meta"]["export_date_ms"].get<std::uint64_t>());
        EXPECT_NE(headers.find("Content-Disposition: attachment; filename=\"velmor-export-" + ms + ".json\""),
                  std::string::npos)
            << headers;
        std::size_t at = 0;
        for (const auto& [key, value] : doc.items()) {
            const std::size_t found = body.find("\n  \"" + key + "\":");
            ASSERT_NE(found, std::string::npos) << key;
            EXPECT_GT(found, at) << key;
            at = found;
        }
        EXPECT_EQ(doc.size(), 10u);
        const std::map<std::string, std::size_t> element_members{
            {"activity_sessions", 5}, {"file_edits", 4}, {"episodes", 18}, {"beliefs", 12}};
        for (const auto& [list, members] : element_members) {
            for (const json& e : doc[list]) EXPECT_EQ(e.size(), members) << list;
            EXPECT_EQ(doc["summary"][list], doc[list].size()) << list;
        }
        for (const json& e : doc["graph"]["entities"]) EXPECT_EQ(e.size(), 6u);
        for (const json& e : doc["graph"]["edges"]) EXPECT_EQ(e.size(), 8u);
        EXPECT_EQ(doc["summary"]["graph_entities"], doc["graph"]["entities"].size());
        EXPECT_EQ(doc["summary"]["graph_edges"], doc["graph"]["edges"].size());
        EXPECT_EQ(doc["learning_weights"].size(), 6u);
        EXPECT_EQ(doc["privacy_config"].size(), 15u);
    }

    const std::uint64_t now = now_ms();
    const std::string ns = std::to_string(now * 1'000'000);
    const std::string document = R"({"format_version":"1.0","confirm":"IMPORT",
      "activity_sessions":[{"id":"imported-1","app_name":"ImportedEditor","bundle_id":"org.imported","start_ms":)" +
                                 std::to_string(now - 600'000) + R"(,"end_ms":)" + std::to_string(now - 60'000) + R"(}],
      "learning_weights":{"lambda":0.2},
      "beliefs":[{"id":7000000001,"subject":"imported-make","predicate":"blocks","object":"imported-cc","confidence":0.8}],
      "graph":{"entities":[{"id":9001,"pid":4100001,"name":"imported-make","type":"PROCESS","birth_ts":)" + ns + R"(},
                           {"id":9002,"pid":4100002,"name":"imported-cc","type":"THREAD","birth_ts":)" + ns + R"(}],
               "edges":[{"id":900000001,"src_id":9001,"dst_id":9002,"type":"blocks","start_ts":)" + ns + R"(,"confidence":7},
                        {"id":900000002,"src_id":9002,"dst_id":9001,"type":"FEEDS","start_ts":)" + ns + R"(,"confidence":-2}]},
      "episodes":[{"id":7000000001,"title":"Imported episode"}],
      "privacy_config":{"retention_days":3}})";
    EXPECT_EQ(client.post_import(document), R"({
  "note": "Imported activity, graph, beliefs, episodes, and learning weights into the local stores.",
  "status": "ok",
  "summary": {
    "activity_sessions": 1,
    "beliefs": 1,
    "episodes": 1,
    "graph": {
      "edges": 2,
      "entities": 2
    },
    "learning_weights": "restored",
    "privacy_config": "updated"
  },
  "total_imported": 8
})");

    // What the stores now show.
    std::string exported = client.export_document().second;
    {
        const json doc = json::parse(exported, nullptr, false);
        ASSERT_TRUE(doc.is_object());
        const json* entity = find_id(doc["graph"]["entities"], kFirstEntity);
        ASSERT_NE(entity, nullptr);
        EXPECT_EQ((*entity)["name"], "imported-make");
        const json* second = find_id(doc["graph"]["entities"], kSecondEntity);
        ASSERT_NE(second, nullptr);
        EXPECT_EQ((*second)["type"], "THREAD");
        const json* blocks = find_id(doc["graph"]["edges"], kBlocksEdge);
        ASSERT_NE(blocks, nullptr);
        EXPECT_EQ((*blocks)["type"], "UNKNOWN");
        EXPECT_LE((*blocks)["confidence"].get<double>(), 1.0);
        EXPECT_GT((*blocks)["confidence"].get<double>(), 0.9);
        const json* feeds = find_id(doc["graph"]["edges"], kFeedsEdge);
        ASSERT_NE(feeds, nullptr);
        EXPECT_EQ((*feeds)["confidence"], 0.0);
        EXPECT_EQ(doc["privacy_config"]["retention_days"], 3);
        EXPECT_NE(find_id(doc["beliefs"], 7000000001ULL), nullptr);
        EXPECT_NE(find_id(doc["episodes"], 7000000001ULL), nullptr);
        bool session = false;
        for (const json& s : doc["activity_sessions"]) session = session || s["app_name"] == "ImportedEditor";
        EXPECT_TRUE(session);
        const json saved = json::parse(velmor::testing::read_file(daemon.home_file(".velmor/privacy.json")), nullptr, false);
        EXPECT_EQ(saved.is_object() ? saved["retention_days"] : json(), 3);
    }

    // The export imported again adds no entity, edge, belief or episode.
    {
        json again = json::parse(exported);
        again["confirm"] = "IMPORT";
        const json reply = json::parse(client.post_import(again.dump()), nullptr, false);
        ASSERT_TRUE(reply.is_object());
        EXPECT_EQ(reply["status"], "ok") << reply.dump();
        EXPECT_EQ(reply["summary"]["graph"], (json{{"entities", 0}, {"edges", 0}})) << reply.dump();
        EXPECT_EQ(reply["summary"]["beliefs"], 0);
        EXPECT_EQ(reply["summary"]["episodes"], 0);
        EXPECT_EQ(reply.count("errors"), 0u) << reply.dump();
    }

    // kill -9 a few seconds after the import: the imported entities and every
    // edge seen before the kill come back.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const json before = json::parse(client.export_document().second, nullptr, false);
    ASSERT_TRUE(before.is_object());
    const std::set<std::uint64_t> seen_edges = ids_of(before["graph"]["edges"]);
    ASSERT_TRUE(seen_edges.count(kBlocksEdge) == 1 && seen_edges.count(kFeedsEdge) == 1);
    ::kill(daemon.pid(), SIGKILL);
    daemon.stop();
    const fs::path old_home = fs::path(daemon.home_file(".velmor")).parent_path();

    WebDaemon restarted("intelligence_enabled=true\n", {}, [&](const TempDir& home) { copy_home(old_home, home.path()); });
    ASSERT_TRUE(restarted.running()) << restarted.output();
    const json after = json::parse(ImportClient(restarted).export_document().second, nullptr, false);
    ASSERT_TRUE(after.is_object());
    const std::set<std::uint64_t> entities_after = ids_of(after["graph"]["entities"]);
    EXPECT_EQ(entities_after.count(kFirstEntity), 1u);
    EXPECT_EQ(entities_after.count(kSecondEntity), 1u);
    const std::set<std::uint64_t> edges_after = ids_of(after["graph"]["edges"]);
    std::size_t lost = 0;
    for (std::uint64_t id : seen_edges) lost += edges_after.count(id) == 0 ? 1 : 0;
    EXPECT_EQ(lost, 0u) << "of " << seen_edges.size() << " edges seen before the kill";
}

// Edge id → (source, target, start) as the export shows them.
std::map<std::uint64_t, std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>> edge_map(const json& doc) {
    std::map<std::uint64_t, std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>> out;
    for (const json& e : doc["graph"]["edges"]) {
        out[e["id"].get<std::uint64_t>()] = {e["src_id"].get<std::uint64_t>(), e["dst_id"].get<std::uint64_t>(),
                                             e["start_ts"].get<std::uint64_t>()};
    }
    return out;
}

TEST(DataImportWeb, AnIdThatWouldWrapIsRefusedAndWhatIsKeptIsWhatIsCounted) {
    WebDaemon daemon("intelligence_enabled=true\n");
    ASSERT_TRUE(daemon.running()) << daemon.output();
    const ImportClient client(daemon);
    const std::string ns = std::to_string(now_ms() * 1'000'000);
    const std::string graph = R"("graph":{"entities":[{"id":9101,"pid":4200001,"name":"wrap-src","birth_ts":)" + ns +
                              R"(},{"id":9102,"pid":4200002,"name":"wrap-dst","birth_ts":)" + ns + "}],";

    // 3,000 episodes, of which the memory engine keeps its newest 1,000.
    std::string episodes = "[";
    for (int id = 1; id <= 3000; ++id) episodes += (id == 1 ? "" : ",") + std::string(R"({"id":)") + std::to_string(id) + "}";
    episodes += "]";
    const json first = json::parse(
        client.post_import(R"({"format_version":"1.0","confirm":"IMPORT",)" + graph +
                           R"("edges":[{"id":910000001,"src_id":9101,"dst_id":9102,"type":"BLOCKS","start_ts":)" + ns +
                           R"(}]},"episodes":)" + episodes + "}"),
        nullptr, false);
    ASSERT_TRUE(first.is_object());
    EXPECT_EQ(first["status"], "ok") << first.dump();
    EXPECT_EQ(first["summary"]["episodes"], 1000);
    EXPECT_EQ(first["summary"]["graph"], (json{{"entities", 2}, {"edges", 1}}));
    EXPECT_EQ(first["total_imported"], 1003);
    EXPECT_EQ(first["errors"],
              json::array({"episode: 2000 of 3000 episodes not kept: the memory engine keeps the newest 1000 in its "
                           "history and the 10000 highest ids (id 1, id 2, id 3, id 4, id 5, id 6, id 7, id 8, id 9, "
                           "id 10 and 1990 more)"}));

    // The largest id, with a new entity beside it: refused whole, reason named.
    const json before = json::parse(client.export_document().second, nullptr, false);
    ASSERT_TRUE(before.is_object());
    const std::string refused = client.post_import(
        R"({"format_version":"1.0","confirm":"IMPORT","graph":{"entities":[{"id":9103,"pid":4200003,"name":"wrap-new"}],)"
        R"("edges":[{"id":18446744073709551615,"src_id":9101,"dst_id":9102,"type":"BLOCKS","start_ts":)" + ns + "}]}}");
    EXPECT_EQ(refused, R"({
  "error_count": 1,
  "errors": [
    "graph: edge 0: \"id\" 18446744073709551615 is at or above 2^63, beyond the graph's ids"
  ],
  "message": "import refused: nothing was changed",
  "status": "error"
})");

    // A belief id of 2^63 refuses the whole document as a graph id does, and a
    // body that declines imports nothing: neither reaches any store.
    const std::uint64_t ms = now_ms();
    const std::string marked =
        R"("activity_sessions":[{"id":"declined-1","app_name":"DeclinedMarker","start_ms":)" +
        std::to_string(ms - 600'000) + R"(,"end_ms":)" + std::to_string(ms - 60'000) + R"(}],
      "learning_weights":{"lambda":0.7},"privacy_config":{"retention_days":2},
      "graph":{"entities":[{"id":9104,"pid":4200004,"name":"declined-entity"}]},
      "episodes":[{"id":7100000001,"title":"declined"}],)";
    EXPECT_EQ(client.post_import(R"({"format_version":"1.0","confirm":"IMPORT",)" + marked +
                                 R"("beliefs":[{"id":7100000001},{"id":9223372036854775808}]})"),
              R"({
  "error_count": 1,
  "errors": [
    "belief: element 1: \"id\" 9223372036854775808 is at or above 2^63, beyond the belief engine's ids"
  ],
  "message": "import refused: nothing was changed",
  "status": "error"
})");
    EXPECT_EQ(client.post_import(R"({"format_version":"1.0","confirm":"no thanks","comment":"IMPORT",)" + marked +
                                 R"("beliefs":[{"id":7100000001}]})"),
              R"({"status":"error","message":"token or local confirm:IMPORT required"})");

    // Nothing of them reached the graph, and the next live edges get fresh ids
    // while every edge seen before keeps what it was.
    const auto seen = edge_map(before);
    const std::uint64_t highest_seen = seen.empty() ? 0 : seen.rbegin()->first;
    json after;
    std::uint64_t fresh = 0;
    ASSERT_TRUE(velmor::testing::wait_until(
        [&] {
            command_output("sleep 0.2");  // a process the watcher sees start
            after = json::parse(client.export_document().second, nullptr, false);
            if (!after.is_object()) return false;
            const auto edges = edge_map(after);
            fresh = edges.empty() ? 0 : edges.rbegin()->first;
            return fresh > highest_seen;
        },
        std::chrono::seconds(30)))
        << "no live edge after the import";
    EXPECT_LT(fresh, 1ULL << 63);
    EXPECT_EQ(find_id(after["graph"]["entities"], 9103), nullptr);
    EXPECT_EQ(find_id(after["graph"]["entities"], 9104), nullptr);
    EXPECT_EQ(find_id(after["beliefs"], 7100000001ULL), nullptr);
    EXPECT_EQ(find_id(after["episodes"], 7100000001ULL), nullptr);
    EXPECT_FALSE(velmor::testing::daemon::contains(after["activity_sessions"].dump(), "DeclinedMarker"));
    EXPECT_FALSE(velmor::testing::daemon::contains(velmor::testing::read_file(daemon.home_file(".velmor/activity.json")),
                                                   "DeclinedMarker"));
    EXPECT_EQ(after["learning_weights"], before["learning_weights"]);
    EXPECT_EQ(after["privacy_config"], before["privacy_config"]);
    const auto now_edges = edge_map(after);
    EXPECT_EQ(now_edges.count(18446744073709551615ULL), 0u);
    std::size_t changed = 0;
    for (const auto& [id, view] : seen) {
        const auto it = now_edges.find(id);
        if (it != now_edges.end() && it->second != view) ++changed;
    }
    EXPECT_EQ(changed, 0u) << "of " << seen.size() << " edges seen before";

    // A restart loads the snapshot whole: the imported graph and the kept
    // episodes come back, no fallback to the log.
    daemon.stop();
    const fs::path old_home = fs::path(daemon.home_file(".velmor")).parent_path();
    WebDaemon restarted("intelligence_enabled=true\n", {}, [&](const TempDir& home) { copy_home(old_home, home.path()); });
    ASSERT_TRUE(restarted.running()) << restarted.output();
    EXPECT_EQ(restarted.output().find("Snapshot corrupt"), std::string::npos) << restarted.output();
    const json reloaded = json::parse(ImportClient(restarted).export_document().second, nullptr, false);
    ASSERT_TRUE(reloaded.is_object());
    EXPECT_NE(find_id(reloaded["graph"]["entities"], 9101), nullptr);
    EXPECT_NE(find_id(reloaded["graph"]["edges"], 910000001), nullptr);
    std::size_t kept_episodes = 0;
    for (const json& e : reloaded["episodes"]) {
        const auto id = e["id"].get<std::uint64_t>();
        kept_episodes += id >= 1 && id <= 3000 ? 1 : 0;
    }
    EXPECT_EQ(kept_episodes, 1000u);
}

// The journal records of one daemon, imported into another whose records
// began in the same milliseconds (so share their ids): every record of both is
// kept, the open session the exporter had in front included, the counts are
// the records kept, and a restart and a second import change nothing.
TEST(DataImportWeb, AnotherDaemonsJournalIsKeptBesideThisOnesAcrossARestart) {
    const std::uint64_t t = now_ms() - 3'600'000;
    const std::string ms = std::to_string(t);
    // Each journal: one closed session and one edit of time T, and an open
    // session (the exporter's began earlier than the importer's).
    auto journal = [&](const std::string& closed_app, const std::string& open_app, std::uint64_t open_start,
                       const std::string& path) {
        return json{{"app_sessions",
                     json::array({{{"id", "sess-" + ms}, {"app_name", closed_app}, {"bundle_id", "b"}, {"start_ms", t},
                                   {"end_ms", t + 30'000}},
                                  {{"id", "sess-active"}, {"app_name", open_app}, {"bundle_id", "o"},
                                   {"start_ms", open_start}, {"end_ms", 0}}})},
                    {"file_edits", json::array({{{"id", "file-" + ms}, {"path", path}, {"basename", "x.txt"},
                                                 {"touched_ms", t}}})},
                    {"agent_claims", json::array()}}
            .dump();
    };
    auto with_journal = [](const std::string& text) {
        return [text](const TempDir& home) { home.write(".velmor/activity.json", text); };
    };
    std::string theirs;
    {
        WebDaemon a("", {}, with_journal(journal("Mail", "Safari", t + 40'000, "/p/x.txt")));
        ASSERT_TRUE(a.running()) << a.output();
        theirs = ImportClient(a).export_document().second;
    }
    json exported = json::parse(theirs, nullptr, false);
    ASSERT_TRUE(exported.is_object()) << theirs.substr(0, 300);
    ASSERT_EQ(exported["activity_sessions"].size(), 2u);
    ASSERT_EQ(exported["file_edits"].size(), 1u);
    // Their journal only: the rest of the export is not what this test is about.
    const json document = {{"format_version", "1.0"},
                           {"confirm", "IMPORT"},
                           {"activity_sessions", exported["activity_sessions"]},
                           {"file_edits", exported["file_edits"]}};

    WebDaemon b("", {}, with_journal(journal("Local", "Terminal", t + 50'000, "/local/x.txt")));
    ASSERT_TRUE(b.running()) << b.output();
    const ImportClient client(b);
    // Sessions by application: start and end (0 while open); paths; and no id twice.
    auto journal_of = [](const json& doc) {
        std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> sessions;
        std::set<std::string> paths, ids;
        bool unique = true;
        for (const json& s : doc["activity_sessions"]) {
            sessions[s["app_name"]] = {s["start_ms"], s["end_ms"]};
            unique = ids.insert(s["id"].get<std::string>()).second && unique;
        }
        for (const json& e : doc["file_edits"]) {
            paths.insert(e["path"].get<std::string>());
            unique = ids.insert(e["id"].get<std::string>()).second && unique;
        }
        return std::make_tuple(sessions, paths, unique);
    };
    const std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> expected_sessions = {
        {"Local", {t, t + 30'000}},
        {"Mail", {t, t + 30'000}},
        // Older than the importer's open session: closed when that one began.
        {"Safari", {t + 40'000, t + 50'000}},
        {"Terminal", {t + 50'000, 0}}};
    const std::set<std::string> expected_paths = {"/local/x.txt", "/p/x.txt"};

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "imported" : "imported again");
        const json reply = json::parse(client.post_import(document.dump()), nullptr, false);
        ASSERT_TRUE(reply.is_object());
        EXPECT_EQ(reply["status"], "ok") << reply.dump();
        EXPECT_EQ(reply["summary"]["activity_sessions"], 2) << reply.dump();
        EXPECT_EQ(reply["summary"]["file_edits"], 1);
        EXPECT_EQ(reply.count("errors"), 0u) << reply.dump();
        const auto [sessions, paths, unique] = journal_of(json::parse(client.export_document().second));
        EXPECT_EQ(sessions, expected_sessions);
        EXPECT_EQ(paths, expected_paths);
        EXPECT_TRUE(unique);
    }

    b.stop();
    const fs::path old_home = fs::path(b.home_file(".velmor")).parent_path();
    WebDaemon restarted("", {}, [&](const TempDir& home) { copy_home(old_home, home.path()); });
    ASSERT_TRUE(restarted.running()) << restarted.output();
    const auto [sessions, paths, unique] = journal_of(json::parse(ImportClient(restarted).export_document().second));
    EXPECT_EQ(sessions, expected_sessions);
    EXPECT_EQ(paths, expected_paths);
    EXPECT_TRUE(unique);
}

// The home's state folder on a small file system that fills: an import of
// 5,000 sessions and 5,000 edges is answered as a failed request naming what
// it could not save and counting none of it; once there is space the same
// import again saves and counts the sessions, and after a kill -9 and a
// restart each of the 5,000 is in the journal once.
TEST(DataImportWeb, AnImportIntoAFullHomeSaysSoAndTheNextImportSavesEachSessionOnce) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a small tmpfs for the home's state folder";
    std::optional<velmor::testing::StateMount> state;
    WebDaemon daemon("", {}, [&](const TempDir& home) { state.emplace(home.file(".velmor"), "size=32m,mode=0700"); });
    if (!state || !state->mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
    ASSERT_TRUE(daemon.running()) << daemon.output();
    const ImportClient client(daemon);

    constexpr int kRecords = 5000;
    const std::uint64_t start = now_ms() - 3'600'000;
    const std::string ns = std::to_string(now_ms() * 1'000'000);
    json sessions = json::array(), edges = json::array();
    for (int i = 0; i < kRecords; ++i) {
        const std::uint64_t at = start + static_cast<std::uint64_t>(i) * 600;
        sessions.push_back({{"id", "full-" + std::to_string(i)}, {"app_name", "FullDiskApp"}, {"bundle_id", "org.full"},
                            {"start_ms", at}, {"end_ms", at + 500}});
        edges.push_back({{"id", 920000000 + i}, {"src_id", 9201}, {"dst_id", 9202}, {"type", "BLOCKS"},
                         {"start_ts", std::stoull(ns) + static_cast<std::uint64_t>(i)}});
    }
    const std::string document =
        json{{"format_version", "1.0"},
             {"confirm", "IMPORT"},
             {"activity_sessions", sessions},
             {"graph", {{"entities", json::array({{{"id", 9201}, {"name", "full-src"}}, {{"id", 9202}, {"name", "full-dst"}}})},
                        {"edges", edges}}}}
            .dump();

    const std::string filler = daemon.home_file(".velmor/filler");
    velmor::testing::fill(filler);
    const auto [full_status, full] = client.post_import_answer(document);
    EXPECT_EQ(full_status, 507) << full.dump().substr(0, 600);
    ASSERT_TRUE(full.is_object()) << daemon.output();
    EXPECT_EQ(full["status"], "error");
    const std::string message = full.value("message", "");
    EXPECT_TRUE(contains(message, "the activity journal could not be written (No space left on device)")) << message;
    EXPECT_TRUE(contains(message, "the graph snapshot could not be written")) << message;
    EXPECT_EQ(full["summary"]["activity_sessions"], 0);
    EXPECT_EQ(full["summary"]["graph"], (json{{"entities", 0}, {"edges", 0}}));
    EXPECT_EQ(full["total_imported"], 0);
    EXPECT_TRUE(contains(full["errors"].dump(), "5000 of 5000 sessions not kept: held in memory only")) << full["errors"];

    fs::remove(filler);
    fs::remove(filler + ".tail");
    const auto [status, again] = client.post_import_answer(document);
    EXPECT_EQ(status, 200) << again.dump().substr(0, 600);
    ASSERT_TRUE(again.is_object()) << daemon.output();
    EXPECT_EQ(again["status"], "ok") << again.dump().substr(0, 600);
    EXPECT_EQ(again["summary"]["activity_sessions"], kRecords);

    ::kill(daemon.pid(), SIGKILL);
    daemon.stop();
    const fs::path old_home = fs::path(daemon.home_file(".velmor")).parent_path();
    WebDaemon restarted("", {}, [&](const TempDir& home) { copy_home(old_home, home.path()); });
    state.reset();
    ASSERT_TRUE(restarted.running()) << restarted.output();
    const json after = json::parse(ImportClient(restarted).export_document().second, nullptr, false);
    ASSERT_TRUE(after.is_object());
    std::map<std::string, int> seen;
    for (const json& s : after["activity_sessions"]) {
        if (s["app_name"] == "FullDiskApp") ++seen[s["id"].get<std::string>()];
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kRecords));
    int twice = 0;
    for (const auto& [id, n] : seen) twice += n > 1 ? 1 : 0;
    EXPECT_EQ(twice, 0);
}

}  // namespace
}  // namespace data_import_web
