// Every route and socket command that saves state and answers, with the
// home's state folder failing each write as a full disk does: each answers
// the failure (507, the file it could not write and why), the change waits in
// memory until the store's next save writes it once space is back, and the
// same request then succeeds.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "activity/activity_store.h"
#include "config/env_guard.h"
#include "event_bus/event_bus.h"
#include "graph/temporal_graph.h"
#include "ipc/engine_query_service.h"
#include "perception/memory_engine.h"
#include "privacy/privacy_manager.h"
#include "query/query_engine.h"
#include "reasoning/learning_engine.h"
#include "support/disk_faults.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"
#include "web/local_request.h"
#include "web/web_handler.h"

namespace velmor::web {
namespace save_failure_routes_test {

using Json = nlohmann::json;

// A fixed instant, so session times in the journal and the import are exact. kNowMs is the same
// instant in milliseconds (1.7e18 ns / 1e6 = 1.7e12 ms).
constexpr std::uint64_t kNowNs = 1'700'000'000'000'000'000ULL;
constexpr std::uint64_t kNowMs = kNowNs / 1'000'000;
constexpr const char* kToken = "save-token";
// Each route's expected message is its own prefix followed by this text for the disk error.
constexpr const char* kNoSpace = "(No space left on device)";

// A reply as its door gives it: the HTTP status (0 for the socket) and the body.
struct Answer {
    // Socket replies carry no HTTP status, so 0 marks an answer that came from the socket command.
    int status = 0;
    Json body;
};

// The JSON file at `path`, or null when there is none that parses.
Json file_json(const std::string& path) {
    // A missing file gives null. A file that fails to parse gives nlohmann's discarded value,
    // because exceptions are off; is_object() rejects both.
    if (!std::filesystem::exists(path)) return nullptr;
    return Json::parse(velmor::testing::read_file(path), nullptr, false);
}

class FullHome : public ::testing::Test {
protected:
    FullHome() {
        // HOME and the XDG variables point into the temp home, so the state folder and the
        // application entry below are found there.
        env.set("HOME", home.path().string());
        env.set("XDG_DATA_HOME", home.file("share"));
        env.set("XDG_DATA_DIRS", home.file("system-share"));
        // The exclusion case posts "text editor" and expects the name saved as "Text Editor", the
        // Name this entry gives.
        home.write("share/applications/editor.desktop", "[Desktop Entry]\nType=Application\nName=Text Editor\n");
        std::filesystem::create_directories(state());
        // PrivacyManager is process-wide, so it is reset to defaults and then loaded from this
        // test's own state folder.
        PrivacyManager::get_instance().configure(PrivacyConfig{});
        PrivacyManager::get_instance().load(state_file("privacy.json"));
        {
            // The graph's mutex is held while adding entity 100, "make". The FEEDBACK command
            // names this entity, and the snapshot check expects exactly one entity.
            std::lock_guard lock(graph.get_mutex());
            graph.get_or_create_entity(100, "make", 5);
        }
        // The snapshot path and the learning engine are shared by the socket command and the web
        // routes, so both doors write the same files.
        engine.snapshot_path = state_file("velmor.snapshot");
        engine.learning_engine = &learning;
        handler.set_clock(clock);
        handler.graph = &graph;
        handler.activity_store = &journal;
        handler.learning_engine = &learning;
    }
    // The privacy singleton is reset so later tests do not inherit this test's saved settings.
    ~FullHome() override {
        PrivacyManager::get_instance().configure(PrivacyConfig{});
        // The scorer's weights are process-wide: later tests rank with the defaults.
        learning.reset_to_defaults();
    }

    // DiskFaults fails this folder, so every save below that writes state here fails while the
    // fault is on.
    std::string state() const { return home.file(".velmor"); }
    std::string state_file(const std::string& name) const { return state() + "/" + name; }

