// The privacy routes through the whole router over a real journal, identity
// and settings file in a private home: the configuration view and its
// pruning, the installed applications, the settings update and its refusals,
// consent, pause, exclusions, categories, the inventory, journal export and
// deletion, and the body readers on their own.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "activity/activity_store.h"
#include "config/env_guard.h"
#include "privacy/privacy_manager.h"
#include "support/journal_fixture.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"
#include "util/identity.h"
#include "web/privacy_body.h"
#include "web/web_handler.h"

namespace velmor::web {
namespace privacy_routes_test {

using nlohmann::json;

// The header token for the privacy routes' strict check.
constexpr const char* kToken = "privacy-token";
// Set as the handler's cors_origin. Even so, privacy POSTs from it are refused unless they carry
// the header token.
constexpr const char* kForeignOrigin = "http://app.example:8080";
// All journal times and the consent stamp are measured from this fixed instant in milliseconds.
constexpr std::uint64_t kNowMs = 1'700'000'000'000;
// One day in milliseconds: 24 × 60 × 60 × 1000.
constexpr std::uint64_t kDayMs = 86'400'000;

constexpr const char* kUpdated = R"({"status":"ok","message":"privacy settings updated"})";
constexpr const char* kUnknownApp =
    R"({"status":"error","message":"app must be installed on this Mac or already observed by Velmor"})";

// Puts the message into the JSON text without escaping it, so it is only used with messages that
// contain no quotes or backslashes.
std::string err(const std::string& message) { return R"({"status":"error","message":")" + message + "\"}"; }

// Returns 0 when the file is missing. A missing file therefore fails a 0600 check as a mismatch
// instead of stopping the test.
unsigned mode_bits(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

class PrivacyRoutes : public ::testing::Test {
protected:
    // HOME and the two XDG variables point at the private home, so the installed-app scan finds
    // only the two desktop entries written here.
    PrivacyRoutes() {
        env.set("HOME", home.path().string());
        env.set("XDG_DATA_HOME", home.file("share"));
        env.set("XDG_DATA_DIRS", home.file("system-share"));
        home.write("share/applications/editor.desktop", "[Desktop Entry]\nType=Application\nName=Text Editor\n");
        home.write("system-share/applications/term.desktop", "[Desktop Entry]\nType=Application\nName=Terminal\n");
        // The manual clock is set in nanoseconds: kNowMs × 1,000,000.
        clock.set_now_ns(kNowMs * 1'000'000);

        velmor::testing::JournalRecords records;
        // The expected observed list is Google Chrome, Safari, Slack: the Safari path becomes its
        // bare name, and loginwindow and the empty name are left out.
        records.sessions = {
            {"", "Slack", "com.slack", kNowMs - kDayMs, kNowMs - kDayMs + 60'000},
            {"", "/Applications/Safari.app", "com.apple.safari", kNowMs - 2 * kDayMs, kNowMs - 2 * kDayMs + 60'000},
            {"", "Google Chrome", "com.google.chrome", kNowMs - 3 * kDayMs, kNowMs - 3 * kDayMs + 60'000},
            {"", "loginwindow", "com.apple.loginwindow", kNowMs - kDayMs, kNowMs - kDayMs + 1000},
            {"", "", "", kNowMs - kDayMs, kNowMs - kDayMs + 1000},
        };
        // The journal and identity write inside .velmor, so the folder must exist before they are
        // built.
        std::filesystem::create_directories(home.path() / ".velmor");
        journal = velmor::testing::load_journal(home.file(".velmor/activity.json"), records, clock);
        identity = std::make_unique<identity::LocalIdentity>(home.file(".velmor/identity.json"));
        // ensure() creates the identity file, so the inventory and reset tests find an id on disk.
        identity->ensure();
        handler = make_handler(journal.get(), identity.get());

        // The manager is process-wide: point its saves at this test's home
        // and start from the default record.
        privacy.load(settings_path());
        privacy.configure(PrivacyConfig{});
    }

    // A null store or identity lets the tests reach the replies given when the journal or the
    // identity is missing.
    std::unique_ptr<WebHandler> make_handler(activity::ActivityStore* store, identity::LocalIdentity* id) {
        auto h = std::make_unique<WebHandler>(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, store, id,
                                              nullptr, nullptr, home.file("web"), kToken);
        h->cors_origin = kForeignOrigin;
        h->set_clock(clock);
        return h;
    }

    // The settings file used by the manager after the fixture's load call; the tests remove it to
    // see whether a call saves.
    std::string settings_path() const { return home.file(".velmor/privacy.json"); }
    json saved_settings() const { return json::parse(velmor::testing::read_file(settings_path())); }

    // A null origin sends no Origin header. token adds the header token. local picks between a
    // loopback owner client and a foreign address that is not the owner.
    struct Send {
        Send(std::string method, std::string path, std::string body = {}, const char* origin = nullptr,
             bool token = false, bool local = true)
            : method(std::move(method)), path(std::move(path)), body(std::move(body)), origin(origin), token(token),
              local(local) {}
        std::string method;
        std::string path;
        std::string body;
        const char* origin;
        bool token;
        bool local;  // a loopback client of the daemon's own user
    };
    // Builds the WebRequest directly, so the client address and owner flag can be chosen freely.
    // via sends the request to a second handler.
    WebResponse send(const Send& s, WebHandler* via = nullptr) {
        WebRequest r;
        r.method = s.method;
        r.path = s.path;
        r.body = s.body;
        r.client_ip = s.local ? "127.0.0.1" : "192.0.2.7";
        r.client_is_owner = s.local;
        if (s.origin) r.headers["Origin"] = s.origin;
        if (s.token) r.headers["X-Velmor-Token"] = kToken;
        // A stranger passes the router with the query token, which the
        // privacy routes' strict check does not accept.
        if (!s.local && !s.token) r.path += (r.path.find('?') == std::string::npos ? "?token=" : "&token") + std::string(kToken);
        return (via ? via : handler.get())->handle_request(r);
    }
    std::string post(const std::string& path, const std::string& body, bool token = false) {
        return send({"POST", path, body, nullptr, token}).body;
    }
    std::string get(const std::string& path) { return send({"GET", path}).body; }

    // home comes first: the constructor body uses its path for env, the journal and the identity.
    velmor::testing::TempDir home;
    velmor::testing::EnvGuard env;
    velmor::testing::ManualClock clock;
    std::unique_ptr<activity::ActivityStore> journal;
    std::unique_ptr<identity::LocalIdentity> identity;
    std::unique_ptr<WebHandler> handler;
    // A reference to the single process-wide manager; the constructor points it at this home and
    // resets it.
    PrivacyManager& privacy = PrivacyManager::get_instance();
};

// Mode 7 is shown as standard, while mode_int keeps the raw number. Categories for apps that are
// neither installed nor observed are pruned, except Private ones. Exclusions are kept as given,
// even for unknown apps.
TEST_F(PrivacyRoutes, ConfigViewInOrderKeepsExclusionsAndPrivateCategories) {
    PrivacyConfig c;
    c.mode = static_cast<PrivacyMode>(7);
    c.excluded_apps = {"Ghost Mail", "Slack"};
    c.app_categories = {{"Gone", AppCategory::SEMI_PRIVATE},
                        {"Secret \"Diary\"", AppCategory::PRIVATE},
                        {"Slack", AppCategory::PUBLIC},
                        {"Uninstalled", AppCategory::PUBLIC}};
    privacy.configure(c);

    const std::string expected =
        R"({"status":"ok","mode":"standard","mode_int":7,"collection_paused":false,"consent_given":false,)"
        R"("onboarding_complete":false,"retention_days":7,"max_file_edits":500,"redact_file_paths":true,)"
        R"("connectors":{"email":false,"calendar":false,"browser":false,"document":false,"communication":false},)"
        R"("collection":{"app_focus":true,"file_activity":true,"agent_claims":true,"process_names":true,)"
        R"("fd_links":true,"window_titles":false,"url_content":false,"message_content":false},)"
        R"("excluded_apps":["Ghost Mail","Slack"],"app_categories":{"Secret \"Diary\"":2,"Slack":0},)"
        R"("observed_apps":["Google Chrome","Safari","Slack"]})";
    WebResponse r = send({"GET", "/api/v1/privacy/config?refresh=1"});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.content_type, "application/json");
    EXPECT_EQ(r.body, expected);

    // The pruning reached the settings file, exclusions and Private kept.
    const json saved = saved_settings();
    // Gone and Uninstalled have been dropped from the file, while the unknown Private entry stays.
    EXPECT_EQ(saved["app_categories"], json({{"Secret \"Diary\"", 2}, {"Slack", 0}}));
    EXPECT_EQ(saved["excluded_apps"], json({"Ghost Mail", "Slack"}));
    EXPECT_EQ(mode_bits(settings_path()), 0600u);

    // Nothing left to prune: the view alone writes nothing.
    std::filesystem::remove(settings_path());
    EXPECT_EQ(get("/api/v1/privacy/config"), expected);
    EXPECT_FALSE(std::filesystem::exists(settings_path()));
}

// Modes 0, 2 and 3 have their own names. An unknown value such as -1 is named standard.
// collection_paused is true only for mode 3.
TEST_F(PrivacyRoutes, ConfigViewNamesEveryMode) {
    const std::pair<std::int32_t, const char*> cases[] = {
        {0, R"("mode":"minimal","mode_int":0,"collection_paused":false)"},
        {2, R"("mode":"full","mode_int":2,"collection_paused":false)"},
        {3, R"("mode":"paused","mode_int":3,"collection_paused":true)"},
        {-1, R"("mode":"standard","mode_int":-1,"collection_paused":false)"},
    };
    for (const auto& [mode, members] : cases) {
        privacy.set_mode(static_cast<PrivacyMode>(mode));
        EXPECT_NE(get("/api/v1/privacy/config").find(members), std::string::npos) << mode;
    }
}

// The scan covers Applications under HOME and the applications folders of both XDG variables.
// Names are compared without case, so the user's "terminal" hides the system "Terminal", and the
// list is sorted without case.
TEST_F(PrivacyRoutes, InstalledAppsListsEntriesOfEveryFolder) {
    home.write("Applications/Zed.app/x", "");
    home.write("share/applications/terminal.desktop", "[Desktop Entry]\nType=Application\nName=terminal\n");
    EXPECT_EQ(get("/api/v1/privacy/installed-apps"),
              R"({"status":"ok","apps":[)"
              R"({"name":"terminal","path":")" + home.file("share/applications/terminal.desktop") + R"("},)"
              R"({"name":"Text Editor","path":")" + home.file("share/applications/editor.desktop") + R"("},)"
              R"({"name":"Zed","path":")" + home.file("Applications/Zed.app") + R"("}],"count":3})");
}

TEST_F(PrivacyRoutes, SettingsUpdateTable) {
    // The consent stamp is in seconds: 1,700,000,000.
    constexpr std::uint64_t kNowS = kNowMs / 1000;
    struct Case {
        const char* name;
        std::string body;
        std::string reply;
        std::function<void(PrivacyConfig&)> change;  // from the default record; empty: nothing changed
        bool consent_before = false;
    };
    // Number fields accept a leading plus, and -1 wraps to the largest 64-bit value. A quoted
    // number, letters, a number past 64 bits or a mode outside 32 bits refuses the whole body. A
    // word such as "yes" for a switch is ignored, and a body that is not JSON is accepted with no
    // changes.
    const std::vector<Case> cases = {
        {"full without consent", R"({"mode":"full"})", err("FULL mode requires consent_given=true"), {}},
        {"full with consent in the same body",
         R"({"mode":"full","consent_given":true,"collect_window_titles":true,"collect_url_content":true})", kUpdated,
         [](PrivacyConfig& c) {
             c.mode = PrivacyMode::FULL;
             c.consent_given = c.onboarding_complete = c.window_titles = c.url_content = true;
             c.consent_timestamp = kNowS;
         }},
        {"full when consent was given before: nothing else is stamped", R"({"mode":"full","consent_given":true})",
         kUpdated, [](PrivacyConfig& c) { c.mode = PrivacyMode::FULL; }, true},
        {"balanced is standard, contents switched off",
         R"({"mode":"balanced","collect_window_titles":true,"collect_url_content":true,"collect_message_content":true})",
         kUpdated, [](PrivacyConfig&) {}},
        {"private is minimal", R"({"mode": "private"})", kUpdated,
         [](PrivacyConfig& c) { c.mode = PrivacyMode::MINIMAL; }},
        {"a number is kept as it is", R"({"mode":7})", kUpdated,
         [](PrivacyConfig& c) { c.mode = static_cast<PrivacyMode>(7); }},
        {"the smallest 32-bit mode", R"({"mode":-2147483648})", kUpdated,
         [](PrivacyConfig& c) { c.mode = static_cast<PrivacyMode>(std::numeric_limits<std::int32_t>::min()); }},
        {"an unknown word leaves the mode", R"({"mode":"turbo","retention_days":30})", kUpdated,
         [](PrivacyConfig& c) { c.retention_days = 30; }},
        {"switches and connectors",
         "{\"redact_file_paths\":\tfalse,\"email_enabled\":true,\"collect_fd_links\":false,\"browser_enabled\":yes}",
         kUpdated,
         [](PrivacyConfig& c) {
             c.redact_file_paths = c.fd_links = false;
             c.email = true;
         }},
        {"minus one wraps", R"({"retention_days":-1,"max_file_edits": +12})", kUpdated,
         [](PrivacyConfig& c) {
             c.retention_days = std::numeric_limits<std::uint64_t>::max();
             c.max_file_edits = 12;
         }},
        {"not JSON at all", "retention_days=3", kUpdated, [](PrivacyConfig&) {}},
        {"quoted number", R"({"retention_days":"30"})", err("invalid retention_days"), {}},
        {"letters", R"({"retention_days":"abc","mode":"minimal"})", err("invalid retention_days"), {}},
        {"past 64 bits", R"({"max_file_edits":18446744073709551616})", err("invalid max_file_edits"), {}},
        {"a mode that is no number", R"({"mode":abc})", err("invalid mode"), {}},
        {"a mode past 32 bits", R"({"mode":2147483648,"retention_days":3})", err("invalid mode"), {}},
        {"valid fields before a bad one install nothing",
         R"({"mode":"full","consent_given":true,"max_file_edits":"many"})", err("invalid max_file_edits"), {}},
    };
    // Each case starts from the default record, or from one with earlier consent, so the expected
    // config is that record plus the case's changes.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The file is removed first, so its existence afterwards shows whether this case saved.
        std::filesystem::remove(settings_path());
        PrivacyConfig before;
        // The comma operator sets both fields. Consent stamped at 5 shows that a later full-mode
        // request keeps the old stamp.
        if (c.consent_before) before.consent_given = true, before.consent_timestamp = 5;
        privacy.configure(before);

        EXPECT_EQ(post("/api/v1/privacy/config", c.body), c.reply);
        PrivacyConfig want = before;
        if (c.change) c.change(want);
        // The whole record is compared, so a refused body that installed even one of its valid
        // fields would fail here.
        EXPECT_EQ(privacy.config(), want);
        // Accepted settings are in the file before the reply; refused ones never are.
        ASSERT_EQ(std::filesystem::exists(settings_path()), static_cast<bool>(c.change));
        // A refused case has no file to read, so only accepted cases go on to check the saved
        // values.
        if (!c.change) continue;
        const json saved = saved_settings();
        EXPECT_EQ(saved["mode"], static_cast<std::int32_t>(want.mode));
        EXPECT_EQ(saved["retention_days"], want.retention_days);
        EXPECT_EQ(saved["consent_timestamp"], want.consent_timestamp);
        EXPECT_EQ(mode_bits(settings_path()), 0600u);
    }
}

// The steps share state in order: consent granted in the first step is what the revoke steps try
// to clear, and a pause is what the resume step undoes.
TEST_F(PrivacyRoutes, ConsentAndPauseNeedTheirOwnRights) {
    struct Step {
        const char* name;
        Send send;
        std::string reply;
        bool consent;
        PrivacyMode mode;
    };
    // Granting and pausing need only a local client. Revoking needs the header token. Resuming
    // needs neither, and the query token on its own passes the router only.
    const std::vector<Step> steps = {
        {"grant", {"POST", "/api/v1/privacy/consent", "{}"}, R"({"status":"ok","consent":true})", true,
         PrivacyMode::STANDARD},
        {"revoke without the token", {"POST", "/api/v1/privacy/consent", R"({"revoke":true})"},
         err("token required to revoke consent"), true, PrivacyMode::STANDARD},
        {"revoke with the query token only",
         {"POST", "/api/v1/privacy/consent", R"({"revoke":true})", nullptr, false, false},
         err("token required to revoke consent"), true, PrivacyMode::STANDARD},
        {"pause from another address", {"POST", "/api/v1/privacy/pause", "{}", nullptr, false, false},
         err("token required to pause collection"), true, PrivacyMode::STANDARD},
        {"pause from the local client", {"POST", "/api/v1/privacy/pause", "{}"},
         R"({"status":"ok","paused":true,"mode":"paused"})", true, PrivacyMode::PAUSED},
        {"resume from another address", {"POST", "/api/v1/privacy/pause", R"({"resume":true})", nullptr, false, false},
         R"({"status":"ok","paused":false,"mode":"standard"})", true, PrivacyMode::STANDARD},
        {"pause with the token from another address",
         {"POST", "/api/v1/privacy/pause", "", nullptr, true, false}, R"({"status":"ok","paused":true,"mode":"paused"})",
         true, PrivacyMode::PAUSED},
        {"revoke with the token", {"POST", "/api/v1/privacy/consent", R"({"revoke":true})", nullptr, true},
         R"({"status":"ok","consent":false})", false, PrivacyMode::PAUSED},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        EXPECT_EQ(send(s.send).body, s.reply);
        const PrivacyConfig now = privacy.config();
        EXPECT_EQ(now.consent_given, s.consent);
        EXPECT_EQ(now.mode, s.mode);
        // The file is read after every step, refused ones included. It exists from the first grant
        // on, and a refused step leaves its contents as they were.
        const json saved = saved_settings();
        EXPECT_EQ(saved["consent_given"], s.consent);
        EXPECT_EQ(saved["mode"], static_cast<std::int32_t>(s.mode));
    }
    // The grant step marked onboarding as complete and stamped the consent in seconds.
    EXPECT_TRUE(privacy.config().onboarding_complete);
    EXPECT_EQ(privacy.config().consent_timestamp, kNowMs / 1000);
}

// An app is accepted only if it is installed or observed. It is saved under its known spelling and
// only once. loginwindow is refused even though it appears in the journal.
TEST_F(PrivacyRoutes, ExclusionsTakeTheKnownSpellingOnceAndGoIgnoringCase) {
    struct Step {
        const char* body;
        std::string reply;
        std::vector<std::string> excluded;
    };
    // Removal matches without case and echoes the name exactly as sent. The last body has no
    // closing quote, and the reader takes the text up to the end. Removing a name that is not in
    // the list is still answered ok.
    const std::vector<Step> steps = {
        {R"({"app":"text editor"})", R"({"status":"ok","app":"Text Editor"})", {"Text Editor"}},
        {R"({"app":"TEXT editor"})", R"({"status":"ok","app":"Text Editor"})", {"Text Editor"}},
        {R"({"app":"slack"})", R"({"status":"ok","app":"Slack"})", {"Text Editor", "Slack"}},
        {R"({"app":"Nowhere"})", kUnknownApp, {"Text Editor", "Slack"}},
        {R"({"app":"loginwindow"})", kUnknownApp, {"Text Editor", "Slack"}},
        {R"({"name":"Slack"})", err("missing app field"), {"Text Editor", "Slack"}},
        {R"({"app":"TEXT EDITOR","remove":true})", R"({"status":"ok","app":"TEXT EDITOR","removed":true})",
         {"Slack"}},
        {R"({"remove":1,"app":"back\slash)", R"({"status":"ok","app":"back\\slash","removed":true})", {"Slack"}},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.body);
        EXPECT_EQ(post("/api/v1/privacy/exclude", s.body), s.reply);
        EXPECT_EQ(privacy.config().excluded_apps, s.excluded);
        EXPECT_EQ(saved_settings()["excluded_apps"], json(s.excluded));
    }
}

TEST_F(PrivacyRoutes, CategoriesTable) {
    using Map = std::map<std::string, AppCategory>;
    // 5, and a number past 64 bits, both get the range message. A quoted number, a word or a bare
    // minus get "invalid category".
    const std::string kMustBe = err("category must be -1=Default, 0=Public, 1=SemiPrivate, or 2=Private");
    struct Step {
        const char* body;
        std::string reply;
        Map categories;
    };
    // Setting maps the name to its known spelling, as terminal becomes Terminal. Clearing with -1
    // goes by the exact name given, so "terminal" and the unknown "Nowhere" are answered ok but
    // leave the map unchanged.
    const std::vector<Step> steps = {
        {R"({"app":"slack","category":2})", R"({"status":"ok","app":"Slack","category":"private"})",
         {{"Slack", AppCategory::PRIVATE}}},
        {R"({"app":"terminal","category": 0})", R"({"status":"ok","app":"Terminal","category":"public"})",
         {{"Slack", AppCategory::PRIVATE}, {"Terminal", AppCategory::PUBLIC}}},
        {R"({"app":"Terminal","category":1})", R"({"status":"ok","app":"Terminal","category":"semi_private"})",
         {{"Slack", AppCategory::PRIVATE}, {"Terminal", AppCategory::SEMI_PRIVATE}}},
        {R"({"app":"Slack","category":5})", kMustBe, {{"Slack", AppCategory::PRIVATE}, {"Terminal", AppCategory::SEMI_PRIVATE}}},
        {R"({"app":"Slack","category":99999999999999999999})", kMustBe,
         {{"Slack", AppCategory::PRIVATE}, {"Terminal", AppCategory::SEMI_PRIVATE}}},
        {R"({"app":"Slack","category":"x"})", err("invalid category"),
         {{"Slack", AppCategory::PRIVATE}, {"Terminal", AppCategory::SEMI_PRIVATE}}},
        {R"({"app":"Slack","category":"2"})", err("invalid category"),
         {{"Slack", AppCategory::PRIVATE}, {"Terminal", AppCategory::SEMI_PRIVATE}}},
        {R"({"app":"Slack","category":-})", err("invalid category"),
         {{"Slack", AppCategory::PRIVATE}, {"Terminal", AppCategory::SEMI_PRIVATE}}},
        {R"({"app":"Nowhere","category":0})", kUnknownApp,
         {{"Slack", AppCategory::PRIVATE}, {"Terminal", AppCategory::SEMI_PRIVATE}}},
        {R"({"category":0})", err("missing app or category field"),
         {{"Slack", AppCategory::PRIVATE}, {"Terminal", AppCategory::SEMI_PRIVATE}}},
        {R"({"app":"Slack"})", err("missing app or category field"),
         {{"Slack", AppCategory::PRIVATE}, {"Terminal", AppCategory::SEMI_PRIVATE}}},
        // Default clears by the exact name given, known or not.
        {R"({"app":"Nowhere","category":-1})", R"({"status":"ok","app":"Nowhere","category":"default"})",
         {{"Slack", AppCategory::PRIVATE}, {"Terminal", AppCategory::SEMI_PRIVATE}}},
        {R"({"app":"terminal","category":-1})", R"({"status":"ok","app":"terminal","category":"default"})",
         {{"Slack", AppCategory::PRIVATE}, {"Terminal", AppCategory::SEMI_PRIVATE}}},
        {R"({"app":"Terminal","category":-1})", R"({"status":"ok","app":"Terminal","category":"default"})",
         {{"Slack", AppCategory::PRIVATE}}},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.body);
        EXPECT_EQ(post("/api/v1/privacy/app-category", s.body), s.reply);
        EXPECT_EQ(privacy.config().app_categories, s.categories);
    }
    // Only Slack is left, as Private (2), once the Terminal entry is cleared.
    EXPECT_EQ(saved_settings()["app_categories"], json({{"Slack", 2}}));
}

