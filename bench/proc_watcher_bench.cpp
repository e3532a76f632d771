// Costs of the live process watcher on this machine. Idle: CPU seconds per
// minute of the watcher's thread in observe mode (2000 ms) beside a bare thread
// that only lists /proc once per interval, both in one run, each read from its
// own thread CPU clock. Steady scan: cost per listed process once all are known
// (a set lookup, no file read) beside a bare listing per entry. First sight:
// cost per new process (pidfd, stat, comm, emit).
//
// The idle run lasts VELMOR_IDLE_BENCH_SECONDS (default 60) seconds.
#include <benchmark/benchmark.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <thread>

#include "collector/darwin_proc_watcher.h"
#include "platform/exit_notifier.h"
#include "platform/proc_dir.h"
#include "platform/proc_listpids.h"

namespace {

using velmor::DarwinProcWatcher;
using velmor::ThreadSafeQueue;
using velmor::VelmorEvent;

std::uint64_t this_thread_cpu_ns() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ULL + static_cast<std::uint64_t>(ts.tv_nsec);
}

int idle_seconds() {
    const char* env = std::getenv("VELMOR_IDLE_BENCH_SECONDS");
    int s = env ? std::atoi(env) : 60;
    return s > 0 ? s : 60;
}

void BM_IdleObserveCpuPerMinute(benchmark::State& state) {
    constexpr std::uint32_t kObserveMs = 2000;
    const int seconds = idle_seconds();
    for (auto _ : state) {
        ThreadSafeQueue<VelmorEvent> queue;
        DarwinProcWatcher watcher(queue, kObserveMs);
        if (!watcher.start()) {
            state.SkipWithError("watcher did not start");
            return;
        }

        std::mutex mutex;
        std::condition_variable cv;
        bool stop = false;
        std::atomic<std::uint64_t> bare_cpu{0};
        std::atomic<std::uint64_t> listed{0};
        std::thread bare([&] {
            std::unique_lock lock(mutex);
            while (!stop) {
                listed = velmor::platform::list_pid_entries().size();
                cv.wait_for(lock, std::chrono::milliseconds(kObserveMs), [&] { return stop; });
            }
            bare_cpu = this_thread_cpu_ns();
        });

        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        const std::uint64_t watcher_cpu = watcher.thread_cpu_ns();
        {
            std::lock_guard lock(mutex);
            stop = true;
        }
        cv.notify_all();
        bare.join();
        watcher.stop();
        std::vector<VelmorEvent> records;
        queue.drain(records, SIZE_MAX);
        std::size_t exits = 0;
        for (const auto& r : records) exits += r.is_exit;

        const double minutes = seconds / 60.0;
        const double w = watcher_cpu / 1e9 / minutes;
        const double b = bare_cpu.load() / 1e9 / minutes;
        state.counters["processes"] = static_cast<double>(listed.load());
        state.counters["watched"] = static_cast<double>(velmor::platform::scan_processes("/proc").size());
        state.counters["watcher_cpu_s_per_min"] = w;
        state.counters["bare_list_cpu_s_per_min"] = b;
        state.counters["ratio_to_bare"] = b > 0 ? w / b : 0;
        state.counters["seconds"] = seconds;
        // Churn during the run: each new process costs a first sight, and each
        // exit note brings the next scan forward.
        state.counters["spawn_records"] = static_cast<double>(records.size() - exits);
        state.counters["exit_records"] = static_cast<double>(exits);
    }
}
BENCHMARK(BM_IdleObserveCpuPerMinute)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// A watcher that knows every process on the machine, driven without its thread.
struct Seeded {
    ThreadSafeQueue<VelmorEvent> queue;
    std::shared_ptr<velmor::platform::PidfdExitNotifier> notifier =
        std::make_shared<velmor::platform::PidfdExitNotifier>();
    std::unique_ptr<DarwinProcWatcher> watcher;

    Seeded() {
        notifier->open();
        DarwinProcWatcher::Options options;
        options.notifier = notifier;
        watcher = std::make_unique<DarwinProcWatcher>(queue, 2000, options);
    }
    void drain() {
        std::vector<VelmorEvent> sink;
        queue.drain(sink, SIZE_MAX);
    }
};

void BM_SteadyScanPerListedProcess(benchmark::State& state) {
    Seeded s;
    s.watcher->seed_known_pids();
    s.drain();
    const std::size_t listed = velmor::platform::list_pid_entries().size();
    for (auto _ : state) s.watcher->poll_new_processes();
    s.drain();
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * listed));
    state.counters["processes"] = static_cast<double>(listed);
    state.counters["known"] = static_cast<double>(s.watcher->known_count());
}
BENCHMARK(BM_SteadyScanPerListedProcess)->Unit(benchmark::kMicrosecond);

void BM_BareListingPerEntry(benchmark::State& state) {
    std::size_t listed = 0;
    for (auto _ : state) {
        auto pids = velmor::platform::list_pid_entries();
        listed = pids.size();
        benchmark::DoNotOptimize(pids.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * listed));
    state.counters["processes"] = static_cast<double>(listed);
}
BENCHMARK(BM_BareListingPerEntry)->Unit(benchmark::kMicrosecond);

// Every process is new to a fresh watcher: the seed is the first-sight cost
// of all of them (at most 120 of which are emitted as spawns).
void BM_FirstSightPerProcess(benchmark::State& state) {
    std::size_t seen = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto s = std::make_unique<Seeded>();
        state.ResumeTiming();
        s->watcher->seed_known_pids();
        state.PauseTiming();
        seen = s->watcher->known_count();
        s.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * seen));
    state.counters["processes"] = static_cast<double>(seen);
}
BENCHMARK(BM_FirstSightPerProcess)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
