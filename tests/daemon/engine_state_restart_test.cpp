// The engines' state files through the real daemon (`velmord -s`): a fresh
// home's first start finds no histories and says so without an ERROR; an
// episode history holding one episode with many entity ids loads, an episode
// imported afterwards is saved beside it, and both are there at the next
// start.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "daemon_fixture.h"
#include "web_daemon.h"

namespace engine_state_restart {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using velmor::testing::TempDir;
using velmor::testing::daemon::command_output;
using velmor::testing::daemon::contains;
using velmor::testing::daemon::WebDaemon;

constexpr const char* kIntelligence = "intelligence_enabled=true\n";
// The file that once stopped every later save held 5,000,000 (38.9 MB); it
// loads and saves the same way, only slower than a test run under the
// sanitizers may take.
constexpr std::uint64_t kEntityIds = 100'000;

// Every line of the output at ERROR from one of the history engines.
std::string history_errors(const std::string& out) {
    // Scans from each "[ERROR] [" to the next newline; for a last line without one, end is npos,
    // so substr takes the rest of the output and the loop stops. ERROR lines from other components
    // are skipped.
    std::string found;
    std::size_t at = 0;
    while ((at = out.find("[ERROR] [", at)) != std::string::npos) {
        const std::size_t end = out.find('\n', at);
        const std::string line = out.substr(at, end - at);
        if (contains(line, "[AttentionEngine]") || contains(line, "[MemoryEngine]")) found += line + "\n";
        at = end;
    }
    return found;
}

// Runs inside the daemon's set-up callback, so the history file is in place before the daemon
// first reads its home. It leaves the folder owner-only and the file owner read/write.
void place_home_file(const TempDir& home, const std::string& name, const std::string& content) {
    fs::create_directories(home.path() / ".velmor");
    fs::permissions(home.path() / ".velmor", fs::perms::owner_all);
    home.write(".velmor/" + name, content);
    fs::permissions(home.path() / ".velmor" / name, fs::perms::owner_read | fs::perms::owner_write);
}

// A token-less import from the daemon's own page.
std::string post_import(const WebDaemon& daemon, const std::string& body) {
    // The body goes through a scratch file because --data-binary @file sends its bytes unchanged.
    const std::string file = daemon.scratch().write("import.json", body);
    // -q, given first, stops curl reading a config file. HOME points at the scratch folder. The
    // Origin header names the daemon's own loopback port, and --max-time bounds a hung request to
    // 60 seconds.
    return command_output("HOME=" + daemon.scratch().path().string() +
                          " curl -q -s --max-time 60 -X POST -H 'Content-Type: application/json' -H 'Origin: "
                          "http://127.0.0.1:" +
                          std::to_string(daemon.port()) + "' --data-binary @" + file + " " +
                          daemon.url("/api/v1/data/import"));
}

// The first start in an empty home should report each missing history at INFO, not at ERROR.
TEST(EngineStateRestart, AFreshHomeFindsNoHistoriesAndLogsNoErrorForThem) {
    WebDaemon daemon(kIntelligence);
    ASSERT_TRUE(daemon.running()) << daemon.output();
    const std::string out = daemon.stop().out;
    EXPECT_TRUE(contains(out, "[INFO] [AttentionEngine] No attention history at " +
                                  daemon.home_file(".velmor/attention_history.json") + " yet, starting empty"))
        << out;
    EXPECT_TRUE(contains(out, "[INFO] [MemoryEngine] No episode history at " +
                                  daemon.home_file(".velmor/episode_history.json") + " yet, starting empty"))
        << out;
    // An empty string means neither engine logged any ERROR line during the whole run.
    EXPECT_EQ(history_errors(out), "");
    // The shutdown wrote both, empty.
    EXPECT_EQ(velmor::testing::read_file(daemon.home_file(".velmor/attention_history.json")), "[]");
    EXPECT_EQ(velmor::testing::read_file(daemon.home_file(".velmor/episode_history.json")), "[]");
}

// The first daemon loads the wide episode and receives an import, and its shutdown save must hold
// both. The second daemon must then load and save both again.
TEST(EngineStateRestart, AnEpisodeWithManyEntityIdsLoadsAndWhatIsImportedAfterItIsKept) {
    json wide = {{"belief_ids", json::array()},
                 {"causal_chain", json::array()},
                 {"conclusion", ""},
                 {"description", "one episode, many entities"},
                 {"end_time_ns", 0},
                 {"entity_ids", json::array()},
                 {"experience_signature", ""},
                 {"id", 1},
                 {"investigation_ids", json::array()},
                 {"lessons_learned", json::array()},
                 {"patterns_discovered", json::array()},
                 {"relationship_ids", json::array()},
                 {"severity", 0.5},
                 {"similar_episode_ids", json::array()},
                 {"similarity_score", 0.0},
                 {"start_time_ns", 1'700'000'000'000'000'000ULL},
                 {"status", 0},
                 {"title", "wide"}};
    // The ids run from 1,000,000 to 1,099,999, so all kEntityIds of them are distinct.
    for (std::uint64_t i = 0; i < kEntityIds; ++i) wide["entity_ids"].push_back(1'000'000 + i);
    const std::string history = json::array({wide}).dump();

    // This is declared outside the block so the text survives after the first daemon is destroyed
    // at the closing brace.
    std::string saved;
    {
        WebDaemon first(kIntelligence, {},
                        [&](const TempDir& home) { place_home_file(home, "episode_history.json", history); });
        ASSERT_TRUE(first.running()) << first.output();
        EXPECT_TRUE(contains(first.output(), "Loaded 1 episode history entries from")) << first.output();
        // Parsing with exceptions off turns a malformed reply into a discarded value, so the test
        // fails on the status check instead of throwing.
        const json reply = json::parse(
            post_import(first, R"({"format_version":"1.0","confirm":"IMPORT",)"
                               R"("episodes":[{"id":7,"title":"after the wide one","causal_chain":["a","b"]}]})"),
            nullptr, false);
        EXPECT_EQ(reply.value("status", ""), "ok") << reply.dump();
        const std::string out = first.stop().out;
        EXPECT_EQ(history_errors(out), "");
        EXPECT_TRUE(contains(out, "Saved episode history to " + first.home_file(".velmor/episode_history.json")))
            << out;
        saved = velmor::testing::read_file(first.home_file(".velmor/episode_history.json"));
    }
    // A discarded parse is not an array, so the assertion stops here and prints the start of the
    // file.
    const json file = json::parse(saved, nullptr, false);
    ASSERT_TRUE(file.is_array()) << saved.substr(0, 300);
    // The loaded episode must stay first and the imported one come after it.
    ASSERT_EQ(file.size(), 2u);
    // The first episode must come back with all its entity ids, not a truncated list.
    EXPECT_EQ(file[0]["entity_ids"].size(), kEntityIds);
    EXPECT_EQ(file[1]["id"], 7);

    // The second daemon starts from the exact bytes the first one saved.
    WebDaemon second(kIntelligence, {},
                     [&](const TempDir& home) { place_home_file(home, "episode_history.json", saved); });
    ASSERT_TRUE(second.running()) << second.output();
    // Two entries must load: the saved file must be readable, not just written.
    EXPECT_TRUE(contains(second.output(), "Loaded 2 episode history entries from")) << second.output();
    const std::string out = second.stop().out;
    EXPECT_EQ(history_errors(out), "");
    // The second shutdown rewrites the file, and both episodes must survive in the same order.
    const json again = json::parse(velmor::testing::read_file(second.home_file(".velmor/episode_history.json")),
                                   nullptr, false);
    ASSERT_TRUE(again.is_array());
    ASSERT_EQ(again.size(), 2u);
    EXPECT_EQ(again[1]["title"], "after the wide one");
    EXPECT_EQ(again[0]["entity_ids"].size(), kEntityIds);
}

}  // namespace
}  // namespace engine_state_restart
