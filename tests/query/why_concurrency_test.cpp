// Many WHY queries at once with the reasoning engine on: some analyses time
// out, every answer comes back, and every worker thread is gone afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <filesystem>
#include <thread>
#include <vector>

#include "event_bus/event_bus.h"
#include "query_fixture.h"
#include "reasoning/reasoning_engine.h"

namespace velmor::query {
namespace {

using namespace velmor::query::testing;

std::size_t thread_count() {
    std::size_t n = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

class WhyConcurrencyTest : public ::testing::Test, public QueryFixture {};

TEST_F(WhyConcurrencyTest, ThousandQueriesFromSixtyFourThreads) {
    std::uint64_t x = entity(1, "x");
    for (std::uint32_t i = 0; i < 20; ++i) {
        std::uint64_t p = entity(100 + i, "p" + std::to_string(i));
        add(p, x, EdgeType::BLOCKS, i + 1, kT0 - i * kSec);
        add(entity(200 + i, "gp" + std::to_string(i)), p, EdgeType::FEEDS, 100 + i, kT0);
    }
    event_bus::EventBus bus;
    std::atomic<int> events{0}, timed_out{0};
    auto sub = bus.subscribe<reasoning::ReasoningCompleteEvent>(
        [&](const reasoning::ReasoningCompleteEvent& e) {
            ++events;
            if (e.result.timed_out) ++timed_out;
        },
        "count");
    reasoning::ReasoningEngine reasoning_engine(g(), bus, clock);
    reasoning_engine.timeout_ms = 20;
    std::atomic<int> analyses{0};
    // Every fourth analysis is slower than its time-out.
    reasoning_engine.step_observer = [&] {
        thread_local int seen = 0;
        if (++seen == 1 && ++analyses % 4 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    };
    engine->reasoning_engine = &reasoning_engine;

    const std::size_t before = thread_count();
    std::atomic<int> ok{0}, merged_or_scored{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 64; ++t) {
        threads.emplace_back([&, t] {
            const int count = t < 40 ? 16 : 15;  // 40 × 16 + 24 × 15 = 1000
            for (int i = 0; i < count; ++i) {
                QueryResult r = engine->execute(VqlParser::parse("WHY x"), QueryPriority::BATCH);
                if (r.success) ++ok;
                if (!r.chain.empty()) ++merged_or_scored;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(ok.load(), 1000);
    EXPECT_EQ(merged_or_scored.load(), 1000);
    EXPECT_EQ(events.load(), 1000);
    EXPECT_GT(timed_out.load(), 0);
    EXPECT_LT(timed_out.load(), 1000);
    EXPECT_EQ(reasoning_engine.active_analyses(), 0u);
    EXPECT_EQ(thread_count(), before);
    EXPECT_TRUE(lock_free());
}

// x ← hub ← 20,000 sources: reading the hub's edges is the longest stretch of
// the search, so that is where a queued writer must get its turn.
class WhyHubWriterTest : public ::testing::Test, public QueryFixture {
protected:
    static constexpr std::uint32_t kSources = 20'000;
    static constexpr const char* kQuery = "WHY x WINDOW=60";

    void build_hub() {
        // Real sleeps between tries of the lock: the manual clock stays put, so
        // answers taken with and without a writer are scored at one time.
        engine->sleep_for = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
        x_ = entity(1, "x");
        hub_ = entity(2, "hub");
        add(hub_, x_, EdgeType::BLOCKS, 1, kT0 - kSec);
        // Old, brief feeds outside the queries' window (read, then left out)
        // and one recent contention inside it.
        for (std::uint32_t i = 0; i + 1 < kSources; ++i) {
            const std::uint64_t s = entity(100 + i, "s" + std::to_string(i));
            const std::uint64_t e = add(s, hub_, EdgeType::FEEDS, 10 + i, kT0 - (1000 + i % 97) * kSec);
            g().edges.at(e).end_ts = g().edges.at(e).start_ts + kMs;
        }
        add(entity(99, "strong"), hub_, EdgeType::CONTENDS, 5, kT0 - kSec);
        for (std::uint64_t id : g().in_edges.at(hub_)) touches_.push_back(&g().edges.at(id).touch_count);
    }
    // Touches of the hub's edges so far: atomics, read without the graph's lock.
    std::uint64_t hub_touches() const {
        std::uint64_t n = 0;
        for (const auto* t : touches_) n += t->load();
        return n;
    }
    // A writer that waits until the search has begun reading the hub's edges,
    // then queues for the graph and runs `write` once it has it.
    std::thread writer_inside_hub(std::function<void()> write) {
        const std::uint64_t base = hub_touches();
        const std::uint64_t first = touches_.front()->load();
        std::atomic<bool> watching{false};
        std::thread writer([this, base, first, &watching, write = std::move(write)] {
            watching = true;
            // The first edge read is the hub's first: watching it alone notices
            // the start at once, where summing them all would lag behind.
            while (touches_.front()->load() == first) std::this_thread::yield();
            std::unique_lock<GraphMutex> lock(g().mutex);
            touched_when_written_ = hub_touches() - base;
            write();
        });
        while (!watching) std::this_thread::yield();
        return writer;
    }
    static std::vector<std::string> chain_names(const QueryResult& r) {
        std::vector<std::string> out;
        for (const ChainNode& n : r.chain) out.push_back(n.entity.name);
        return out;
    }

    std::uint64_t x_ = 0, hub_ = 0;
    std::vector<const std::atomic<std::uint64_t>*> touches_;
    std::uint64_t touched_when_written_ = 0;
};

constexpr int kWriterTries = 50;

TEST_F(WhyHubWriterTest, AQueuedWriterGetsTheGraphWithinAHubsEdgesAndTheAnswerStands) {
    build_hub();
    const QueryResult quiet = run(kQuery);
    ASSERT_TRUE(quiet.success) << quiet.message;
    ASSERT_EQ(chain_names(quiet), (std::vector<std::string>{"x", "hub", "strong"}));

    // The watching writer may itself wait for a processor on a busy machine
    // and miss the hub (most tries do on an oversubscribed one); enough tries
    // make missing every time unlikely, and one inside suffices.
    bool inside = false;
    for (int attempt = 0; attempt < kWriterTries && !inside; ++attempt) {
        std::thread writer = writer_inside_hub([] {});
        const QueryResult r = run(kQuery);
        writer.join();
        inside = touched_when_written_ > 0 && touched_when_written_ < kSources;
        ASSERT_TRUE(r.success) << r.message;
        EXPECT_EQ(chain_names(r), chain_names(quiet));
        EXPECT_EQ(r.root_cause_confidence, quiet.root_cause_confidence);
        for (std::size_t i = 0; i < r.chain.size(); ++i) EXPECT_EQ(r.chain[i].confidence, quiet.chain[i].confidence);
    }
    EXPECT_TRUE(inside) << "the writer waited for all of the hub's edges every time";
    EXPECT_TRUE(lock_free());
}

TEST_F(WhyHubWriterTest, EdgesAndEntitiesRemovedWhileTheSearchStepsAsideAreNotRead) {
    build_hub();
    // Inside the hub's edges, the writer removes the hub and all its edges but
    // the last, as pruning would; a writer that came too late removes nothing
    // and the query is tried again.
    bool removed = false;
    for (int attempt = 0; attempt < kWriterTries && !removed; ++attempt) {
        std::thread writer = writer_inside_hub([this, &removed] {
            if (touched_when_written_ >= kSources) return;
            std::vector<std::uint64_t>& in = g().in_edges.at(hub_);
            for (std::size_t i = 0; i + 1 < in.size(); ++i) g().edges.erase(in[i]);
            in.erase(in.begin(), in.end() - 1);
            g().entities.erase(hub_);
            removed = true;
        });
        const QueryResult r = run(kQuery);
        writer.join();
        ASSERT_TRUE(r.success) << r.message;
        if (removed) {
            for (const ChainNode& n : r.chain) EXPECT_NE(n.entity.name, "hub");
        }
    }
    EXPECT_TRUE(removed) << "the writer never came inside the hub's edges";
    EXPECT_TRUE(lock_free());
}

}  // namespace
}  // namespace velmor::query
