// The orchestrator around its phases: registrations, the six timed phases
// over real engines, the getters the health readers use, a failing phase,
// notifications, the cycle thread's lifecycle and the knowledge store's file.

#include "intelligence/orchestration/intelligence_orchestrator.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "event_bus/event_bus.h"
#include "graph/temporal_graph.h"
#include "intelligence/knowledge/belief_engine.h"
#include "intelligence/knowledge/identity_model.h"
#include "intelligence/knowledge/knowledge_store.h"
#include "intelligence/knowledge/world_model.h"
#include "intelligence/orchestration/meta_learning_engine.h"
#include "perception/memory_layer.h"
#include "reasoning/belief_model.h"
#include "reasoning/learning_engine.h"
#include "reasoning/pattern_engine.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace velmor::intelligence {
namespace {

// Runs fn while stdout is captured and returns what it printed, so the orchestrator's log lines
// are kept out of the test output and can also be searched by the checks below.
template <class Fn>
std::string logged(Fn fn) {
    ::testing::internal::CaptureStdout();
    fn();
    return ::testing::internal::GetCapturedStdout();
}

// Substring test, used on captured log text where only one line among many matters.
bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A metrics source with known values, so a cycle's copy of them can be told apart from the
// all-zero metrics an orchestrator reports before any cycle; "Terminal" and 4242 are checked after
// the first cycle.
SystemMetrics fixed_metrics() {
    SystemMetrics m;
    m.cpu_percent = 12.5;
    m.memory_used_gb = 3.0;
    m.memory_total_gb = 16.0;
    m.active_app = "Terminal";
    m.uptime_seconds = 4242;
    return m;
}

// Members are built in declaration order, so the clock, bus and graph exist before the engines
// that take them, and the orchestrator stays null until make() is called.
class Orchestrator : public ::testing::Test {
protected:
    // The destructor body runs before any member is destroyed, so the orchestrator, and its thread
    // if started, goes before the engines it still points at; the reset sits inside logged so its
    // shutdown lines are swallowed.
    ~Orchestrator() override {
        logged([&] { orchestrator.reset(); });
    }

    // Calling make again replaces and destroys the previous orchestrator. waits_for_load set to
    // true keeps the first cycle from running until load_from_disk has been called, as
    // TheFirstCycleWaitsForTheLoad shows.
    void make(IntelligenceOrchestrator::MetricsSource metrics = fixed_metrics, bool waits_for_load = false) {
        logged([&] { orchestrator = std::make_unique<IntelligenceOrchestrator>(clock, metrics, waits_for_load); });
    }

    // The engines a daemon registers that can run without threads here.
    void register_engines() {
        // Each registration may print a line, so they all run inside logged.
        logged([&] {
            orchestrator->register_pattern_engine(&patterns);
            orchestrator->register_belief_model(&belief_model);
            orchestrator->register_world_model(&world);
            orchestrator->register_belief_engine(&beliefs);
            orchestrator->register_graph(&graph);
            orchestrator->register_knowledge_store(&store);
            orchestrator->register_identity_model(&identity);
            orchestrator->register_memory_layer(&layer);
        });
    }

