// The query engine's frame: lock budgets by priority, busy and timed-out
// answers, SHOW INFO with and without collaborators, SNAPSHOT, the integrity
// warning, where metrics are recorded, and the lock's release on every path.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "intelligence/orchestration/pipeline_gate.h"
#include "query_fixture.h"
#include "support/temp_dir.h"

namespace velmor::query {
namespace {

using namespace velmor::query::testing;

// Each test starts with pid 100 (x) and pid 101 (y), and one open edge where y BLOCKS x.
class QueryEngineTest : public ::testing::Test, public QueryFixture {
protected:
    void SetUp() override {
        x = entity(100, "x");
        y = entity(101, "y");
        add(y, x, EdgeType::BLOCKS, 1, kT0);
    }
    std::uint64_t x = 0, y = 0;
};

// The table pins the lock wait for each pair. WHY follows its priority: 20 ms interactive, 60 ms
// normal. REPLAY at NORMAL waits the 20 ms web budget, and BATCH commands wait the 60 ms IPC
// budget.
TEST_F(QueryEngineTest, BusyGraphAnswersAfterTheBudgetOfThePriority) {
    engine->web_budget_ms = 20;
    engine->ipc_budget_ms = 60;
    struct Case {
        const char* text;
        QueryPriority priority;
        int budget_ms;
    };
    const Case cases[] = {
        {"WHY x", QueryPriority::INTERACTIVE, 20},
        {"WHY x", QueryPriority::NORMAL, 60},
        {"REPLAY 100 200", QueryPriority::NORMAL, 20},
        {"SHOW BLOCKERS", QueryPriority::BATCH, 60},
        {"PATTERNS", QueryPriority::BATCH, 60},
    };
    // Holding the graph mutex exclusively makes every command that needs the lock come back busy.
    std::unique_lock<GraphMutex> writer(g().mutex);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::uint64_t before = clock.monotonic_ns();
        QueryResult r = run(c.text, c.priority);
        // The wait is read from the fixture clock, and a margin of 2 ms is allowed past the
        // budget.
        const std::uint64_t waited_ms = (clock.monotonic_ns() - before) / kMs;
        EXPECT_FALSE(r.success);
        EXPECT_EQ(r.message, "Graph busy — try again");
        // A busy answer still names the parsed command.
        EXPECT_FALSE(r.command.empty());
        EXPECT_GE(waited_ms, static_cast<std::uint64_t>(c.budget_ms));
        EXPECT_LE(waited_ms, static_cast<std::uint64_t>(c.budget_ms) + 2);
    }
    // SHOW INFO does not wait: one try, empty graph_stats, still a success.
    sleeps = 0;
    // SHOW INFO makes a single try for the lock; on failure it leaves graph_stats empty but
    // answers anyway.
    QueryResult info = run("SHOW INFO", QueryPriority::INTERACTIVE);
    EXPECT_TRUE(info.success);
    EXPECT_TRUE(info.graph_stats.empty());
    EXPECT_EQ(sleeps, 0);
    writer.unlock();
    EXPECT_EQ(recorded(), 0u);  // busy answers record nothing
}

TEST_F(QueryEngineTest, ZeroWebBudgetIsBusyAtOnceAndTheWriterReleasingWins) {
    engine->web_budget_ms = 0;
    // With a budget of 0 there is no retry loop, so the answer is busy without a single sleep.
    QueryResult r = run("WHY x", QueryPriority::INTERACTIVE);
    EXPECT_EQ(r.message, "Graph busy — try again");
    EXPECT_EQ(sleeps, 0);

    // A writer that lets go during the wait: the query goes through.
    engine->web_budget_ms = 100;
    std::unique_lock<GraphMutex> writer(g().mutex);
    // The writer lets go inside the third wait, so the next try for the lock succeeds.
    on_sleep = [&] {
        if (sleeps == 3) writer.unlock();
    };
    r = run("WHY x", QueryPriority::INTERACTIVE);
    EXPECT_TRUE(r.success) << r.message;
    // No further sleeps follow once the lock is taken.
    EXPECT_EQ(sleeps, 3);
}

TEST_F(QueryEngineTest, BudgetSpentWhileTakingTheLockIsATimeOut) {
    SteppingClock stepping;
    // This engine shares the fixture's graph but reads its own stepping clock.
    QueryEngine e(g(), stepping);
    // Each clock read is 1 ms: t0, deadline, the first budget test and the try
    // leave 3 ms, the test after the lock sees 4 ms > 3.
    e.ipc_budget_ms = 3;
    QueryResult r = e.execute(VqlParser::parse("WHY x"), QueryPriority::BATCH);
    EXPECT_EQ(r.message, "Query timed out");
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.command, "WHY");
    // Even on a timeout after the lock was taken, the lock is released and the query is not
    // recorded.
    EXPECT_TRUE(lock_free());
    EXPECT_EQ(recorded(), 0u);
}

