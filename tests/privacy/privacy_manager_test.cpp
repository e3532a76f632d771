// The privacy manager: defaults, modes and the collection queries, consent,
// exclusion and categories, path redaction, and the privacy.json file with its
// bad-input handling.

#include "privacy/privacy_manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "config/env_guard.h"
#include "support/disk_faults.h"
#include "support/kept_copies.h"
#include "support/failing_allocation.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"

namespace velmor {
namespace {

namespace fs = std::filesystem;

// Runs f while gtest captures standard output, so the log lines the manager prints can be
// searched.
std::string capture(const std::function<void()>& f) {
    ::testing::internal::CaptureStdout();
    f();
    return ::testing::internal::GetCapturedStdout();
}

// The manager is one process-wide instance, so each test points HOME at a fresh folder and resets
// the configuration before and after. That keeps each test's settings from leaking into the next.
class PrivacyManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        env_.set("HOME", home_.path().string());
        manager().configure(PrivacyConfig{});
    }
    void TearDown() override { manager().configure(PrivacyConfig{}); }
    static PrivacyManager& manager() { return PrivacyManager::get_instance(); }

    testing::TempDir home_;
    testing::EnvGuard env_;
};

// Runs first in the program: until load is called, saves go to the home folder.
TEST_F(PrivacyManagerTest, FreshManagerHasTheDefaultsAndSavesUnderHome) {
    PrivacyManager& m = manager();
    EXPECT_EQ(&m, &PrivacyManager::get_instance());
    EXPECT_EQ(m.config(), PrivacyConfig{});
    EXPECT_TRUE(m.is_standard());
    EXPECT_FALSE(m.has_consent());
    // Before any load, the settings path is derived from HOME as .velmor/privacy.json.
    EXPECT_EQ(m.settings_path(), home_.file(".velmor/privacy.json"));
    // Applying the runtime mode logs it, and as the exists check shows, also saves the settings to
    // that path.
    std::string out = capture([&] { m.apply_privacy_runtime(); });
    EXPECT_NE(out.find("[INFO] [Privacy] Runtime mode: STANDARD\n"), std::string::npos) << out;
    EXPECT_TRUE(fs::exists(home_.file(".velmor/privacy.json")));

    // Without HOME there is no default path, so the path is empty and save fails.
    env_.unset("HOME");
    EXPECT_EQ(m.settings_path(), "");
    EXPECT_FALSE(m.save());
}

// The six queries combine the mode with per-category switches. Paused refuses all of them and
// minimal refuses paths and claims. Window titles need full mode plus the titles switch, and
// content needs full mode plus url or message content.
TEST_F(PrivacyManagerTest, ModeTestsAndCollectionQueriesFollowModeAndSwitches) {
    struct Case {
        const char* name;
        std::int32_t mode;
        std::function<void(PrivacyConfig&)> tweak;
        // app focus, file paths, agent claims, process details, window titles, content
        bool expected[6];
    } cases[] = {
        {"standard defaults", 1, {}, {true, true, true, true, false, false}},
        {"minimal keeps focus, refuses paths and claims", 0, {}, {true, false, false, true, false, false}},
        {"paused refuses everything", 3, {}, {false, false, false, false, false, false}},
        {"full with defaults", 2, {}, {true, true, true, true, false, false}},
        {"full with titles and urls", 2,
         [](PrivacyConfig& c) { c.window_titles = c.url_content = true; }, {true, true, true, true, true, true}},
        {"full with messages only", 2, [](PrivacyConfig& c) { c.message_content = true; },
         {true, true, true, true, false, true}},
        {"titles outside full", 1, [](PrivacyConfig& c) { c.window_titles = c.url_content = true; },
         {true, true, true, true, false, false}},
        {"switches off", 1,
         [](PrivacyConfig& c) { c.app_focus = c.file_activity = c.agent_claims = c.process_names = false; },
         {false, false, false, false, false, false}},
        // An unknown mode matches none: only the paused/minimal exclusions apply.
        {"mode 7 answers as standard", 7, {}, {true, true, true, true, false, false}},
    };
    for (const auto& c : cases) {
        PrivacyConfig config;
        config.mode = static_cast<PrivacyMode>(c.mode);
        if (c.tweak) c.tweak(config);
        manager().configure(config);
        PrivacyManager& m = manager();
        // Each mode test is true only for its own number, so mode 7 makes all four false.
        EXPECT_EQ(m.is_minimal(), c.mode == 0) << c.name;
        EXPECT_EQ(m.is_standard(), c.mode == 1) << c.name;
        EXPECT_EQ(m.is_full(), c.mode == 2) << c.name;
        EXPECT_EQ(m.is_paused(), c.mode == 3) << c.name;
        bool got[6] = {m.should_collect_app_focus(),       m.should_collect_file_paths(),
                       m.should_collect_agent_claims(),    m.should_collect_process_details(),
                       m.should_collect_window_titles(),   m.should_collect_content()};
        for (int i = 0; i < 6; ++i) EXPECT_EQ(got[i], c.expected[i]) << c.name << " query " << i;
    }
    EXPECT_STREQ(privacy_mode_to_string(static_cast<PrivacyMode>(7)), "UNKNOWN");
}