    // The token is sent only for routes that need it. A body that fails to parse gives a discarded
    // value, not an exception.
    Answer post(const std::string& path, const std::string& body, bool token = false) {
        WebRequest r = velmor::testing::local_request("POST", path, body);
        if (token) r.headers["X-Velmor-Token"] = kToken;
        const WebResponse response = handler.handle_request(r);
        return {response.status, Json::parse(response.body, nullptr, false)};
    }
    // prepare returns a callable; calling it produces the reply text.
    Answer command(const std::string& text) { return {0, Json::parse(socket.prepare(text)(), nullptr, false)}; }

    static bool privacy_on_disk(const std::function<bool(const Json&)>& holds) {
        const Json saved = file_json(PrivacyManager::get_instance().settings_path());
        return saved.is_object() && holds(saved);
    }
    std::uint64_t feedback_on_disk() const {
        const Json saved = file_json(state_file("learning.json"));
        // A missing count reads as 0, as does a file that is absent or not an object.
        return saved.is_object() ? saved.value("feedback_count", std::uint64_t{0}) : 0;
    }
    std::size_t sessions_on_disk(const std::string& id) const {
        const Json saved = file_json(state_file("activity.json"));
        std::size_t n = 0;
        if (!saved.is_object()) return n;
        // An empty id counts every session; otherwise only sessions with that id are counted.
        for (const Json& s : saved.value("app_sessions", Json::array())) n += id.empty() || s.value("id", "") == id ? 1 : 0;
        return n;
    }

    velmor::testing::TempDir home;
    velmor::testing::EnvGuard env;
    velmor::testing::ManualClock clock{kNowNs};
    event_bus::EventBus bus;
    TemporalGraph graph{3600, 0.0f, clock, std::chrono::milliseconds(1)};
    // home is declared earlier, so its folder exists when the journal and weights are given their
    // paths.
    activity::ActivityStore journal{state_file("activity.json"), clock};
    learning::LearningEngine learning{bus, state_file("learning.json"), clock};
    query::QueryEngine engine{graph, clock};
    ipc::EngineQueryService socket{engine};
    WebHandler handler{nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                       home.path().string(), kToken};
};

TEST_F(FullHome, EverySaveThatFailsIsAnsweredAsAFailureAndItsChangeIsSavedOnceSpaceIsBack) {
    // A journal on disk for the deletion to remove.
    journal.record_app_focus("Editor", "org.ed", kNowMs - 120'000);
    journal.record_app_focus("Terminal", "org.term", kNowMs - 60'000);
    ASSERT_TRUE(journal.save());
    ASSERT_EQ(sessions_on_disk(""), 2u);

    const std::string settings = "privacy settings not saved: the privacy settings file could not be written ";
    // One imported session that runs from 10 to 5 minutes before the fixed now.
    const std::string import_doc = R"({"format_version":"1.0","activity_sessions":[{"id":"imported-1","app_name":"Mail",
        "start_ms":)" + std::to_string(kNowMs - 600'000) + R"(,"end_ms":)" + std::to_string(kNowMs - 300'000) + "}]}";
    PrivacyManager& privacy = PrivacyManager::get_instance();
    const auto save_settings = [&] { EXPECT_TRUE(privacy.save()); };
    const auto save_journal = [&] { EXPECT_TRUE(journal.save()); };
    const auto save_weights = [&] { EXPECT_TRUE(learning.save_to_disk()); };