// Without collaborators, SHOW INFO gives the base keys only; each optional key appears once its
// collaborator is wired.
TEST_F(QueryEngineTest, ShowInfoKeysFollowTheCollaborators) {
    QueryResult bare = run("SHOW INFO");
    ASSERT_TRUE(bare.success);
    for (const char* key : {"status", "mode", "battery_percent", "is_charging", "collector_backend", "capabilities",
                            "event_bus_dropped", "uptime_sec", "events_per_sec", "wal_size_mb"}) {
        EXPECT_EQ(bare.daemon_status.count(key), 1u) << key;
    }
    for (const char* key : {"operational_mode", "mode_override", "last_intelligence_run_ms", "fd_last_sampled_count",
                            "attention_entities", "inferred_patterns"}) {
        EXPECT_EQ(bare.daemon_status.count(key), 0u) << key;
    }
    EXPECT_EQ(bare.daemon_status["status"], "running");
    EXPECT_EQ(bare.daemon_status["mode"], "simulation");
    // With no power state set, the battery reads -1 and charging reads true.
    EXPECT_EQ(bare.daemon_status["battery_percent"], "-1");
    EXPECT_EQ(bare.daemon_status["is_charging"], "true");
    // With no WAL path, the size reads 0.0 and the drop and break counters read 0.
    EXPECT_EQ(bare.daemon_status["wal_size_mb"], "0.0");
    EXPECT_EQ(bare.daemon_status["wal_frames_dropped"], "0");
    EXPECT_EQ(bare.daemon_status["wal_integrity_breaks"], "0");
    EXPECT_EQ(bare.graph_stats.at("entity_count"), 2u);
    EXPECT_EQ(bare.graph_stats.at("edge_count"), 1u);
    EXPECT_EQ(bare.graph_stats.at("active_edges"), 1u);
    EXPECT_EQ(bare.graph_stats.at("avg_in_degree"), 0u);  // 1 / 2, integer division

    // One FakeCounters serves as the inference, attention and scheduler collaborator, answering 7,
    // 11 and 42.
    FakeCounters counters;
    std::atomic<std::uint64_t> processed{90};
    velmor::testing::TempDir dir;
    // 1572864 bytes / 1048576 = 1.5 MiB, printed with one decimal.
    std::string wal = dir.write("log.bin", std::string(1572864, 'w'));  // 1.5 MiB
    event_bus::EventBus bus;
    engine->inference_engine = &counters;
    engine->attention_engine = &counters;
    engine->intelligence_scheduler = &counters;
    engine->fd_sample_count = [] { return 5u; };
    engine->events_processed = &processed;
    engine->event_bus = &bus;
    engine->wal_path = wal;
    engine->wal_frames_dropped = [] { return std::uint64_t{1234}; };
    engine->wal_integrity_breaks = [] { return std::uint64_t{2}; };
    // The first two fields of the power state give battery 35 and not charging.
    engine->set_power_state({35, false, true});
    engine->set_collector_capabilities("pipes,spawns");
    // Uptime is counted from this start time on the fixture clock.
    engine->start_time_ns = clock.monotonic_ns();
    EXPECT_EQ(run("SHOW INFO").daemon_status["events_per_sec"], "0");  // first second
    clock.advance_ns(3 * kSec);
    QueryResult full = run("SHOW INFO");
    auto& s = full.daemon_status;
    EXPECT_EQ(s["inferred_patterns"], "7");
    EXPECT_EQ(s["attention_entities"], "11");
    EXPECT_EQ(s["last_intelligence_run_ms"], "42");
    EXPECT_EQ(s["fd_last_sampled_count"], "5");
    EXPECT_EQ(s["uptime_sec"], "3");
    // 90 processed events over an uptime of 3 s is 30 per second.
    EXPECT_EQ(s["events_per_sec"], "30");
    EXPECT_EQ(s["wal_size_mb"], "1.5");
    EXPECT_EQ(s["battery_percent"], "35");
    EXPECT_EQ(s["is_charging"], "false");
    EXPECT_EQ(s["capabilities"], "pipes,spawns");
    EXPECT_EQ(s["event_bus_dropped"], "0");
    // Still "running", but a log that loses frames says how many.
    EXPECT_EQ(s["status"], "running");
    EXPECT_EQ(s["wal_frames_dropped"], "1234");
    EXPECT_EQ(s["wal_integrity_breaks"], "2");
    EXPECT_EQ(recorded(), 0u);  // SHOW INFO is never recorded
}

