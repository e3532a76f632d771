// Context service and working memory driven from several threads at once on a
// synchronous bus whose subscribers read and write back into the publisher:
// nothing deadlocks, every update is counted, and the limits hold throughout;
// and the memory layer read by several threads while the graph is written.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "memory_layer_writer_fixture.h"

#include "event_bus/event_bus.h"
#include "perception/memory_layer.h"
#include "perception/context_change_event.h"
#include "perception/context_service.h"
#include "perception/working_memory.h"
#include "perception/working_memory_event.h"
#include "support/manual_clock.h"

namespace velmor::perception {
namespace {

using velmor::testing::ManualClock;

constexpr int kContextMemoryThreads = 4;
constexpr int kContextMemoryRounds = 300;

TEST(ContextMemoryConcurrency, CallbacksFromManyPublishersNeitherDeadlockNorLoseUpdates) {
    ManualClock clock;
    event_bus::EventBus bus;
    context::ContextService service(clock);
    WorkingMemory memory(clock);
    memory.set_max_windows(8);
    memory.set_max_activities(16);
    service.set_event_bus(&bus);
    service.enable_change_notifications(true);
    memory.set_event_bus(&bus);
    memory.enable_change_notifications(true);

    std::atomic<std::uint64_t> context_events{0};
    std::atomic<std::uint64_t> memory_events{0};
    auto context_sub = bus.subscribe<context::ContextChangeEvent>(
        [&](const context::ContextChangeEvent&) {
            context_events.fetch_add(1);
            (void)service.get_context();
            (void)memory.get_snapshot();
        },
        "ContextMemoryConcurrencyContext");
    auto memory_sub = bus.subscribe<WorkingMemoryEvent>(
        [&](const WorkingMemoryEvent& e) {
            memory_events.fetch_add(1);
            if (e.change_type == "window_added") service.increment_event_count();
            EXPECT_LE(memory.get_window_count(), 8u);
        },
        "ContextMemoryConcurrencyMemory");

    std::vector<std::thread> threads;
    for (int t = 0; t < kContextMemoryThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kContextMemoryRounds; ++i) {
                context::UserActivity a;
                a.frontmost_pid = static_cast<std::uint64_t>(t * 1000 + i);
                a.frontmost_app = "app" + std::to_string(t);
                service.update_user_activity(a);
                service.set_metadata("thread" + std::to_string(t), std::to_string(i));
                ActiveWindow w;
                w.window_id = static_cast<std::uint64_t>(t * 1000 + i % 20);
                w.last_active = context::time_point_from_ns(clock.now_ns());
                memory.add_or_update_window(w);
                RecentActivity act;
                act.activity_type = "t" + std::to_string(t);
                memory.add_activity(act);
                if (i % 50 == 0) memory.cleanup_old_items();
                clock.advance_ns(1'000'000);
            }
        });
    }
    for (auto& th : threads) th.join();

    const std::uint64_t per_thread = 2ULL * kContextMemoryRounds;
    EXPECT_EQ(service.get_update_count(), kContextMemoryThreads * per_thread);
    EXPECT_EQ(memory.get_update_count(), kContextMemoryThreads * per_thread);
    EXPECT_LE(memory.get_window_count(), 8u);
    EXPECT_LE(memory.get_activity_count(), 16u);
    // Every round changes the pid and the metadata value, and adds an activity.
    EXPECT_GE(context_events.load(), kContextMemoryThreads * per_thread);
    EXPECT_GE(memory_events.load(), kContextMemoryThreads * per_thread);
    EXPECT_GT(service.get_session_info().event_count, 0u);
}

