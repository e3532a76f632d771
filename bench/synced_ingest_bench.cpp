// Durable ingest: events through the real graph builder into a log in immediate
// mode on a disk-backed folder, beside the bound of one write and one fsync per
// record measured in the same run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "builder_support.h"
#include "logging/logging.h"
#include "synced_builder.h"

namespace {

namespace fs = std::filesystem;

// The bound: each 100-byte record is appended by its own write and then fsynced, and the rate is n
// over the loop's seconds, so 3000 records in 3 s give 1000 records/s.
double fsync_per_record_rate(const fs::path& file, int n) {
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    char record[100] = {};
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) {
        // Varies the first byte so that consecutive records differ.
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
        velmor::bench::DiskFolder folder("bench_ingest");
        // Measured in the same folder as the log, so both figures come from the same disk in one
        // run.
        const double baseline = fsync_per_record_rate(folder.path / "plain.log", 3000);

        velmor::bench::SyncedBuilder rig(folder.path);
        velmor::bench::EventMix mix;
        std::uint64_t t = 1'700'000'000'000'000'000ULL;
        // All n events are queued before the clock starts, with timestamps 1000 apart, so only the
        // builder's draining of the queue is timed.
        for (std::size_t i = 0; i < n; ++i) rig.queue.enqueue(mix.next(t += 1000));

        const auto start = std::chrono::steady_clock::now();
        rig.builder.start();
        rig.wait_processed(n);
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        rig.builder.stop();
        const double rate = n / s;
        state.counters["events_per_s"] = rate;
        state.counters["fsync_loop_records_per_s"] = baseline;
        // Above 1 means the builder's grouped syncs beat one fsync per record.
        state.counters["ratio"] = rate / baseline;
        // Events per group sync on average: 100,000 events over 400 syncs give 250.
        state.counters["records_per_sync"] = static_cast<double>(n) / static_cast<double>(rig.syncs.load());
        std::printf("synced ingest of %zu: %.3f s, %.0f events/s through the builder, %.0f records/s "
                    "one-write-one-fsync, %.1fx, %llu syncs\n",
                    n, s, rate, baseline, rate / baseline, static_cast<unsigned long long>(rig.syncs.load()));
    }
}

// One iteration per size, since each iteration builds its own folder, log and key.
BENCHMARK(BM_SyncedIngest)->Arg(50'000)->Arg(100'000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
