// One emit of a live spawn record (pause test, normalization with two live
// name reads, two exclusion tests, enqueue) beside one enqueue of a ready
// event; and the allocations of the privacy queries on that path, which must
// be none.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "collector/observation_emitter.h"
#include "privacy/privacy_manager.h"

namespace {
std::atomic<std::uint64_t> g_allocations{0};
}

// Counting replacement of the global allocator. GCC cannot see that the
// replaced new and delete pair up, hence the pragma.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using velmor::EvidenceGrade;
using velmor::ThreadSafeQueue;
using velmor::VelmorEvent;

velmor::velmor_event spawn_record() {
    velmor::velmor_event raw;
    std::memset(&raw, 0, sizeof raw);
    raw.kind = 1;
    raw.pid = static_cast<std::uint32_t>(::getppid());
    raw.target_pid = static_cast<std::uint32_t>(::getpid());
    std::strcpy(raw.comm, "parent");
    std::strcpy(raw.target_comm, "child");
    return raw;
}

constexpr std::size_t kDrainEvery = 1024;

void BM_EmitLiveSpawn(benchmark::State& state) {
    ThreadSafeQueue<VelmorEvent> queue;
    velmor::ObservationEmitter emitter(queue);
    const velmor::velmor_event raw = spawn_record();
    std::vector<VelmorEvent> sink;
    std::size_t n = 0;
    for (auto _ : state) {
        emitter.emit(raw, "darwin", EvidenceGrade::L3);
        if (++n % kDrainEvery == 0) {
            queue.drain(sink, SIZE_MAX);
            sink.clear();
        }
    }
}
BENCHMARK(BM_EmitLiveSpawn);

void BM_EnqueueReadyEvent(benchmark::State& state) {
    ThreadSafeQueue<VelmorEvent> queue;
    VelmorEvent ready;
    ready.process_name = "parent";
    ready.target_name = "child";
    ready.source = "darwin";
    std::vector<VelmorEvent> sink;
    std::size_t n = 0;
    for (auto _ : state) {
        queue.enqueue(ready);
        if (++n % kDrainEvery == 0) {
            queue.drain(sink, SIZE_MAX);
            sink.clear();
        }
    }
}
BENCHMARK(BM_EnqueueReadyEvent);

void BM_PrivacyQueriesOnTheEmitPath(benchmark::State& state) {
    velmor::PrivacyConfig config;
    config.excluded_apps = {"Terminal", "Editor", "Mail Client"};
    config.app_categories = {{"Diary", velmor::AppCategory::PRIVATE}};
    auto& privacy = velmor::PrivacyManager::get_instance();
    privacy.configure(config);
    const std::string source = "systemd";
    const std::string target = "velmord-worker";
    const std::uint64_t before = g_allocations.load();
    for (auto _ : state) {
        benchmark::DoNotOptimize(privacy.is_paused());
        benchmark::DoNotOptimize(privacy.is_app_excluded(source));
        benchmark::DoNotOptimize(privacy.is_app_excluded(target));
    }
    const std::uint64_t allocations = g_allocations.load() - before;
    state.counters["allocations_per_query_set"] =
        static_cast<double>(allocations) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_PrivacyQueriesOnTheEmitPath);

}  // namespace

BENCHMARK_MAIN();
