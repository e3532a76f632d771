// The health door: which paths the router hands it, the verdict over a small
// graph (also a busy one), the engine, phase, system, signal and confidence
// bodies over an orchestrator and fixture readers of their own, the temporal
// reply's members in order for a process that starts between two samples of a
// fixture process table, and each change's direction, metric and sentence.

#include <gtest/gtest.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "collector/proc_stats.h"
#include "graph/graph_fixture.h"
#include "intelligence/orchestration/intelligence_orchestrator.h"
#include "ipc/health_reply.h"
#include "modes/power_monitor.h"
#include "modes/system_signals.h"
#include "modes/temporal_delta_tracker.h"
#include "support/fake_proc.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"
#include "web/health_json.h"
#include "web/local_request.h"
#include "web/web_handler.h"

namespace velmor::web {
namespace {

// Multiplier from milliseconds to the nanoseconds that the manual clock counts.
constexpr std::uint64_t kNsPerMs = 1'000'000;
// The starting wall time in ms. The expected timestamps are this value, or this value plus 30000
// after one 30 s step.
constexpr std::uint64_t kStartMs = 1'700'000'000'000ULL;
// The body for any health path that matches no sub-route; it is sent with status 200.
constexpr const char* kUnknown = "{\"status\":\"error\",\"message\":\"unknown health endpoint\"}";

class HealthRoutes : public ::testing::Test {
protected:
    // The tracker is assigned after construction because the handler is built with every
    // collaborator null.
    HealthRoutes() { handler.delta_tracker = &tracker; }

    WebResponse get(std::string path) {
        return handler.handle_request(velmor::testing::local_request("GET", std::move(path)));
    }

