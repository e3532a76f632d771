// Query-path costs: WHY and TRACE through execute on graphs shaped like a busy
// machine (10,000, 100,000 and 1,000,000 edges), with the reasoning engine on and off;
// hubs measured apart; the parser against a plain word split; lock budgets
// behind a writer; and a writer's wait among sixteen query threads.
// Latency percentiles are reported as counters (microseconds), beside the
// process CPU time per query, which a loaded machine disturbs less.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <time.h>

#include "event_bus/event_bus.h"
#include "graph/temporal_graph.h"
#include "logging/logging.h"
#include "query/query_engine.h"
#include "query/vql_parser.h"
#include "reasoning/reasoning_engine.h"

namespace {

using namespace velmor;
using Clock = std::chrono::steady_clock;

// Xorshift generator (shifts 13, 7, 17): deterministic for a seed, and a zero seed would stay zero
// forever, so every seed used here is nonzero.
struct Rng {
    std::uint64_t s;
    std::uint64_t next() {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return s;
    }
    // Modulo reduction; n must be nonzero.
    std::uint64_t below(std::uint64_t n) { return next() % n; }
};

double us_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

// CPU time of the whole process (query thread and reasoning worker alike), in
// microseconds: on a machine shared with other work it shows what a query
// costs apart from the time it spent waiting to be scheduled.
double process_cpu_us() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

// Takes the vector by value and sorts the copy; index is floor(p × size) clamped to the last
// element, so with 1,000 samples p = 0.99 picks index 990 and p = 1.0 picks the maximum. An empty
// sample gives 0.
double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// A busy machine: spawn trees under five roots, four-stage pipelines that keep
// feeding, lock waits and device contention among forty hot processes (which
// start a child only rarely), recurring relations between fixed pairs; about
// one edge in a hundred still open.
struct World {
    static constexpr std::uint32_t kRoots = 5;
    static constexpr std::uint32_t kHot = 40;
    // Processes 0..4 are roots, 5..44 the hot set, and 45 onward the cold ones.
    static constexpr std::uint32_t kFirstCold = kRoots + kHot;

    std::unique_ptr<TemporalGraph> graph;
    event_bus::EventBus bus;
    std::unique_ptr<reasoning::ReasoningEngine> reasoning_engine;
    std::unique_ptr<query::QueryEngine> engine;
    std::vector<std::uint32_t> targets;  // pids, hubs left out
    // Pids of the top 1% by in-degree.
    std::vector<std::uint32_t> hubs;

