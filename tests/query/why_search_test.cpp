// WHY and TRACE: the best-first chain search, its limits, target resolution and
// the merge with the reasoning engine's root-cause path.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "event_bus/event_bus.h"
#include "query/scorer.h"
#include "query_fixture.h"
#include "reasoning/reasoning_engine.h"

namespace velmor::query {
namespace {

using namespace velmor::query::testing;

class WhySearchTest : public ::testing::Test, public QueryFixture {
protected:
    std::vector<std::string> names(const std::vector<ChainNode>& chain) {
        std::vector<std::string> out;
        for (const ChainNode& n : chain) out.push_back(n.entity.name);
        return out;
    }
};

TEST_F(WhySearchTest, TargetWithoutCausesIsItsOwnRoot) {
    entity(1, "lonely");
    for (const char* text : {"WHY lonely", "TRACE pid=1"}) {
        QueryResult r = run(text);
        ASSERT_TRUE(r.success) << r.message;
        ASSERT_EQ(r.chain.size(), 1u);
        EXPECT_EQ(r.chain[0].edge_type, kNoEdge);
        EXPECT_FLOAT_EQ(r.chain[0].confidence, 1.0f);
        EXPECT_EQ(r.root_cause.name, "lonely");
        EXPECT_FLOAT_EQ(r.root_cause_confidence, 1.0f);
        EXPECT_EQ(r.chain_source, "scorer");
    }
}

TEST_F(WhySearchTest, ChainWalksBackToTheStrongestRoot) {
    // x ← y ← z, and a weaker side branch x ← w that ends at once.
    std::uint64_t x = entity(1, "x"), y = entity(2, "y"), z = entity(3, "z"), w = entity(4, "w");
    std::uint64_t yx = add(y, x, EdgeType::BLOCKS, 1, kT0 - 1 * kSec);
    std::uint64_t wx = add(w, x, EdgeType::FEEDS, 2, kT0 - 30 * kSec);
    g().edges.at(wx).end_ts = kT0 - 29 * kSec;
    add(z, y, EdgeType::SPAWNS, 0, kT0 - 60 * kSec);

    auto scored = Scorer::score_candidates_at({g().edges.at(yx), g().edges.at(wx)}, clock.now_ns());
    ASSERT_EQ(scored[0].first.src_id, y);
    QueryResult r = run("WHY x");
    ASSERT_TRUE(r.success);
    EXPECT_EQ(names(r.chain), (std::vector<std::string>{"x", "y", "z"}));
    EXPECT_EQ(r.chain[1].edge_type, static_cast<std::uint8_t>(EdgeType::BLOCKS));
    EXPECT_EQ(r.chain[2].edge_type, static_cast<std::uint8_t>(EdgeType::SPAWNS));
    EXPECT_FLOAT_EQ(r.chain[1].confidence, scored[0].second);
    EXPECT_FLOAT_EQ(r.chain[2].confidence, 1.0f);  // z is y's only cause
    EXPECT_FLOAT_EQ(r.root_cause_confidence, scored[0].second * 1.0f);
    EXPECT_EQ(r.root_cause.name, "z");
    EXPECT_EQ(r.root_cause.id, z);
}

TEST_F(WhySearchTest, CyclesStopAndEveryExaminedEdgeIsTouched) {
    std::uint64_t x = entity(1, "x"), y = entity(2, "y"), old = entity(3, "old"), live = entity(4, "live");
    std::uint64_t yx = add(y, x, EdgeType::BLOCKS, 1, kT0);
    std::uint64_t xy = add(x, y, EdgeType::BLOCKS, 2, kT0);
    QueryResult r = run("WHY x");
    EXPECT_EQ(names(r.chain), (std::vector<std::string>{"x", "y"}));
    EXPECT_EQ(g().edges.at(yx).touch_count.load(), 1u);
    EXPECT_EQ(g().edges.at(xy).touch_count.load(), 1u);  // examined, skipped as a cycle

    // WINDOW=60: a close two minutes ago is not followed, an old open edge is.
    std::uint64_t ox = add(old, x, EdgeType::FEEDS, 3, kT0 - 600 * kSec);
    g().edges.at(ox).end_ts = kT0 - 120 * kSec;
    add(live, y, EdgeType::FEEDS, 4, kT0 - 6000 * kSec);
    r = run("WHY x WINDOW=60");
    EXPECT_EQ(names(r.chain), (std::vector<std::string>{"x", "y", "live"}));
    EXPECT_EQ(g().edges.at(ox).touch_count.load(), 1u);  // touched though left out
    r = run("WHY x WINDOW=18446744073709551615");        // reaches past the epoch: everything
    EXPECT_TRUE(r.success);
}

TEST_F(WhySearchTest, UnknownTargetsAndMissingEdges) {
    entity(1, "x");
    EXPECT_EQ(run("WHY nobody").message, "No entity found matching: nobody");
    EXPECT_EQ(run("TRACE pid=999").message, "No entity found matching: pid=999");
    EXPECT_EQ(run("WHY 1").message, "No entity found matching: 1");  // a bare number is a name

    // An in-edge index entry without its edge fails the query with a message.
    std::uint64_t x = g().find_by_name("x")->id;
    g().in_edges[x].push_back(999);
    QueryResult r = run("WHY x");
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.message, "edge 999 missing");
    EXPECT_EQ(MetricsCollector::instance().get_query_metrics().failed, 1u);
    EXPECT_TRUE(lock_free());
}

TEST_F(WhySearchTest, BudgetSpentBeforeTheFirstPopLeavesAnEmptyChain) {
    SteppingClock stepping;
    std::uint64_t x = entity(1, "x"), y = entity(2, "y");
    add(y, x, EdgeType::BLOCKS, 1, kT0);
    QueryEngine e(g(), stepping);
    e.ipc_budget_ms = 0;
    Entity target = g().entities.at(x);
    CausalChain chain = e.run_why_query(target, 0, QueryPriority::BATCH);
    EXPECT_TRUE(chain.nodes.empty());
    EXPECT_EQ(chain.confidence, 0.0f);
    EXPECT_EQ(chain.root.id, x);
}

TEST_F(WhySearchTest, PathsLongerThanFiftyNodesNeverComplete) {
    // A line of 80 processes, each fed by the next: the path grows one node per pop.
    std::vector<std::uint64_t> line;
    for (std::uint32_t i = 0; i < 80; ++i) line.push_back(entity(1000 + i, "p" + std::to_string(i)));
    for (std::size_t i = 0; i + 1 < line.size(); ++i) add(line[i + 1], line[i], EdgeType::FEEDS, i + 1, kT0);
    QueryResult r = run("WHY p0", QueryPriority::INTERACTIVE);
    ASSERT_TRUE(r.success);
    // Paths longer than 50 nodes are dropped without completing: no chain is found.
    EXPECT_TRUE(r.chain.empty());
    EXPECT_EQ(r.root_cause.name, "p0");
}

class WhyReasoningTest : public WhySearchTest {
protected:
    event_bus::EventBus bus;
    std::unique_ptr<reasoning::ReasoningEngine> reasoning_engine =
        std::make_unique<reasoning::ReasoningEngine>(g(), bus, clock);
    void SetUp() override { engine->reasoning_engine = reasoning_engine.get(); }
};

TEST_F(WhyReasoningTest, StrongerReasoningPathReplacesTheScorerChain) {
    // Three equal causes: the scorer splits 1.0 three ways, the reasoning path
    // keeps the full edge confidence.
    std::uint64_t x = entity(1, "x");
    std::uint64_t a = entity(2, "a"), b = entity(3, "b"), c = entity(4, "c");
    for (std::uint64_t s : {a, b, c}) add(s, x, EdgeType::BLOCKS, s, kT0);
    QueryResult r = run("WHY x");
    ASSERT_TRUE(r.success);
    EXPECT_EQ(r.chain_source, "reasoning");
    EXPECT_FLOAT_EQ(r.reasoning_confidence, 1.0f);
    EXPECT_FLOAT_EQ(r.root_cause_confidence, 1.0f);
    ASSERT_EQ(r.chain.size(), 2u);
    EXPECT_EQ(r.chain[0].edge_type, kNoEdge);
    EXPECT_EQ(r.chain[1].edge_type, static_cast<std::uint8_t>(EdgeType::BLOCKS));
    EXPECT_EQ(r.root_cause.id, r.chain[1].entity.id);
    EXPECT_EQ(r.reasoning_chain.size(), 2u);
}

TEST_F(WhyReasoningTest, WeakerReasoningPathIsMergedBeside) {
    std::uint64_t x = entity(1, "x"), y = entity(2, "y");
    add(y, x, EdgeType::FEEDS, 1, kT0, 0.5f);
    QueryResult r = run("TRACE x");
    ASSERT_TRUE(r.success);
    EXPECT_EQ(r.chain_source, "merged");
    EXPECT_FLOAT_EQ(r.root_cause_confidence, 1.0f);  // the scorer's single candidate
    ASSERT_EQ(r.reasoning_chain.size(), 2u);
    EXPECT_FLOAT_EQ(r.reasoning_chain[1].confidence, 0.5f);  // the edge's own confidence
    EXPECT_FLOAT_EQ(r.reasoning_confidence, 0.5f);

    // A reasoning engine that found nothing leaves the scorer's answer alone.
    QueryResult lone = run("WHY y");
    EXPECT_EQ(lone.chain_source, "scorer");
    EXPECT_TRUE(lone.reasoning_chain.empty());
    EXPECT_EQ(lone.reasoning_confidence, 0.0f);
}

TEST_F(WhyReasoningTest, EventIsPublishedAfterTheLockSoASubscriberMayWrite) {
    std::uint64_t x = entity(1, "x"), y = entity(2, "y");
    add(y, x, EdgeType::FEEDS, 1, kT0);
    bool wrote = false;
    // Synchronous delivery runs this on the query's thread.
    auto sub = bus.subscribe<reasoning::ReasoningCompleteEvent>(
        [&](const reasoning::ReasoningCompleteEvent&) {
            std::unique_lock<GraphMutex> w(g().mutex, std::defer_lock);
            wrote = w.try_lock_for(std::chrono::seconds(2));
        },
        "writer");
    QueryResult r = run("WHY x");
    EXPECT_TRUE(r.success);
    EXPECT_TRUE(wrote);
}


// Monotonic time that runs a hook at every read: lets a test act at a point
// where the query holds the graph's lock, without sleeping.
class HookClock final : public util::Clock {
public:
    std::uint64_t now_ns() const override { return kT0; }
    std::uint64_t monotonic_ns() const override {
        if (hook) hook();
        return mono_.load();
    }
    void advance_ms(std::uint64_t ms) { mono_ += ms * kMs; }
    std::function<void()> hook;

private:
    mutable std::atomic<std::uint64_t> mono_{1'000'000'000ULL};
};

TEST_F(WhyReasoningTest, AWriterQueuedDuringTheSearchGoesBeforeTheAnalysis) {
    std::uint64_t x = entity(1, "x"), a = entity(2, "a"), b = entity(3, "b");
    add(a, x, EdgeType::BLOCKS, 1, kT0, 0.9f);
    add(b, a, EdgeType::FEEDS, 2, kT0, 0.5f);
    const QueryResult quiet = run("WHY x");
    ASSERT_TRUE(quiet.success);

    struct Case {
        const char* name;
        bool writer_keeps_the_lock;
        int budget_ms;
    };
    for (const Case& c : {Case{"writer done at once", false, 5000}, Case{"writer holds past the budget", true, 20}}) {
        SCOPED_TRACE(c.name);
        HookClock hook_clock;
        QueryEngine e(g(), hook_clock);
        e.reasoning_engine = reasoning_engine.get();
        e.ipc_budget_ms = c.budget_ms;
        // Real sleeps too: the writer thread needs the time to run.
        e.sleep_for = [&](std::chrono::milliseconds d) {
            std::this_thread::sleep_for(d);
            hook_clock.advance_ms(static_cast<std::uint64_t>(d.count()));
        };
        std::atomic<bool> written{false}, release{false};
        std::thread writer;
        bool armed = true;
        hook_clock.hook = [&] {
            if (!armed) return;
            if (g().mutex.try_lock()) {  // not held yet: the query has not begun
                g().mutex.unlock();
                return;
            }
            armed = false;
            writer = std::thread([&] {
                std::unique_lock<GraphMutex> lock(g().mutex);
                written = true;
                while (c.writer_keeps_the_lock && !release) std::this_thread::yield();
            });
            while (g().mutex.waiting_writers() == 0) std::this_thread::yield();
        };
        std::atomic<int> steps{0}, steps_after_write{0};
        reasoning_engine->step_observer = [&] {
            ++steps;
            if (written) ++steps_after_write;
        };

        const QueryResult r = e.execute(VqlParser::parse("WHY x"), QueryPriority::BATCH);
        release = true;
        writer.join();
        reasoning_engine->step_observer = nullptr;
        EXPECT_FALSE(armed);
        if (c.writer_keeps_the_lock) {
            EXPECT_FALSE(r.success);
            EXPECT_EQ(r.message, "Graph busy — try again");
            EXPECT_EQ(steps.load(), 0);
        } else {
            ASSERT_TRUE(r.success) << r.message;
            EXPECT_GT(steps.load(), 0);
            EXPECT_EQ(steps_after_write.load(), steps.load());
            EXPECT_EQ(r.chain_source, quiet.chain_source);
            EXPECT_FLOAT_EQ(r.root_cause_confidence, quiet.root_cause_confidence);
            EXPECT_EQ(names(r.chain), names(quiet.chain));
            EXPECT_EQ(names(r.reasoning_chain), names(quiet.reasoning_chain));
        }
        EXPECT_TRUE(lock_free());
    }
}

}  // namespace
}  // namespace velmor::query
