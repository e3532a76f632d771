// The weekly detector fed through the pattern engine one observation at a
// time, as the engine does: each call re-scans every slot of every key and
// re-emits every qualifying slot (emit:1), or only scans (emit:0). With
// running figures per slot the scan stays flat as the recorded history grows
// from 1,000 to 100,000 observations; value lists kept whole (the reference)
// make every scan read the whole history. Beside it, one semantic
// query of the memory layer over 1,000 beliefs and 100 patterns.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "event_bus/event_bus.h"
#include "graph/temporal_graph.h"
#include "intelligence/knowledge/belief_engine.h"
#include "logging/logging.h"
#include "perception/memory_layer.h"
#include "reasoning/pattern_engine.h"
#include "reasoning/weekly_pattern_detector.h"

namespace {

constexpr std::int64_t kPatternBenchWeekUs = 7LL * 24 * 3600 * 1'000'000;
constexpr std::int64_t kPatternBenchStartUs = 1'767'603'600'000'000LL;  // a Monday, 09:00 UTC

velmor::reasoning::PatternObservation pattern_bench_observation(std::uint64_t i) {
    velmor::reasoning::PatternObservation o;
    o.subject = "app" + std::to_string(i % 16);
    // Every 960 observations cover the 12 working hours of each weekday for
    // all 16 keys once; then the next of 20 weeks begins.
    const std::int64_t hour = static_cast<std::int64_t>((i / 16) % 60);
    const std::int64_t week = static_cast<std::int64_t>((i / 960) % 20);
    o.timestamp = velmor::reasoning::PatternTime(
        std::chrono::microseconds(kPatternBenchStartUs + week * kPatternBenchWeekUs + (hour / 12) * 86'400'000'000LL +
                                  (hour % 12) * 3'600'000'000LL));
    o.strength = 0.3f + static_cast<float>(i % 7) * 0.1f;
    return o;
}

void BM_WeeklyObservationAfterHistory(benchmark::State& state) {
    velmor::Logger::set_min_level(velmor::LogLevel::WARN);
    velmor::reasoning::PatternEngine engine;
    auto detector = std::make_unique<velmor::reasoning::WeeklyPatternDetector>();
    // The history is recorded straight into the detector: through the engine
    // every one of them would pay a full scan first.
    const auto history = static_cast<std::uint64_t>(state.range(0));
    for (std::uint64_t i = 0; i < history; ++i) {
        const auto o = pattern_bench_observation(i);
        const auto ns = static_cast<std::uint64_t>(o.timestamp.time_since_epoch().count()) * 1000;
        const auto slot = detector->ns_to_slot(ns);
        detector->add_weekly_observation({o.subject, slot.day, slot.hour, o.strength, ns});
    }
    // With the second argument 0 no slot can qualify: the scan alone.
    if (state.range(1) == 0) detector->set_confidence_threshold(2.0f);
    engine.register_detector(std::move(detector));
    std::uint64_t next = history;
    for (auto _ : state) engine.add_observation(pattern_bench_observation(next++));
    state.counters["patterns"] = static_cast<double>(engine.get_pattern_count());
    velmor::Logger::set_min_level(velmor::LogLevel::INFO);
}
BENCHMARK(BM_WeeklyObservationAfterHistory)
    ->ArgsProduct({{1'000, 100'000}, {0, 1}})
    ->ArgNames({"history", "emit"})
    ->Unit(benchmark::kMicrosecond);

// The arithmetic alone of one scan over value lists kept whole (mean and
// spread of every slot from all its values), fed the same observations: what
// each observation would cost at least if the histories were not summarised.
void BM_ValueListScanReference(benchmark::State& state) {
    std::map<std::string, std::map<std::int64_t, std::vector<float>>> values;
    const auto history = static_cast<std::uint64_t>(state.range(0));
    const auto record = [&](std::uint64_t i) {
        const auto o = pattern_bench_observation(i);
        const std::int64_t slot = o.timestamp.time_since_epoch().count() / 3'600'000'000LL % 168;
        values[o.subject][slot].push_back(o.strength);
    };
    for (std::uint64_t i = 0; i < history; ++i) record(i);
    std::uint64_t next = history;
    for (auto _ : state) {
        record(next++);
        double total = 0.0;
        for (const auto& [key, slots] : values) {
            for (const auto& [slot, list] : slots) {
                double sum = 0.0;
                for (float v : list) sum += v;
                const double mean = sum / static_cast<double>(list.size());
                double squares = 0.0;
                for (float v : list) squares += (v - mean) * (v - mean);
                total += mean + std::sqrt(squares / static_cast<double>(list.size()));
            }
        }
        benchmark::DoNotOptimize(total);
    }
}
BENCHMARK(BM_ValueListScanReference)->Arg(1'000)->Arg(100'000)->Unit(benchmark::kMicrosecond);

void BM_SemanticQueryOverBeliefsAndPatterns(benchmark::State& state) {
    velmor::Logger::set_min_level(velmor::LogLevel::WARN);
    const velmor::util::SystemClock& clock = velmor::util::SystemClock::instance();
    velmor::event_bus::EventBus bus;
    velmor::TemporalGraph graph(3600, 0.0f, clock, std::chrono::milliseconds(1000));
    velmor::intelligence::BeliefEngine beliefs(bus, graph, clock);
    velmor::reasoning::PatternEngine patterns(clock);
    for (std::uint64_t id = 1; id <= 1000; ++id) {
        velmor::intelligence::Belief b;
        b.id = id;
        b.subject = "process" + std::to_string(id);
        b.predicate = "blocks";
        b.object = "build";
        b.confidence = 0.5;
        b.updated_at_ns = id;
        beliefs.restore_belief(b);
    }
    for (int i = 0; i < 100; ++i) {
        velmor::reasoning::Pattern p;
        p.id = "weekly_app" + std::to_string(i) + "_d1h9";
        p.description = "app active on Mons at 09:00 (freq=75.0%, conf=0.82)";
        p.confidence = 0.8f;
        p.support = 0.75f;
        patterns.add_pattern(p);
    }
    velmor::memory::MemoryLayer layer(clock);
    layer.set_belief_engine(&beliefs);
    layer.set_pattern_engine(&patterns);
    const velmor::memory::SemanticFilter filter{"", "", {}, 0.7f, 10};
    for (auto _ : state) benchmark::DoNotOptimize(layer.query_semantic(filter));
    velmor::Logger::set_min_level(velmor::LogLevel::INFO);
}
BENCHMARK(BM_SemanticQueryOverBeliefsAndPatterns)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