// The inventory lists the journal's data files as JSON strings in the journal's own order, and
// reports an active session of 0.
TEST_F(PrivacyRoutes, InventoryExportAndDeleteOfTheJournal) {
    const activity::ActivityInventory inv = journal->inventory();
    std::string files;
    for (const auto& f : inv.files) files += (files.empty() ? "\"" : ",\"") + f + "\"";
    const std::string old_id = identity->local_id();
    EXPECT_EQ(get("/api/v1/privacy/inventory"),
              R"({"status":"ok","local_id":")" + old_id + R"(","identity_path":")" + identity->path() +
                  R"(","app_sessions":)" + std::to_string(inv.session_count) + R"(,"active_session":0,"store_path":")" +
                  journal->path() + R"(","data_files":[)" + files + "]}");
    EXPECT_GT(inv.session_count, 0u);

    // The export POST returns exactly what the journal's own export_json gives.
    const std::string exported = journal->export_json();
    EXPECT_EQ(post("/api/v1/privacy/export", ""), exported);
    for (const char* method : {"GET", "PUT"}) {
        WebResponse r = send({method, "/api/v1/privacy/export"});
        EXPECT_EQ(r.status, 405);
        EXPECT_EQ(r.body, err("POST required to export data"));
        r = send({method, "/api/v1/privacy/delete"});
        EXPECT_EQ(r.status, 405);
        EXPECT_EQ(r.body, err("POST required to delete data"));
    }
    EXPECT_EQ(post("/api/v1/privacy/inventory", ""), err("unknown privacy endpoint"));
    EXPECT_EQ(get("/api/v1/privacy/nothing"), err("unknown privacy endpoint"));

    // Deleting needs the strict token; a local client alone changes nothing.
    EXPECT_EQ(post("/api/v1/privacy/delete", R"({"reset_identity":true})"), err("token required for destructive action"));
    EXPECT_EQ(journal->export_json(), exported);

    // A delete with the token empties the journal and removes the session text from its file.
    // Without reset_identity, the local id is kept.
    EXPECT_EQ(post("/api/v1/privacy/delete", "{}", true), R"({"status":"ok","deleted":true})");
    EXPECT_EQ(journal->inventory().session_count, 0u);
    EXPECT_EQ(identity->local_id(), old_id);
    EXPECT_EQ(velmor::testing::read_file(journal->path()).find("Slack"), std::string::npos);

    // With reset_identity the id is replaced by a new UUID, which is also written to the identity
    // file.
    EXPECT_EQ(post("/api/v1/privacy/delete", R"({"reset_identity":true})", true), R"({"status":"ok","deleted":true})");
    const std::string new_id = identity->local_id();
    EXPECT_NE(new_id, old_id);
    EXPECT_TRUE(identity::LocalIdentity::is_uuid_text(new_id));
    EXPECT_NE(velmor::testing::read_file(identity->path()).find(new_id), std::string::npos);
}