TEST_F(QueryEngineTest, SetModeDrivesSamplerGateAndScheduler) {
    // Without an adaptive sampler the command fails, but it is still named SET_MODE.
    QueryResult absent = run("SET MODE quiet");
    EXPECT_FALSE(absent.success);
    EXPECT_EQ(absent.message, "Adaptive sampler not configured");
    EXPECT_EQ(absent.command, "SET_MODE");

    AdaptiveSampler sampler;
    FakeCounters scheduler;
    std::vector<OperationalMode> callbacks;
    sampler.register_callback([&](OperationalMode m) { callbacks.push_back(m); });
    engine->adaptive_sampler = &sampler;
    engine->intelligence_scheduler = &scheduler;
    struct Case {
        const char* text;
        OperationalMode mode;
        bool pinned;
        const char* name;
    };
    // Mode names match in any case. A named mode pins the sampler, while auto unpins it and leaves
    // the mode at OBSERVE.
    const Case cases[] = {
        {"SET MODE Quiet", OperationalMode::QUIET, true, "quiet"},
        {"set mode investigate", OperationalMode::INVESTIGATE, true, "investigate"},
        {"SET MODE observe", OperationalMode::OBSERVE, true, "observe"},
        {"SET MODE auto", OperationalMode::OBSERVE, false, "observe"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        QueryResult r = run(c.text);
        ASSERT_TRUE(r.success);
        EXPECT_EQ(sampler.current_mode(), c.mode);
        EXPECT_EQ(sampler.is_pinned(), c.pinned);
        // The global pipeline gate holds the mode as its byte value, and it changes together with
        // the sampler, the scheduler and the registered callbacks.
        EXPECT_EQ(intelligence::PipelineGate::instance().load(), static_cast<std::uint8_t>(c.mode));
        EXPECT_EQ(scheduler.modes.back(), c.mode);
        EXPECT_EQ(callbacks.back(), c.mode);
        // The answer carries just the two mode keys, and SHOW INFO reports the same values
        // afterwards.
        EXPECT_EQ(r.daemon_status, (std::map<std::string, std::string>{
                                       {"mode", c.name}, {"mode_override", c.pinned ? "true" : "false"}}));
        QueryResult info = run("SHOW INFO");
        EXPECT_EQ(info.daemon_status["operational_mode"], c.name);
        EXPECT_EQ(info.daemon_status["mode_override"], c.pinned ? "true" : "false");
    }
    QueryResult bad = run("SET MODE fast");
    EXPECT_EQ(bad.message, "Invalid mode: fast");
    // An invalid mode reaches neither the sampler nor its callbacks.
    EXPECT_EQ(callbacks.size(), 4u);
    EXPECT_EQ(recorded(), 0u);
}

TEST_F(QueryEngineTest, SnapshotWritesWithTheLogPositionAndReportsFailures) {
    // Without a snapshot path the command fails with the message below.
    QueryResult none = run("SNAPSHOT");
    EXPECT_EQ(none.message, "snapshot_path not configured");

    velmor::testing::TempDir dir;
    engine->snapshot_path = dir.file("graph.snap");
    engine->wal_position = [] { return std::uint64_t{77}; };
    QueryResult ok = run("SNAPSHOT");
    EXPECT_TRUE(ok.success) << ok.message;
    EXPECT_EQ(ok.snapshot_path, engine->snapshot_path);
    TemporalGraph loaded(3600, 0.0f, clock, std::chrono::milliseconds(1));
    std::uint64_t position = 0;
    // The snapshot stores the log position from wal_position, here 77, beside the graph's
    // contents.
    ASSERT_TRUE(loaded.load_snapshot(engine->snapshot_path, &position));
    EXPECT_EQ(position, 77u);
    EXPECT_EQ(loaded.entities.size(), 2u);
    EXPECT_EQ(loaded.edges.size(), 1u);

    // Placing the path under an existing file makes the write fail with the system's own reason.
    engine->snapshot_path = (dir.path() / "graph.snap" / "below-a-file").string();
    QueryResult bad = run("SNAPSHOT");
    EXPECT_FALSE(bad.success);
    // The reason is the failed write's own.
    EXPECT_EQ(bad.message, "Snapshot write failed: Not a directory");

    // With the daemon's writer (sealed, its position noted) wired in, SNAPSHOT
    // writes through it alone and reports its outcome.
    struct Case {
        bool written;
        const char* message;
    } cases[] = {{true, ""}, {false, "Snapshot write failed"}};
    // When write_snapshot is set, it is called once, its result sets success, and the engine
    // writes no file of its own at the path.
    for (const Case& c : cases) {
        int calls = 0;
        engine->write_snapshot = [&] {
            ++calls;
            return c.written;
        };
        engine->snapshot_path = dir.file("daemon.snap");
        QueryResult via = run("SNAPSHOT");
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(via.success, c.written);
        EXPECT_EQ(via.message, c.message);
        EXPECT_EQ(via.snapshot_path, engine->snapshot_path);
        EXPECT_FALSE(std::filesystem::exists(engine->snapshot_path)) << "nothing written beside the daemon's writer";
    }
    EXPECT_EQ(recorded(), 0u);
}

TEST_F(QueryEngineTest, IntegrityWarningKeepsBreaksInTheQueriedRange) {
    // The warning is built only when the replay summary is not ok.
    engine->replay_summary.ok = false;
    engine->replay_summary.breaks = {{5, "hash_mismatch", "CRC32 mismatch"},
                                     {9, "truncation", "short frame"},
                                     {12, "hmac_failure", "bad seal"}};
    engine->wal_seq_time = {{5, 150 * kSec}, {9, 500 * kSec}};  // 12 is unknown: always kept
    const std::string all =
        "WAL integrity breaks in queried range: [seq=5 kind=hash_mismatch detail=CRC32 mismatch] "
        "[seq=9 kind=truncation detail=short frame] [seq=12 kind=hmac_failure detail=bad seal] ";
    // WHY and SHOW BLOCKERS carry every break.
    EXPECT_EQ(run("WHY x").integrity_warning, all);
    EXPECT_EQ(run("SHOW BLOCKERS").integrity_warning, all);
    // REPLAY 100 200 keeps seq 5, timed at 150 s, and drops seq 9, timed at 500 s.
    EXPECT_EQ(run("REPLAY 100 200").integrity_warning,
              "WAL integrity breaks in queried range: [seq=5 kind=hash_mismatch detail=CRC32 mismatch] "
              "[seq=12 kind=hmac_failure detail=bad seal] ");
    // SINCE 200000000000 falls between the times of seq 5 and seq 9, so seq 5 is dropped and seq 9
    // kept. Each entry ends with a space.
    EXPECT_EQ(run("AGENT ACTIVITY SINCE 200000000000").integrity_warning,
              "WAL integrity breaks in queried range: [seq=9 kind=truncation detail=short frame] "
              "[seq=12 kind=hmac_failure detail=bad seal] ");
    // SHOW INFO, and a WHY that finds no entity, carry no warning.
    EXPECT_EQ(run("SHOW INFO").integrity_warning, "");
    EXPECT_EQ(run("WHY nobody").integrity_warning, "");
}

TEST_F(QueryEngineTest, MetricsOnlyForLockedCommandsThatReachTheTail) {
    run("WHY x");
    run("TRACE x");
    run("WHY nobody");          // not found: not recorded
    run("REPLAY 0 200");        // early exit: not recorded
    run("FEEDBACK correct FOR x");  // no learning engine: recorded as failed
    run("SNAPSHOT");
    run("INVESTIGATE why");
    run("ASK why");
    // Only WHY x, TRACE x and the failed FEEDBACK count, so total is 3, with one WHY, one TRACE
    // and one failure.
    auto m = MetricsCollector::instance().get_query_metrics();
    EXPECT_EQ(m.total, 3u);
    EXPECT_EQ(m.why, 1u);
    EXPECT_EQ(m.trace, 1u);
    EXPECT_EQ(m.failed, 1u);
    // Graph metrics are refreshed from the live graph: 2 entities and the 1 open edge.
    auto g_metrics = MetricsCollector::instance().get_graph_metrics();
    EXPECT_EQ(g_metrics.entity_count, 2u);
    EXPECT_EQ(g_metrics.active_edges, 1u);
}

TEST_F(QueryEngineTest, LockIsReleasedWhenACollaboratorThrows) {
    FakeTiers tiers;
    // The failing fake makes the tier read throw a runtime_error while REPLAY holds the lock.
    tiers.fail = true;
    engine->storage_engine = &tiers;
    // The exception is not caught into a result; it reaches the caller.
    EXPECT_THROW(run("REPLAY 100 200"), std::runtime_error);
    EXPECT_TRUE(lock_free());

    FakeLearning learning;
    learning.on_add = [] { throw std::runtime_error("disk full"); };
    engine->learning_engine = &learning;
    EXPECT_THROW(run("FEEDBACK correct FOR x"), std::runtime_error);
    // The graph lock is released even when the exception comes from add_feedback.
    EXPECT_TRUE(lock_free());
}

}  // namespace
}  // namespace velmor::query
