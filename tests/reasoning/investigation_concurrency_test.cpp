// Background investigations: one event per finished report, the bound on
// workers, a worker that throws, cancel and stop while workers run, stop racing
// starts, and concurrent investigations on callers' threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include "investigation_fixture.h"
#include "support/wait_until.h"

namespace velmor::intelligence::test {
namespace {

using velmor::testing::wait_until;

// Fixture that records every InvestigationCompleteEvent published on the rig's bus, so tests can
// count announcements next to the engine's own store and worker counters.
class InvestigationWorkersTest : public ::testing::Test, public InvestigationRig {
protected:
    void SetUp() override {
        // The subscription is kept in sub so the handler stays registered for the whole test. The
        // handler may run on a worker thread while the test thread reads, so it appends under m.
        sub = bus.subscribe<InvestigationCompleteEvent>(
            [this](const InvestigationCompleteEvent& e) {
                std::lock_guard lk(m);
                announced.push_back(e.report);
            },
            "test");
    }
    // Returns a copy taken under m, so a caller can index or size it while workers may still
    // append.
    std::vector<InvestigationReport> events() {
        std::lock_guard lk(m);
        return announced;
    }
    // Tests wait on this together with the event count, so neither the announcement nor the
    // worker's exit is still pending when they inspect the store.
    bool idle() { return engine.active_background_count() == 0; }