TEST(ContextMemoryConcurrency, MemoryLayerReadsAGraphBeingWritten) {
    MemoryLayerWriterFixture f;
    auto& clock = f.clock;
    auto& layer = f.layer;
    constexpr std::uint64_t kEdges = 4000;
    f.start_writing(kEdges, [](std::uint64_t i) { return i * 10; });
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t) {
        readers.emplace_back([&, t] {
            std::uint64_t item = static_cast<std::uint64_t>(t) * 100;
            while (f.writing()) {
                auto recent = layer.get_recent_episodes(20);
                EXPECT_TRUE(std::is_sorted(recent.begin(), recent.end(), [](const auto& a, const auto& b) {
                    return a.start_ns > b.start_ns;
                }));
                memory::EpisodeFilter range;
                range.start_ns = 100;
                range.end_ns = 2000;
                (void)layer.query_episodes(range);
                (void)layer.get_episodes_for_entity(3, 5);
                (void)layer.summarize_period(0, 40000);
                layer.store_episode_from_knowledge(item++ % 100 + static_cast<std::uint64_t>(t) * 100, "t", "c", 0.5f,
                                                   5);
                clock.advance_ns(1'000'000'000ULL);
            }
        });
    }
    f.finish_writing();
    for (auto& r : readers) r.join();
    clock.advance_ns(10'000'000'000ULL);
    const auto all = layer.get_recent_episodes(SIZE_MAX);
    EXPECT_EQ(all.size(), kEdges + layer.get_stored_episodes().size());
    EXPECT_LE(layer.get_stored_episodes().size(), 300u);
}

// Queries sharing one cached list format parts of it on demand (a wider cut, the
// whole list for a lookup) while others read it and an expiry hands its buffer
// to the next walk; none may see a half-built list.
TEST(ContextMemoryConcurrency, MemoryLayerQueriesShareOneCachedListWhileTheGraphGrows) {
    MemoryLayerWriterFixture f;
    auto& clock = f.clock;
    auto& layer = f.layer;
    constexpr std::uint64_t kEdges = 3000;
    f.start_writing(kEdges, [](std::uint64_t i) { return (i * 7919) % 1000; });
    std::vector<std::thread> readers;
    for (std::size_t t = 0; t < 4; ++t) {
        readers.emplace_back([&, t] {
            std::size_t round = 0;
            while (f.writing()) {
                const auto narrow = layer.get_recent_episodes(3 + t);
                const auto wide = layer.get_recent_episodes(30 + round % 7);
                EXPECT_TRUE(std::is_sorted(wide.begin(), wide.end(), [](const auto& a, const auto& b) {
                    return a.start_ns > b.start_ns;
                }));
                if (t % 2 == 0) (void)layer.get_episode("edge_1");
                const auto whole = layer.summarize_period(0, 0);
                EXPECT_GE(whole.episode_count, wide.size());
                if (++round % 5 == 0) clock.advance_ns(2'000'000'000ULL);
            }
        });
    }
    f.finish_writing();
    for (auto& r : readers) r.join();
    clock.advance_ns(10'000'000'000ULL);
    EXPECT_EQ(layer.get_recent_episodes(5).size(), 5u);
    EXPECT_EQ(layer.get_episode_count(), kEdges);
}

// Past a few thousand edges the layer walks the edge map in interleaved
// segments; each walk under the shared lock still sees one whole graph: the
// newest edges, started in the order they were written, come out consecutive.
TEST(ContextMemoryConcurrency, MemoryLayerWalksALargeGraphWhileItGrows) {
    MemoryLayerWriterFixture f;
    constexpr std::uint64_t kEdges = 12000;
    f.start_writing(kEdges, [](std::uint64_t i) { return i * 10; });
    std::vector<std::thread> readers;
    for (int t = 0; t < 2; ++t) {
        readers.emplace_back([&] {
            while (f.writing()) {
                const auto recent = f.layer.get_recent_episodes(20);
                for (std::size_t k = 1; k < recent.size(); ++k) {
                    EXPECT_EQ(std::stoull(recent[k - 1].id.substr(5)), std::stoull(recent[k].id.substr(5)) + 1);
                }
                f.clock.advance_ns(memory::MemoryLayer::kCacheLifetimeNs + 1);
            }
        });
    }
    f.finish_writing();
    for (auto& r : readers) r.join();
    f.clock.advance_ns(memory::MemoryLayer::kCacheLifetimeNs + 1);
    EXPECT_EQ(f.layer.query_episodes({}).size(), kEdges);
}

}  // namespace
}  // namespace velmor::perception
