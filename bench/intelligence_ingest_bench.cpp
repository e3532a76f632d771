// Ingest through the real graph builder (log deferred, as in quiet) with the
// intelligence stack on in investigate (dispatcher thread, inference and
// attention engines, scheduler) beside the same events with it off (the bus
// delivering on the builder's thread). Both runs end when the builder has
// applied every event and every UnifiedEvent has been delivered; each run
// reports its events per second and the bus's dropped events.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "builder_support.h"
#include "config/velmor_config.h"
#include "daemon/intelligence_stack.h"
#include "daemon/mode_rules.h"
#include "intelligence/orchestration/pipeline_gate.h"
#include "logging/logging.h"
#include "modes/adaptive_sampler.h"
#include "normalization/io_feature_extractor.h"
#include "normalization/network_feature_extractor.h"
#include "normalization/process_feature_extractor.h"
#include "normalization/unified_event.h"
#include "query/query_engine.h"
#include "synced_builder.h"

namespace {

using velmor::OperationalMode;

struct Run {
    double seconds = 0;
    std::uint64_t dropped = 0;
    std::uint64_t delivered = 0;
};

std::vector<velmor::VelmorEvent> event_mix(std::size_t n) {
    velmor::bench::EventMix mix;
    std::vector<velmor::VelmorEvent> events;
    events.reserve(n);
    // Wall-clock times of now, so the attention window keeps what it scores.
    std::uint64_t t = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    for (std::size_t i = 0; i < n; ++i) events.push_back(mix.next(t += 1000));
    return events;
}

Run ingest(const std::vector<velmor::VelmorEvent>& events, bool intelligence, std::uint64_t expected) {
    velmor::bench::DiskFolder folder(intelligence ? "bench_intelligence_on" : "bench_intelligence_off");
    velmor::bench::SyncedBuilder rig(folder.path);
    rig.log.set_flush_mode(false);
    rig.registry.register_extractor("process", std::make_unique<velmor::normalization::ProcessFeatureExtractor>());
    rig.registry.register_extractor("io", std::make_unique<velmor::normalization::IoFeatureExtractor>());
    rig.registry.register_extractor("network", std::make_unique<velmor::normalization::NetworkFeatureExtractor>());

    // Counts deliveries in both runs, so both pay for one subscriber more.
    std::atomic<std::uint64_t> delivered{0};
    auto counter = rig.bus.subscribe<velmor::normalization::UnifiedEvent>(
        [&delivered](const velmor::normalization::UnifiedEvent&) { delivered.fetch_add(1, std::memory_order_relaxed); },
        "BenchCounter");

    velmor::VelmorConfig config;
    config.attention_history_path = (folder.path / "attention_history.json").string();
    std::ofstream(config.attention_history_path) << "[]";
    config.episode_history_path = (folder.path / "episode_history.json").string();
    config.knowledge_store_path = (folder.path / "knowledge_store.json").string();
    config.memory_path = (folder.path / "memory.json").string();
    std::ofstream(config.episode_history_path) << "[]";
    velmor::AdaptiveSampler sampler;
    velmor::daemon::ModeSettings settings;
    velmor::daemon::ModeRules rules(sampler, settings, velmor::util::SystemClock::instance());
    velmor::query::QueryEngine query(rig.graph);
    std::unique_ptr<velmor::daemon::IntelligenceStack> stack;
    if (intelligence) {
        rules.install_callbacks();
        sampler.set_mode(OperationalMode::INVESTIGATE, true);
        stack = std::make_unique<velmor::daemon::IntelligenceStack>(rig.graph, rig.bus);
        stack->build(config, sampler, rules, query, nullptr);
        stack->start_engines(config);
    }

    for (const auto& e : events) rig.queue.enqueue(e);
    const auto start = std::chrono::steady_clock::now();
    rig.builder.start();
    const bool applied = rig.wait_processed(events.size());
    // The run without the stack delivers on the builder's thread, so its count
    // is final here and is the count the run with it must reach; a drop would
    // keep it short, so a count that stops moving ends the wait too.
    std::uint64_t last = 0;
    auto still = std::chrono::steady_clock::now();
    while (expected != 0 && delivered.load() < expected) {
        const std::uint64_t now = delivered.load();
        if (now != last) {
            last = now;
            still = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - still > std::chrono::seconds(2)) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    rig.builder.stop();
    const std::uint64_t dropped = rig.bus.get_dropped_count();
    if (stack) {
        stack->stop_scheduler();
        stack->shut_down(config, false);
        velmor::intelligence::PipelineGate::instance().store(OperationalMode::OBSERVE);
    }
    if (!applied || rig.log.frames_dropped() != 0) throw std::runtime_error("the builder did not log every event");
    return {s, dropped, delivered.load()};
}

void BM_IngestWithIntelligenceBesideWithout(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    velmor::Logger::set_min_level(velmor::LogLevel::ERROR);
    const auto events = event_mix(n);
    // A first run without the stack gives the count of delivered events the
    // run with it must reach, and warms the allocator and the disk for both.
    const std::uint64_t expected = ingest(events, false, 0).delivered;
    static int repetition = 0;
    for (auto _ : state) {
        // The two runs take turns going first, so neither gains from its place.
        const bool off_first = repetition++ % 2 == 0;
        Run off;
        Run on;
        if (off_first) off = ingest(events, false, 0);
        on = ingest(events, true, expected);
        if (!off_first) off = ingest(events, false, 0);
        if (on.delivered != expected) state.SkipWithError("the run with the stack delivered fewer events");
        const double off_rate = static_cast<double>(n) / off.seconds;
        const double on_rate = static_cast<double>(n) / on.seconds;
        state.counters["off_events_per_s"] = off_rate;
        state.counters["on_events_per_s"] = on_rate;
        state.counters["on_over_off"] = on_rate / off_rate;
        state.counters["on_dropped"] = static_cast<double>(on.dropped);
        std::printf("%zu events: off %.0f/s | on %.0f/s, %llu dropped, %llu of %llu delivered | on/off %.2f\n", n,
                    off_rate, on_rate, static_cast<unsigned long long>(on.dropped),
                    static_cast<unsigned long long>(on.delivered), static_cast<unsigned long long>(expected),
                    on_rate / off_rate);
    }
}

BENCHMARK(BM_IngestWithIntelligenceBesideWithout)
    ->ArgNames({"events"})
    ->Arg(200'000)
    ->Iterations(1)
    ->Repetitions(6)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