// Without a journal and identity, the inventory, export and delete routes say not available, while
// the settings view still answers with an empty observed list.
TEST_F(PrivacyRoutes, JournalRowsWithoutTheirStores) {
    auto bare = make_handler(nullptr, nullptr);
    const std::string kAbsent = err("privacy APIs not available");
    EXPECT_EQ(send({"GET", "/api/v1/privacy/inventory"}, bare.get()).body, kAbsent);
    EXPECT_EQ(send({"POST", "/api/v1/privacy/export"}, bare.get()).body, kAbsent);
    EXPECT_EQ(send({"POST", "/api/v1/privacy/delete", "", nullptr, true}, bare.get()).body, kAbsent);
    // The settings rows need neither.
    EXPECT_NE(send({"GET", "/api/v1/privacy/config"}, bare.get()).body.find(R"("observed_apps":[])"), std::string::npos);

    // With only an identity, the inventory is cut down to the id and its path, and export names
    // the missing journal.
    auto identity_only = make_handler(nullptr, identity.get());
    EXPECT_EQ(send({"GET", "/api/v1/privacy/inventory"}, identity_only.get()).body,
              R"({"status":"ok","local_id":")" + identity->local_id() + R"(","identity_path":")" + identity->path() +
                  "\"}");
    EXPECT_EQ(send({"POST", "/api/v1/privacy/export"}, identity_only.get()).body, err("no activity journal to export"));
}

