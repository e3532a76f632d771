// Episodes imported through the data import route, past what the episode
// history file may hold: the file the import saves is one the next start
// reads back, holding the newest episodes whole, and a later import still
// saves.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

#include "config/env_guard.h"
#include "event_bus/event_bus.h"
#include "perception/memory_engine.h"
#include "privacy/privacy_manager.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"
#include "web/local_request.h"
#include "web/web_handler.h"

namespace velmor::web {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Json = nlohmann::json;
// The import route needs this token in the header that import sets. It matches the token the
// handler is built with.
constexpr const char* kToken = "import-token";
// 32 KiB, or 32,768 bytes. The same cap is given to each engine and checked against the saved
// file's size.
constexpr std::uint64_t kCap = 32 << 10;

class EpisodeImportHistory : public ::testing::Test {
protected:
    // HOME and the privacy file both point into the temporary directory. The privacy singleton is
    // reset to its default configuration here and again in the destructor, so no test leaks
    // settings into another.
    EpisodeImportHistory() {
        env.set("HOME", dir.file("home"));
        PrivacyManager::get_instance().configure(PrivacyConfig{});
        PrivacyManager::get_instance().load(dir.file("privacy.json"));
        handler.set_clock(clock);
        handler.memory_engine = &memory;
        memory.set_persist_path(path);
    }
    ~EpisodeImportHistory() override { PrivacyManager::get_instance().configure(PrivacyConfig{}); }

    // The reply and what was logged while it was made.
    std::pair<Json, std::string> import(const Json& episodes) {
        WebRequest r = velmor::testing::local_request(
            "POST", "/api/v1/data/import", Json{{"format_version", "1.0"}, {"episodes", episodes}}.dump());
        r.headers["X-Velmor-Token"] = kToken;
        ::testing::internal::CaptureStdout();
        const WebResponse response = handler.handle_request(r);
        const std::string log = ::testing::internal::GetCapturedStdout();
        return {Json::parse(response.body), log};
    }

    static Json episode(std::uint64_t id) {
        return Json{{"id", id},
                    {"title", "imported " + std::to_string(id)},
                    {"description", std::string(120, 'd')},
                    {"causal_chain", {"cause", "effect"}},
                    {"entity_ids", {id, id + 1}}};
    }

    // A new engine on the same file, as the next start builds it.
    std::string restart(memory::MemoryEngine& engine) {
        ::testing::internal::CaptureStdout();
        // Loading from the same path is what a new start does. Its log is returned so the tests
        // can check for warnings.
        engine.load_episodes(path);
        return ::testing::internal::GetCapturedStdout();
    }

    velmor::testing::TempDir dir;
    velmor::testing::EnvGuard env;
    velmor::testing::ManualClock clock;
    event_bus::EventBus bus;
    std::string path = dir.file("episode_history.json");
    memory::MemoryEngine memory{bus, "", clock, kCap};
    // Only the root directory and the token are supplied. The memory engine is attached after
    // construction.
    WebHandler handler{nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                       dir.path().string(), kToken};
};

TEST_F(EpisodeImportHistory, AnImportPastTheFilesCapIsSavedWithItsNewestAndReadBackAfterARestart) {
    Json episodes = Json::array();
    for (std::uint64_t id = 1; id <= 200; ++id) episodes.push_back(episode(id));
    const auto [reply, log] = import(episodes);
    EXPECT_EQ(reply["status"], "ok") << reply.dump();
    EXPECT_EQ(reply["summary"]["episodes"], 200);
    // Asserted first, so the count is parsed only when the message is present. 9 is the length of
    // "Left the ".
    ASSERT_THAT(log, HasSubstr("[WARN] [MemoryEngine] Left the "));
    const std::size_t left_out = std::stoul(log.substr(log.find("Left the ") + 9));
    EXPECT_THAT(log, HasSubstr("Left the " + std::to_string(left_out) + " oldest of 200 episode history entries out of " +
                               path + ": with them it would be larger than 32 KiB"));
    EXPECT_THAT(log, HasSubstr("Saved episode history to " + path));
    // The saved file never exceeds the cap, and at least one episode had to be left out for the
    // test to mean anything.
    EXPECT_LE(velmor::testing::read_file(path).size(), kCap);
    ASSERT_GT(left_out, 0u);

    memory::MemoryEngine restarted(bus, "", clock, kCap);
    const std::string load_log = restart(restarted);
    EXPECT_THAT(load_log, HasSubstr("Loaded " + std::to_string(200 - left_out) + " episode history entries"));
    EXPECT_THAT(load_log, Not(HasSubstr("WARN")));
    const auto history = restarted.get_history();
    ASSERT_EQ(history.size(), 200 - left_out);
    for (std::size_t i = 0; i < history.size(); ++i) {
        // The kept episodes are the newest, without gaps. Leaving out n of them keeps ids n+1
        // through 200, in order.
        EXPECT_EQ(history[i].id, left_out + 1 + i);
    }
    EXPECT_EQ(history.back().title, "imported 200");
    EXPECT_EQ(history.back().causal_chain, (std::vector<std::string>{"cause", "effect"}));
    EXPECT_EQ(history.back().entity_ids, (std::vector<std::uint64_t>{200, 201}));

    // An episode imported after the restart is saved with the rest, and is
    // there after the next one.
    handler.memory_engine = &restarted;
    // The new engine is given the save path explicitly before the second import.
    restarted.set_persist_path(path);
    const auto [again, again_log] = import(Json::array({episode(500)}));
    EXPECT_EQ(again["summary"]["episodes"], 1) << again.dump();
    EXPECT_THAT(again_log, HasSubstr("Saved episode history to " + path));
    memory::MemoryEngine third(bus, "", clock, kCap);
    // A third engine loading the file proves the later import was saved alongside the kept ones
    // and stays within the cap.
    restart(third);
    ASSERT_TRUE(third.get_episode(500));
    EXPECT_EQ(third.get_history().back().id, 500u);
    EXPECT_LE(velmor::testing::read_file(path).size(), kCap);
}

}  // namespace
}  // namespace velmor::web
