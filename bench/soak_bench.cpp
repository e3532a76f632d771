// Eight simulated hours of steady load on an injected clock: the builder, the
// pruner and the warm tier at 100 events/s (ttl 600 s, a sweep every 60 s).
// Edges, entities and heap bytes per edge at hours 2, 4 and 8 show whether the
// graph stays bounded.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <mutex>

#include "builder_support.h"
#include "event_bus/event_bus.h"
#include "graph/graph_builder.h"
#include "graph/pruner.h"
#include "logging/logging.h"
#include "normalization/feature_extractor_registry.h"
#include "storage/warm_storage.h"
#include "wal/key_providers.h"
#include "wal/wal.h"

namespace {

namespace fs = std::filesystem;

// Fake clock that moves only when the loop calls advance; monotonic_ns stays a fixed offset below
// now_ns, so both step together (starting at 1e17 ns monotonic).
class SimClock final : public velmor::util::Clock {
public:
    std::uint64_t now_ns() const override { return now_; }
    std::uint64_t monotonic_ns() const override { return now_ - 1'600'000'000'000'000'000ULL; }
    void advance(std::uint64_t ns) { now_ += ns; }

private:
    std::uint64_t now_ = 1'700'000'000'000'000'000ULL;
};

void BM_Soak(benchmark::State& state) {
    const int hours = static_cast<int>(state.range(0));
    velmor::Logger::set_min_level(velmor::LogLevel::WARN);
    // The directory name carries the process id, so concurrent runs of this binary write to
    // different paths.
    const fs::path dir = fs::current_path() / ("bench_soak_" + std::to_string(::getpid()));
    for (auto _ : state) {
        // Each iteration starts from an empty directory, so no key, log or warm data from an
        // earlier run is reused.
        fs::remove_all(dir);
        fs::create_directories(dir);
        SimClock clock;
        velmor::wal::WalOptions options;
        options.key_provider = std::make_unique<velmor::wal::FileKeyProvider>((dir / "key").string());
        options.clock = &clock;
        velmor::wal::Wal log((dir / "velmor.wal").string(), 0, std::move(options));
        log.set_flush_mode(false);  // the load, not the disk, is under test here
        // Decay passes are left to the daemon's own thread; this graph keeps a long interval.
        velmor::TemporalGraph graph(1'000'000, 0.01f, clock, std::chrono::milliseconds(50));
        graph.restoring = false;
        velmor::ThreadSafeQueue<velmor::VelmorEvent> queue;
        velmor::event_bus::EventBus bus;
        velmor::normalization::FeatureExtractorRegistry registry;
        velmor::GraphBuilder builder(graph, queue, log, 256);
        builder.set_event_bus(&bus);
        builder.set_extractor_registry(&registry);
        velmor::storage::WarmStorage warm((dir / "warm").string(), clock);
        // Sweeps are driven by the loop below at simulated-time boundaries rather than by a timer.
        velmor::Pruner pruner(graph, 600, 60, clock, std::chrono::milliseconds(1));
        // Edges the pruner handles may go to this warm store, whose edge count is printed at each
        // checkpoint.
        pruner.warm = &warm;
        velmor::bench::EventMix mix;

        std::vector<velmor::VelmorEvent> batch;
        double hour2 = 0;
        // Each simulated second adds 100 events spaced 10 ms apart, so 100 × 10,000,000 ns
        // advances the clock by exactly one second per pass.
        for (int second = 1; second <= hours * 3600; ++second) {
            batch.clear();
            for (int i = 0; i < 100; ++i) {
                clock.advance(10'000'000);
                batch.push_back(mix.next(clock.now_ns()));
            }
            builder.process_batch(batch);
            // One sweep per 60 simulated seconds; 8 hours gives 480 sweeps.
            if (second % 60 == 0) pruner.sweep();
            const int hour = second / 3600;
            // Only hours 2, 4 and 8 are sampled; with Arg(8) the last one is at second 28,800.
            if (second % 3600 == 0 && (hour == 2 || hour == 4 || hour == 8)) {
                log.flush_deferred();
                std::size_t edges, entities;
                {
                    // A shared lock keeps the edge and entity counts from the same moment.
                    std::shared_lock lk(graph.mutex);
                    edges = graph.edges.size();
                    entities = graph.entities.size();
                }
                // glibc's in-use allocated bytes for the whole process, not just the graph.
                const double heap = static_cast<double>(mallinfo2().uordblks);
                const double per_edge = heap / static_cast<double>(edges);
                // Hour 2 is the baseline, so its percentage prints as 100 and later hours show
                // growth against it.
                if (hour == 2) hour2 = heap;
                state.counters["edges_h" + std::to_string(hour)] = static_cast<double>(edges);
                state.counters["entities_h" + std::to_string(hour)] = static_cast<double>(entities);
                state.counters["heap_per_edge_h" + std::to_string(hour)] = per_edge;
                std::printf("hour %d: %zu edges, %zu entities, %.0f heap bytes per edge, heap %.1f MB (%.1f%% of hour 2), "
                            "%llu edges in warm storage\n",
                            hour, edges, entities, per_edge, heap / 1e6, hour2 > 0 ? 100.0 * heap / hour2 : 100.0,
                            static_cast<unsigned long long>(warm.get_edge_count()));
                std::fflush(stdout);
            }
        }
    }
    fs::remove_all(dir);
}

// A single iteration of 8 hours is 2,880,000 events.
BENCHMARK(BM_Soak)->Arg(8)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
