// The health door through the whole router: which paths it answers, the reply
// without a tracker, the temporal reply's members in order for a process that
// starts between two samples of a fixture process table, and each change's
// direction, metric and sentence.

#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "collector/proc_stats.h"
#include "modes/temporal_delta_tracker.h"
#include "support/fake_proc.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"
#include "web/web_handler.h"

namespace velmor::web {
namespace {

constexpr std::uint64_t kNsPerMs = 1'000'000;
constexpr std::uint64_t kStartMs = 1'700'000'000'000ULL;
constexpr const char* kUnknown = "{\"status\":\"error\",\"message\":\"unknown health endpoint\"}";

class HealthRoutes : public ::testing::Test {
protected:
    HealthRoutes() { handler.delta_tracker = &tracker; }

    WebResponse get(std::string path) {
        WebRequest r;
        r.method = "GET";
        r.path = std::move(path);
        r.client_ip = "127.0.0.1";
        r.client_is_owner = true;
        return handler.handle_request(r);
    }

    // Two samples 30 s apart, the clock left at the second.
    void two_samples(std::vector<AppSnapshot> first, std::vector<AppSnapshot> second) {
        tracker.record_snapshot(std::move(first));
        clock.advance_ns(30'000 * kNsPerMs);
        tracker.record_snapshot(std::move(second));
    }

    velmor::testing::TempDir dir;
    velmor::testing::ManualClock clock{kStartMs * kNsPerMs};
    TemporalDeltaTracker tracker{clock};
    WebHandler handler{nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                       dir.path().string(), "token"};
};

TEST_F(HealthRoutes, OnlyTheTemporalPathIsServedSoFar) {
    const char* unknown[] = {
        "/api/v1/health",          "/api/v1/health?x=1",      "/api/v1/health/",
        "/api/v1/health/temporal/", "/api/v1/health/temporals", "/api/v1/health/tempora",
        "/api/v1/health/engine",   "/api/v1/health/engines",  "/api/v1/healthz",
        "/api/v1/health/temporal/?a=b", "/api/v1/health/TEMPORAL",
    };
    for (const char* path : unknown) {
        WebResponse r = get(path);
        EXPECT_EQ(r.status, 200) << path;
        EXPECT_EQ(r.content_type, "application/json") << path;
        EXPECT_EQ(r.body, kUnknown) << path;
    }
    for (const char* path : {"/api/v1/health/temporal", "/api/v1/health/temporal?window=5", "/api/v1/health/temporal?"}) {
        WebResponse r = get(path);
        EXPECT_EQ(r.status, 200) << path;
        EXPECT_EQ(r.content_type, "application/json") << path;
        EXPECT_EQ(r.body.rfind("{\"status\":\"ok\",\"temporal\":{\"snapshots\":0,", 0), 0u) << path << r.body;
    }
}

TEST_F(HealthRoutes, WithoutATrackerTheReplySaysSo) {
    handler.delta_tracker = nullptr;
    EXPECT_EQ(get("/api/v1/health/temporal").body,
              "{\"status\":\"ok\",\"temporal\":{\"snapshots\":0,\"deltas\":[],\"changes\":[],"
              "\"message\":\"temporal tracker not available\"}}");
}

TEST_F(HealthRoutes, AProcessStartedBetweenTwoSamplesShowsAsAPresenceChange) {
    velmor::testing::FakeProc proc;
    const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    auto add = [&](int pid, const std::string& exe, std::uint64_t start, std::uint64_t mib) {
        proc.set_stat(pid, "n", 1, 10, 5, start);
        proc.set_statm(pid, mib * 1048576 / page);
        proc.set_exe(pid, exe);
    };
    darwin::ProcStatsSource source;
    source.proc_root = proc.root();
    source.sleep = [](std::chrono::milliseconds) {};  // no CPU time passes in the fixture

    add(40, "/Applications/Safari.app/Contents/MacOS/Safari", 400, 100);
    add(42, "/usr/share/code/code", 200, 20);
    record_application_snapshot(tracker, darwin::all_process_stats(source));

    clock.advance_ns(30'000 * kNsPerMs);
    proc.remove(42);
    add(43, "/usr/bin/vim", 500, 50);
    record_application_snapshot(tracker, darwin::all_process_stats(source));

    EXPECT_EQ(get("/api/v1/health/temporal").body,
              "{\"status\":\"ok\",\"temporal\":{\"snapshots\":2,\"older_ms\":1700000000000,"
              "\"newer_ms\":1700000030000,\"total_apps_older\":2,\"total_apps_newer\":2,\"changes\":["
              "{\"name\":\"vim\",\"cpu_before\":0.0,\"cpu_after\":0.0,\"memory_before\":0,\"memory_after\":50,"
              "\"appeared\":true,\"disappeared\":false},"
              "{\"name\":\"code\",\"cpu_before\":0.0,\"cpu_after\":0.0,\"memory_before\":20,\"memory_after\":0,"
              "\"appeared\":false,\"disappeared\":true}],\"deltas\":["
              "{\"app\":\"vim\",\"name\":\"vim\",\"direction\":\"up\",\"metric\":\"Presence\","
              "\"delta_text\":\"vim started (50 MB).\",\"timestamp_ms\":1700000030000,\"cpu_before\":0.0,"
              "\"cpu_after\":0.0,\"memory_before\":0,\"memory_after\":50,\"appeared\":true,\"disappeared\":false},"
              "{\"app\":\"code\",\"name\":\"code\",\"direction\":\"down\",\"metric\":\"Presence\","
              "\"delta_text\":\"code stopped.\",\"timestamp_ms\":1700000030000,\"cpu_before\":0.0,"
              "\"cpu_after\":0.0,\"memory_before\":20,\"memory_after\":0,\"appeared\":false,\"disappeared\":true}]}}");
}

TEST_F(HealthRoutes, EachChangeGetsItsDirectionMetricAndSentence) {
    struct Case {
        AppSnapshot before;  // empty name: absent
        AppSnapshot after;   // empty name: absent
        const char* name;    // as shown
        const char* direction;
        const char* metric;
        const char* text;
    } cases[] = {
        {{"make", 10, 100, 1}, {"make", 12, 200, 1}, "make", "up", "Memory",
         "make's memory rose (100 MB \u2192 200 MB)."},  // 2 is smaller than 100 / 20
        {{"make", 10, 300, 1}, {"make", 2, 305, 1}, "make", "down", "CPU", "make's CPU dropped from 10.0% to 2.0%."},
        {{"make", 5, 100, 1}, {"make", 5.6, 100, 1}, "make", "up", "CPU", "make's CPU rose from 5.0% to 5.6%."},
        {{"make", 1, 500, 1}, {"make", 1, 200, 1}, "make", "down", "Memory",
         "make's memory dropped sharply (500 MB \u2192 200 MB)."},
        // At 20 MB per CPU point the metric and the sentence part ways: the
        // metric turns to memory only below, the sentence already at the ratio.
        {{"make", 5, 100, 1}, {"make", 4, 80, 1}, "make", "down", "CPU", "make's memory dropped (100 MB \u2192 80 MB)."},
        {{}, {"velmord", 3.25, 0.5, 1}, "Velmor daemon", "up", "Presence", "Velmor daemon started (3.2% CPU)."},
        {{"vim", 12.25, 3, 1}, {}, "vim", "down", "Presence", "vim stopped (was 12.2% CPU)."},
        {{}, {"we\"ird\n", 0, 0, 1}, "we\"ird\n", "up", "Presence", "we\"ird\n started."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        TemporalDeltaTracker t{clock};
        handler.delta_tracker = &t;
        std::vector<AppSnapshot> first, second;
        if (!c.before.name.empty()) first.push_back(c.before);
        if (!c.after.name.empty()) second.push_back(c.after);
        t.record_snapshot(first);
        clock.advance_ns(30'000 * kNsPerMs);
        t.record_snapshot(second);

        const auto reply = nlohmann::json::parse(get("/api/v1/health/temporal").body);
        const auto& temporal = reply.at("temporal");
        ASSERT_EQ(temporal.at("deltas").size(), 1u);
        ASSERT_EQ(temporal.at("changes").size(), 1u);
        const auto& d = temporal.at("deltas")[0];
        EXPECT_EQ(d.at("app"), c.name);
        EXPECT_EQ(d.at("name"), c.name);
        EXPECT_EQ(temporal.at("changes")[0].at("name"), c.name);
        EXPECT_EQ(d.at("direction"), c.direction);
        EXPECT_EQ(d.at("metric"), c.metric);
        EXPECT_EQ(d.at("delta_text"), c.text);
        EXPECT_EQ(d.at("timestamp_ms"), temporal.at("newer_ms"));
    }
    handler.delta_tracker = &tracker;
}

TEST_F(HealthRoutes, NoiseIsLeftOutOfBothListsButCounted) {
    two_samples({{"Safari", 1, 100, 1}},
                {{"Safari", 1, 100, 1}, {"mdworker_shared", 50, 30, 4}, {"com.apple.WebKit.GPU", 5, 5, 1},
                 {"bad\xff", 2, 20, 1}});
    const std::string body = get("/api/v1/health/temporal").body;
    const auto reply = nlohmann::json::parse(body);  // invalid UTF-8 in a name still gives valid JSON
    const auto& temporal = reply.at("temporal");
    EXPECT_EQ(temporal.at("total_apps_older"), 1);
    EXPECT_EQ(temporal.at("total_apps_newer"), 4);
    ASSERT_EQ(temporal.at("changes").size(), 1u);
    ASSERT_EQ(temporal.at("deltas").size(), 1u);
    EXPECT_EQ(temporal.at("deltas")[0].at("name"), "bad\xEF\xBF\xBD");
}

TEST_F(HealthRoutes, AnOldHistoryGivesZeroFiguresAndNoChanges) {
    two_samples({{"make", 1, 100, 1}}, {{"vim", 1, 100, 1}});
    clock.advance_ns(2 * 3'600'000 * kNsPerMs);
    EXPECT_EQ(get("/api/v1/health/temporal").body,
              "{\"status\":\"ok\",\"temporal\":{\"snapshots\":2,\"older_ms\":0,\"newer_ms\":0,"
              "\"total_apps_older\":0,\"total_apps_newer\":0,\"changes\":[],\"deltas\":[]}}");
}

}  // namespace
}  // namespace velmor::web