// Every privacy POST from another origin is refused with 403 and leaves the manager unchanged with
// no settings file written. This includes the configured cors_origin, a lookalike host and a
// malformed port.
TEST_F(PrivacyRoutes, PostsFromAnotherOriginNeedTheStrictToken) {
    const char* const paths[] = {"/api/v1/privacy/config", "/api/v1/privacy/consent", "/api/v1/privacy/pause",
                                 "/api/v1/privacy/exclude", "/api/v1/privacy/app-category", "/api/v1/privacy/delete"};
    for (const char* path : paths) {
        SCOPED_TRACE(path);
        for (const char* origin : {kForeignOrigin, "http://localhost.evil.example", "http://127.0.0.1:80x"}) {
            WebResponse r = send({"POST", path, R"({"mode":"paused","app":"Slack","category":2})", origin});
            EXPECT_EQ(r.status, 403);
            EXPECT_EQ(r.body, err("cross-origin request rejected"));
        }
    }
    EXPECT_EQ(privacy.config(), PrivacyConfig{});
    EXPECT_FALSE(std::filesystem::exists(settings_path()));

    // The header token lets the configured origin in, and a loopback origin on another port may
    // pause. A cross-origin GET of the view is allowed.
    EXPECT_EQ(send({"POST", "/api/v1/privacy/config", R"({"mode":"minimal"})", kForeignOrigin, true}).body, kUpdated);
    EXPECT_EQ(send({"POST", "/api/v1/privacy/pause", "{}", "http://localhost:9477"}).body,
              R"({"status":"ok","paused":true,"mode":"paused"})");
    EXPECT_EQ(send({"GET", "/api/v1/privacy/config", "", kForeignOrigin}).status, 200);
}

