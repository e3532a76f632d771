// Shared pieces of the query engine tests: a graph on a manual clock, an engine
// whose lock-retry sleep moves that clock, and small fakes of its collaborators.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "graph/graph_fixture.h"
#include "query/metrics_collector.h"
#include "query/query_engine.h"
#include "query/vql_parser.h"

namespace velmor::query::testing {

using velmor::testing::kT0;
// Nanoseconds in one second. The fixture's clocks and the timestamps handed to them count in
// nanoseconds.
constexpr std::uint64_t kSec = 1'000'000'000ULL;
// Nanoseconds in one millisecond. It sets the stepping clock's tick and converts the engine's
// sleep durations to clock units.
constexpr std::uint64_t kMs = 1'000'000ULL;

// Monotonic time moves 1 ms at every read: makes "time passes between two
// steps" exact without sleeping.
class SteppingClock final : public util::Clock {
public:
    // Wall time is pinned at kT0, so anything keyed to the current time gives the same result on
    // every read.
    std::uint64_t now_ns() const override { return kT0; }
    // fetch_add returns the old value, so adding kMs yields the new one. The first read gives
    // 1,001,000,000 and each later read 1 ms more. Concurrent readers each get a distinct value.
    std::uint64_t monotonic_ns() const override { return mono_.fetch_add(kMs) + kMs; }

private:
    // This is mutable because monotonic_ns is const yet must advance on every read.
    mutable std::atomic<std::uint64_t> mono_{1'000'000'000ULL};
};

// One object fakes three collaborators with fixed answers (7, 11, 42), so tests can expect exact
// numbers. set_mode keeps every requested mode in call order.
struct FakeCounters : PatternCounter, AttentionCounter, SchedulerControl {
    std::uint64_t pattern_count() const override { return 7; }
    std::uint64_t tracked_entity_count() const override { return 11; }
    std::uint64_t last_run_ms() const override { return 42; }
    void set_mode(OperationalMode mode) override { modes.push_back(mode); }
    std::vector<OperationalMode> modes;
};

struct FakeLearning : FeedbackSink {
    std::vector<FeedbackRecord> records;
    std::function<void()> on_add;
    // The hook runs before the record is stored, so it sees the list without the new record. Every
    // call reports success.
    bool add_feedback(const FeedbackRecord& record) override {
        if (on_add) on_add();
        records.push_back(record);
        return true;
    }
};

struct FakeTiers : EdgeTiers {
    std::vector<CausalEdge> warm, archive;
    bool fail = false;
    // Only the warm read can be made to throw. Both reads ignore the time range and return their
    // whole vector.
    std::vector<CausalEdge> read_warm_edges(std::uint64_t, std::uint64_t) const override {
        if (fail) throw std::runtime_error("warm tier unreadable");
        return warm;
    }
    std::vector<CausalEdge> read_archive_edges(std::uint64_t, std::uint64_t) const override { return archive; }
};

struct FakeClaims : ClaimQuery {
    std::vector<AgentClaim> claims;
    mutable std::string last_session;
    mutable std::uint64_t last_since = 0;
    // Keeps the last arguments the engine passed, so a test can check which filter reached the
    // claim source.
    std::vector<AgentClaim> query_claims(const std::string& session, std::uint64_t since) const override {
        last_session = session;
        last_since = since;
        return claims;
    }
};

struct FakeInvestigator : Investigator {
    InvestigationReport report;
    std::vector<std::string> asked;
    // Questions are kept in call order, and every call returns the same report.
    InvestigationReport investigate(const std::string& question) override {
        asked.push_back(question);
        return report;
    }
};

struct FakeJournal : briefing::ActivityJournal {
    briefing::ActivityAskAnswer answer;
    briefing::ActivityAskAnswer answer_activity_question(const std::string&) const override { return answer; }
};

struct QueryFixture : velmor::testing::GraphFixture {
    QueryFixture() {
        // Each retry of the lock loop moves the graph's manual clock instead of sleeping.
        engine = std::make_unique<QueryEngine>(g(), clock);
        // Replaces the engine's real sleep: it counts the retry and moves the manual clock by the
        // requested time, so 5 ms becomes 5,000,000 ns. It then runs the optional hook, which can
        // change state before the engine's next try.
        engine->sleep_for = [this](std::chrono::milliseconds d) {
            ++sleeps;
            clock.advance_ns(static_cast<std::uint64_t>(d.count()) * kMs);
            if (on_sleep) on_sleep();
        };
        // The collector is process-wide, so it is reset here; recorded() then counts only this
        // test's queries.
        MetricsCollector::instance().reset_query_metrics();
    }

    // Parse errors are not caught here; they reach the test as exceptions.
    QueryResult run(const std::string& text, QueryPriority priority = QueryPriority::BATCH) {
        return engine->execute(VqlParser::parse(text), priority);
    }
    std::uint64_t recorded() const { return MetricsCollector::instance().get_query_metrics().total; }
    // True when nothing holds the graph's lock any more.
    bool lock_free() {
        // A lock taken here is dropped at once, so the check leaves the mutex as it found it.
        if (!g().mutex.try_lock()) return false;
        g().mutex.unlock();
        return true;
    }

    std::unique_ptr<QueryEngine> engine;
    int sleeps = 0;
    std::function<void()> on_sleep;
};

}  // namespace velmor::query::testing