    velmor::testing::ManualClock clock;
    velmor::testing::TempDir dir;
    event_bus::EventBus bus;
    // The graph, the store and every engine share the one manual clock, so a test moves time for
    // all of them by calling advance_ns.
    TemporalGraph graph{3600, 0.01f, clock};
    KnowledgeStore store{clock};
    BeliefEngine beliefs{bus, graph, clock};
    WorldModel world{bus, graph, clock};
    reasoning::PatternEngine patterns{clock};
    reasoning::BeliefModel belief_model{clock};
    IdentityModel identity{clock};
    memory::MemoryLayer layer{clock};
    // Null until make(); the fixture destructor resets it before the engines it was handed go
    // away.
    std::unique_ptr<IntelligenceOrchestrator> orchestrator;
};

TEST_F(Orchestrator, BeforeTheFirstCycleEverythingReadsZero) {
    make();
    EXPECT_EQ(orchestrator->get_average_cycle_duration(), 0);
    EXPECT_TRUE(orchestrator->get_last_phase_durations().empty());
    const SystemMetrics m = orchestrator->get_last_system_metrics();
    EXPECT_EQ(m.cpu_percent, 0.0);
    EXPECT_EQ(m.uptime_seconds, 0u);
    EXPECT_EQ(m.active_app, "");
    EXPECT_FALSE(orchestrator->has_system_metrics());
    EXPECT_EQ(orchestrator->get_total_cycles_executed(), 0u);
    // An unknown name gives a default-built EngineHealth rather than an error: empty name,
    // healthy, a score of 1 and no updates.
    const EngineHealth unknown = orchestrator->get_engine_health("Nobody");
    EXPECT_EQ(unknown.engine_name, "");
    EXPECT_TRUE(unknown.healthy);
    EXPECT_EQ(unknown.score, 1.0f);
    EXPECT_EQ(unknown.update_count, 0u);
}

// No metrics source is passed, so fixed_metrics is used, and a cycle sees only engines that need
// no threads of their own.
TEST_F(Orchestrator, CyclesRunSixTimedPhasesOverRealEngines) {
    make();
    register_engines();
    logged([&] {
        orchestrator->execute_single_cycle();
        orchestrator->execute_single_cycle();
    });
    EXPECT_EQ(orchestrator->get_total_cycles_executed(), 2u);
    // Every phase counts one operation, so two cycles of six phases give 2 × 6 = 12.
    EXPECT_EQ(orchestrator->get_total_operations_processed(), 12u);
    EXPECT_GE(orchestrator->get_average_cycle_duration(), 0);

    const auto durations = orchestrator->get_last_phase_durations();
    // The names come back in alphabetical order, with the "total" entry sorting last among them,
    // so the expected list is written in that order.
    const std::vector<std::string> keys = {"cognitive", "coordination", "decision", "learning",
                                           "perception", "reasoning", "total"};
    std::vector<std::string> got;
    for (const auto& [key, ms] : durations) {
        got.push_back(key);
        EXPECT_GE(ms, 0.0f) << key;
    }
    EXPECT_EQ(got, keys);

    const SystemMetrics m = orchestrator->get_last_system_metrics();
    EXPECT_EQ(m.active_app, "Terminal");
    EXPECT_EQ(m.uptime_seconds, 4242u);
    EXPECT_TRUE(orchestrator->has_system_metrics());

    // Every registered engine is in the diagnostics, and the coordination
    // phase adds the orchestrator's own entry.
    std::vector<std::string> reported;
    // Gathers the name of each diagnostics report so the loop below can look each expected engine
    // up by name.
    for (const auto& r : orchestrator->diagnostics().get_all_reports()) reported.push_back(r.engine_name);
    for (const char* name : {"PatternEngine", "BeliefModel", "WorldModel", "BeliefEngine", "KnowledgeStore",
                             "IdentityModel", "MemoryLayer", "IntelligenceOrchestrator"}) {
        EXPECT_NE(std::find(reported.begin(), reported.end(), name), reported.end()) << name;
    }
    EXPECT_EQ(orchestrator->get_engine_health("WorldModel").message, "Entities: 0, Relationships: 0");
    EXPECT_EQ(orchestrator->get_engine_health("KnowledgeStore").message, "Items: 0");
    // Each cycle's reasoning phase updates the BeliefModel's health once, so two cycles give 2.
    EXPECT_EQ(orchestrator->get_engine_health("BeliefModel").update_count, 2u);
    EXPECT_EQ(orchestrator->get_state().cycle_count, 0u);  // counted by the cycle thread only

    // The health routes read the propagator's settings.
    const core::ConfidenceDecayConfig decay = orchestrator->confidence_propagator.get_decay_config();
    // These are the propagator's defaults, since no test code sets them.
    EXPECT_FLOAT_EQ(decay.decay_rate_per_hour, 0.05f);
    EXPECT_FLOAT_EQ(decay.minimum_confidence, 0.1f);
    EXPECT_FLOAT_EQ(decay.reinforcement_boost, 0.15f);
    // 86'400'000'000'000 ns is 86'400 s × 10^9, one day.
    EXPECT_EQ(decay.decay_window_ns, 86'400'000'000'000ULL);
}

TEST_F(Orchestrator, TheLearningPhaseChecksCalibrationAfterTenFeedbackItems) {
    make();
    // Only the learning and meta-learning engines are registered, so the other phases of each
    // cycle find nothing to work on.
    learning::LearningEngine learning{bus, "", clock};
    MetaLearningEngine meta{clock};
    logged([&] {
        orchestrator->register_learning_engine(&learning);
        orchestrator->register_meta_learning(&meta);
    });
    // Adds n records with distinct event ids, all stamped at the manual clock's current time,
    // which never moves in this test.
    auto feedback = [&](int n) {
        for (int i = 0; i < n; ++i) {
            learning::FeedbackRecord r;
            r.event_id = "e" + std::to_string(i);
            r.timestamp_ns = clock.now_ns();
            learning.add_feedback(r);
        }
    };
    feedback(3);  // there before the first phase: not counted
    logged([&] { orchestrator->execute_single_cycle(); });
    // Together with the single record at 180 this makes the 3 + 9 + 1 = 13 that the health message
    // reports, but only the 10 added after the first cycle count towards the check.
    feedback(9);
    logged([&] { orchestrator->execute_single_cycle(); });
    // After the second cycle 9 new records have arrived, one short of the 10 that trigger
    // calibration.
    EXPECT_TRUE(meta.get_recent_events(10).empty()) << "nine is not enough";
    feedback(1);
    const std::string out = logged([&] { orchestrator->execute_single_cycle(); });
    // Each record judged a prediction of confidence 0 correct: an error of 0.5.
    EXPECT_TRUE(has(out, "[INFO] [IntelligenceOrchestrator] Confidence calibration triggered: error=0.500000"));
    const auto events = meta.get_recent_events(10);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].event_type, "learning_calibration");
    EXPECT_EQ(events[0].description, "Processed 10 feedback items, calibration error: 0.500000");
    // The event records the fixed effect value the learning phase attaches to a calibration event.
    EXPECT_DOUBLE_EQ(events[0].effect, -0.1);
    // The clock was never advanced, so the event carries the same time as the records.
    EXPECT_EQ(events[0].timestamp_ns, clock.now_ns());
    EXPECT_EQ(events[0].context, "learning_phase_calibration_check");
    EXPECT_EQ(orchestrator->get_engine_health("LearningEngine").message,
              "Feedback count: 13, Calibration error: 0.500000");
    logged([&] { orchestrator->execute_single_cycle(); });
    // The fourth cycle sees no new feedback, because the count restarts after a calibration, so no
    // second event is logged.
    EXPECT_EQ(meta.get_recent_events(10).size(), 1u) << "the counter starts again";
}

