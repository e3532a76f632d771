// The health, pattern, attention, feedback and storage doors of the real
// daemon (`velmord -s`, intelligence on) reached with curl: the verdict and
// each health sub-route with this machine's figures and the configured decay
// settings, the inference engine's pattern count, feedback counted once per
// POST into a private learning file, the storage tiers, the knowledge store's
// export and its import behind the strict token, and each refusal's text.
// One daemon serves every check.

#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>

#include "daemon_fixture.h"
#include "ipc/ipc_fixture.h"
#include "web_daemon.h"

namespace velmor::testing::daemon {
namespace health_web_test {

using nlohmann::json;

// Cycles ten minutes apart: after the first, the figures change only through the test.
constexpr const char* kConfig =
    "orchestrator_cycle_interval_ms=600000\n"
    "confidence_decay_rate_per_hour=0.07\n"
    "confidence_minimum=0.2\n"
    "confidence_reinforcement_boost=0.25\n"
    "confidence_decay_window_hours=12\n";

// Every test shares the one daemon held in `daemon_`. Its ten-minute cycle interval means the
// health figures stay as the first cycle left them, apart from what the tests themselves post.
class HealthWeb : public ::testing::Test {
protected:
    // The daemon is started once for the whole suite. If it is not running, polling is skipped,
    // and each test's SetUp then fails with the daemon's output. The poll sends a HEALTH line over
    // the Unix socket until the reply carries `uptime_seconds`.
    static void SetUpTestSuite() {
        daemon_ = new WebDaemon(kConfig);
        if (!daemon_->running()) return;
        // The first cycle has measured once the socket's HEALTH has the uptime.
        poll_until([] {
            return contains(velmor::testing::round_trip(daemon_->socket_path(), "{\"cmd\":\"HEALTH\"}\n"),
                            "uptime_seconds");
        });
    }
    // The pointer is reset to null after deletion, so nothing later in the process can reach the
    // freed daemon through the static.
    static void TearDownTestSuite() {
        delete daemon_;
        daemon_ = nullptr;
    }
    // Each test stops here with the daemon's log if the suite-level start failed, rather than
    // sending requests to a daemon that is not there.
    void SetUp() override { ASSERT_TRUE(daemon_->running()) << daemon_->output(); }

    // The status line's code, then the body, after "-w".
    static std::string curl(const std::string& args, const std::string& path) {
        // `-q` keeps curl from reading a config file, and HOME points at the fixture's scratch
        // directory. The URL is single-quoted, so `?` and `&` in a path reach curl without shell
        // expansion.
        return command_output("HOME=" + daemon_->scratch().path().string() +
                              " curl -q -s --max-time 15 -w '\\n%{http_code}' " + args + " '" + daemon_->url(path) +
                              "'");
    }
    struct Reply {
        int status = 0;
        std::string body;
    };
    // The output is split at its last newline, because `-w` writes the status code after the body.
    // For example, `{"status":"ok"}\n200` gives status 200 and body `{"status":"ok"}`, and a body
    // with newlines of its own stays whole. Output with no newline at all gives the default Reply:
    // status 0 and an empty body.
    static Reply request(const std::string& args, const std::string& path) {
        const std::string out = curl(args, path);
        const std::size_t cut = out.rfind('\n');
        if (cut == std::string::npos) return {};
        return {std::atoi(out.c_str() + cut + 1), out.substr(0, cut)};
    }
    static Reply get(const std::string& path) { return request("", path); }
    // The body goes into the shell inside single quotes, so a body must not contain one. Extra
    // headers are placed before the JSON content type.
    static Reply post(const std::string& path, const std::string& body, const std::string& headers = "") {
        return request("-X POST " + headers + " -H 'Content-Type: application/json' --data-binary '" + body + "'",
                       path);
    }
    // Only the first line of the daemon's token file is used; if the file has no newline, the
    // whole text is the token.
    static std::string token() {
        const std::string text = read_file(daemon_->home_file(".velmor/api.token"));
        return text.substr(0, text.find('\n'));
    }