    std::mutex m;
    std::vector<InvestigationReport> announced;
    std::unique_ptr<event_bus::Subscription> sub;
};

// Without engine.start() the start call still hands out id 1 and stores the report. No work is
// done on it, though: the report stays in the active list with completed_at_ns 0, the process
// provider is never fetched and nothing is announced.
TEST_F(InvestigationWorkersTest, BeforeStartTheReportStaysActive) {
    const std::uint64_t id = engine.start_investigation("why is chrome slow");
    EXPECT_EQ(id, 1u);
    ASSERT_TRUE(wait_until([&] { return idle(); }));
    const std::vector<InvestigationReport> active = engine.get_active_investigations();
    ASSERT_EQ(active.size(), 1u);
    EXPECT_EQ(active[0].id, id);
    EXPECT_EQ(active[0].completed_at_ns, 0u);
    EXPECT_EQ(process_fetches.load(), 0);
    EXPECT_TRUE(events().empty());
}

// The second start and the second stop each leave no extra log line. The background report gets a
// completion time, and the event carries that same timestamp. The synchronous investigate call
// then receives id + 1.
TEST_F(InvestigationWorkersTest, StartedEngineCompletesAndAnnouncesOnce) {
    LogCapture log;
    engine.start();
    engine.start();  // a second start does nothing
    const std::uint64_t id = engine.start_investigation("why is chrome slow");
    ASSERT_TRUE(wait_until([&] { return events().size() == 1 && idle(); }));
    const InvestigationReport stored = *engine.get_investigation(id);
    EXPECT_NE(stored.completed_at_ns, 0u);
    EXPECT_TRUE(engine.get_active_investigations().empty());
    EXPECT_EQ(events()[0].id, id);
    EXPECT_EQ(events()[0].completed_at_ns, stored.completed_at_ns);
    EXPECT_EQ(engine.investigate("q").id, id + 1);  // both ways share the id counter
    engine.stop();
    engine.stop();
    EXPECT_EQ(engine.worker_entry_count(), 0u);
    EXPECT_EQ(events().size(), 1u);
    EXPECT_EQ(log.count("[InvestigationEngine] Starting..."), 1u);
    EXPECT_EQ(log.count("[InvestigationEngine] Started successfully"), 1u);
    EXPECT_EQ(log.count("[InvestigationEngine] Stopping..."), 1u);
    EXPECT_EQ(log.count("[InvestigationEngine] Stopped"), 1u);
}

// process_gate parks every worker inside the process fetch, so all kMaxBackgroundWorkers slots
// stay taken while the refusals are checked.
TEST_F(InvestigationWorkersTest, AtMostFourWorkersAndOneWarningAMinute) {
    LogCapture log;
    Gate gate;
    process_gate = &gate;
    engine.start();
    std::vector<std::uint64_t> ids;
    for (std::uint64_t i = 0; i < InvestigationEngine::kMaxBackgroundWorkers; ++i) {
        ids.push_back(engine.start_investigation("q" + std::to_string(i)));
    }
    // The refusal checks must wait until every worker is parked; before that a slot could still be
    // free.
    ASSERT_TRUE(gate.wait_for_waiters(static_cast<int>(InvestigationEngine::kMaxBackgroundWorkers)));
    const std::size_t stored = engine.stored_report_count();
    // Both starts past the bound return 0 and store nothing, yet only one warning is logged. It
    // gives the size of "one more", 8 bytes, and never the text itself.
    EXPECT_EQ(engine.start_investigation("one more"), 0u);
    EXPECT_EQ(engine.start_investigation("and another"), 0u);
    EXPECT_EQ(engine.stored_report_count(), stored);  // a refused start stores nothing
    EXPECT_EQ(engine.active_background_count(), InvestigationEngine::kMaxBackgroundWorkers);
    gate.open();
    ASSERT_TRUE(wait_until([&] { return events().size() == ids.size() && idle(); }));
    // After the gate opens and every worker has finished, a start is accepted again with a nonzero
    // id.
    EXPECT_NE(engine.start_investigation("after"), 0u);  // slots free again
    ASSERT_TRUE(wait_until([&] { return events().size() == ids.size() + 1 && idle(); }));
    engine.stop();
    EXPECT_EQ(log.count("Background investigation refused"), 1u);
    EXPECT_EQ(log.count("(question of 8 bytes)"), 1u);  // "one more", never its words
    EXPECT_EQ(log.count("one more"), 0u);
}

// throw_from_provider makes a provider throw inside the worker. The report is then removed rather
// than left active, no event is published, and a WARN line names the id and the message "provider
// failed". The engine still serves the next start.
TEST_F(InvestigationWorkersTest, AWorkerThatThrowsDropsItsReport) {
    LogCapture log;
    engine.start();
    throw_from_provider = true;
    const std::uint64_t id = engine.start_investigation("why is chrome slow");
    ASSERT_TRUE(wait_until([&] { return idle(); }));
    EXPECT_FALSE(engine.get_investigation(id));
    EXPECT_TRUE(engine.get_active_investigations().empty());
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(log.count("[WARN] [InvestigationEngine] Investigation " + std::to_string(id) + " failed: provider failed"),
              1u);
    throw_from_provider = false;
    engine.start_investigation("again");
    ASSERT_TRUE(wait_until([&] { return events().size() == 1 && idle(); }));
    engine.stop();
    EXPECT_EQ(engine.worker_entry_count(), 0u);
}

// Cancelling while the worker is parked returns true and removes the stored report. When the
// worker finishes, though, it stores the report again with a completion time and announces it. A
// second cancel then returns false because the report is completed.
TEST_F(InvestigationWorkersTest, CancelledRunningReportIsStoredAgainWhenDone) {
    Gate gate;
    process_gate = &gate;
    engine.start();
    const std::uint64_t id = engine.start_investigation("q");
    ASSERT_TRUE(gate.wait_for_waiters(1));
    EXPECT_TRUE(engine.cancel_investigation(id));
    EXPECT_FALSE(engine.get_investigation(id));
    gate.open();
    ASSERT_TRUE(wait_until([&] { return events().size() == 1 && idle(); }));
    ASSERT_TRUE(engine.get_investigation(id));
    EXPECT_NE(engine.get_investigation(id)->completed_at_ns, 0u);
    EXPECT_FALSE(engine.cancel_investigation(id));
    engine.stop();
}

// A wipe while a worker runs: its report is neither stored nor announced when
// it finishes, and the reports done before are gone.
TEST_F(InvestigationWorkersTest, ClearedReportsStayGoneWhenARunningWorkerFinishes) {
    // The done report comes from a synchronous call before start, so the wipe has to remove a
    // completed report as well as the running one.
    const std::uint64_t done = engine.investigate("why is chrome slow").id;
    Gate gate;
    process_gate = &gate;
    engine.start();
    const std::uint64_t running = engine.start_investigation("why is the build slow");
    ASSERT_TRUE(gate.wait_for_waiters(1));
    engine.clear_reports();
    EXPECT_EQ(engine.stored_report_count(), 0u);
    gate.open();
    ASSERT_TRUE(wait_until([&] { return idle(); }));
    EXPECT_FALSE(engine.get_investigation(done));
    EXPECT_FALSE(engine.get_investigation(running));
    EXPECT_EQ(engine.stored_report_count(), 0u);
    EXPECT_TRUE(events().empty());
    // The engine goes on: a later question is stored with a fresh id.
    const std::uint64_t later = engine.start_investigation("why is mail slow");
    ASSERT_TRUE(wait_until([&] { return events().size() == 1 && idle(); }));
    // clear_reports empties the store without resetting the id counter, so the next id is larger
    // than running.
    EXPECT_GT(later, running);
    EXPECT_TRUE(engine.get_investigation(later));
    engine.stop();
}

// Two workers are parked in the gate while another thread calls stop.
TEST_F(InvestigationWorkersTest, StopWaitsForRunningWorkersAndDropsTheirResults) {
    LogCapture log;
    Gate gate;
    process_gate = &gate;
    engine.start();
    const std::uint64_t a = engine.start_investigation("first");
    const std::uint64_t b = engine.start_investigation("second");
    ASSERT_TRUE(gate.wait_for_waiters(2));
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        engine.stop();
        stopped = true;
    });
    // The test waits until stop has cleared running, so stop has surely begun before the test
    // checks that it has not returned.
    ASSERT_TRUE(wait_until([&] { return !engine.running.load(); }));
    // The 20 ms pause gives stop time to return if it were not waiting; stopped must still be
    // false afterwards.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(stopped.load());  // still waiting for the two workers
    gate.open();
    stopper.join();
    EXPECT_EQ(engine.worker_entry_count(), 0u);
    EXPECT_EQ(engine.active_background_count(), 0u);
    // Results finished after stop are discarded: no events are published and both reports keep
    // completed_at_ns 0, even though the log shows each worker reached its "complete in" line.
    EXPECT_TRUE(events().empty());
    // Neither result was stored again: both reports are as they were created.
    EXPECT_EQ(engine.get_investigation(a)->completed_at_ns, 0u);
    EXPECT_EQ(engine.get_investigation(b)->completed_at_ns, 0u);
    for (const std::uint64_t id : {a, b})  // each worker still finished its steps
        EXPECT_EQ(log.count("Investigation " + std::to_string(id) + " complete in "), 1u);
    EXPECT_LT(log.text().find("Stopping..."), log.text().find("Stopped"));
}