    // Two samples 30 s apart, the clock left at the second.
    void two_samples(std::vector<AppSnapshot> first, std::vector<AppSnapshot> second) {
        tracker.record_snapshot(std::move(first));
        clock.advance_ns(30'000 * kNsPerMs);
        tracker.record_snapshot(std::move(second));
    }

    // dir is declared before handler because the handler's initializer reads dir.path().
    velmor::testing::TempDir dir;
    velmor::testing::ManualClock clock{kStartMs * kNsPerMs};
    TemporalDeltaTracker tracker{clock};
    WebHandler handler{nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                       dir.path().string(), "token"};
};

TEST_F(HealthRoutes, EachSubRouteByItsExactPath) {
    // Exact paths, a query string ignored; the first member after "status" names the reply.
    const struct {
        const char* path;
        const char* start;
    } served[] = {
        {"/api/v1/health", "{\"status\":\"ok\",\"health\":{\"overall\":"},
        {"/api/v1/health?x=1", "{\"status\":\"ok\",\"health\":{\"overall\":"},
        {"/api/v1/health/engines", "{\"status\":\"ok\",\"engines\":["},
        {"/api/v1/health/phases", "{\"status\":\"ok\",\"phases\":{"},
        {"/api/v1/health/system?token=x", "{\"status\":\"ok\",\"system\":{\"cpu_percent\":"},
        {"/api/v1/health/signals", "{\"status\":\"ok\",\"signals\":{\"battery_percent\":"},
        {"/api/v1/health/confidence", "{\"status\":\"ok\",\"confidence\":{\"decay_rate_per_hour\":"},
        {"/api/v1/health/temporal", "{\"status\":\"ok\",\"temporal\":{\"snapshots\":0,"},
        {"/api/v1/health/temporal?window=5", "{\"status\":\"ok\",\"temporal\":{\"snapshots\":0,"},
        {"/api/v1/health/temporal?", "{\"status\":\"ok\",\"temporal\":{\"snapshots\":0,"},
    };
    for (const auto& c : served) {
        WebResponse r = get(c.path);
        EXPECT_EQ(r.status, 200) << c.path;
        EXPECT_EQ(r.content_type, "application/json") << c.path;
        // rfind with position 0 tests whether the body starts with the given text.
        EXPECT_EQ(r.body.rfind(c.start, 0), 0u) << c.path << " " << r.body;
        EXPECT_TRUE(nlohmann::json::accept(r.body)) << c.path;
    }
    // Matching is exact and case-sensitive. A trailing slash, a prefix, an extra letter or a
    // deeper path each fall through to the unknown body, even with a query string attached.
    const char* unknown[] = {
        "/api/v1/health/",          "/api/v1/health/temporal/", "/api/v1/health/temporals",
        "/api/v1/health/tempora",   "/api/v1/health/engine",    "/api/v1/healthz",
        "/api/v1/health/temporal/?a=b", "/api/v1/health/TEMPORAL", "/api/v1/health/engines/",
        "/api/v1/health/signal",    "/api/v1/health/system/x",
    };
    for (const char* path : unknown) {
        WebResponse r = get(path);
        EXPECT_EQ(r.status, 200) << path;
        EXPECT_EQ(r.content_type, "application/json") << path;
        EXPECT_EQ(r.body, kUnknown) << path;
    }
}

TEST_F(HealthRoutes, VerdictWithoutAJournalOrAGraph) {
    // Without set_clock, timestamp_ms would not come from the manual clock. With no journal the
    // verdict is heads_up, and with a null graph graph_readable is false.
    handler.set_clock(clock);
    EXPECT_EQ(get("/api/v1/health").body,
              "{\"status\":\"ok\",\"health\":{\"overall\":\"heads_up\",\"timestamp_ms\":1700000000000,\"metrics\":{"
              "\"entity_count\":0,\"active_edges\":0,\"active_blocks\":0,\"blocks_total\":0,\"attention_entities\":0,"
              "\"activity_available\":false,\"graph_readable\":false},\"issues\":[\"Activity store unavailable\"],"
              "\"recommendations\":[\"Restart velmord \u2014 timeline Recall needs the activity store\"]}}");
}

TEST_F(HealthRoutes, WithoutATrackerTheReplySaysSo) {
    handler.delta_tracker = nullptr;
    // In this reply "deltas" comes before "changes"; in the tracker's full reply below, the order
    // is reversed.
    EXPECT_EQ(get("/api/v1/health/temporal").body,
              "{\"status\":\"ok\",\"temporal\":{\"snapshots\":0,\"deltas\":[],\"changes\":[],"
              "\"message\":\"temporal tracker not available\"}}");
}

TEST_F(HealthRoutes, AProcessStartedBetweenTwoSamplesShowsAsAPresenceChange) {
    velmor::testing::FakeProc proc;
    // statm counts pages, so mib * 1048576 / page pages read back as mib MB. For example, 50 gives
    // the "50 MB" in the expected sentence.
    const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    auto add = [&](int pid, const std::string& exe, std::uint64_t start, std::uint64_t mib) {
        proc.set_stat(pid, "n", 1, 10, 5, start);
        proc.set_statm(pid, mib * 1048576 / page);
        proc.set_exe(pid, exe);
    };
    darwin::ProcStatsSource source;
    source.proc_root = proc.root();
    // The no-op sleep means no CPU time passes between readings, so every CPU figure is written as
    // 0.0.
    source.sleep = [](std::chrono::milliseconds) {};  // no CPU time passes in the fixture

    // Process 40 is present in both samples with the same figures, so it appears in neither list,
    // although it counts toward both totals.
    add(40, "/Applications/Safari.app/Contents/MacOS/Safari", 400, 100);
    add(42, "/usr/share/code/code", 200, 20);
    record_application_snapshot(tracker, darwin::all_process_stats(source));

    clock.advance_ns(30'000 * kNsPerMs);
    // Process 42 disappears and 43 appears. Each is named by the last part of its executable path,
    // and the appearance is listed before the disappearance.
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
        // A fresh tracker per case keeps samples from earlier cases out of the comparison. The
        // handler is pointed back at the fixture's tracker after the loop.
        TemporalDeltaTracker t{clock};
        handler.delta_tracker = &t;
        std::vector<AppSnapshot> first, second;
        if (!c.before.name.empty()) first.push_back(c.before);
        if (!c.after.name.empty()) second.push_back(c.after);
        t.record_snapshot(first);
        // The clock keeps moving across cases, which does no harm, because each tracker only
        // compares its own two samples.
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
        // Each delta is stamped with the time of the newer sample.
        EXPECT_EQ(d.at("timestamp_ms"), temporal.at("newer_ms"));
    }
    handler.delta_tracker = &tracker;
}

TEST_F(HealthRoutes, NoiseIsLeftOutOfBothListsButCounted) {
    // The first app is unchanged, and two of the new names are filtered as noise. That leaves the
    // bad-UTF-8 name as the only change, while the newer total still counts all four.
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
    // The invalid byte is written as U+FFFD, encoded EF BF BD, so the reply stays valid UTF-8.
    EXPECT_EQ(temporal.at("deltas")[0].at("name"), "bad\xEF\xBF\xBD");
}

TEST_F(HealthRoutes, AnOldHistoryGivesZeroFiguresAndNoChanges) {
    two_samples({{"make", 1, 100, 1}}, {{"vim", 1, 100, 1}});
    // Two hours after the samples, the reply still counts 2 snapshots but gives zero times and
    // totals and empty lists.
    clock.advance_ns(2 * 3'600'000 * kNsPerMs);
    EXPECT_EQ(get("/api/v1/health/temporal").body,
              "{\"status\":\"ok\",\"temporal\":{\"snapshots\":2,\"older_ms\":0,\"newer_ms\":0,"
              "\"total_apps_older\":0,\"total_apps_newer\":0,\"changes\":[],\"deltas\":[]}}");
}


// ---- The verdict's graph figures ----

TEST(HealthVerdict, GraphFiguresAndTheVerdictTheyGive) {
    velmor::testing::GraphFixture fx;
    auto& g = fx.g();
    {
        std::unique_lock lock(g.get_mutex());
        const auto a = fx.entity(10, "make");
        const auto b = fx.entity(11, "cc1plus");
        const auto c = fx.entity(12, "ld");
        fx.add(a, b, EdgeType::BLOCKS, 1, velmor::testing::kT0);
        fx.add(a, c, EdgeType::BLOCKS, 2, velmor::testing::kT0);
        fx.add(b, c, EdgeType::FEEDS, 3, velmor::testing::kT0);
        fx.add(a, c, EdgeType::SPAWNS, 4, velmor::testing::kT0);  // closed at its start
        // Closing the a to c BLOCKS edge leaves two edges open: BLOCKS a to b and FEEDS b to c. Of
        // the two BLOCKS edges ever added, one is still active.
        g.close_edge_by_entities(a, c, EdgeType::BLOCKS, 2, velmor::testing::kT0 + 5);
    }
    const detail::HealthGraphFigures figures = detail::health_graph_figures(&g);
    EXPECT_TRUE(figures.present);
    EXPECT_TRUE(figures.readable);
    EXPECT_EQ(figures.entity_count, 3u);
    EXPECT_EQ(figures.active_edges, 2u);
    EXPECT_EQ(figures.active_blocks, 1u);
    EXPECT_EQ(figures.blocks_total, 2u);

    // A writer holds the graph: the one try fails at once and reads zeros.
    std::unique_lock writer(g.get_mutex());
    // A held writer lock makes the single attempt fail at once. The graph is marked present but
    // not readable, and every figure is zero.
    const detail::HealthGraphFigures busy = detail::health_graph_figures(&g);
    EXPECT_TRUE(busy.present);
    EXPECT_FALSE(busy.readable);
    EXPECT_EQ(busy.entity_count + busy.active_edges + busy.active_blocks + busy.blocks_total, 0u);
    writer.unlock();

    // A default HealthGraphFigures is neither present nor readable; setting both flags describes a
    // readable graph with no entities.
    detail::HealthGraphFigures empty;
    empty.present = empty.readable = true;
    const std::string normally = "[\"System is operating normally\"]";
    const struct {
        const char* name;
        detail::HealthGraphFigures graph;
        bool journal;
        const char* overall;
        const char* issues;
        std::string recommendations;
    } cases[] = {
        {"no journal", figures, false, "heads_up", "[\"Activity store unavailable\"]",
         "[\"Restart velmord \u2014 timeline Recall needs the activity store\"]"},
        {"empty graph", empty, true, "all_clear", "[]",
         "[\"Causal process graph is still empty \u2014 Recall uses your app timeline; this is optional\"]"},
        {"no graph", detail::HealthGraphFigures{}, true, "all_clear", "[]",
         "[\"Causal graph unavailable \u2014 Recall still works from activity\"]"},
        {"busy graph", busy, true, "all_clear", "[]", normally},
        {"graph with entities", figures, true, "all_clear", "[]", normally},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The 7 and 42 show up as attention_entities and timestamp_ms in the exact body below.
        const std::string body = detail::health_verdict_body(c.graph, 7, c.journal, 42);
        const auto reply = nlohmann::json::parse(body);
        EXPECT_EQ(reply["health"]["overall"], c.overall);
        EXPECT_EQ(reply["health"]["issues"].dump(), c.issues);
        EXPECT_EQ(reply["health"]["recommendations"].dump(), c.recommendations);
        EXPECT_EQ(reply["health"]["metrics"]["graph_readable"], c.graph.readable);
        EXPECT_EQ(reply["health"]["metrics"]["activity_available"], c.journal);
    }
    EXPECT_EQ(detail::health_verdict_body(figures, 7, true, 42),
              "{\"status\":\"ok\",\"health\":{\"overall\":\"all_clear\",\"timestamp_ms\":42,\"metrics\":{"
              "\"entity_count\":3,\"active_edges\":2,\"active_blocks\":1,\"blocks_total\":2,\"attention_entities\":7,"
              "\"activity_available\":true,\"graph_readable\":true},\"issues\":[],"
              "\"recommendations\":[\"System is operating normally\"]}}");
}

// ---- Bodies read from an orchestrator of the test's own ----

class HealthOrchestratorBodies : public ::testing::Test {
protected:
    velmor::testing::ManualClock clock{kStartMs * kNsPerMs};
    intelligence::SystemMetrics metrics;
    // The lambda returns whatever metrics holds when it is called, so a test sets metrics before
    // running a cycle. metrics is declared before orchestrator, so it exists when the lambda first
    // runs.
    intelligence::IntelligenceOrchestrator orchestrator{clock, [this] { return metrics; }};
};

TEST_F(HealthOrchestratorBodies, EnginesInTheDiagnosticsOrderWithTheirFigures) {
    // With no engines registered, the body has an empty list and a system_health of 1.
    EXPECT_EQ(detail::health_engines_body(orchestrator, 5),
              "{\"status\":\"ok\",\"engines\":[],\"system_health\":1,\"timestamp_ms\":5}");

    auto& diagnostics = orchestrator.diagnostics();
    diagnostics.register_engine("Infer\"ence");
    diagnostics.record_operation("Infer\"ence", true, 1.0f);
    diagnostics.record_operation("Infer\"ence", false, 1.0f);
    diagnostics.register_engine("Memory");
    const std::string body = detail::health_engines_body(orchestrator, 5);
    const auto reply = nlohmann::json::parse(body);
    const auto reports = diagnostics.get_all_reports();
    ASSERT_EQ(reply["engines"].size(), reports.size());
    for (std::size_t i = 0; i < reports.size(); ++i) {
        const auto& e = reply["engines"][i];
        // The sorted json type returns keys in alphabetical order, so this checks which members
        // exist. The written order is checked on the raw body after the loop.
        EXPECT_EQ(std::vector<std::string>({"failed_operations", "healthy", "name", "score", "status", "total_operations"}),
                  [&] {
                      std::vector<std::string> keys;
                      for (const auto& [k, v] : e.items()) keys.push_back(k);
                      return keys;
                  }());
        EXPECT_EQ(e["name"], reports[i].engine_name);
        EXPECT_EQ(e["healthy"], reports[i].healthy);
        EXPECT_EQ(e["total_operations"], reports[i].total_operations);
        EXPECT_EQ(e["failed_operations"], reports[i].failed_operations);
        EXPECT_EQ(e["status"], reports[i].status);
        // Scores are compared with a tolerance because the written number may carry fewer digits
        // than the float.
        EXPECT_NEAR(e["score"].get<double>(), reports[i].score, 1e-5);
    }
    // Members in the written order, the name escaped.
    EXPECT_NE(body.find("{\"name\":\"Infer\\\"ence\",\"healthy\":"), std::string::npos) << body;
    EXPECT_NE(body.find(",\"total_operations\":2,\"failed_operations\":1,\"status\":\""), std::string::npos) << body;
    EXPECT_NEAR(reply["system_health"].get<double>(), diagnostics.get_system_health_score(), 1e-5);
}

TEST_F(HealthOrchestratorBodies, PhasesWithOneDecimalOnceAnyIsWritten) {
    // Before any cycle, the phases object is empty and both figures are plain 0, with no decimal.
    EXPECT_EQ(detail::health_phases_body(orchestrator),
              "{\"status\":\"ok\",\"phases\":{},\"avg_cycle_ms\":0,\"total_cycles\":0}");
    orchestrator.execute_single_cycle();
    orchestrator.execute_single_cycle();
    const std::string body = detail::health_phases_body(orchestrator);
    // After two cycles, six named phases and a total appear in alphabetical order, each with one
    // decimal. The total and avg_cycle_ms always end in ".0".
    static const std::regex shape(
        "\\{\"status\":\"ok\",\"phases\":\\{\"cognitive\":\\d+\\.\\d,\"coordination\":\\d+\\.\\d,"
        "\"decision\":\\d+\\.\\d,\"learning\":\\d+\\.\\d,\"perception\":\\d+\\.\\d,\"reasoning\":\\d+\\.\\d,"
        "\"total\":\\d+\\.0\\},\"avg_cycle_ms\":\\d+\\.0,\"total_cycles\":2\\}");
    EXPECT_TRUE(std::regex_match(body, shape)) << body;
}

TEST_F(HealthOrchestratorBodies, SystemFiguresWithOneDecimalAndFiveTopProcesses) {
    metrics.cpu_percent = 12.345;
    metrics.memory_used_gb = 7.96;
    // A NaN total is written as 0.0, which keeps the body valid JSON.
    metrics.memory_total_gb = std::numeric_limits<double>::quiet_NaN();
    metrics.active_app = "Code \"Insiders\"";
    metrics.active_pid = 4242;
    metrics.uptime_seconds = 86400;
    // Of the nine processes, the first and the one with pid 5 are left out, and the daemon's entry
    // is shown under a display name. The list then stops at five entries, so pids 8 and 9 are
    // dropped.
    metrics.top_processes = {
        {"mdworker_shared", 1, 90.0, 10.0},  // noise: left out, not counted
        {"velmord", 2, 50.04, 100.25},
        {"a", 3, 1, 1}, {"b", 4, 1, 1}, {"logd", 5, 40, 0}, {"c", 6, 1, 1},
        {"d", 7, 1, 1}, {"e", 8, 1, 1}, {"f", 9, 1, 1},
    };
    // A cycle has to run for get_last_system_metrics to hold the figures set above.
    orchestrator.execute_single_cycle();
    EXPECT_EQ(detail::health_system_body(orchestrator.get_last_system_metrics()),
              "{\"status\":\"ok\",\"system\":{\"cpu_percent\":12.3,\"memory_used_gb\":8.0,\"memory_total_gb\":0.0,"
              "\"active_app\":\"Code \\\"Insiders\\\"\",\"active_pid\":4242,\"uptime_seconds\":86400,\"top_processes\":["
              "{\"name\":\"Velmor daemon\",\"pid\":2,\"cpu_percent\":50.0,\"memory_mb\":100.2},"
              "{\"name\":\"a\",\"pid\":3,\"cpu_percent\":1.0,\"memory_mb\":1.0},"
              "{\"name\":\"b\",\"pid\":4,\"cpu_percent\":1.0,\"memory_mb\":1.0},"
              "{\"name\":\"c\",\"pid\":6,\"cpu_percent\":1.0,\"memory_mb\":1.0},"
              "{\"name\":\"d\",\"pid\":7,\"cpu_percent\":1.0,\"memory_mb\":1.0}]}}");
}

TEST_F(HealthOrchestratorBodies, ConfidenceSettingsAndCounters) {
    EXPECT_EQ(detail::health_confidence_body(orchestrator, 9),
              "{\"status\":\"ok\",\"confidence\":{\"decay_rate_per_hour\":0.05,\"minimum_confidence\":0.1,"
              "\"reinforcement_boost\":0.15,\"decay_window_hours\":24,\"orchestrator_cycles\":0,"
              "\"orchestrator_operations\":0,\"avg_cycle_duration_ms\":0,\"timestamp_ms\":9}}");
    core::ConfidenceDecayConfig config;
    config.decay_rate_per_hour = 0.2f;
    config.minimum_confidence = 0.025f;
    config.reinforcement_boost = 0.3f;
    // The window is 2 hours plus one nanosecond short of a third hour, and it is reported as 2
    // because only whole hours count.
    config.decay_window_ns = 2 * 3'600'000'000'000ULL + 3'599'999'999'999ULL;  // whole hours only
    orchestrator.confidence_propagator.set_decay_config(config);
    orchestrator.execute_single_cycle();
    const auto reply = nlohmann::json::parse(detail::health_confidence_body(orchestrator, 9));
    const auto& c = reply.at("confidence");
    // 0.2f and its neighbours are dumped in their short form rather than as their widened double
    // digits.
    EXPECT_EQ(c.at("decay_rate_per_hour").dump(), "0.2");
    EXPECT_EQ(c.at("minimum_confidence").dump(), "0.025");
    EXPECT_EQ(c.at("reinforcement_boost").dump(), "0.3");
    EXPECT_EQ(c.at("decay_window_hours"), 2);
    EXPECT_EQ(c.at("orchestrator_cycles"), 1);
    EXPECT_EQ(c.at("orchestrator_operations"), orchestrator.get_total_operations_processed());
}

// ---- Power, thermal, storage and crashes from fixture trees ----

TEST(HealthSignals, FixedFiguresWithoutReadersAndLabelsByLevel) {
    // With no readers, the figures are fixed: battery -1, charging true, thermal -1 "Unknown",
    // storage written as plain 0, and no crashes.
    EXPECT_EQ(detail::health_signals_body(nullptr, nullptr),
              "{\"status\":\"ok\",\"signals\":{\"battery_percent\":-1,\"is_charging\":true,\"thermal_pressure\":-1,"
              "\"thermal\":{\"level\":-1,\"label\":\"Unknown\"},\"storage_total_gb\":0,\"storage_free_gb\":0,"
              "\"storage\":{\"total_gb\":0,\"free_gb\":0,\"used_pct\":0},\"recent_crashes\":[],\"crashes\":[]}}");
    const struct {
        int level;
        const char* label;
    } labels[] = {{-1, "Unknown"}, {0, "Normal"}, {1, "Fair"}, {2, "Serious"},
                  {3, "Critical"}, {4, "Emergency"}, {5, "Unknown"}, {7, "Unknown"}};
    // Levels 0 to 4 have names; -1 and anything above 4 read "Unknown".
    for (const auto& l : labels) EXPECT_STREQ(ipc::thermal_label(l.level), l.label) << l.level;
}

TEST(HealthSignals, ReadersOverFixtureTrees) {
    velmor::testing::TempDir sys, reports, volume;
    sys.write("class/power_supply/BAT0/type", "Battery\n");
    sys.write("class/power_supply/BAT0/capacity", "57\n");
    sys.write("class/power_supply/BAT0/status", "Discharging\n");
    sys.write("class/power_supply/AC/type", "Mains\n");
    sys.write("class/power_supply/AC/online", "0\n");
    sys.write("class/thermal/thermal_zone0/temp", "72000\n");
    sys.write("class/thermal/thermal_zone0/trip_point_0_type", "passive\n");
    // The zone's temperature is above its passive trip point, and the expected pressure for this
    // tree is level 2, "Serious".
    sys.write("class/thermal/thermal_zone0/trip_point_0_temp", "70000\n");
    // The reply takes the process name from the text before the first hyphen and the type from the
    // extension. The quote in the name checks escaping.
    const std::string report = reports.write("we\"ird-2026-12-14-101010.ips", "{}");
    struct timeval tv;
    ::gettimeofday(&tv, nullptr);
    // Both file times are set 60 s in the past, so the crash's timestamp_ms is (tv_sec - 60) *
    // 1000.
    struct timeval times[2] = {{tv.tv_sec - 60, 0}, {tv.tv_sec - 60, 0}};
    ASSERT_EQ(::utimes(report.c_str(), times), 0);

    PowerMonitor power;
    power.set_roots(sys.path().string(), sys.file("no-proc"));
    // The collector's clock is set to the current wall time in whole seconds, so the report
    // appears 60 s old.
    velmor::testing::ManualClock now(static_cast<std::uint64_t>(tv.tv_sec) * 1'000'000'000ULL);
    SystemSignalsCollector signals;
    signals.set_sources(sys.path().string(), volume.path().string(), reports.path().string(), now);

    // The same volume is measured with statvfs. Because storage figures carry one decimal, a
    // tolerance of 0.05 covers the rounding.
    struct statvfs fs {};
    ASSERT_EQ(::statvfs(volume.path().c_str(), &fs), 0);
    const auto reply = nlohmann::json::parse(detail::health_signals_body(&power, &signals));
    const auto& s = reply.at("signals");
    EXPECT_EQ(s.at("battery_percent"), 57);
    EXPECT_EQ(s.at("is_charging"), false);
    EXPECT_EQ(s.at("thermal_pressure"), 2);
    // dump sorts keys, so "label" appears before "level" whatever order the body used.
    EXPECT_EQ(s.at("thermal").dump(), "{\"label\":\"Serious\",\"level\":2}");
    const double total_gb = static_cast<double>(fs.f_blocks) * fs.f_frsize / 1073741824.0;
    EXPECT_NEAR(s.at("storage_total_gb").get<double>(), total_gb, 0.05 + 1e-9);
    EXPECT_EQ(s.at("storage_total_gb"), s.at("storage").at("total_gb"));
    EXPECT_EQ(s.at("storage_free_gb"), s.at("storage").at("free_gb"));
    EXPECT_TRUE(s.at("storage").at("used_pct").is_number_integer());
    // The two crash lists write their members in different orders: recent_crashes starts with
    // process and crashes starts with app.
    const std::string crash = "\"process\":\"we\\\"ird\",\"app\":\"we\\\"ird\",\"type\":\"ips\",\"timestamp_ms\":" +
                              std::to_string((tv.tv_sec - 60) * 1000);
    const std::string body = detail::health_signals_body(&power, &signals);
    EXPECT_NE(body.find("\"recent_crashes\":[{" + crash), std::string::npos) << body;
    EXPECT_NE(body.find("\"crashes\":[{\"app\":\"we\\\"ird\",\"process\":\"we\\\"ird\",\"type\":\"ips\""), std::string::npos)
        << body;
    static const std::regex forms(".*\"storage_total_gb\":\\d+\\.\\d,\"storage_free_gb\":\\d+\\.\\d,"
                                  "\"storage\":\\{\"total_gb\":\\d+\\.\\d,\"free_gb\":\\d+\\.\\d,\"used_pct\":\\d+\\}.*");
    EXPECT_TRUE(std::regex_match(body, forms)) << body;

    // A volume that cannot be read: total 0, so no share of it is used.
    signals.set_sources(sys.path().string(), volume.file("missing"), reports.path().string(), now);
    // An unreadable volume gives zeros written as 0.0, unlike the plain 0 in the body with no
    // readers.
    EXPECT_NE(detail::health_signals_body(&power, &signals)
                  .find("\"storage_total_gb\":0.0,\"storage_free_gb\":0.0,\"storage\":{\"total_gb\":0.0,"
                        "\"free_gb\":0.0,\"used_pct\":0}"),
              std::string::npos);
}

}  // namespace
}  // namespace velmor::web