    static WebDaemon* daemon_;
};

WebDaemon* HealthWeb::daemon_ = nullptr;

// The verdict is checked twice: field by field, and then as an exact regex over the whole body.
// The regex fixes the key order, a 13-digit millisecond timestamp, and a recommendations list that
// is non-empty even when the verdict is all clear.
TEST_F(HealthWeb, VerdictAndEachSubRoute) {
    const Reply verdict = get("/api/v1/health");
    EXPECT_EQ(verdict.status, 200);
    const json health = json::parse(verdict.body).at("health");
    EXPECT_EQ(health.at("overall"), "all_clear") << verdict.body;
    EXPECT_EQ(health.at("metrics").at("activity_available"), true);
    EXPECT_TRUE(health.at("issues").empty());
    EXPECT_TRUE(std::regex_match(
        verdict.body,
        std::regex("\\{\"status\":\"ok\",\"health\":\\{\"overall\":\"all_clear\",\"timestamp_ms\":\\d{13},\"metrics\":"
                   "\\{\"entity_count\":\\d+,\"active_edges\":\\d+,\"active_blocks\":\\d+,\"blocks_total\":\\d+,"
                   "\"attention_entities\":\\d+,\"activity_available\":true,\"graph_readable\":(true|false)\\},"
                   "\"issues\":\\[\\],\"recommendations\":\\[\".+\"\\]\\}\\}")))
        << verdict.body;

    const json engines = json::parse(get("/api/v1/health/engines").body);
    EXPECT_FALSE(engines.at("engines").empty()) << "the stack registers its engines";
    EXPECT_TRUE(engines.at("system_health").is_number());

    // The regex needs exactly seven phases, each with one decimal place. It also needs
    // `total_cycles` of at least 1, which SetUpTestSuite's wait for the first cycle guarantees.
    const std::string phases = get("/api/v1/health/phases").body;
    EXPECT_TRUE(std::regex_match(phases, std::regex("\\{\"status\":\"ok\",\"phases\":\\{(\"[a-z]+\":\\d+\\.\\d,?){7}\\},"
                                                    "\"avg_cycle_ms\":\\d+\\.0,\"total_cycles\":[1-9]\\d*\\}")))
        << phases;

    const std::string system = get("/api/v1/health/system").body;
    EXPECT_TRUE(std::regex_match(system, std::regex("\\{\"status\":\"ok\",\"system\":\\{\"cpu_percent\":\\d+\\.\\d,"
                                                    "\"memory_used_gb\":\\d+\\.\\d,\"memory_total_gb\":\\d+\\.\\d,"
                                                    "\"active_app\":\".*\",\"active_pid\":\\d+,\"uptime_seconds\":\\d+,"
                                                    "\"top_processes\":\\[.*\\]\\}\\}")))
        << system;
    // The list of top processes is capped at five entries.
    EXPECT_LE(json::parse(system)["system"]["top_processes"].size(), 5u);

    // This machine lists no power supply and no thermal zone.
    struct statvfs root {};
    // The expected disk figures are computed from the root filesystem the way the daemon reports
    // them: blocks times fragment size, divided by 2^30. Total size is matched as the exact
    // one-decimal text. Free space is compared within 0.5 GB, because files can change between the
    // two reads.
    ASSERT_EQ(::statvfs("/", &root), 0);
    const Reply signals_reply = get("/api/v1/health/signals");
    const json signals = json::parse(signals_reply.body).at("signals");
    // With no power supply listed, the battery reads -1 and the machine counts as charging.
    EXPECT_EQ(signals.at("battery_percent"), -1);
    EXPECT_EQ(signals.at("is_charging"), true);
    EXPECT_EQ(signals.at("thermal").dump(), "{\"label\":\"Unknown\",\"level\":-1}");
    char total[64];
    std::snprintf(total, sizeof total, "%.1f",
                  static_cast<double>(root.f_blocks) * static_cast<double>(root.f_frsize) / 1073741824.0);
    EXPECT_TRUE(contains(signals_reply.body, std::string("\"storage_total_gb\":") + total + ",")) << signals_reply.body;
    const double free_gb = static_cast<double>(root.f_bfree) * static_cast<double>(root.f_frsize) / 1073741824.0;
    EXPECT_NEAR(signals.at("storage").at("free_gb").get<double>(), free_gb, 0.5);

    // The confidence route echoes kConfig's decay settings. Only the prefix is compared, because
    // the cycle count that follows varies.
    EXPECT_TRUE(contains(get("/api/v1/health/confidence").body,
                         "{\"status\":\"ok\",\"confidence\":{\"decay_rate_per_hour\":0.07,\"minimum_confidence\":0.2,"
                         "\"reinforcement_boost\":0.25,\"decay_window_hours\":12,\"orchestrator_cycles\":"));
    EXPECT_TRUE(contains(get("/api/v1/health/temporal").body, "{\"status\":\"ok\",\"temporal\":{\"snapshots\":"));
    // An unknown health sub-route is answered with HTTP 200 and an error in the body, not with an
    // HTTP error status.
    const Reply unknown = get("/api/v1/health/engine");
    EXPECT_EQ(unknown.status, 200);
    EXPECT_EQ(unknown.body, "{\"status\":\"error\",\"message\":\"unknown health endpoint\"}");
}

TEST_F(HealthWeb, PatternsAttentionAndFeedback) {
    // The pattern count comes back as a single string `pattern_count=N`. An extra path segment
    // gets a bare ok, and the bare attention route reports the engine as unavailable even though
    // its sub-routes answer.
    EXPECT_TRUE(std::regex_match(get("/api/v1/patterns").body,
                                 std::regex("\\{\"status\":\"ok\",\"patterns\":\\[\"pattern_count=\\d+\"\\]\\}")));
    EXPECT_EQ(get("/api/v1/patterns/extra").body, "{\"status\":\"ok\"}");
    EXPECT_TRUE(contains(get("/api/v1/attention/top?n=3").body, "{\"status\":\"ok\",\"top_entities\":["));
    EXPECT_TRUE(contains(get("/api/v1/attention/priorities").body, "{\"status\":\"ok\",\"priorities\":["));
    EXPECT_EQ(get("/api/v1/attention").body, "{\"status\":\"error\",\"message\":\"attention engine not available\"}");

    // The first reply only sets the baseline, since the shared daemon may already hold feedback.
    // Each later POST must raise `feedback_count` by exactly one. The three weights must always
    // sum to 1 within 1e-5.
    std::uint64_t before = 0;
    for (int i = 0; i < 3; ++i) {
        const Reply r = post("/api/v1/feedback", R"({"rating":1,"factor_temporal":0.8})");
        ASSERT_EQ(r.status, 200) << r.body;
        const json reply = json::parse(r.body);
        EXPECT_EQ(reply.at("persisted"), true);
        const std::uint64_t count = reply.at("feedback_count");
        if (i > 0) {
            EXPECT_EQ(count, before + 1) << r.body;
        }
        before = count;
        const json& w = reply.at("weights");
        EXPECT_NEAR(w.at("w1_temporal").get<double>() + w.at("w2_hold").get<double>() +
                        w.at("w3_resource").get<double>(),
                    1.0, 1e-5)
            << r.body;
    }
    // The learning file that holds the feedback must be readable and writable by its owner only.
    EXPECT_EQ(mode_of(daemon_->home_file(".velmor/learning.json")), 0600u);
    const Reply refused = get("/api/v1/feedback");
    EXPECT_EQ(refused.status, 405);
    EXPECT_EQ(refused.body, "{\"status\":\"error\",\"message\":\"POST required for feedback\"}");
    EXPECT_EQ(post("/api/v1/feedback/x", "{}").body, "{\"status\":\"error\",\"message\":\"unknown endpoint\"}");
}

TEST_F(HealthWeb, StorageFiguresAndTheStoreBehindTheStrictToken) {
    // Compaction is refused on GET with 405 and succeeds on POST. The bare storage route answers
    // with status ok and an `error` field, unlike the other refusals.
    EXPECT_TRUE(std::regex_match(get("/api/v1/storage/stats").body,
                                 std::regex("\\{\"status\":\"ok\",\"stats\":\\{\"running\":true,\"warm_edges\":\\d+,"
                                            "\"archive_segments\":\\d+\\}\\}")));
    const Reply get_compact = get("/api/v1/storage/compact");
    EXPECT_EQ(get_compact.status, 405);
    EXPECT_EQ(get_compact.body, "{\"status\":\"error\",\"message\":\"POST required to compact storage\"}");
    EXPECT_EQ(post("/api/v1/storage/compact", "").body, "{\"status\":\"ok\",\"compacted\":true,\"running\":true}");
    EXPECT_EQ(get("/api/v1/storage").body, "{\"status\":\"ok\",\"error\":\"unknown endpoint\"}");

    // Import is refused with the same text when there is no token and when the token is sent in
    // the query string. The export check afterwards proves the refused item was not stored.
    const std::string item = R"({"items":[{"subject":"health-web","predicate":"checked","object":"store"}]})";
    const std::string refusal = "{\"status\":\"error\",\"message\":\"token required for store import\"}";
    const Reply get_import = get("/api/v1/store/import");
    EXPECT_EQ(get_import.status, 405);
    EXPECT_EQ(get_import.body, "{\"status\":\"error\",\"message\":\"POST required for import\"}");
    EXPECT_EQ(post("/api/v1/store/import", item).body, refusal) << "a local client without a token";
    EXPECT_EQ(post("/api/v1/store/import?token=" + token(), item).body, refusal) << "a token in the query string";
    EXPECT_FALSE(contains(get("/api/v1/store/export").body, "health-web")) << "nothing refused was stored";

    // The token is accepted only in the `X-Velmor-Token` header. The imported item then shows up
    // through the storage export route.
    EXPECT_EQ(post("/api/v1/store/import", item, "-H 'X-Velmor-Token: " + token() + "'").body,
              "{\"status\":\"ok\",\"imported\":1}");
    const Reply exported = get("/api/v1/storage/export");
    EXPECT_EQ(exported.status, 200);
    EXPECT_TRUE(contains(exported.body, "\"subject\":\"health-web\"")) << exported.body;
}

}  // namespace health_web_test
}  // namespace velmor::testing::daemon
