// The journal of the real daemon (`velmord -s`) across a restart: sessions
// imported over HTTP with the token, some of them again with changes, come
// back from the next start on the same home as the import left them.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "daemon_fixture.h"
#include "web_daemon.h"
#include "support/kept_copies.h"

namespace journal_restart {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using velmor::testing::TempDir;
using velmor::testing::daemon::command_output;
using velmor::testing::daemon::WebDaemon;
using velmor::testing::daemon::copy_home;
using velmor::testing::daemon::now_ms;

// The daemon is given this token through its config line (api_token=), and the curl helper sends
// it in the X-Velmor-Token header on every request.
constexpr const char* kToken = "journal-restart-test-token";
constexpr std::size_t kSessions = 2'500;  // more than two of the journal's import batches



// Runs curl with HOME set to the daemon's scratch directory and returns what curl printed; -q
// keeps curl from reading any .curlrc, and the 60-second limit leaves room for the large imports.
std::string curl(const WebDaemon& daemon, const std::string& args) {
    return command_output("HOME=" + daemon.scratch().path().string() + " curl -q -s --max-time 60 -H 'X-Velmor-Token: " +
                          kToken + "' " + args);
}

// The document goes through a file in the scratch directory and --data-binary @file, so the JSON
// never passes through shell quoting. The reply is parsed with exceptions off: a reply that is not
// JSON becomes a discarded value, which fails the callers' is_object() checks instead of throwing.
json import(const WebDaemon& daemon, const json& document, const std::string& name) {
    const std::string file = daemon.scratch().write(name, document.dump());
    return json::parse(curl(daemon, "-X POST -H 'Content-Type: application/json' --data-binary @" + file + " " +
                                        daemon.url("/api/v1/data/import")),
                       nullptr, false);
}

// The imported sessions ("journal-test-" ids) the export shows, by id.
std::map<std::string, json> imported_sessions(const WebDaemon& daemon) {
    // A reply that is not JSON parses to a discarded value, which is not an object, so the map
    // comes back empty and the size checks fail.
    const json doc = json::parse(curl(daemon, daemon.url("/api/v1/data/export")), nullptr, false);
    std::map<std::string, json> out;
    if (!doc.is_object()) return out;
    for (const json& s : doc["activity_sessions"]) {
        const std::string id = s.value("id", "");
        // rfind with position 0 is a starts-with test, so sessions the daemon records on its own
        // are left out of the map.
        if (id.rfind("journal-test-", 0) == 0) out[id] = s;
    }
    return out;
}

TEST(JournalRestart, ImportedSessionsComeBackFromTheNextStart) {
    const std::string config = "api_token=" + std::string(kToken) + "\n";
    WebDaemon daemon(config);
    ASSERT_TRUE(daemon.running()) << daemon.output();

    // Sessions begin six hours back and sit 5 s apart, each 4 s long: the last, i = 2499, starts
    // 12,495,000 ms after the first and ends at 12,499,000 ms, about 3.5 hours in, so all of them
    // lie in the past.
    const std::uint64_t first = now_ms() - 6 * 3'600'000;
    json sessions = json::array();
    for (std::size_t i = 0; i < kSessions; ++i) {
        const std::uint64_t start = first + i * 5'000;
        // The names repeat over 13 values (i % 13), so many sessions share one app_name and only
        // the id tells them apart.
        sessions.push_back({{"id", "journal-test-" + std::to_string(i)},
                            {"app_name", "Imported " + std::to_string(i % 13)},
                            {"bundle_id", "org.imported"},
                            {"start_ms", start},
                            {"end_ms", start + 4'000}});
    }
    json reply = import(daemon, {{"format_version", "1.0"}, {"activity_sessions", sessions}}, "first.json");
    ASSERT_TRUE(reply.is_object());
    EXPECT_EQ(reply["status"], "ok") << reply.dump();
    EXPECT_EQ(reply["summary"]["activity_sessions"], kSessions);

    // The first hundred again, each a second longer: updated, not added.
    json again = json::array();
    for (std::size_t i = 0; i < 100; ++i) {
        json s = sessions[i];
        // An end of start + 4000 becomes start + 5000. sessions[i] is overwritten too, so the
        // final comparison expects the changed values.
        s["end_ms"] = s["end_ms"].get<std::uint64_t>() + 1'000;
        sessions[i] = s;
        again.push_back(s);
    }
    reply = import(daemon, {{"format_version", "1.0"}, {"activity_sessions", again}}, "again.json");
    ASSERT_TRUE(reply.is_object());
    // The summary counts the 100 sessions sent, while the export still holding exactly kSessions
    // shows that they replaced their earlier versions.
    EXPECT_EQ(reply["summary"]["activity_sessions"], 100);
    EXPECT_EQ(imported_sessions(daemon).size(), kSessions);

    daemon.stop();
    // home_file gives the path of .velmor inside the home, so its parent is the home directory
    // itself.
    const fs::path old_home = fs::path(daemon.home_file(".velmor")).parent_path();
    // The third argument prepares the new home before the start, here by copying every file the
    // stopped daemon left behind.
    WebDaemon restarted(config, {}, [&](const TempDir& home) { copy_home(old_home, home.path()); });
    ASSERT_TRUE(restarted.running()) << restarted.output();
    // The restart must have read the journal without reporting it malformed.
    EXPECT_EQ(restarted.output().find("Malformed journal"), std::string::npos) << restarted.output();
    // kept_copies must find nothing beside activity.json after the restart.
    EXPECT_TRUE(velmor::testing::kept_copies(restarted.home_file(".velmor/activity.json")).empty());

    const auto back = imported_sessions(restarted);
    ASSERT_EQ(back.size(), kSessions);
    std::size_t differing = 0;
    for (const json& s : sessions) {
        const auto it = back.find(s["id"].get<std::string>());
        // Whole objects are compared, so a missing id or any changed member, such as an end_ms
        // without its extra second, counts as one difference.
        if (it == back.end() || it->second != s) ++differing;
    }
    EXPECT_EQ(differing, 0u);
}

}  // namespace
}  // namespace journal_restart
