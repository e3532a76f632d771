// Durable ingest: events through the real graph builder into a log in immediate
// mode on a disk-backed folder, beside the bound of one write and one fsync per
// record measured in the same run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "builder_support.h"
#include "event_bus/event_bus.h"
#include "graph/graph_builder.h"
#include "logging/logging.h"
#include "normalization/feature_extractor_registry.h"
#include "wal/key_providers.h"
#include "wal/wal.h"

namespace {

namespace fs = std::filesystem;

struct Folder {
    fs::path path;
    Folder() {
        // Next to the build, not in a memory file system: fsync must reach a disk.
        path = fs::current_path() / ("bench_ingest_" + std::to_string(::getpid()));
        fs::create_directories(path);
    }
    ~Folder() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

double fsync_per_record_rate(const fs::path& file, int n) {
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    char record[100] = {};
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) {
        record[0] = static_cast<char>(i);
        if (::write(fd, record, sizeof record) != static_cast<ssize_t>(sizeof record)) break;
        ::fsync(fd);
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ::close(fd);
    return n / s;
}

void BM_SyncedIngest(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    velmor::Logger::set_min_level(velmor::LogLevel::WARN);
    for (auto _ : state) {
        Folder folder;
        const double baseline = fsync_per_record_rate(folder.path / "plain.log", 3000);

        velmor::wal::WalOptions options;
        options.key_provider = std::make_unique<velmor::wal::FileKeyProvider>((folder.path / "key").string());
        velmor::wal::Wal log((folder.path / "velmor.wal").string(), 100, std::move(options));
        log.chain_trusted = true;
        log.set_flush_mode(true);
        velmor::TemporalGraph graph(3600, 0.01f);
        graph.restoring = false;
        velmor::ThreadSafeQueue<velmor::VelmorEvent> queue;
        velmor::event_bus::EventBus bus;
        velmor::normalization::FeatureExtractorRegistry registry;
        velmor::GraphBuilder builder(graph, queue, log, 256);
        builder.set_event_bus(&bus);
        builder.set_extractor_registry(&registry);
        velmor::bench::EventMix mix;
        std::uint64_t t = 1'700'000'000'000'000'000ULL;
        for (std::size_t i = 0; i < n; ++i) queue.enqueue(mix.next(t += 1000));

        const auto start = std::chrono::steady_clock::now();
        builder.start();
        while (builder.events_processed.load() < n) std::this_thread::sleep_for(std::chrono::microseconds(200));
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        builder.stop();
        const double rate = n / s;
        state.counters["events_per_s"] = rate;
        state.counters["fsync_loop_records_per_s"] = baseline;
        state.counters["ratio"] = rate / baseline;
        std::printf("synced ingest: %.0f events/s through the builder, %.0f records/s one-write-one-fsync, %.1fx\n",
                    rate, baseline, rate / baseline);
    }
}

BENCHMARK(BM_SyncedIngest)->Arg(100'000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