TEST_F(InvestigationWorkersTest, StopRacingStartsLeavesNoThread) {
    // Twenty rounds of three threads that start investigations whenever running reads true. Each
    // stop therefore lands at a different point among pending starts.
    for (int round = 0; round < 20; ++round) {
        engine.start();
        std::atomic<bool> go{true};
        std::vector<std::thread> starters;
        for (int t = 0; t < 3; ++t) {
            // As the pipeline does: start only while the engine runs, which
            // still leaves the window between the check and the start.
            starters.emplace_back([&] {
                while (go.load()) {
                    if (engine.running.load()) engine.start_investigation("why is chrome slow");
                }
            });
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        engine.stop();
        go = false;
        for (std::thread& t : starters) t.join();
    }
    // Workers started after the last stop are reaped by a later start's stop
    // or by the destructor; start and stop once more to reap them here.
    engine.start();
    engine.stop();
    EXPECT_EQ(engine.worker_entry_count(), 0u);
    EXPECT_EQ(engine.active_background_count(), 0u);
}

// Four threads each run ten synchronous investigations while the test thread queues four
// background ones.
TEST_F(InvestigationWorkersTest, ConcurrentInvestigationsGetDistinctIds) {
    engine.start();
    std::mutex ids_m;
    std::set<std::uint64_t> ids;
    std::vector<std::thread> callers;
    for (int t = 0; t < 4; ++t) {
        callers.emplace_back([&] {
            for (int i = 0; i < 10; ++i) {
                const std::uint64_t id = engine.investigate("why is chrome slow").id;
                std::lock_guard lk(ids_m);
                ids.insert(id);
            }
        });
    }
    for (int i = 0; i < 4; ++i) engine.start_investigation("what is going on");
    for (std::thread& t : callers) t.join();
    ASSERT_TRUE(wait_until([&] { return idle(); }));
    // The ids set is read only after every caller has joined, so no lock is taken here. Forty
    // distinct values show that no two concurrent callers got the same id.
    EXPECT_EQ(ids.size(), 40u);
    engine.stop();
    // 44 = 40 synchronous + 4 background reports, so all four background starts were accepted and
    // finished before stop.
    EXPECT_EQ(engine.stored_report_count(), 44u);
}

}  // namespace
}  // namespace velmor::intelligence::test