// The clock value is divided down by 10^9 and truncated to whole seconds. So
// 1'700'000'123'999'999'999 becomes 1'700'000'123, not 1'700'000'124.
TEST_F(PrivacyManagerTest, ConsentGrantStampsAndRevokePausesKeepingTheStamp) {
    testing::ManualClock clock(1'700'000'123'999'999'999ULL);
    manager().grant_consent(clock);
    PrivacyConfig c = manager().config();
    EXPECT_TRUE(manager().has_consent());
    EXPECT_EQ(c.consent_timestamp, 1'700'000'123u);
    EXPECT_TRUE(c.onboarding_complete);
    EXPECT_TRUE(manager().is_standard());

    // Revoking consent pauses collection but leaves the timestamp and the onboarding flag as they
    // were.
    manager().revoke_consent();
    c = manager().config();
    EXPECT_FALSE(manager().has_consent());
    EXPECT_TRUE(manager().is_paused());
    EXPECT_EQ(c.consent_timestamp, 1'700'000'123u);
    EXPECT_TRUE(c.onboarding_complete);
}

// The explicit list applies in full and paused mode too, is tested first, and compares whole names
// ignoring ASCII case only. The built-in private table and explicit PRIVATE entries are skipped in
// full mode. Safari, which is semi-private, is not excluded, and a PUBLIC entry does not lift a
// default-private name.
TEST_F(PrivacyManagerTest, ExclusionFollowsListThenModeThenPrivateCategoriesThenDefaults) {
    struct Case {
        const char* name;
        std::int32_t mode;
        std::vector<std::string> excluded;
        std::map<std::string, AppCategory> categories;
        const char* app;
        bool expected;
    } cases[] = {
        {"default private, any case", 1, {}, {}, "slack", true},
        {"default private in minimal", 0, {}, {}, "SIGNAL", true},
        {"full mode skips the defaults", 2, {}, {}, "Slack", false},
        {"full mode keeps the list", 2, {"Slack"}, {}, "sLaCk", true},
        {"list in paused mode", 3, {"Terminal"}, {}, "terminal", true},
        {"list needs the whole length", 1, {"Term"}, {}, "Terminal", false},
        {"semi-private never excludes", 1, {}, {}, "Safari", false},
        {"explicit private", 1, {}, {{"MyDiary", AppCategory::PRIVATE}}, "mydiary", true},
        {"explicit private skipped in full", 2, {}, {{"MyDiary", AppCategory::PRIVATE}}, "MyDiary", false},
        {"explicit public does nothing", 1, {}, {{"MyDiary", AppCategory::PUBLIC}}, "MyDiary", false},
        {"public does not lift the defaults", 1, {}, {{"Slack", AppCategory::PUBLIC}}, "Slack", true},
        {"empty name equals an empty entry", 1, {""}, {}, "", true},
        {"empty name otherwise passes", 1, {}, {}, "", false},
        {"non-ASCII bytes compare exactly", 1, {"\xC3\x89" "diteur"}, {}, "\xC3\xA9" "diteur", false},
        {"plain process", 1, {}, {}, "bash", false},
    };
    for (const auto& c : cases) {
        PrivacyConfig config;
        config.mode = static_cast<PrivacyMode>(c.mode);
        config.excluded_apps = c.excluded;
        config.app_categories = c.categories;
        manager().configure(config);
        EXPECT_EQ(manager().is_app_excluded(c.app), c.expected) << c.name;
    }
}

// The default tables are pinned entry by entry. The size checks make sure the expected sets really
// hold 24 and 17 distinct names.
TEST_F(PrivacyManagerTest, DefaultTablesAndExplicitCategories) {
    const std::unordered_set<std::string> private_apps = {
        "Messages", "WhatsApp", "Signal", "Telegram", "Discord", "Slack", "Microsoft Teams", "Zoom", "FaceTime",
        "Mail", "Microsoft Outlook", "Spark", "Thunderbird", "X", "Twitter", "Facebook", "Instagram", "Reddit",
        "Tinder", "Bumble", "Hinge", "Notes", "Obsidian", "Notion"};
    const std::unordered_set<std::string> semi_private_apps = {
        "Safari", "Google Chrome", "Firefox", "Brave", "Arc", "Spotify", "Music", "Apple Music", "Photos",
        "Lightroom", "Photoshop", "Netflix", "YouTube", "Disney+", "Kindle", "Books", "iBooks"};
    EXPECT_EQ(private_apps.size(), 24u);
    EXPECT_EQ(semi_private_apps.size(), 17u);
    EXPECT_EQ(PrivacyManager::DEFAULT_PRIVATE_APPS, private_apps);
    EXPECT_EQ(PrivacyManager::DEFAULT_SEMI_PRIVATE_APPS, semi_private_apps);

    PrivacyManager& m = manager();
    EXPECT_EQ(m.get_app_category("Safari"), AppCategory::SEMI_PRIVATE);
    // Category lookups in the default tables are case-sensitive, unlike exclusion, so lowercase
    // safari falls back to PUBLIC.
    EXPECT_EQ(m.get_app_category("safari"), AppCategory::PUBLIC);
    EXPECT_EQ(m.get_app_category("Slack"), AppCategory::PRIVATE);
    // An explicit category overrides a default one, and clearing it brings the default back.
    // Clearing a name that was never set is allowed.
    m.set_app_category("Safari", AppCategory::PRIVATE);
    m.set_app_category("Editor", AppCategory::SEMI_PRIVATE);
    m.set_app_category("Shell", AppCategory::PUBLIC);
    EXPECT_EQ(m.get_app_category("Safari"), AppCategory::PRIVATE);
    m.clear_app_category("Safari");
    m.clear_app_category("Never");
    EXPECT_EQ(m.get_app_category("Safari"), AppCategory::SEMI_PRIVATE);

    // Prunes compare exactly, case included.
    EXPECT_EQ(m.prune_app_categories({"Editor", "shell"}), 1u);
    // Prune keeps only names in the given set and returns how many it removed. Of Editor and Shell
    // only Shell goes, because shell differs in case, which gives 1.
    EXPECT_EQ(m.config().app_categories, (std::map<std::string, AppCategory>{{"Editor", AppCategory::SEMI_PRIVATE}}));

    PrivacyConfig c = m.config();
    c.excluded_apps = {"C", "A", "B", "a"};
    m.configure(c);
    EXPECT_EQ(m.prune_excluded_apps({"C", "A", "B", "a"}), 0u);
    // Excluded apps are pruned the same way and keep their relative order. A set naming every
    // entry removes none, and then keeping B, A and x from C, A, B, a leaves A, B and removes 2.
    EXPECT_EQ(m.prune_excluded_apps({"B", "A", "x"}), 2u);
    EXPECT_EQ(m.config().excluded_apps, (std::vector<std::string>{"A", "B"}));
    // An empty set removes every entry.
    EXPECT_EQ(m.prune_excluded_apps({}), 2u);
    EXPECT_TRUE(m.config().excluded_apps.empty());
}

// Redaction replaces HOME with ~ only at a path boundary, so /Users/anabel is untouched. A
// trailing slash on HOME is ignored, and a HOME of / turns any absolute path into ~/ followed by
// the rest. An empty or unset HOME, or the switch turned off, leaves paths as they are.
TEST_F(PrivacyManagerTest, RedactPathReplacesOnlyHomeAndPathsBelowIt) {
    struct Case {
        const char* home;  // nullptr: unset
        bool redact;
        const char* path;
        const char* expected;
    } cases[] = {
        {"/Users/ana", true, "/Users/ana/Documents/plan.txt", "~/Documents/plan.txt"},
        {"/Users/ana", true, "/Users/ana", "~"},
        {"/Users/ana", true, "/Users/anabel/x", "/Users/anabel/x"},
        {"/Users/ana", true, "/tmp/x", "/tmp/x"},
        {"/Users/ana", true, "~/Documents/plan.txt", "~/Documents/plan.txt"},
        {"/Users/ana/", true, "/Users/ana/x", "~/x"},
        {"/Users/ana", false, "/Users/ana/x", "/Users/ana/x"},
        {"", true, "/Users/ana/x", "/Users/ana/x"},
        {nullptr, true, "/Users/ana/x", "/Users/ana/x"},
        {"/", true, "/etc/hosts", "~/etc/hosts"},
        {"/", true, "relative/x", "relative/x"},
        {"/Users/ana", true, "", ""},
    };
    for (const auto& c : cases) {
        if (c.home) env_.set("HOME", c.home);
        else env_.unset("HOME");
        PrivacyConfig config;
        config.redact_file_paths = c.redact;
        manager().configure(config);
        std::string once = manager().redact_path(c.path);
        EXPECT_EQ(once, c.expected) << (c.home ? c.home : "(unset)") << " " << c.path;
        // Redaction must be idempotent, which every case checks on its own output.
        EXPECT_EQ(manager().redact_path(once), once) << "twice equals once: " << c.path;
    }
}

// Every field differs from its default, and both the consent timestamp and max_file_edits exceed
// 32 bits. A save-and-load round trip therefore shows that each member is written and read at full
// width.
PrivacyConfig every_field_changed() {
    PrivacyConfig c;
    c.mode = PrivacyMode::FULL;
    c.excluded_apps = {"Zed", "Alpha", "Mid"};
    c.app_categories = {{"Notes", AppCategory::PUBLIC}, {"Diary", AppCategory::PRIVATE}, {"Web", AppCategory::SEMI_PRIVATE}};
    c.retention_days = 30;
    c.max_file_edits = 12345678901ULL;
    c.redact_file_paths = false;
    c.email = c.calendar = c.browser = c.document = c.communication = true;
    c.app_focus = c.file_activity = c.agent_claims = c.process_names = c.fd_links = false;
    c.window_titles = c.url_content = c.message_content = true;
    c.consent_given = true;
    c.consent_timestamp = 18'000'000'000ULL;  // beyond 32 bits
    c.onboarding_complete = true;
    return c;
}

// Save writes two-space indented JSON with the keys sorted at each level, grouping the switches
// under collection and connectors. The file gets mode 0600 and its parent folder mode 0700.
TEST_F(PrivacyManagerTest, SaveWritesIndentedSortedJsonPrivatelyAndLoadReproducesIt) {
    const std::string path = home_.file("state/privacy.json");
    EXPECT_TRUE(manager().save(path));
    const char* expected = R"({
  "app_categories": {},
  "collection": {
    "agent_claims": true,
    "app_focus": true,
    "fd_links": true,
    "file_activity": true,
    "message_content": false,
    "process_names": true,
    "url_content": false,
    "window_titles": false
  },
  "connectors": {
    "browser": false,
    "calendar": false,
    "communication": false,
    "document": false,
    "email": false
  },
  "consent_given": false,
  "consent_timestamp": 0,
  "excluded_apps": [],
  "max_file_edits": 500,
  "mode": 1,
  "onboarding_complete": false,
  "redact_file_paths": true,
  "retention_days": 7
})";
    EXPECT_EQ(testing::read_file(path), expected);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(home_.file("state").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    const PrivacyConfig all = every_field_changed();
    manager().configure(all);
    ASSERT_TRUE(manager().save(path));
    manager().configure(PrivacyConfig{});
    ASSERT_TRUE(manager().load(path));
    // The round trip must reproduce every field. The exclusion list keeps its given order rather
    // than being sorted like the keys.
    EXPECT_EQ(manager().config(), all);
    EXPECT_EQ(manager().config().excluded_apps, (std::vector<std::string>{"Zed", "Alpha", "Mid"}));
    // After a load, the default save path becomes the file that was loaded.
    EXPECT_EQ(manager().settings_path(), path) << "later saves go where the settings were read";
}

// A load changes only the members present in the file. A mode outside the four is stored as given,
// categories merge with -1 removing an entry, and the exclusion list is replaced whole. Nested
// groups change member by member, unknown members are ignored, and a top-level array changes
// nothing yet still counts as success.
TEST_F(PrivacyManagerTest, LoadOverlaysOnlyTheMembersPresent) {
    PrivacyConfig base;
    base.excluded_apps = {"Keep"};
    base.app_categories = {{"Held", AppCategory::PRIVATE}, {"Gone", AppCategory::PUBLIC}};
    struct Case {
        const char* name;
        const char* text;
        bool result;
        std::function<void(PrivacyConfig&)> expect;  // applied to base
    } cases[] = {
        {"mode only", R"({"mode":2})", true, [](PrivacyConfig& c) { c.mode = PrivacyMode::FULL; }},
        {"mode out of the four kept", R"({"mode":9})", true, [](PrivacyConfig& c) { c.mode = static_cast<PrivacyMode>(9); }},
        {"categories merge; -1 clears", R"({"app_categories":{"New":1,"Gone":-1}})", true,
         [](PrivacyConfig& c) {
             c.app_categories.erase("Gone");
             c.app_categories["New"] = AppCategory::SEMI_PRIVATE;
         }},
        {"list replaced whole", R"({"excluded_apps":["B","A"]})", true,
         [](PrivacyConfig& c) { c.excluded_apps = {"B", "A"}; }},
        {"nested members one by one", R"({"collection":{"fd_links":false},"connectors":{"email":true}})", true,
         [](PrivacyConfig& c) {
             c.fd_links = false;
             c.email = true;
         }},
        {"unknown members ignored", R"({"colour":"blue"})", true, {}},
        {"an array changes nothing", R"([1,2])", true, {}},
    };
    for (const auto& c : cases) {
        // Each case rewrites the same file and resets to base, so no case sees another case's
        // changes.
        const std::string path = home_.write("overlay.json", c.text);
        manager().configure(base);
        // The captured log is discarded; capturing only keeps warnings out of the test output.
        capture([&] { EXPECT_EQ(manager().load(path), c.result) << c.name; });
        PrivacyConfig expected = base;
        if (c.expect) c.expect(expected);
        EXPECT_EQ(manager().config(), expected) << c.name;
    }
    manager().configure(base);
    // A missing file fails the load and leaves the settings untouched.
    EXPECT_FALSE(manager().load(home_.file("absent.json")));
    EXPECT_EQ(manager().config(), base);
}

// A member of the wrong type or out of range is skipped with a warning naming its path, such as
// excluded_apps[1] or collection.app_focus, while the other members still apply. Only unparsable
// text, including nesting too deep to parse, fails the whole load.
TEST_F(PrivacyManagerTest, BadMembersAreSkippedWithAWarningAndTheRestApplied) {
    struct Case {
        const char* name;
        std::string text;
        bool result;
        const char* log;  // fragment the log must hold
        std::function<void(PrivacyConfig&)> expect;
    } cases[] = {
        {"not JSON", "{mode: 2", false, "[ERROR] [PrivacyManager] Failed to parse privacy config: ", {}},
        {"mode as text", R"({"mode":"full","retention_days":9})", true, "member 'mode'",
         [](PrivacyConfig& c) { c.retention_days = 9; }},
        {"mode too large", R"({"mode":1e30,"consent_given":true})", true, "member 'mode'",
         [](PrivacyConfig& c) { c.consent_given = true; }},
        {"mode as fraction", R"({"mode":2.5})", true, "member 'mode'", {}},
        {"negative retention", R"({"retention_days":-1,"max_file_edits":3})", true, "member 'retention_days'",
         [](PrivacyConfig& c) { c.max_file_edits = 3; }},
        {"number among names", R"({"excluded_apps":["A",3,"B"]})", true, "member 'excluded_apps[1]'",
         [](PrivacyConfig& c) { c.excluded_apps = {"A", "B"}; }},
        {"category not an integer", R"({"app_categories":{"X":"private","Y":2}})", true, "member 'app_categories.X'",
         [](PrivacyConfig& c) { c.app_categories["Y"] = AppCategory::PRIVATE; }},
        {"boolean as number", R"({"collection":{"app_focus":0,"fd_links":false}})", true,
         "member 'collection.app_focus'", [](PrivacyConfig& c) { c.fd_links = false; }},
        {"group not an object", R"({"connectors":[true],"redact_file_paths":false})", true, "member 'connectors'",
         [](PrivacyConfig& c) { c.redact_file_paths = false; }},
        {"timestamp as text", R"({"consent_timestamp":"yesterday"})", true, "member 'consent_timestamp'", {}},
        {"control bytes in a member name are escaped", "{\"app_categories\":{\"a\\nb\":null}}", true,
         "member 'app_categories.a\\nb'", {}},
        {"deeply nested", std::string(100000, '[') + std::string(100000, ']'), false,
         "Failed to parse privacy config: ", {}},
    };
    for (const auto& c : cases) {
        const std::string path = home_.write("bad.json", c.text);
        manager().configure(PrivacyConfig{});
        bool result = false;
        std::string out = capture([&] { result = manager().load(path); });
        EXPECT_EQ(result, c.result) << c.name;
        EXPECT_NE(out.find(c.log), std::string::npos) << c.name << ": " << out;
        PrivacyConfig expected;
        if (c.expect) c.expect(expected);
        EXPECT_EQ(manager().config(), expected) << c.name;
    }
}

// Load refuses a symlink, even one to a valid file, as well as a FIFO, a folder and an oversized
// file, each time warning and leaving the defaults. The FIFO must be refused without blocking,
// since opening one for reading waits for a writer.
TEST_F(PrivacyManagerTest, ThingsThatAreNotSmallRegularFilesAreNeitherFollowedNorBlockedOn) {
    const std::string target = home_.write("real.json", R"({"mode":2})");
    const std::string link = home_.file("link.json");
    fs::create_symlink(target, link);
    const std::string fifo = home_.file("fifo.json");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string folder = home_.file("folder.json");
    fs::create_directory(folder);
    // The padding alone is kMaxSettingsBytes long, so with the braces and the mode member the file
    // is ten bytes over the limit.
    const std::string big = home_.write("big.json", "{\"mode\":2" + std::string(PrivacyManager::kMaxSettingsBytes, ' ') + "}");

    for (const std::string& path : {link, fifo, folder, big}) {
        manager().configure(PrivacyConfig{});
        bool result = true;
        std::string out = capture([&] { result = manager().load(path); });
        EXPECT_FALSE(result) << path;
        EXPECT_NE(out.find("[WARN] [PrivacyManager]"), std::string::npos) << path << ": " << out;
        EXPECT_EQ(manager().config(), PrivacyConfig{}) << path;
    }
}

// When load finds the file unusable (unparsable, not an object, or with an ill-typed member), the
// next save first moves it to a kept copy and logs that copy's name. A clean file is replaced
// without a copy, a second save keeps no second copy, and an existing privacy.json.bad is left as
// it is.
TEST_F(PrivacyManagerTest, AnUnusableFileIsKeptAsBadBeforeTheFirstSaveReplacesIt) {
    const std::string path = home_.file("privacy.json");
    // Removes copies kept by earlier cases, so the count and only_copy see only this case's copy.
    auto clear_copies = [&] {
        for (const auto& kept : velmor::testing::kept_copies(path)) fs::remove_all(kept);
    };
    struct Case {
        const char* name;
        std::string text;
        bool kept;
    } cases[] = {
        {"unparsable", "{\"mode\": 2,", true},
        {"not an object", "[]", true},
        {"ill-typed member", R"({"mode":"full"})", true},
        {"clean", R"({"mode":0})", false},
    };
    // A copy an earlier daemon kept under the old name is never touched.
    home_.write("privacy.json.bad", "kept by an earlier daemon");
    for (const auto& c : cases) {
        clear_copies();
        home_.write("privacy.json", c.text);
        manager().configure(PrivacyConfig{});
        std::string out = capture([&] {
            manager().load(path);
            EXPECT_TRUE(manager().save()) << c.name;
        });
        const std::string bad = velmor::testing::only_copy(path);
        EXPECT_EQ(velmor::testing::kept_copies(path).size(), c.kept ? 1u : 0u) << c.name;
        if (c.kept) {
            EXPECT_EQ(testing::read_file(bad), c.text) << c.name;
            EXPECT_NE(out.find("Unusable privacy config kept as " + bad + "\n"), std::string::npos)
                << c.name << ": " << out;
        }
        EXPECT_TRUE(manager().load(path)) << c.name << ": the new file is clean";
        // A second save keeps no second copy, and leaves the first as it is.
        EXPECT_TRUE(manager().save());
        EXPECT_EQ(velmor::testing::kept_copies(path).size(), c.kept ? 1u : 0u) << c.name;
        if (c.kept) {
            EXPECT_EQ(testing::read_file(bad), c.text) << c.name;
        }
    }
    EXPECT_EQ(testing::read_file(path + ".bad"), "kept by an earlier daemon");

    // A folder in the way is moved aside too, so the settings can be written.
    clear_copies();
    // A folder at the settings path cannot be loaded, and save moves it aside as a kept copy
    // before writing a regular file there.
    fs::remove(path);
    fs::create_directory(path);
    capture([&] {
        manager().load(path);
        EXPECT_TRUE(manager().save());
    });
    EXPECT_TRUE(fs::is_directory(velmor::testing::only_copy(path)));
    EXPECT_TRUE(fs::is_regular_file(path));
}

// Runtime apply logs the mode and saves to the path the settings were loaded from. A category set
// after loading therefore appears there as "Diary": 2, and nothing is written under HOME.
TEST_F(PrivacyManagerTest, RuntimeApplySavesWhereTheSettingsWereLoaded) {
    const std::string path = home_.write("data/privacy.json", R"({"mode":0})");
    capture([&] { ASSERT_TRUE(manager().load(path)); });
    manager().set_app_category("Diary", AppCategory::PRIVATE);
    std::string out = capture([&] { manager().apply_privacy_runtime(); });
    EXPECT_NE(out.find("[INFO] [Privacy] Runtime mode: MINIMAL\n"), std::string::npos) << out;
    EXPECT_NE(testing::read_file(path).find("\"Diary\": 2"), std::string::npos);
    EXPECT_FALSE(fs::exists(home_.file(".velmor/privacy.json")));

    // A failed write is reported and leaves the record alone.
    const std::string blocked = home_.write("file", "x") + "/privacy.json";
    out = capture([&] { EXPECT_FALSE(manager().save(blocked)); });
    EXPECT_NE(out.find("[ERROR] [PrivacyManager] Failed to write privacy config: " + blocked), std::string::npos) << out;
    EXPECT_TRUE(manager().is_minimal());
}

// save_if_unsaved writes only when a change has not yet reached disk. It returns true with nothing
// pending, false while the disk is full, and true once the disk heals and the write lands. After
// that it returns true without writing again, even though the file was removed.
TEST_F(PrivacyManagerTest, SettingsAFullDiskKeptFromTheirFileAreSavedOnceItHasRoom) {
    const std::string path = home_.write("data/privacy.json", R"({"mode":1})");
    capture([&] { ASSERT_TRUE(manager().load(path)); });
    EXPECT_TRUE(manager().save_if_unsaved()) << "nothing waits";
    testing::DiskFaults disk;
    // Writes under the data folder are made to fail, and the log check shows the no-space error
    // text.
    disk.fail(home_.file("data"));
    manager().set_app_category("Diary", AppCategory::PRIVATE);
    std::string out = capture([&] { EXPECT_FALSE(manager().save()); });
    EXPECT_NE(out.find("No space left on device"), std::string::npos) << out;
    out = capture([&] { EXPECT_FALSE(manager().save_if_unsaved()); });
    EXPECT_EQ(testing::read_file(path).find("Diary"), std::string::npos);
    disk.heal();
    EXPECT_TRUE(manager().save_if_unsaved());
    EXPECT_NE(testing::read_file(path).find("\"Diary\": 2"), std::string::npos);
    fs::remove(path);
    EXPECT_TRUE(manager().save_if_unsaved());
    EXPECT_FALSE(fs::exists(path)) << "saved once, not again";
}

// Settings grown past what load reads (an import's long exclusion list, years
// of categories) are written so that the next start reads them back whole:
// compact once the indented text would not fit, and without the oldest names
// once even that would not, which the record in memory then lacks too.
TEST_F(PrivacyManagerTest, SavesNeverOutgrowWhatLoadReads) {
    // Sizes are chosen against the 1 MiB load limit. For example, 80,000 apps take about 1,280,000
    // bytes indented but 880,000 compact, so only compact fits. 200,000 apps or 120,000 categories
    // cannot fit even compact, so the oldest names must be dropped.
    const std::size_t cap = PrivacyManager::kMaxSettingsBytes;
    auto names = [](const char* prefix, std::size_t n) {
        std::vector<std::string> out;
        for (std::size_t i = 0; i < n; ++i) out.push_back(prefix + std::to_string(i));
        return out;
    };
    struct Case {
        const char* name;
        std::size_t apps;        // "App<i>": 16 bytes indented, 11 compact
        std::size_t categories;  // "Cat<i>"
        bool compact;
        bool trimmed;
    } cases[] = {
        {"indented fits", 1000, 1000, false, false},
        {"only compact fits", 80'000, 0, true, false},
        {"exclusions outgrow it", 200'000, 1000, true, true},
        {"categories alone outgrow it", 0, 120'000, true, true},
    };
    const std::string path = home_.file("privacy.json");
    // The size warning is logged at most once an hour, so only the first trimmed case looks for
    // it.
    bool warned = false;  // once an hour
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PrivacyConfig settings;
        settings.mode = PrivacyMode::MINIMAL;
        settings.consent_given = true;
        settings.excluded_apps = names("App", c.apps);
        for (const std::string& n : names("Cat", c.categories)) settings.app_categories[n] = AppCategory::PRIVATE;
        manager().configure(settings);
        std::string out = capture([&] { ASSERT_TRUE(manager().save(path)); });
        const std::string text = testing::read_file(path);
        EXPECT_LE(text.size(), cap);
        // Compact output is recognised by having no newline at all.
        EXPECT_EQ(text.find('\n') == std::string::npos, c.compact);
        const PrivacyConfig saved = manager().config();
        if (!c.trimmed) {
            EXPECT_EQ(saved, settings);
        } else {
            // The newest names stay, the oldest went, and the other settings are untouched.
            const std::size_t kept = saved.excluded_apps.size() + saved.app_categories.size();
            EXPECT_LT(kept, c.apps + c.categories);
            // Exclusions are trimmed before any category, so while app names remain to drop, the
            // categories survive whole and the last app name stays last.
            if (c.apps > 0) {
                EXPECT_EQ(saved.excluded_apps.back(), settings.excluded_apps.back());
                EXPECT_EQ(saved.app_categories, settings.app_categories) << "exclusions go first";
            }
            EXPECT_EQ(saved.mode, PrivacyMode::MINIMAL);
            EXPECT_TRUE(saved.consent_given);
            if (!warned) {
                // The count in the warning is the number of names dropped across both lists
                // together.
                EXPECT_NE(out.find("[WARN] [PrivacyManager] Privacy config would be larger than 1 MiB, which no "
                                   "start reads: dropped the " +
                                   std::to_string(c.apps + c.categories - kept) + " oldest"),
                          std::string::npos)
                    << out;
                warned = true;
            }
        }
        // The next start reads back exactly what is in memory.
        manager().configure(PrivacyConfig{});
        out = capture([&] { EXPECT_TRUE(manager().load(path)); });
        EXPECT_EQ(out.find("WARN"), std::string::npos) << out;
        EXPECT_EQ(manager().config(), saved);
    }
}

// A settings file the daemon may not read is the user's all the same: kept
// aside by the save that follows, never replaced unseen.
TEST_F(PrivacyManagerTest, AFileThatCannotBeReadIsKeptAsBadBeforeTheSave) {
    // Root can read a mode-0 file, so this case cannot arise when running as root.
    if (::geteuid() == 0) GTEST_SKIP() << "root reads any file";
    const std::string path = home_.write("privacy.json", R"({"mode":0})");
    ::chmod(path.c_str(), 0);
    bool loaded = true;
    // A permission error fails the load with a warning that names the error text and the path.
    std::string out = capture([&] { loaded = manager().load(path); });
    EXPECT_FALSE(loaded);
    EXPECT_NE(out.find("[WARN] [PrivacyManager] Privacy config cannot be read (Permission denied), not read: " + path),
              std::string::npos)
        << out;
    // The unreadable file is still moved aside before the save, so the user's bytes survive. The
    // copy is made readable again only to compare its content.
    out = capture([&] { EXPECT_TRUE(manager().save()); });
    EXPECT_NE(out.find("Unusable privacy config kept as " + velmor::testing::only_copy(path)), std::string::npos) << out;
    ::chmod(velmor::testing::only_copy(path).c_str(), 0600);
    EXPECT_EQ(testing::read_file(velmor::testing::only_copy(path)), R"({"mode":0})");
}

// Memory running out while the file is read: the file is treated as unusable
// (an ERROR), the settings stay, and the save keeps the file's bytes aside.
TEST_F(PrivacyManagerTest, AFileThatCannotBeHeldInMemoryIsKeptAsBad) {
    const std::string path = home_.write("privacy.json", R"({"mode":0,"excluded_apps":["Diary"]})");
    bool loaded = true;
    std::string out = capture([&] {
        // The allocation failure is in effect only inside this capture, so the save after it runs
        // normally.
        testing::FailingAllocations fail(PrivacyManager::kMaxSettingsBytes / 2);
        loaded = manager().load(path);
    });
    EXPECT_FALSE(loaded);
    EXPECT_NE(out.find("[ERROR] [PrivacyManager] Privacy config " + path + " could not be held in memory, not read"),
              std::string::npos)
        << out;
    // The failed load leaves the defaults in place, and the save that follows still keeps the
    // file's original bytes aside.
    EXPECT_EQ(manager().config(), PrivacyConfig{});
    capture([&] { EXPECT_TRUE(manager().save()); });
    EXPECT_EQ(testing::read_file(velmor::testing::only_copy(path)), R"({"mode":0,"excluded_apps":["Diary"]})");
}

}  // namespace
}  // namespace velmor
