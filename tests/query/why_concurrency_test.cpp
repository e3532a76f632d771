// Many WHY queries at once with the reasoning engine on: some analyses time
// out, every answer comes back, and every worker thread is gone afterwards.
#include <gtest/gtest.h>

#include <atomic>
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

}  // namespace
}  // namespace velmor::query