TEST_F(Orchestrator, AThrowingPhaseIsLoggedMarkedUnhealthyAndTheNextPhaseRuns) {
    // The metrics source throws during the perception phase, and its message holds a newline
    // followed by a second log tag.
    make([]() -> SystemMetrics { throw std::runtime_error("proc vanished\n[ERROR] forged"); });
    register_engines();
    const std::string out = logged([&] { orchestrator->execute_single_cycle(); });
    // In the expected log line the newline appears as a backslash and an n, so the exception text
    // stays on one line and cannot begin a line of its own.
    EXPECT_TRUE(has(out, "[ERROR] [IntelligenceOrchestrator] Perception phase failed: proc vanished\\n[ERROR] forged"))
        << out;
    const EngineHealth failed = orchestrator->get_engine_health("Perception");
    EXPECT_FALSE(failed.healthy);
    // The health message holds the same escaped text as the log line.
    EXPECT_EQ(failed.message, "proc vanished\\n[ERROR] forged");
    const auto report = orchestrator->diagnostics().get_report("Perception");
    EXPECT_EQ(report.total_operations, 1u);
    EXPECT_EQ(report.failed_operations, 1u);
    // One cycle of six phases with the failed one left out: 6 − 1 = 5 counted operations.
    EXPECT_EQ(orchestrator->get_total_operations_processed(), 5u);
    // The failed phase still has its duration, and the reasoning phase ran.
    EXPECT_EQ(orchestrator->get_last_phase_durations().count("perception"), 1u);
    EXPECT_EQ(orchestrator->get_engine_health("BeliefModel").message, "Reasoning phase completed");
}