    explicit World(std::size_t edges) {
        Logger::set_min_level(LogLevel::ERROR);
        graph = std::make_unique<TemporalGraph>(3600, 0.0f);
        // At least 2,000 processes, else one per 25 edges: 1,000,000 edges give 40,000 processes.
        const std::uint32_t processes = static_cast<std::uint32_t>(std::max<std::size_t>(2000, edges / 25));
        // The seed depends on the edge count, so each size is reproducible yet distinct from the
        // others.
        Rng rng{0x51ED2705ULL + edges};
        const std::uint64_t now = graph->clock().now_ns();
        // Starts far enough back that all edges, added 1,000 ns apart, begin before the clock's
        // current time.
        std::uint64_t t = now - edges * 1000 - 1'000'000'000ULL;
        std::vector<std::uint64_t> ids(processes);
        // The exclusive lock is held for the whole bulk build and released before the engines are
        // constructed.
        std::unique_lock<GraphMutex> lock(graph->mutex);
        for (std::uint32_t i = 0; i < processes; ++i) {
            // Names repeat every 700 processes, so many processes share a name.
            ids[i] = graph->get_or_create_entity(1000 + i, "proc_" + std::to_string(i % 700), t).id;
        }
        auto add = [&](std::uint64_t src, std::uint64_t dst, EdgeType type, std::uint64_t key, std::uint64_t dur) {
            CausalEdge e;
            e.src_id = src;
            e.dst_id = dst;
            e.type = type;
            e.metadata = key;
            e.start_ts = t;
            // About one non-spawn edge in a hundred is left open (end 0); spawn edges always
            // close, at their own start time since their duration is 0.
            e.end_ts = (type != EdgeType::SPAWNS && rng.below(100) == 0) ? 0 : t + dur;
            e.evidence_grade = type == EdgeType::SPAWNS ? EvidenceGrade::L0 : EvidenceGrade::L1;
            graph->add_edge(e);
            // Advancing t keeps start times strictly increasing in insertion order.
            t += 1000;
        };
        // Spawn trees under processes 0..4, which also start the hot set 5..44.
        // Ordinary processes are started by a root or by an earlier ordinary
        // process; a hot one starts a child only now and then (one in 200).
        for (std::uint32_t i = kRoots; i < processes; ++i) {
            // Hot processes always take a root parent. A cold one keeps a root one time in four;
            // otherwise it takes a hot parent one time in 200, else an earlier cold process,
            // except process 45, which has no earlier cold one and keeps its root.
            std::uint32_t parent = static_cast<std::uint32_t>(rng.below(kRoots));
            if (i >= kFirstCold && rng.below(4) != 0) {
                parent = rng.below(200) == 0 ? kRoots + static_cast<std::uint32_t>(rng.below(kHot))
                         : i > kFirstCold    ? kFirstCold + static_cast<std::uint32_t>(rng.below(i - kFirstCold))
                                             : parent;
            }
            add(ids[parent], ids[i], EdgeType::SPAWNS, 0, 0);
        }
        // For 2,000 processes: 1,955 cold, 488 four-stage pipelines over consecutive cold
        // processes, and 977 random recurring pairs.
        const std::uint32_t cold = processes - kFirstCold;
        const std::uint32_t pipelines = cold / 4;
        std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs(cold / 2);
        for (auto& p : pairs) {
            p = {kFirstCold + static_cast<std::uint32_t>(rng.below(cold)),
                 kFirstCold + static_cast<std::uint32_t>(rng.below(cold))};
        }
        // The remaining edges are mixed 40% pipeline FEEDS, 35% BLOCKS and 15% CONTENDS among hot
        // processes, and 10% FEEDS between fixed pairs; metadata bases 1,000,000 to 4,000,000 keep
        // each kind's keys apart.
        for (std::size_t n = processes; n < edges; ++n) {
            const std::uint64_t kind = rng.below(100);
            if (kind < 40) {
                const std::uint32_t p = static_cast<std::uint32_t>(rng.below(pipelines));
                // Stage 0..2 links a stage to the next one in the same pipeline; the largest
                // index, 45 + 487 × 4 + 3 = 1996, stays within 2,000.
                const std::uint32_t stage = static_cast<std::uint32_t>(rng.below(3));
                add(ids[kFirstCold + p * 4 + stage], ids[kFirstCold + p * 4 + stage + 1], EdgeType::FEEDS,
                    1'000'000 + p, 20'000);
            } else if (kind < 75) {
                add(ids[kRoots + rng.below(kHot)], ids[kRoots + rng.below(kHot)], EdgeType::BLOCKS,
                    2'000'000 + rng.below(10), 50'000);
            } else if (kind < 90) {
                add(ids[kRoots + rng.below(kHot)], ids[kRoots + rng.below(kHot)], EdgeType::CONTENDS,
                    3'000'000 + rng.below(4), 80'000);
            } else {
                const std::size_t k = rng.below(pairs.size());
                add(ids[pairs[k].first], ids[pairs[k].second], EdgeType::FEEDS, 4'000'000 + k, 10'000);
            }
        }
        graph->restoring = false;

        // Targets: 1,000 live processes by a fixed seed, without the 1% of highest in-degree.
        std::vector<std::pair<std::size_t, std::uint32_t>> by_degree;
        for (std::uint32_t i = 0; i < processes; ++i) {
            auto in = graph->in_edges.find(ids[i]);
            by_degree.emplace_back(in == graph->in_edges.end() ? 0 : in->second.size(), 1000 + i);
        }
        // Reverse iterators sort descending: highest in-degree first, and equal degrees by higher
        // pid.
        std::sort(by_degree.rbegin(), by_degree.rend());
        // One percent, at least one: 20 hubs for 2,000 processes, 400 for 40,000.
        const std::size_t hub_count = std::max<std::size_t>(1, processes / 100);
        for (std::size_t i = 0; i < hub_count; ++i) hubs.push_back(by_degree[i].second);
        // A fixed seed gives the same target list on every run; draws are with replacement, so a
        // pid may recur.
        Rng pick{42};
        while (targets.size() < 1000) {
            targets.push_back(by_degree[hub_count + pick.below(by_degree.size() - hub_count)].second);
        }
        lock.unlock();
        reasoning_engine = std::make_unique<reasoning::ReasoningEngine>(*graph, bus);
        engine = std::make_unique<query::QueryEngine>(*graph);
    }
};

// Each graph size is built once, on first request, and shared by every benchmark and argument set
// that asks for it; the static map keeps them alive until exit.
World& world(std::size_t edges) {
    static std::map<std::size_t, std::unique_ptr<World>> worlds;
    auto& w = worlds[edges];
    if (!w) w = std::make_unique<World>(edges);
    return *w;
}

void run_targets(benchmark::State& state, World& w, const std::vector<std::uint32_t>& pids, const char* verb) {
    // 1: reasoning on with its worker thread per analysis (time-out 2000 ms);
    // 2: reasoning on, run on the query's own thread (time-out 0).
    w.engine->reasoning_engine = state.range(1) != 0 ? w.reasoning_engine.get() : nullptr;
    w.reasoning_engine->timeout_ms = state.range(1) == 2 ? 0 : 2000;
    std::vector<query::ParsedQuery> queries;
    // Parsing happens once up front, so the timed loop measures execute alone.
    for (std::uint32_t pid : pids) queries.push_back(query::VqlParser::parse(std::string(verb) + " pid=" + std::to_string(pid)));
    std::vector<double> lat, cpu;
    std::size_t failed = 0;
    for (auto _ : state) {
        lat.clear();
        cpu.clear();
        for (const auto& q : queries) {
            // Process-wide CPU time also counts the reasoning worker's thread.
            const double c0 = process_cpu_us();
            const auto t0 = Clock::now();
            query::QueryResult r = w.engine->execute(q, query::QueryPriority::BATCH);
            lat.push_back(us_since(t0));
            cpu.push_back(process_cpu_us() - c0);
            // The failure count keeps growing across iterations and is never reset.
            if (!r.success) ++failed;
            benchmark::DoNotOptimize(r);
        }
    }
    // The samples are cleared at the start of each iteration, so percentiles describe the last
    // iteration only.
    state.counters["p50_us"] = percentile(lat, 0.50);
    state.counters["p99_us"] = percentile(lat, 0.99);
    state.counters["cpu_p50_us"] = percentile(cpu, 0.50);
    state.counters["cpu_p99_us"] = percentile(cpu, 0.99);
    state.counters["failed"] = static_cast<double>(failed);
}

// Args: edges, reasoning on (1) or off (0).
void BM_Why(benchmark::State& state) {
    World& w = world(static_cast<std::size_t>(state.range(0)));
    run_targets(state, w, w.targets, "WHY");
}
void BM_Trace(benchmark::State& state) {
    World& w = world(static_cast<std::size_t>(state.range(0)));
    run_targets(state, w, w.targets, "TRACE");
}

// After timing WHY on the hubs, reruns each one through run_why_query under a shared lock, which
// writes the number of explored items to n.
void BM_WhyHubs(benchmark::State& state) {
    World& w = world(static_cast<std::size_t>(state.range(0)));
    run_targets(state, w, w.hubs, "WHY");
    std::vector<double> explored;
    std::shared_lock<GraphMutex> lock(w.graph->mutex);
    for (std::uint32_t pid : w.hubs) {
        std::uint64_t n = 0;
        w.engine->run_why_query(*w.graph->find_by_pid(pid), 0, query::QueryPriority::BATCH, &n);
        explored.push_back(static_cast<double>(n));
    }
    state.counters["hubs"] = static_cast<double>(w.hubs.size());
    state.counters["explored_p50"] = percentile(explored, 0.5);
    // Percentile 1.0 is the maximum.
    state.counters["explored_max"] = percentile(explored, 1.0);
}

// The second argument selects reasoning off (0), on with a worker (1), or on the query's own
// thread (2).
BENCHMARK(BM_Why)->Args({10'000, 0})->Args({10'000, 1})->Args({10'000, 2})
    ->Args({100'000, 0})->Args({100'000, 1})
    ->Args({1'000'000, 0})->Args({1'000'000, 1})->Args({1'000'000, 2})
    ->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Trace)->Args({10'000, 1})->Args({100'000, 1})->Args({1'000'000, 1})->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WhyHubs)->Args({10'000, 1})->Args({1'000'000, 1})->Iterations(1)->Unit(benchmark::kMillisecond);

// 4,000 lines in four shapes, built once on first use.
const std::vector<std::string>& parser_lines() {
    static const std::vector<std::string> lines = [] {
        std::vector<std::string> v;
        for (int i = 0; i < 1000; ++i) {
            v.push_back("WHY pid=" + std::to_string(1000 + i) + " WINDOW=" + std::to_string(60 + i));
            v.push_back("SHOW INFO");
            v.push_back("AGENT ACTIVITY SESSION s" + std::to_string(i) + " SINCE " + std::to_string(1'700'000'000 + i));
            v.push_back("ASK what was I doing in Safari around three this afternoon please");
        }
        return v;
    }();
    return lines;
}

// Counts words without allocating, by counting each change from whitespace to non-whitespace.
std::size_t split_words(const std::string& line) {
    std::size_t words = 0;
    bool in_word = false;
    for (unsigned char c : line) {
        const bool space = c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
        if (!space && !in_word) ++words;
        in_word = !space;
    }
    return words;
}

// The allocating baseline: each word becomes its own string.
std::size_t split_to_strings(const std::string& line) {
    std::vector<std::string> words;
    std::string cur;
    for (char c : line) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r') {
            // The comma operator pushes the word and then clears the moved-from string before it
            // is reused.
            if (!cur.empty()) words.push_back(std::move(cur)), cur.clear();
        } else {
            cur.push_back(c);
        }
    }
    if (!cur.empty()) words.push_back(std::move(cur));
    return words.size();
}

// Parse of the mix against a plain split of the same lines into word strings.
void BM_ParserMix(benchmark::State& state) {
    const auto& lines = parser_lines();
    double parse_s = 0, split_s = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        for (const auto& l : lines) benchmark::DoNotOptimize(query::VqlParser::parse(l));
        parse_s += us_since(t0) / 1e6;
        t0 = Clock::now();
        for (const auto& l : lines) benchmark::DoNotOptimize(split_to_strings(l));
        split_s += us_since(t0) / 1e6;
    }
    // With 200 iterations: 4,000 × 200 = 800,000 lines for each side.
    const double n = static_cast<double>(lines.size() * state.iterations());
    state.counters["parse_lines_per_s"] = n / parse_s;
    state.counters["split_lines_per_s"] = n / split_s;
    state.counters["parse_over_split"] = parse_s / split_s;
    benchmark::DoNotOptimize(split_words(lines[0]));
}
BENCHMARK(BM_ParserMix)->Iterations(200)->Unit(benchmark::kMillisecond);

// Cost per byte of an 8,192-byte line against a 100-byte one.
void BM_ParserPerByte(benchmark::State& state) {
    // "ASK" followed by repeated " word", cut to the exact length, so the last word may be
    // truncated.
    auto make = [](std::size_t bytes) {
        std::string s = "ASK";
        while (s.size() < bytes) s += " word";
        s.resize(bytes);
        return s;
    };
    const std::string small = make(100), big = make(8192);
    double small_s = 0, big_s = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        // 82 parses of 100 bytes cover 8,200 bytes, about as many as the single 8,192-byte parse.
        for (int i = 0; i < 82; ++i) benchmark::DoNotOptimize(query::VqlParser::parse(small));
        small_s += us_since(t0);
        t0 = Clock::now();
        benchmark::DoNotOptimize(query::VqlParser::parse(big));
        big_s += us_since(t0);
    }
    const double runs = static_cast<double>(state.iterations());
    // Times are in microseconds, so the factor 1,000 converts them to nanoseconds per byte.
    const double per_byte_small = small_s / (82.0 * 100.0 * runs), per_byte_big = big_s / (8192.0 * runs);
    state.counters["ns_per_byte_100"] = per_byte_small * 1000;
    state.counters["ns_per_byte_8192"] = per_byte_big * 1000;
    state.counters["big_over_small"] = per_byte_big / per_byte_small;
}
BENCHMARK(BM_ParserPerByte)->Iterations(2000)->Unit(benchmark::kMicrosecond);

// A writer holds the graph for 3 × B: WHY should answer busy after about B,
// SHOW INFO at once.
void BM_BudgetBehindWriter(benchmark::State& state) {
    World& w = world(10'000);
    const int budget_ms = static_cast<int>(state.range(0));
    // The budget is applied to the shared 10,000-edge world and set to 5,000 ms afterwards, which
    // later benchmarks on that world then see.
    w.engine->ipc_budget_ms = budget_ms;
    w.engine->reasoning_engine = nullptr;
    const query::ParsedQuery why = query::VqlParser::parse("WHY pid=" + std::to_string(w.targets[0]));
    const query::ParsedQuery info = query::VqlParser::parse("SHOW INFO");
    std::vector<double> why_ms, info_ms;
    for (auto _ : state) {
        // Timing starts only once the writer holds the lock, so both queries really queue behind
        // it.
        std::atomic<bool> held{false};
        std::thread writer([&] {
            std::unique_lock<GraphMutex> lock(w.graph->mutex);
            held = true;
            // With B = 50 the writer holds the lock for 150 ms.
            std::this_thread::sleep_for(std::chrono::milliseconds(3 * budget_ms));
        });
        while (!held) std::this_thread::yield();
        auto t0 = Clock::now();
        query::QueryResult r = w.engine->execute(info, query::QueryPriority::BATCH);
        info_ms.push_back(us_since(t0) / 1000);
        t0 = Clock::now();
        r = w.engine->execute(why, query::QueryPriority::BATCH);
        why_ms.push_back(us_since(t0) / 1000);
        // The message must match exactly, em dash included; anything else, including a full
        // answer, fails the run.
        if (r.message != "Graph busy — try again") state.SkipWithError("WHY was not busy");
        writer.join();
    }
    w.engine->ipc_budget_ms = 5000;
    // Slowest WHY divided by B; about 1 means WHY gave up at its budget rather than waiting out
    // the writer.
    state.counters["why_busy_over_B"] = percentile(why_ms, 1.0) / budget_ms;
    state.counters["show_info_ms_max"] = percentile(info_ms, 1.0);
}
BENCHMARK(BM_BudgetBehindWriter)->Arg(50)->Iterations(5)->Unit(benchmark::kMillisecond);

// Sixteen threads send WHY to the 1M graph while a writer takes the lock every
// millisecond: the writer's p99 wait against the p99 time a WHY holds the lock
// (a WHY's own duration when nothing else runs).
void BM_WriterAmongQueries(benchmark::State& state) {
    World& w = world(1'000'000);
    w.engine->reasoning_engine = w.reasoning_engine.get();
    w.reasoning_engine->timeout_ms = 2000;
    std::vector<query::ParsedQuery> queries;
    for (std::uint32_t pid : w.targets) queries.push_back(query::VqlParser::parse("WHY pid=" + std::to_string(pid)));
    std::vector<double> hold;
    // The baseline hold is measured single-threaded, before any reader starts.
    for (const auto& q : queries) {
        const auto t0 = Clock::now();
        benchmark::DoNotOptimize(w.engine->execute(q, query::QueryPriority::BATCH));
        hold.push_back(us_since(t0));
    }
    std::vector<double> waits;
    for (auto _ : state) {
        std::atomic<bool> stop{false};
        std::vector<std::thread> readers;
        for (int t = 0; t < 16; ++t) {
            readers.emplace_back([&, t] {
                // Thread t starts at query t and steps by 16, wrapping at the number of queries.
                for (std::size_t i = static_cast<std::size_t>(t); !stop; i = (i + 16) % queries.size()) {
                    benchmark::DoNotOptimize(w.engine->execute(queries[i], query::QueryPriority::BATCH));
                }
            });
        }
        const auto end = Clock::now() + std::chrono::seconds(2);
        while (Clock::now() < end) {
            const auto t0 = Clock::now();
            { std::unique_lock<GraphMutex> lock(w.graph->mutex); }
            waits.push_back(us_since(t0));
            // A 1 ms pause between acquisitions gives the readers room to run.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        stop = true;
        for (auto& r : readers) r.join();
    }
    state.counters["writer_wait_p99_us"] = percentile(waits, 0.99);
    state.counters["why_hold_p99_us"] = percentile(hold, 0.99);
    // Above 1 means the writer waits longer than a single WHY takes when nothing else runs.
    state.counters["wait_over_hold"] = percentile(waits, 0.99) / percentile(hold, 0.99);
}
BENCHMARK(BM_WriterAmongQueries)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