    // Cases run in order and share state. Feedback first reaches count 1 and then 2 on its repeat,
    // so the failed FEEDBACK command leaves 3 waiting in memory, and that is the count its next
    // save must write.
    struct Case {
        const char* name;
        std::function<Answer()> ask;
        std::string not_saved;           // the failure's message
        std::function<void()> next_save;  // the store's next save, once space is back
        std::function<bool()> on_disk;    // whether the file holds the change
    } cases[] = {
        {"settings update", [&] { return post("/api/v1/privacy/config", R"({"retention_days":3})"); },
         settings + kNoSpace, save_settings,
         [] { return privacy_on_disk([](const Json& s) { return s.value("retention_days", 0) == 3; }); }},
        {"consent", [&] { return post("/api/v1/privacy/consent", "{}"); }, settings + kNoSpace, save_settings,
         [] { return privacy_on_disk([](const Json& s) { return s.value("consent_given", false); }); }},
        {"pause", [&] { return post("/api/v1/privacy/pause", "{}"); }, settings + kNoSpace, save_settings,
         [] { return privacy_on_disk([](const Json& s) { return s.value("mode", -1) == 3; }); }},
        {"exclusion", [&] { return post("/api/v1/privacy/exclude", R"({"app":"text editor"})"); },
         settings + kNoSpace, save_settings,
         [] { return privacy_on_disk([](const Json& s) { return s.value("excluded_apps", Json()) == Json::array({"Text Editor"}); }); }},
        {"category", [&] { return post("/api/v1/privacy/app-category", R"({"app":"Text Editor","category":2})"); },
         settings + kNoSpace, save_settings,
         [] { return privacy_on_disk([](const Json& s) { return s.value("app_categories", Json::object()).value("Text Editor", -1) == 2; }); }},
        {"journal deletion", [&] { return post("/api/v1/privacy/delete", "{}", true); },
         std::string("deletion not saved: the activity journal could not be written ") + kNoSpace, save_journal,
         [&] { return std::filesystem::exists(state_file("activity.json")) && sessions_on_disk("") == 0; }},
        {"feedback", [&] { return post("/api/v1/feedback", R"({"event_id":"e1","rating":1})"); },
         std::string("feedback not saved: the learning weights file could not be written ") + kNoSpace, save_weights,
         [&] { return feedback_on_disk() == 1; }},
        {"data import", [&] { return post("/api/v1/data/import", import_doc, true); },
         std::string("import not saved: the activity journal could not be written ") + kNoSpace, save_journal,
         [&] { return sessions_on_disk("imported-1") == 1; }},
        {"FEEDBACK command", [&] { return command("FEEDBACK correct FOR make"); },
         std::string("feedback not saved: the learning weights file could not be written ") + kNoSpace, save_weights,
         [&] { return feedback_on_disk() == 3; }},
        {"SNAPSHOT command", [&] { return command("SNAPSHOT"); },
         "Snapshot write failed: No space left on device",
         [&] { EXPECT_TRUE(graph.snapshot(engine.snapshot_path)); },
         [&] {
             TemporalGraph loaded(3600, 0.0f, clock, std::chrono::milliseconds(1));
             return loaded.load_snapshot(engine.snapshot_path) && loaded.entities.size() == 1;
         }},
    };

    // The fault stays in place until heal is called, so each case fails only its first request.
    velmor::testing::DiskFaults faults;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Socket cases are told apart by names ending in "command", because their answers carry
        // status 0 instead of 507 or 200.
        const bool socket_command = std::string(c.name).ends_with("command");
        faults.fail(state());
        const Answer failed = c.ask();
        EXPECT_EQ(failed.status, socket_command ? 0 : 507);
        ASSERT_TRUE(failed.body.is_object());
        EXPECT_EQ(failed.body.value("status", ""), "error");
        EXPECT_EQ(failed.body.value("message", ""), c.not_saved);
        // The failed save must leave the file without the change even though memory already holds
        // it.
        EXPECT_FALSE(c.on_disk());

        faults.heal();
        // The waiting change is written by the store's own next save, with no repeat of the
        // request.
        c.next_save();
        EXPECT_TRUE(c.on_disk());
        // The same request, sent again with space back, must now answer ok.
        const Answer again = c.ask();
        EXPECT_EQ(again.status, socket_command ? 0 : 200);
        EXPECT_EQ(again.body.value("status", ""), "ok") << again.body.dump();
    }
}

}  // namespace save_failure_routes_test
}  // namespace velmor::web
