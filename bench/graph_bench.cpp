// Ingest cost of the temporal graph: observations as the graph builder applies
// them (find-or-create both ends, add or recur an edge, or close one), at three
// sizes, plus memory per entity and per edge measured from the allocator.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "graph/temporal_graph.h"

namespace {

using velmor::CausalEdge;
using velmor::EdgeType;
using velmor::TemporalGraph;

struct Rng {
    std::uint64_t s;
    std::uint64_t next() {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return s;
    }
};

std::size_t heap_in_use() { return mallinfo2().uordblks; }

struct Opened {
    std::uint32_t src, dst;
    EdgeType type;
    std::uint64_t key;
};

// A realistic mix: a machine's process table of a few thousand live processes
// whose pids churn (exits free a slot, a new pid takes it, so entities keep
// accumulating), most activity coming from a busy tenth of them; about 40% of
// the observations open a relation (many seen before), 45% close one (mostly a
// recent one, as waits and transfers are short), the rest are spawns and exits.
struct Ingest {
    static constexpr std::uint32_t kSlots = 3000;
    static constexpr std::uint32_t kPidMax = 4'194'304;

    Ingest() {
        for (std::uint32_t s = 0; s < kSlots; ++s) slot_pid.push_back(next_pid++);
        for (std::uint32_t n = 0; n < 500; ++n) names.push_back("proc_" + std::to_string(n));
    }
    const std::string& name_of(std::uint32_t pid) const { return names[pid % names.size()]; }

    void run(TemporalGraph& g, std::size_t n) {
        Rng rng{0x9E3779B97F4A7C15ULL};
        std::uint64_t t = 1'700'000'000'000'000'000ULL;
        for (std::size_t i = 0; i < n; ++i) {
            t += 1000;
            const std::uint64_t r = rng.next();
            const unsigned kind = r % 100;
            std::unique_lock lk(g.mutex);
            if (kind < 45 && !open.empty()) {
                const std::size_t recent = std::min<std::size_t>(open.size(), 32);
                const std::size_t at = (r >> 8) % 10 == 0 ? (r >> 16) % open.size()
                                                           : open.size() - 1 - (r >> 16) % recent;
                const Opened o = open[at];
                open[at] = open.back();
                open.pop_back();
                auto s = g.find_by_pid(o.src);
                auto d = g.find_by_pid(o.dst);
                if (s && d) g.close_edge_by_entities(s->id, d->id, o.type, o.key, t);
            } else if (kind < 48) {
                const std::uint32_t slot = static_cast<std::uint32_t>((r >> 8) % kSlots);
                if (auto e = g.find_by_pid(slot_pid[slot])) g.entities.at(e->id).death_ts = t;
                slot_pid[slot] = next_pid;
                next_pid = next_pid + 1 >= kPidMax ? 300 : next_pid + 1;
            } else {
                const std::uint32_t slot = static_cast<std::uint32_t>((r >> 8) % 5 != 0 ? (r >> 12) % (kSlots / 10)
                                                                                         : (r >> 12) % kSlots);
                // Most relations stay among a few neighbours, so they recur.
                const std::uint32_t src = slot_pid[slot];
                const std::uint32_t dst = slot_pid[(slot + 1 + (r >> 32) % 8) % kSlots];
                const EdgeType type = kind < 58 ? EdgeType::SPAWNS
                                                : static_cast<EdgeType>((r >> 40) % 2 == 0 ? 0 : ((r >> 41) % 2 ? 1 : 3));
                const std::uint64_t key = type == EdgeType::SPAWNS ? 0 : (r >> 48) % 4;
                const std::uint64_t sid = g.get_or_create_entity(src, name_of(src), t).id;
                const std::uint64_t did = g.get_or_create_entity(dst, name_of(dst), t).id;
                if (sid == did) continue;
                CausalEdge e;
                e.type = type;
                e.src_id = sid;
                e.dst_id = did;
                e.start_ts = t;
                e.end_ts = type == EdgeType::SPAWNS ? t : 0;
                e.metadata = key;
                e.source_backend = "live-darwin";
                g.add_edge(e);
                if (type != EdgeType::SPAWNS && open.size() < 200'000) open.push_back({src, dst, type, key});
            }
        }
    }

    std::vector<std::uint32_t> slot_pid;
    std::uint32_t next_pid = 300;
    std::vector<std::string> names;
    std::vector<Opened> open;
};

constexpr std::size_t kPiece = 8u << 20;

void BM_Ingest(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    double ns_per_obs = 0, bytes_per_edge = 0, bytes_per_entity = 0;
    std::size_t edges = 0, entities = 0;
    for (auto _ : state) {
        state.PauseTiming();
        {
            // Touch the heap the graph will need once beforehand (freed memory is
            // kept, see main), so the figure is the graph's own cost rather than
            // the virtual machine's first-touch page faults.
            {
                // In pieces below the mmap threshold, so they return to the heap.
                std::vector<void*> pieces;
                for (std::size_t done = 0; done < n * 1200; done += kPiece) {
                    pieces.push_back(std::malloc(kPiece));
                    std::memset(pieces.back(), 1, kPiece);
                }
                for (void* p : pieces) std::free(p);
            }
            TemporalGraph g(3600, 0.01f);
            Ingest ingest;
            const std::size_t before = heap_in_use();
            state.ResumeTiming();
            const auto start = std::chrono::steady_clock::now();
            ingest.run(g, n);
            const auto stop = std::chrono::steady_clock::now();
            state.PauseTiming();
            ns_per_obs = std::chrono::duration<double, std::nano>(stop - start).count() / static_cast<double>(n);
            const double graph_bytes = static_cast<double>(heap_in_use() - before) -
                                       static_cast<double>(ingest.open.capacity() * sizeof(Opened));
            edges = g.edges.size();
            entities = g.entities.size();

            // Entities alone, on a separate graph, to split the total between the two.
            TemporalGraph alone(3600, 0.01f);
            const std::size_t e0 = heap_in_use();
            {
                std::unique_lock lk(alone.mutex);
                for (std::uint32_t p = 1; p <= static_cast<std::uint32_t>(entities); ++p)
                    alone.get_or_create_entity(p, ingest.name_of(p), 1000 + p);
            }
            bytes_per_entity = static_cast<double>(heap_in_use() - e0) / static_cast<double>(entities);
            bytes_per_edge = (graph_bytes - bytes_per_entity * static_cast<double>(entities)) / static_cast<double>(edges);
        }
        state.ResumeTiming();
    }
    state.counters["ns_per_observation"] = ns_per_obs;
    state.counters["edges"] = static_cast<double>(edges);
    state.counters["entities"] = static_cast<double>(entities);
    state.counters["bytes_per_edge"] = bytes_per_edge;
    state.counters["bytes_per_entity"] = bytes_per_entity;
    std::printf("ingest %zu observations: %.1f ns/observation, %zu edges, %zu entities, %.0f B/edge, %.0f B/entity\n",
                n, ns_per_obs, edges, entities, bytes_per_edge, bytes_per_entity);
}

BENCHMARK(BM_Ingest)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->Iterations(1)
    ->Repetitions(5)  // single runs on a shared machine vary; compare the medians
    ->DisplayAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // Never trim: the heap touched before each size (up to 1.2 GB) must stay
    // mapped, or the largest size alone pays for first-touch page faults.
    mallopt(M_TRIM_THRESHOLD, std::numeric_limits<int>::max());
    mallopt(M_MMAP_THRESHOLD, 16 << 20);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
