// Who the real daemon (`velmord -s`) lets in by the Origin a request carries,
// reached with curl and socat: a page of any origin other than the daemon's own
// and the configured one (another loopback port, the old fixed default) reads
// and changes nothing without the token in a header, while the daemon's own
// pages and clients that send no Origin keep their way. Replies name only the
// daemon's own or the configured origin.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "daemon/web_daemon.h"
#include "web/web_handler.h"

namespace velmor::web {
namespace {

using nlohmann::json;
using ::velmor::testing::TempDir;
using ::velmor::testing::daemon::command_output;
using ::velmor::testing::daemon::contains;
using ::velmor::testing::daemon::WebDaemon;

constexpr const char* kToken = "origin-daemon-test-token";
constexpr const char* kRejected = R"({"status":"error","message":"cross-origin request rejected"})";
constexpr const char* kWipe = R"({"confirm":"WIPE"})";
constexpr const char* kImport =
    R"({"format_version":"1.0","confirm":"IMPORT","activity_sessions":[{"app_name":"ImportedMarker","start_ms":5,"end_ms":6}]})";
constexpr const char* kRedactOff = R"({"redact_file_paths":false})";

// A journal with one session of "Slack", a day old, so that a wipe shows.
void plant_journal(const TempDir& home) {
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    const auto day_ago = now - 86'400'000;
    json session = {{"id", "s1"}, {"app_name", "Slack"}, {"bundle_id", "b"}, {"start_ms", day_ago},
                    {"end_ms", day_ago + 60'000}};
    home.write(".velmor/activity.json", json{{"app_sessions", json::array({session})},
                                             {"file_edits", json::array()},
                                             {"agent_claims", json::array()}}
                                            .dump());
}

struct Reply {
    int status = 0;
    std::string headers;
    std::string body;

    std::string header(const std::string& name) const {
        const std::string key = "\r\n" + name + ": ";
        const std::size_t at = headers.find(key);
        if (at == std::string::npos) return "(none)";
        const std::size_t start = at + key.size();
        return headers.substr(start, headers.find("\r\n", start) - start);
    }
};

class OriginDaemon : public ::testing::Test {
protected:
    explicit OriginDaemon(const std::string& extra_config = {})
        : daemon("api_token=" + std::string(kToken) + "\n" + extra_config, {}, plant_journal) {}

    void SetUp() override { ASSERT_TRUE(daemon.running()) << daemon.output(); }

    std::string own(const char* host = "127.0.0.1") const {
        return std::string("http://") + host + ":" + std::to_string(daemon.port());
    }

    // One request with curl; origin and extra header lines as given, none when empty.
    Reply send(const std::string& method, const std::string& path, const std::string& body = {},
               const std::string& origin = {}, const std::string& header = {}) {
        std::string args = "-X " + method + " -D -";
        if (!origin.empty()) args += " -H 'Origin: " + origin + "'";
        if (!header.empty()) args += " -H '" + header + "'";
        if (!body.empty()) {
            // A page's simple request: no preflight comes before it.
            args += " -H 'Content-Type: text/plain' --data-binary @" +
                    daemon.scratch().write("body-" + std::to_string(++sent_), body);
        }
        const std::string out = command_output("HOME=" + daemon.scratch().path().string() +
                                               " curl -q -s --max-time 20 " + args + " " + daemon.url(path));
        Reply reply;
        const std::size_t split = out.find("\r\n\r\n");
        reply.headers = out.substr(0, split);
        if (split != std::string::npos) reply.body = out.substr(split + 4);
        if (out.size() > 12 && out.compare(0, 9, "HTTP/1.1 ") == 0) reply.status = std::atoi(out.c_str() + 9);
        return reply;
    }

    // The state a foreign page must not change, read as a plain local client.
    bool redacting() { return json::parse(send("GET", "/api/v1/privacy/config").body).value("redact_file_paths", false); }
    std::string exported() { return send("GET", "/api/v1/data/export").body; }

    WebDaemon daemon;
    int sent_ = 0;
};

TEST_F(OriginDaemon, PagesOfOtherOriginsReadAndChangeNothingWithoutTheHeaderToken) {
    ASSERT_NE(daemon.port(), WebHandler::kDefaultPort);
    ASSERT_TRUE(redacting());
    ASSERT_TRUE(contains(exported(), "Slack"));

    struct Route {
        const char* method;
        const char* path;
        const char* body;
    } routes[] = {
        {"POST", "/api/v1/privacy/wipe", kWipe},
        {"POST", "/api/v1/data/import", kImport},
        {"POST", "/api/v1/privacy/config", kRedactOff},
        {"POST", "/api/v1/privacy/pause", "{}"},
        {"GET", "/api/v1/data/export", ""},
        {"GET", "/api/v1/timeline", ""},
        {"GET", "/api/v1/privacy/config", ""},
    };
    // Another loopback port, the old fixed default (free while this daemon
    // listens elsewhere), another name for loopback and the daemon's own port
    // behind https.
    const std::vector<std::string> foreign = {"http://localhost:8000",
                                              "http://127.0.0.1:" + std::to_string(daemon.port() + 1),
                                              "http://127.0.0.1:9477", "http://[::1]:9477",
                                              "https://127.0.0.1:" + std::to_string(daemon.port())};
    for (const auto& route : routes) {
        for (const auto& origin : foreign) {
            SCOPED_TRACE(std::string(route.method) + " " + route.path + " from " + origin);
            const Reply reply = send(route.method, route.path, route.body, origin);
            EXPECT_EQ(reply.status, 403);
            EXPECT_EQ(reply.body, kRejected);
            EXPECT_EQ(reply.header("Access-Control-Allow-Origin"), own());
        }
        // A token a page can put into its URL is no token here.
        SCOPED_TRACE(std::string(route.path) + " with the token in the query");
        EXPECT_EQ(send(route.method, std::string(route.path) + "?token=" + kToken, route.body, foreign[0]).status, 403);
    }

    EXPECT_TRUE(redacting());
    const std::string after = exported();
    EXPECT_TRUE(contains(after, "Slack"));
    EXPECT_FALSE(contains(after, "ImportedMarker"));
    EXPECT_FALSE(json::parse(send("GET", "/api/v1/privacy/config").body).value("collection_paused", true));

    // The token in a header is the way in for any origin.
    const Reply read = send("GET", "/api/v1/data/export", "", foreign[0], std::string("X-Velmor-Token: ") + kToken);
    EXPECT_EQ(read.status, 200);
    EXPECT_TRUE(contains(read.body, "Slack"));
    EXPECT_EQ(read.header("Access-Control-Allow-Origin"), own());
    const Reply changed = send("POST", "/api/v1/privacy/config", kRedactOff, foreign[1],
                               std::string("Authorization: Bearer ") + kToken);
    EXPECT_EQ(changed.body, R"({"status":"ok","message":"privacy settings updated"})");
    EXPECT_FALSE(redacting());
}

TEST_F(OriginDaemon, OwnPagesAndClientsWithoutOriginKeepTheirWay) {
    // curl without Origin: reads, and the local confirmations.
    EXPECT_EQ(send("GET", "/api/v1/timeline").status, 200);
    EXPECT_EQ(send("POST", "/api/v1/privacy/config", kRedactOff).body,
              R"({"status":"ok","message":"privacy settings updated"})");
    EXPECT_FALSE(redacting());

    // The daemon's own pages, under each loopback name.
    for (const char* host : {"127.0.0.1", "localhost", "[::1]"}) {
        SCOPED_TRACE(host);
        const Reply read = send("GET", "/api/v1/data/export", "", own(host));
        EXPECT_EQ(read.status, 200);
        EXPECT_TRUE(contains(read.body, "format_version"));
        EXPECT_EQ(read.header("Access-Control-Allow-Origin"), own(host));
        EXPECT_EQ(send("POST", "/api/v1/privacy/pause", "{}", own(host)).body,
                  R"({"status":"ok","paused":true,"mode":"paused"})");
        EXPECT_EQ(send("POST", "/api/v1/privacy/pause", R"({"resume":true})", own(host)).body,
                  R"({"status":"ok","paused":false,"mode":"standard"})");
    }
    const Reply imported = send("POST", "/api/v1/data/import", kImport, own("localhost"));
    EXPECT_EQ(json::parse(imported.body).value("status", ""), "ok") << imported.body;
    EXPECT_TRUE(contains(exported(), "ImportedMarker"));

    // socat, one raw request without Origin, as scripts send it.
    const std::string raw = command_output(
        "printf 'POST /api/v1/privacy/pause HTTP/1.1\\r\\nHost: 127.0.0.1\\r\\nContent-Length: 2\\r\\n"
        "Connection: close\\r\\n\\r\\n{}' | timeout 20 socat -t 10 - TCP:127.0.0.1:" +
        std::to_string(daemon.port()));
    EXPECT_TRUE(contains(raw, R"({"status":"ok","paused":true,"mode":"paused"})")) << raw;

    // Last: the wipe, confirmed from the daemon's own page.
    EXPECT_EQ(send("POST", "/api/v1/privacy/wipe", kWipe, own()).body, R"({"status":"ok","wiped":true})");
    EXPECT_FALSE(contains(exported(), "Slack"));
}

TEST_F(OriginDaemon, RepliesNameOnlyTheDaemonsOwnOrigin) {
    struct Case {
        std::string method;
        std::string path;
        std::string origin;
        std::string allowed;
    } cases[] = {
        {"GET", "/api/v1/timeline", "", own()},
        {"GET", "/index.html", "", own()},
        {"GET", "/index.html", "http://localhost:8000", own()},
        {"GET", "/api/v1/timeline", own("localhost"), own("localhost")},
        {"OPTIONS", "/api/v1/privacy/config", "http://localhost:8000", own()},
        {"OPTIONS", "/api/v1/privacy/config", "http://127.0.0.1:9477", own()},
        {"OPTIONS", "/api/v1/privacy/config", own("[::1]"), own("[::1]")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.path + " from " + c.origin);
        const Reply reply = send(c.method, c.path, "", c.origin);
        EXPECT_NE(reply.status, 0);
        EXPECT_EQ(reply.header("Access-Control-Allow-Origin"), c.allowed);
    }
}

// A cors_origin written in the file is used as written, even the old fixed
// default on a daemon that listens elsewhere.
class ConfiguredOriginDaemon : public OriginDaemon {
protected:
    ConfiguredOriginDaemon() : OriginDaemon("cors_origin=http://127.0.0.1:9477\n") {}
};

TEST_F(ConfiguredOriginDaemon, AWrittenOriginIsUsedAsWritten) {
    const Reply read = send("GET", "/api/v1/data/export", "", "http://127.0.0.1:9477");
    EXPECT_EQ(read.status, 200);
    EXPECT_EQ(read.header("Access-Control-Allow-Origin"), "http://127.0.0.1:9477");

    const Reply foreign = send("GET", "/api/v1/data/export", "", "http://localhost:8000");
    EXPECT_EQ(foreign.status, 403);
    EXPECT_EQ(foreign.header("Access-Control-Allow-Origin"), "http://127.0.0.1:9477");

    const Reply ours = send("GET", "/api/v1/timeline", "", own("localhost"));
    EXPECT_EQ(ours.status, 200);
    EXPECT_EQ(ours.header("Access-Control-Allow-Origin"), own("localhost"));
    EXPECT_EQ(send("GET", "/api/v1/timeline").header("Access-Control-Allow-Origin"), "http://127.0.0.1:9477");
}

}  // namespace
}  // namespace velmor::web