// body_bool accepts only a bare true or false under the exact key, with spaces allowed around the
// colon.
TEST(PrivacyBody, ReadersTable) {
    using detail::body_app;
    using detail::body_bool;
    using detail::body_category;
    using U = detail::BodyNumber<std::uint64_t>::Read;
    EXPECT_EQ(body_bool(R"({"a":  true})", "a"), true);
    EXPECT_EQ(body_bool(R"({"a" :false})", "a"), false);
    EXPECT_EQ(body_bool(R"({"a":"true"})", "a"), std::nullopt);
    EXPECT_EQ(body_bool(R"({"a"})", "a"), std::nullopt);
    EXPECT_EQ(body_bool(R"({"ab":true})", "a"), std::nullopt);

    // A negative number wraps: -2 gives the maximum minus one. Reading stops at the first
    // non-digit after skipped whitespace. A quote, nothing at all or a bare minus is invalid.
    const std::pair<const char*, std::optional<std::uint64_t>> unsigned_cases[] = {
        {R"({"n":42})", 42},          {R"({"n": -2})", std::numeric_limits<std::uint64_t>::max() - 1},
        {"{\"n\":\n7x}", 7},          {R"({"n":18446744073709551615})", std::numeric_limits<std::uint64_t>::max()},
        {R"({"n":"1"})", std::nullopt}, {R"({"n":})", std::nullopt}, {R"({"n":-})", std::nullopt},
    };
    for (const auto& [body, value] : unsigned_cases) {
        const auto read = detail::body_unsigned(body, "n");
        EXPECT_EQ(read.read, value ? U::value : U::invalid) << body;
        if (value) {
            EXPECT_EQ(read.value, *value) << body;
        }
    }
    // A missing key, or a key with no colon after it, counts as absent rather than invalid.
    EXPECT_EQ(detail::body_unsigned(R"({"m":1})", "n").read, U::absent);
    EXPECT_EQ(detail::body_unsigned(R"({"n" 1})", "n").read, U::absent);
    EXPECT_EQ(detail::body_mode(R"({"mode":"full)").read, detail::BodyNumber<std::int32_t>::Read::absent);

    // A string that is never closed is read to the end of the body. A value that is not a string
    // gives an empty name, while a missing key gives no value.
    EXPECT_EQ(body_app(R"({"app":"Slack","x":1})"), "Slack");
    EXPECT_EQ(body_app(R"({"app": "Open ended)"), "Open ended");
    EXPECT_EQ(body_app(R"({"app":42})"), "");
    EXPECT_EQ(body_app(R"({"app"})"), "");
    EXPECT_EQ(body_app(R"({"application":"X"})"), std::nullopt);
    // The category reader is signed. A trailing comma is ignored, and a value below the 64-bit
    // range is clamped to the smallest int64.
    EXPECT_EQ(body_category(R"({"category":-1})"), -1);
    EXPECT_EQ(body_category(R"({"category":  12,})"), 12);
    EXPECT_EQ(body_category(R"({"category":-99999999999999999999})"), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(body_category(R"({"category":)"), std::nullopt);
}

}  // namespace privacy_routes_test
}  // namespace velmor::web
