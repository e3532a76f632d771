// The privacy routes of the real daemon (`velmord -s`) reached with curl, all
// on one daemon whose home holds a journal and a desktop entry before the
// start: the settings view and every change, each in privacy.json before its
// reply, the journal's inventory, export and deletion, the origin rule and,
// last, the wipe's confirmation words.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "config/env_guard.h"
#include "daemon_fixture.h"
#include "web_daemon.h"

namespace {

namespace privacy_web_test {

using nlohmann::json;
using velmor::testing::read_file;
using velmor::testing::TempDir;
using velmor::testing::daemon::command_output;
using velmor::testing::daemon::contains;
using velmor::testing::daemon::in_order;
using velmor::testing::daemon::mode_of;
using velmor::testing::daemon::WebDaemon;
using velmor::testing::daemon::now_ms;

// Sent in the X-Velmor-Token header where a route needs the token.
constexpr const char* kToken = "privacy-web-test-token";
// Written into the daemon's configuration as cors_origin and used later as the request's Origin.
constexpr const char* kAppOrigin = "http://app.example:8080";


void prepare(const TempDir& home) {
    // A day before now in milliseconds, so both sessions fall inside the default seven-day
    // retention.
    const std::uint64_t day_ago = now_ms() - 86'400'000;
    json sessions = json::array();
    // Safari is given as a bundle path; the view below lists it as "Safari".
    for (const char* app : {"Slack", "/Applications/Safari.app"}) {
        sessions.push_back({{"id", "sess-" + std::to_string(day_ago)}, {"app_name", app}, {"bundle_id", "b"},
                            {"start_ms", day_ago}, {"end_ms", day_ago + 60'000}});
    }
    home.write(".velmor/activity.json",
               json{{"app_sessions", sessions}, {"file_edits", json::array()}, {"agent_claims", json::array()}}.dump());
    // Found through the default data folder, since XDG_DATA_HOME is unset first.
    home.write(".local/share/applications/quill.desktop", "[Desktop Entry]\nType=Application\nName=Quill Editor\n");
}

class PrivacyWeb : public ::testing::Test {
protected:
    PrivacyWeb() {
        // The desktop entry is found through the default data folder.
        env.unset("XDG_DATA_HOME");
        // The token and CORS origin go into the daemon's configuration. prepare fills its home
        // before it starts.
        daemon = std::make_unique<WebDaemon>("api_token=" + std::string(kToken) + "\ncors_origin=" + kAppOrigin + "\n",
                                             WebDaemon::Files{}, prepare);
    }

    // The reply's body and, after a space, its status.
    std::string request(const std::string& method, const std::string& path, const std::string& body = {},
                        const std::string& headers = {}) {
        // `-o -` sends the body to stdout and -w appends a space and the status. A reply therefore
        // reads like `{...} 200`.
        std::string args = " -X " + method + " -o - -w ' %{http_code}' " + headers;
        // The JSON content type is sent only when there is a body.
        if (!body.empty()) args += " -H 'Content-Type: application/json' --data-binary '" + body + "'";
        return command_output("HOME=" + daemon->scratch().path().string() + " curl -q -s --max-time 15" + args + " " +
                              daemon->url(path));
    }
    std::string post(const std::string& path, const std::string& body, bool token = false) {
        // The token header is added only when asked for, so each route is also tried without it.
        return request("POST", path, body, token ? std::string("-H 'X-Velmor-Token: ") + kToken + "'" : "");
    }
    // Reads privacy.json from disk, to show it was already saved when the reply came.
    json settings() const { return json::parse(read_file(daemon->home_file(".velmor/privacy.json"))); }
    std::string identity_id() const {
        // local_id of the identity file, or empty if the member is missing.
        return json::parse(read_file(daemon->home_file(".velmor/identity.json"))).value("local_id", "");
    }

    // Declared before `daemon`, so the daemon is destroyed first and the guard after it.
    velmor::testing::EnvGuard env;
    std::unique_ptr<WebDaemon> daemon;
};

TEST_F(PrivacyWeb, SettingsJournalOriginAndWipeOverOneDaemon) {
    ASSERT_TRUE(daemon->running()) << daemon->output();
    const std::string ok_update = R"({"status":"ok","message":"privacy settings updated"} 200)";

    // The view: members in order, the journal's applications among the observed.
    std::string view = request("GET", "/api/v1/privacy/config");
    std::string missing;
    EXPECT_TRUE(in_order(view, {R"({"status":"ok","mode":"standard","mode_int":1,"collection_paused":false,)",
                                R"("consent_given":)", R"("onboarding_complete":)", R"("retention_days":)",
                                R"("max_file_edits":)", R"("redact_file_paths":)", R"("connectors":{"email":)",
                                R"("collection":{"app_focus":)", R"("excluded_apps":[)", R"("app_categories":{)",
                                R"("observed_apps":[)", R"("Safari")", R"("Slack")", "]} 200"},
                         &missing))
        << missing << "\n" << view;

    const std::string entry = daemon->home_file(".local/share/applications/quill.desktop");
    EXPECT_TRUE(contains(request("GET", "/api/v1/privacy/installed-apps"),
                         R"({"name":"Quill Editor","path":")" + entry + "\"}"));

    // Settings updates; each accepted one is in privacy.json (0600) when the reply comes.
    struct Update {
        const char* body;
        std::string reply;
        json expected;  // members of privacy.json afterwards
    };
    // The rows show that a rejected request changes nothing: mode stays 1 even beside a valid
    // "minimal". An accepted balanced request keeps mode 1 and window_titles off. Full with
    // consent sets mode 2 and onboarding. Private sets mode 0 and turns all content collection
    // off, even when it is asked for.
    const std::vector<Update> updates = {
        {R"({"mode":"full"})", R"({"status":"error","message":"FULL mode requires consent_given=true"} 200)",
         {{"mode", 1}, {"consent_given", false}}},
        {R"({"retention_days":"abc","mode":"minimal"})",
         R"({"status":"error","message":"invalid retention_days"} 200)", {{"mode", 1}, {"retention_days", 7}}},
        {R"({"mode":x})", R"({"status":"error","message":"invalid mode"} 200)", {{"mode", 1}}},
        {R"({"mode":"balanced","collect_window_titles":true,"retention_days":14})", ok_update,
         {{"mode", 1}, {"retention_days", 14}, {"collection", {{"window_titles", false}}}}},
        {R"({"mode":"full","consent_given":true,"collect_window_titles":true,"collect_url_content":true})", ok_update,
         {{"mode", 2}, {"consent_given", true}, {"onboarding_complete", true},
          {"collection", {{"window_titles", true}, {"url_content", true}, {"message_content", false}}}}},
        {R"({"mode":"private","collect_message_content":true})", ok_update,
         {{"mode", 0}, {"collection", {{"window_titles", false}, {"url_content", false}, {"message_content", false}}}}},
    };
    for (const Update& u : updates) {
        SCOPED_TRACE(u.body);
        EXPECT_EQ(post("/api/v1/privacy/config", u.body), u.reply);
        const json saved = settings();
        // Only the listed members are checked; nested objects are compared member by member, so
        // other members may change freely.
        for (const auto& [key, value] : u.expected.items()) {
            if (value.is_object()) {
                for (const auto& [sub, v] : value.items()) EXPECT_EQ(saved[key][sub], v) << key << "." << sub;
            } else {
                EXPECT_EQ(saved[key], value) << key;
            }
        }
        // Checked after every update, so each rewrite keeps owner-only permissions.
        EXPECT_EQ(mode_of(daemon->home_file(".velmor/privacy.json")), 0600u);
    }

    // Consent, revoked only with the token; pause from this (local) client, resume.
    EXPECT_EQ(post("/api/v1/privacy/consent", R"({"revoke":true})"),
              R"({"status":"error","message":"token required to revoke consent"} 200)");
    // Revoking consent leaves mode 3, the same value a pause stores below.
    EXPECT_EQ(post("/api/v1/privacy/consent", R"({"revoke":true})", true), R"({"status":"ok","consent":false} 200)");
    EXPECT_EQ(settings()["consent_given"], false);
    EXPECT_EQ(settings()["mode"], 3);
    // An empty body grants consent again without the token.
    EXPECT_EQ(post("/api/v1/privacy/consent", "{}"), R"({"status":"ok","consent":true} 200)");
    EXPECT_EQ(settings()["consent_given"], true);
    EXPECT_EQ(post("/api/v1/privacy/pause", R"({"resume":true})"),
              R"({"status":"ok","paused":false,"mode":"standard"} 200)");
    // The reply names the paused mode, while privacy.json stores it as 3.
    EXPECT_EQ(post("/api/v1/privacy/pause", "{}"), R"({"status":"ok","paused":true,"mode":"paused"} 200)");
    EXPECT_EQ(settings()["mode"], 3);
    EXPECT_EQ(post("/api/v1/privacy/pause", R"({"resume":true})"),
              R"({"status":"ok","paused":false,"mode":"standard"} 200)");

    // Exclusions: the installed or observed spelling, once; removal in upper case.
    EXPECT_EQ(post("/api/v1/privacy/exclude", R"({"app":"quill editor"})"), R"({"status":"ok","app":"Quill Editor"} 200)");
    EXPECT_EQ(post("/api/v1/privacy/exclude", R"({"app":"Quill EDITOR"})"), R"({"status":"ok","app":"Quill Editor"} 200)");
    EXPECT_EQ(post("/api/v1/privacy/exclude", R"({"app":"slack"})"), R"({"status":"ok","app":"Slack"} 200)");
    EXPECT_EQ(settings()["excluded_apps"], json({"Quill Editor", "Slack"}));
    // Removal also ignores case, and the reply echoes the name as it was sent.
    EXPECT_EQ(post("/api/v1/privacy/exclude", R"({"app":"QUILL EDITOR","remove":true})"),
              R"({"status":"ok","app":"QUILL EDITOR","removed":true} 200)");
    EXPECT_EQ(settings()["excluded_apps"], json({"Slack"}));

    // Categories -1, 0, 2, 5 and "x".
    const std::pair<const char*, std::string> categories[] = {
        {R"({"app":"safari","category":2})", R"({"status":"ok","app":"Safari","category":"private"} 200)"},
        {R"({"app":"quill editor","category":0})", R"({"status":"ok","app":"Quill Editor","category":"public"} 200)"},
        {R"({"app":"Quill Editor","category":-1})", R"({"status":"ok","app":"Quill Editor","category":"default"} 200)"},
        {R"({"app":"Safari","category":5})",
         R"({"status":"error","message":"category must be -1=Default, 0=Public, 1=SemiPrivate, or 2=Private"} 200)"},
        {R"({"app":"Safari","category":"x"})", R"({"status":"error","message":"invalid category"} 200)"},
    };
    // Category -1 removes Quill Editor's entry; 5 is out of range and "x" is not a number. Safari
    // = 2 is the only category left.
    for (const auto& [body, reply] : categories) EXPECT_EQ(post("/api/v1/privacy/app-category", body), reply) << body;
    EXPECT_EQ(settings()["app_categories"], json({{"Safari", 2}}));
    view = request("GET", "/api/v1/privacy/config");
    EXPECT_TRUE(contains(view, R"("excluded_apps":["Slack"],"app_categories":{"Safari":2})")) << view;

    // Inventory, export and deletion of the journal.
    const std::string first_id = identity_id();
    // The id is 36 characters long.
    ASSERT_EQ(first_id.size(), 36u);
    EXPECT_TRUE(contains(request("GET", "/api/v1/privacy/inventory"),
                         R"({"status":"ok","local_id":")" + first_id + R"(","identity_path":")" +
                             daemon->home_file(".velmor/identity.json") + R"(","app_sessions":)"));
    const std::string exported = post("/api/v1/privacy/export", "{}");
    EXPECT_TRUE(contains(exported, "Slack") && exported.ends_with(" 200")) << exported;
    // Export needs POST; GET is refused with 405.
    EXPECT_EQ(request("GET", "/api/v1/privacy/export"),
              R"({"status":"error","message":"POST required to export data"} 405)");
    EXPECT_EQ(post("/api/v1/privacy/delete", R"({"reset_identity":true})"),
              R"({"status":"error","message":"token required for destructive action"} 200)");
    // reset_identity gives the identity a new local_id, checked next.
    EXPECT_EQ(post("/api/v1/privacy/delete", R"({"reset_identity":true})", true), R"({"status":"ok","deleted":true} 200)");
    const std::string second_id = identity_id();
    EXPECT_NE(second_id, first_id);
    EXPECT_TRUE(contains(request("GET", "/api/v1/privacy/inventory"), R"("local_id":")" + second_id + "\""));
    // After deletion the export no longer holds the journal's sessions.
    EXPECT_FALSE(contains(post("/api/v1/privacy/export", "{}"), "Slack"));

    // The configured CORS origin passes the router but not these routes without the strict token.
    const std::string origin = std::string("-H 'Origin: ") + kAppOrigin + "'";
    EXPECT_EQ(request("POST", "/api/v1/privacy/pause", "{}", origin),
              R"({"status":"error","message":"cross-origin request rejected"} 403)");
    // Still 1 from the last resume, so the rejected pause changed nothing.
    EXPECT_EQ(settings()["mode"], 1);
    // The same request with the token goes through, leaving mode 3 until the wipe below.
    EXPECT_EQ(request("POST", "/api/v1/privacy/pause", "{}", origin + " -H 'X-Velmor-Token: " + kToken + "'"),
              R"({"status":"ok","paused":true,"mode":"paused"} 200)");

    // The wipe takes the confirmation only in upper case, beside the "confirm" key.
    EXPECT_EQ(post("/api/v1/privacy/wipe", R"({"confirm":"wipe"})"),
              R"({"status":"error","message":"token or local confirm:WIPE required"} 200)");
    // From a local client, the upper-case word alone is enough; no token is sent.
    EXPECT_EQ(post("/api/v1/privacy/wipe", R"({"confirm":"WIPE"})"), R"({"status":"ok","wiped":true} 200)");
    // The settings survive a wipe.
    EXPECT_EQ(settings()["mode"], 3);
}

}  // namespace privacy_web_test
}  // namespace
