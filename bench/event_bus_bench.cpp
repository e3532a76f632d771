// Cost of one publish into the event bus while the dispatcher is held busy, for
// several queue fills: admission into a full queue (refusal or eviction) must
// not depend on where the oldest priority-0 event sits or on how full it is.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <future>
#include <memory>
#include <vector>

#include "event_bus/event_bus.h"

namespace {

using velmor::event_bus::Event;
using velmor::event_bus::EventBus;
using velmor::event_bus::EventPriority;
using velmor::event_bus::Subscription;

class BenchEvent : public Event {
    VELMOR_EVENT_TYPE(BenchEvent)
public:
    explicit BenchEvent(EventPriority p) : Event("Bench", p) {}
};

class HoldEvent : public Event {
    VELMOR_EVENT_TYPE(HoldEvent)
public:
    HoldEvent() : Event("Hold", EventPriority::HIGH) {}
};

constexpr std::int64_t kPublishes = 1000;
constexpr std::size_t kCapacity = EventBus::kMaxQueuedEvents;

// A bus whose dispatcher sits in a callback until the fixture goes away, so
// everything published stays queued.
class HeldBus {
public:
    HeldBus() {
        std::shared_future<void> released = release_.get_future().share();
        sub_ = bus.subscribe<HoldEvent>(
            [this, released](const HoldEvent&) {
                entered_.set_value();
                released.wait();
            },
            "Hold");
        bus.start_async_processing();
        bus.publish(std::make_unique<HoldEvent>());
        entered_.get_future().wait();
    }
    ~HeldBus() {
        release_.set_value();
        bus.stop_async_processing();
        sub_.reset();
    }
    void fill(std::size_t count, EventPriority p) {
        for (std::size_t i = 0; i < count; ++i) bus.publish(std::make_unique<BenchEvent>(p));
    }

    EventBus bus;

private:
    std::promise<void> entered_;
    std::promise<void> release_;
    std::unique_ptr<Subscription> sub_;
};

std::vector<std::unique_ptr<Event>> make_events(std::int64_t n, EventPriority p) {
    std::vector<std::unique_ptr<Event>> events;
    events.reserve(static_cast<std::size_t>(n));
    for (std::int64_t i = 0; i < n; ++i) events.push_back(std::make_unique<BenchEvent>(p));
    return events;
}

void run(benchmark::State& state, HeldBus& held, EventPriority publish_priority) {
    auto events = make_events(kPublishes, publish_priority);
    const std::uint64_t dropped_before = held.bus.get_dropped_count();
    std::size_t next = 0;
    for (auto _ : state) held.bus.publish(std::move(events[next++]));
    state.counters["dropped"] = static_cast<double>(held.bus.get_dropped_count() - dropped_before);
}

// Full of priority 0; a priority-0 publish is refused.
void BM_FullAllLow_PublishLow(benchmark::State& state) {
    HeldBus held;
    held.fill(kCapacity, EventPriority::LOW);
    run(state, held, EventPriority::LOW);
}

// Full of priority 0; a priority-2 publish evicts the front one.
void BM_FullAllLow_PublishHigh(benchmark::State& state) {
    HeldBus held;
    held.fill(kCapacity, EventPriority::LOW);
    run(state, held, EventPriority::HIGH);
}

// Full, with range(0) high-priority events in front of the priority-0 ones: each
// priority-2 publish evicts a priority-0 event that sits range(0) deep.
void BM_FullHighFrontLowBack_PublishHigh(benchmark::State& state) {
    const auto high = static_cast<std::size_t>(state.range(0));
    HeldBus held;
    held.fill(high, EventPriority::HIGH);
    held.fill(kCapacity - high, EventPriority::LOW);
    run(state, held, EventPriority::HIGH);
}

// Full with no priority-0 event: a priority-2 publish evicts the oldest event.
void BM_FullAllHigh_PublishHigh(benchmark::State& state) {
    HeldBus held;
    held.fill(kCapacity, EventPriority::HIGH);
    run(state, held, EventPriority::HIGH);
}

// Not full: range(0) events queued, each publish is simply appended.
void BM_NotFull_Publish(benchmark::State& state) {
    HeldBus held;
    held.fill(static_cast<std::size_t>(state.range(0)), EventPriority::NORMAL);
    run(state, held, EventPriority::NORMAL);
}

void configure(benchmark::internal::Benchmark* b) {
    b->Iterations(kPublishes)->Repetitions(10)->ReportAggregatesOnly(true)->Unit(benchmark::kNanosecond);
}

}  // namespace

BENCHMARK(BM_FullAllLow_PublishLow)->Apply(configure);
BENCHMARK(BM_FullAllLow_PublishHigh)->Apply(configure);
BENCHMARK(BM_FullHighFrontLowBack_PublishHigh)
    ->Arg(0)
    ->Arg(50000)
    ->Arg(90000)
    ->Arg(static_cast<std::int64_t>(kCapacity) - kPublishes)
    ->Apply(configure);
BENCHMARK(BM_FullAllHigh_PublishHigh)->Apply(configure);
BENCHMARK(BM_NotFull_Publish)->Arg(0)->Arg(10000)->Arg(50000)->Arg(static_cast<std::int64_t>(kCapacity) - kPublishes)->Apply(configure);

BENCHMARK_MAIN();
