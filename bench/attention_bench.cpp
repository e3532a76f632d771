// Cost of the attention engine's handler for one event in investigate mode,
// beside copying the same event once, and its growth with the state it holds:
// 10,000 tracked processes and 300,000 held timestamps of the event's kind
// against 1,000 and 30,000. Eviction and counting must not walk that state.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "event_bus/event_bus.h"
#include "intelligence/orchestration/pipeline_gate.h"
#include "normalization/event_builders.h"
#include "perception/attention_engine.h"

namespace {

using velmor::attention::AttentionEngine;
using velmor::normalization::UnifiedEvent;

class StepClock final : public velmor::util::Clock {
public:
    std::uint64_t now_ns() const override { return now_.load(std::memory_order_relaxed); }
    std::uint64_t monotonic_ns() const override { return now_ns(); }
    void advance(std::uint64_t ns) { now_.fetch_add(ns, std::memory_order_relaxed); }

private:
    std::atomic<std::uint64_t> now_{1'700'000'000'000'000'000ULL};
};

// A spawn as the normalizer and the process feature extractor leave it.
UnifiedEvent spawn_event(std::uint32_t pid) {
    UnifiedEvent event = velmor::normalization::create_process_spawn_event(pid, "worker-" + std::to_string(pid),
                                                                          1, "launchd", 0);
    event.add_feature("cpu_time_ms", 120.0f);
    event.add_feature("parent_pid", 1.0f);
    event.add_feature("cpu_burst_count", 4.0f);
    event.add_feature("open_fd_count", 12.0f);
    return event;
}

struct Investigating {
    Investigating() { velmor::intelligence::PipelineGate::instance().store(velmor::OperationalMode::INVESTIGATE); }
    ~Investigating() { velmor::intelligence::PipelineGate::instance().store(velmor::OperationalMode::OBSERVE); }
};

void BM_CopyUnifiedEvent(benchmark::State& state) {
    const UnifiedEvent event = spawn_event(4821);
    for (auto _ : state) {
        UnifiedEvent copy(event);
        benchmark::DoNotOptimize(copy);
    }
}
BENCHMARK(BM_CopyUnifiedEvent);

// Args: tracked processes, timestamps of the kind held in the rarity window.
// The events cycle through the processes, so each is revisited well inside the
// 300 s window and every one stays tracked; the clock step fills the window
// with exactly the asked number of timestamps.
void BM_AttentionOnEvent(benchmark::State& state) {
    const auto processes = static_cast<std::uint32_t>(state.range(0));
    const auto held = static_cast<std::uint64_t>(state.range(1));
    const std::uint64_t step = 300'000'000'000ULL / held;

    Investigating gate;
    StepClock clock;
    velmor::event_bus::EventBus bus;
    AttentionEngine engine(bus, clock);
    engine.set_weights(0.3f, 0.4f, 0.2f, 0.1f);
    engine.set_alert_threshold(0.99f);

    std::vector<UnifiedEvent> events;
    events.reserve(processes);
    for (std::uint32_t pid = 0; pid < processes; ++pid) events.push_back(spawn_event(1000 + pid));

    std::size_t next = 0;
    for (std::uint64_t i = 0; i < held; ++i) {
        clock.advance(step);
        engine.on_event(events[next]);
        if (++next == events.size()) next = 0;
    }
    for (auto _ : state) {
        clock.advance(step);
        engine.on_event(events[next]);
        if (++next == events.size()) next = 0;
    }
    state.counters["tracked"] = static_cast<double>(engine.entity_count());
}
BENCHMARK(BM_AttentionOnEvent)->Args({1'000, 30'000})->Args({10'000, 300'000});

}  // namespace

BENCHMARK_MAIN();
