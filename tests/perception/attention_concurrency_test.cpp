// The attention engine as the daemon runs it: its handler on the bus
// dispatcher while query threads read the scores and the rarity tracker (as
// the priority scoring may), the main thread changes the
// settings, the scheduler evicts and the health check stops and restarts it.
// Meant for ThreadSanitizer.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "event_bus/event_bus.h"
#include "intelligence/orchestration/pipeline_gate.h"
#include "perception/attention_engine.h"
#include "perception/high_attention_event.h"
#include "support/manual_clock.h"

namespace velmor::attention {
namespace attention_concurrency_test {

using normalization::SemanticCategory;
using normalization::UnifiedEvent;

constexpr int kEvents = 20'000;
constexpr int kPids = 300;

std::unique_ptr<UnifiedEvent> pid_event(int i) {
    auto event = std::make_unique<UnifiedEvent>("eBPF", event_bus::EventPriority::NORMAL);
    event->set_category(i % 3 == 0 ? SemanticCategory::Synchronization : SemanticCategory::DataFlow);
    event->set_operation(i % 3 == 0 ? "block" : "feed");
    normalization::Actor source;
    source.type = 0;
    source.id = i % 17 == 0 ? "not-a-pid" : "pid:" + std::to_string(1 + i % kPids);
    event->set_source_actor(source);
    return event;
}

struct GateInvestigating {
    GateInvestigating() { intelligence::PipelineGate::instance().store(OperationalMode::INVESTIGATE); }
    ~GateInvestigating() { intelligence::PipelineGate::instance().store(OperationalMode::OBSERVE); }
};

TEST(AttentionConcurrency, HandlerQueriesSettingsPassesAndRestartsRunTogether) {
    GateInvestigating gate;
    testing::ManualClock clock;
    event_bus::EventBus bus;
    AttentionEngine engine(bus, clock);
    engine.set_alert_threshold(0.5f);
    engine.set_window_seconds(1);

    std::atomic<std::uint64_t> alerts{0};
    auto alert_sub = bus.subscribe<HighAttentionEvent>(
        [&](const HighAttentionEvent& e) {
            EXPECT_GE(e.score, 0.0f);
            alerts.fetch_add(1);
        },
        "AlertCounter");

    bus.start_async_processing();
    engine.start();

    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    // Query threads (the web and the query engine).
    for (int q = 0; q < 2; ++q) {
        threads.emplace_back([&] {
            while (!done.load()) {
                const auto top = engine.get_top_n(5);
                EXPECT_LE(top.size(), 5u);
                for (std::size_t i = 1; i < top.size(); ++i) EXPECT_GE(top[i - 1].second, top[i].second);
                EXPECT_LE(engine.entity_count(), static_cast<std::size_t>(kPids));
                (void)engine.get_attention_score(7);
                // As the priority scoring does, from any thread.
                (void)engine.rarity_tracker().get_rarity_score(SemanticCategory::DataFlow, "feed");
                (void)engine.rarity_tracker().get_observation_count(SemanticCategory::Synchronization, "block");
            }
        });
    }
    // The main thread's reloads.
    threads.emplace_back([&] {
        for (int i = 0; !done.load(); ++i) {
            engine.set_weights(0.3f, 0.4f, 0.2f + 0.01f * static_cast<float>(i % 3), 0.1f);
            engine.set_alert_threshold(i % 2 == 0 ? 0.5f : 0.9f);
            engine.set_window_seconds(i % 2 == 0 ? 1 : 2);
            engine.check_high_attention(7, 1.0f);
        }
    });
    // The scheduler's passes.
    threads.emplace_back([&] {
        while (!done.load()) engine.run_scheduled_pass();
    });
    // The health check restarting the engine.
    threads.emplace_back([&] {
        for (int i = 0; i < 50 && !done.load(); ++i) {
            engine.stop();
            engine.start();
            std::this_thread::yield();
        }
    });

    for (int i = 0; i < kEvents; ++i) {
        clock.advance_ns(1'000'000);
        bus.publish(pid_event(i));
    }
    done.store(true);
    for (auto& t : threads) t.join();

    bus.stop_async_processing();
    engine.stop();
    EXPECT_FALSE(engine.is_running());
    EXPECT_LE(engine.entity_count(), static_cast<std::size_t>(kPids));
    EXPECT_EQ(engine.entity_count(), engine.get_top_n(kPids + 1).size());
    EXPECT_EQ(bus.get_dropped_count(), 0u);
}

// The summarizer alone: stop() flushing on one thread while the handler
// buffers on another.
TEST(AttentionConcurrency, SummarizerStopRacesTheHandler) {
    testing::ManualClock clock;
    event_bus::EventBus bus;
    std::atomic<std::uint64_t> summarized{0};
    auto sub = bus.subscribe<SummaryEvent>([&](const SummaryEvent& e) { summarized.fetch_add(e.count); },
                                           "SummaryCounter");
    std::atomic<bool> done{false};
    std::uint64_t buffered_at_end = 0;
    {
        Summarizer summarizer(bus, clock);
        std::thread stopper([&] {
            while (!done.load()) {
                summarizer.stop();
                (void)summarizer.key_count();
            }
        });
        for (int i = 0; i < kEvents; ++i) {
            clock.advance_ns(100'000);
            summarizer.process_event(*pid_event(i));
        }
        done.store(true);
        stopper.join();
        buffered_at_end = summarizer.buffered_count();
        clock.advance_ns(1'000'000'000);
    }
    // Every event was summarized once: by a like event, a stop or the destructor.
    EXPECT_EQ(summarized.load(), static_cast<std::uint64_t>(kEvents));
    EXPECT_GT(buffered_at_end, 0u);
}

}  // namespace attention_concurrency_test
}  // namespace velmor::attention