TEST_F(Orchestrator, RegistrationsEnterTheDiagnosticsAndAnnounceTheFirstSixteen) {
    make();
    int dummy = 0;
    // Gives a non-null pointer of any requested type for engines the fixture has no instance of,
    // so a registration sees a non-null argument; each one is cleared again at 255 before anything
    // could use it.
    auto fake = [&]<class T>(T*) { return reinterpret_cast<T*>(&dummy); };
    IntelligenceOrchestrator& o = *orchestrator;
    // One registration: the diagnostics name it must add (or null), the log line it must print (or
    // null), and a call that registers the engine for true and clears it for false.
    struct Case {
        const char* diagnostics;  // null: none
        const char* line;         // null: silent
        std::function<void(bool)> reg;
    };
    // The graph announces itself but adds no diagnostics entry; the store, the decision replay and
    // the memory layer add entries but print nothing.
    const std::vector<Case> cases = {
        {"ContextService", "ContextService registered",
         [&](bool on) { o.register_context_service(on ? fake((context::ContextService*)nullptr) : nullptr); }},
        {"PatternEngine", "PatternEngine registered",
         [&](bool on) { o.register_pattern_engine(on ? &patterns : nullptr); }},
        {"BeliefDecaySystem", "BeliefDecaySystem registered",
         [&](bool on) { o.register_decay_system(on ? fake((reasoning::BeliefDecaySystem*)nullptr) : nullptr); }},
        {"PipelineOrchestrator", "PipelineOrchestrator registered",
         [&](bool on) { o.register_pipeline_orchestrator(on ? fake((PipelineOrchestrator*)nullptr) : nullptr); }},
        {nullptr, "TemporalGraph registered", [&](bool on) { o.register_graph(on ? &graph : nullptr); }},
        {"KnowledgeStore", nullptr, [&](bool on) { o.register_knowledge_store(on ? &store : nullptr); }},
        {"DecisionReplayEngine", nullptr,
         [&](bool on) { o.register_decision_replay(on ? fake((DecisionReplayEngine*)nullptr) : nullptr); }},
        {"MemoryLayer", nullptr, [&](bool on) { o.register_memory_layer(on ? &layer : nullptr); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line ? c.line : c.diagnostics);
        // Clearing a registration with null must neither print nor add a report.
        const std::size_t before = o.diagnostics().get_all_reports().size();
        EXPECT_EQ(logged([&] { c.reg(false); }), "");
        EXPECT_EQ(o.diagnostics().get_all_reports().size(), before);

        const std::string out = logged([&] { c.reg(true); });
        if (c.line != nullptr) {
            EXPECT_TRUE(has(out, std::string("[INFO] [IntelligenceOrchestrator] ") + c.line)) << out;
        } else {
            EXPECT_FALSE(has(out, "[IntelligenceOrchestrator]")) << out;
        }
        if (c.diagnostics != nullptr) {
            // get_report returns a report carrying the engine's own name only if registering added
            // one.
            EXPECT_EQ(o.diagnostics().get_report(c.diagnostics).engine_name, c.diagnostics);
        }
        c.reg(false);  // nothing fake may reach a cycle
    }
}

TEST_F(Orchestrator, NotificationsCarryPhaseAndCycleAndADisabledPhaseStillRuns) {
    make();
    std::vector<std::pair<ExecutionPhase, std::uint64_t>> seen;
    auto sub = bus.subscribe<OrchestratorEvent>(
        [&](const OrchestratorEvent& e) { seen.emplace_back(e.phase, e.cycle); }, "test");
    // No bus is set and notifications are still off, so the cycle publishes nothing.
    logged([&] { orchestrator->execute_single_cycle(); });
    EXPECT_TRUE(seen.empty()) << "no bus, no notifications";

    const std::string out = logged([&] {
        orchestrator->set_event_bus(&bus);
        orchestrator->enable_orchestration_notifications(true);
        // The decision phase is turned off before the second cycle, so it is left out of the
        // notifications.
        orchestrator->enable_phase(ExecutionPhase::DECISION, false);
        orchestrator->execute_single_cycle();
    });
    EXPECT_TRUE(has(out, "Event bus connected to IntelligenceOrchestrator"));
    EXPECT_TRUE(has(out, "Orchestration notifications enabled"));
    // Five notifications in phase order with DECISION missing; each carries cycle 0 because
    // execute_single_cycle does not move the cycle count, as the six-phase test checks with
    // cycle_count.
    const std::vector<std::pair<ExecutionPhase, std::uint64_t>> want = {
        {ExecutionPhase::PERCEPTION, 0}, {ExecutionPhase::REASONING, 0}, {ExecutionPhase::LEARNING, 0},
        {ExecutionPhase::COORDINATION, 0}, {ExecutionPhase::COGNITIVE, 0}};
    EXPECT_EQ(seen, want);
    // The disabled phase still gets a duration entry.
    EXPECT_EQ(orchestrator->get_last_phase_durations().count("decision"), 1u);
    // Both cycles count all six phases, the disabled one included: 2 × 6 = 12, as in the six-phase
    // test.
    EXPECT_EQ(orchestrator->get_total_operations_processed(), 12u);
    // After the cycle the state is left at the last phase run.
    EXPECT_EQ(orchestrator->get_state().current_phase, ExecutionPhase::COGNITIVE);
}

TEST_F(Orchestrator, AverageCycleDurationKeepsTheLastHundredCycles) {
    make();
    logged([&] {
        // With no engines registered each cycle is short, so only the bounds of the average can be
        // checked after 150 cycles.
        for (int i = 0; i < 150; ++i) orchestrator->execute_single_cycle();
    });
    EXPECT_EQ(orchestrator->get_total_cycles_executed(), 150u);
    EXPECT_GE(orchestrator->get_average_cycle_duration(), 0);
    EXPECT_LT(orchestrator->get_average_cycle_duration(), 1000);
}

TEST_F(Orchestrator, StartStopAndTheirLines) {
    make();
    // 600'000, which the comment below reads as 600 s, so the thread is certain to be waiting out
    // its interval when stop is called.
    logged([&] { orchestrator->set_cycle_interval(600'000); });
    EXPECT_EQ(logged([&] { orchestrator->stop(); }), "") << "stop when not running says nothing";
    std::string out = logged([&] {
        // The second start finds the thread already running and only warns.
        orchestrator->start();
        orchestrator->start();
    });
    EXPECT_TRUE(has(out, "[INFO] [IntelligenceOrchestrator] IntelligenceOrchestrator started"));
    EXPECT_TRUE(has(out, "[WARN] [IntelligenceOrchestrator] Orchestrator already running"));
    EXPECT_TRUE(orchestrator->get_state().active);
    // The first cycle runs as soon as the thread starts, without waiting out the interval.
    ASSERT_TRUE(velmor::testing::wait_until([&] { return orchestrator->get_total_cycles_executed() >= 1; }));

    // The thread now waits out a 600 s interval; stop wakes it.
    const auto t0 = std::chrono::steady_clock::now();
    out = logged([&] { orchestrator->stop(); });
    // stop has to wake the waiting thread: a stop that waited out the interval would take 600 s
    // and fail the 2 s bound.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    EXPECT_TRUE(has(out, "IntelligenceOrchestrator stopped"));
    EXPECT_FALSE(orchestrator->is_running());
    EXPECT_FALSE(orchestrator->get_state().active);
    // Only the thread's own cycle ran, and unlike execute_single_cycle it also moves the state's
    // cycle_count.
    EXPECT_EQ(orchestrator->get_total_cycles_executed(), 1u);
    EXPECT_EQ(orchestrator->get_state().cycle_count, 1u);

    // A second start launches a new thread.
    logged([&] { orchestrator->enable_auto_execution(true); });
    ASSERT_TRUE(velmor::testing::wait_until([&] { return orchestrator->get_total_cycles_executed() >= 2; }));
    out = logged([&] { orchestrator->enable_auto_execution(false); });
    EXPECT_TRUE(has(out, "Auto execution disabled"));
    EXPECT_FALSE(orchestrator->is_running());
}

TEST_F(Orchestrator, AZeroIntervalWarnsAndRunsCyclesASecondApart) {
    make();
    const std::string out = logged([&] { orchestrator->set_cycle_interval(0); });
    EXPECT_TRUE(has(out, "[INFO] [IntelligenceOrchestrator] Cycle interval set to: 0ms"));
    EXPECT_TRUE(has(out, "[WARN] [IntelligenceOrchestrator] Cycle interval 0ms"));
    logged([&] { orchestrator->start(); });
    ASSERT_TRUE(velmor::testing::wait_until([&] { return orchestrator->get_total_cycles_executed() >= 1; }));
    // Zero is run as a one-second interval, so a 300 ms wait after the first cycle must see no
    // second one.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(orchestrator->get_total_cycles_executed(), 1u) << "a zero interval must not spin";
    logged([&] { orchestrator->stop(); });
}

TEST_F(Orchestrator, TheFirstCycleWaitsForTheLoad) {
    make(fixed_metrics, true);
    logged([&] { orchestrator->start(); });
    // The thread is started but holds its first cycle until the load is done.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(orchestrator->get_total_cycles_executed(), 0u);
    // No knowledge store is registered, but the call still releases the waiting thread.
    logged([&] { orchestrator->load_from_disk(); });
    EXPECT_TRUE(velmor::testing::wait_until([&] { return orchestrator->get_total_cycles_executed() >= 1; }));
    // Stopping before any load must not hang either.
    logged([&] { orchestrator->stop(); });
    // Replacing the orchestrator destroys the stopped one; the new one also waits for a load.
    make(fixed_metrics, true);
    logged([&] {
        orchestrator->start();
        // Stop right after start, with no load ever done, must return, and no cycle may have run.
        orchestrator->stop();
    });
    EXPECT_EQ(orchestrator->get_total_cycles_executed(), 0u);
}

TEST_F(Orchestrator, AutosaveFollowsTheIntervalOnTheInjectedClock) {
    make();
    const std::string path = dir.file("knowledge_store.json");
    logged([&] {
        orchestrator->register_knowledge_store(&store);
        // 300 s between saves, counted on the fixture's manual clock.
        orchestrator->set_autosave_config(path, 300);
    });
    struct stat st{};
    logged([&] { orchestrator->execute_single_cycle(); });
    // The first cycle comes before any time has passed on the clock, so no file is written yet.
    EXPECT_NE(::stat(path.c_str(), &st), 0) << "saved before the interval passed";
    // 300 s in nanoseconds, exactly one interval.
    clock.advance_ns(300ULL * 1'000'000'000ULL);
    const std::string out = logged([&] { orchestrator->execute_single_cycle(); });
    // The store is empty here, so the saved count is 0.
    EXPECT_TRUE(has(out, "Knowledge store saved to " + path + " (0 items)")) << out;
    EXPECT_EQ(::stat(path.c_str(), &st), 0);

    // Interval 0: never after a cycle.
    const std::string other = dir.file("other.json");
    logged([&] { orchestrator->set_autosave_config(other, 0); });
    // An hour on the clock would pass any positive interval, yet an interval of 0 saves nothing.
    clock.advance_ns(3600ULL * 1'000'000'000ULL);
    logged([&] { orchestrator->execute_single_cycle(); });
    EXPECT_NE(::stat(other.c_str(), &st), 0);
}

TEST_F(Orchestrator, NoStoreOrNoPathMeansNoFileAndNoLine) {
    make();
    const std::string path = dir.file("knowledge_store.json");
    struct Case {
        const char* name;
        KnowledgeStore* store;
        std::string path;
    } cases[] = {{"no store", nullptr, path}, {"no path", &store, ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logged([&] {
            orchestrator->register_knowledge_store(c.store);
            orchestrator->set_autosave_config(c.path, 300);
        });
        // Neither the load nor the save prints anything when either one is missing.
        EXPECT_EQ(logged([&] {
                      orchestrator->load_from_disk();
                      orchestrator->save_now();
                  }),
                  "");
        struct stat st{};
        // In both cases the file at the first path must not appear, the "no path" case included.
        EXPECT_NE(::stat(path.c_str(), &st), 0);
    }
}

TEST_F(Orchestrator, SaveAndLoadThroughTheAutosavePath) {
    make();
    const std::string path = dir.file("knowledge_store.json");
    logged([&] { orchestrator->register_knowledge_store(&store); });
    EXPECT_TRUE(has(logged([&] { orchestrator->set_autosave_config(path, 42); }),
                    "[IntelligenceOrchestrator] Auto-save configured: " + path + " every 42s"));
    EXPECT_EQ(orchestrator->autosave_interval_seconds(), 42u);
    // A missing file loads nothing and says nothing.
    EXPECT_FALSE(has(logged([&] { orchestrator->load_from_disk(); }), "IntelligenceOrchestrator"));

    KnowledgeItem item;
    item.subject = "cargo";
    // Storing the same item twice keeps two items, as the "(2 items)" line below shows.
    store.store(item);
    store.store(item);
    EXPECT_TRUE(has(logged([&] { orchestrator->save_now(); }),
                    "[INFO] [IntelligenceOrchestrator] Knowledge store saved to " + path + " (2 items)"));

    // A second, empty store on the same clock, used to read back what was saved.
    KnowledgeStore fresh{clock};
    logged([&] { orchestrator->register_knowledge_store(&fresh); });
    EXPECT_TRUE(has(logged([&] { orchestrator->load_from_disk(); }),
                    "[IntelligenceOrchestrator] Loaded 2 items from " + path));
    // The reloaded store exports exactly what the saved one does.
    EXPECT_EQ(fresh.export_json(), store.export_json());

    // A path whose folder is a file cannot be written.
    logged([&] { orchestrator->set_autosave_config(dir.write("plain", "x") + "/knowledge_store.json", 300); });
    EXPECT_TRUE(has(logged([&] { orchestrator->save_now(); }),
                    "[WARN] [IntelligenceOrchestrator] Failed to save knowledge store to " + dir.file("plain") +
                        "/knowledge_store.json"));
    // The orchestrator outlives the local fresh store, so the registration is cleared before fresh
    // is destroyed.
    logged([&] { orchestrator->register_knowledge_store(nullptr); });
}

}  // namespace
}  // namespace velmor::intelligence
