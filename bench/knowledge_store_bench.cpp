// The knowledge store's file at its cap of 20,000 items: the start-up load
// beside parsing the same text alone with the JSON library, and the export
// beside the library's dump of the parsed document. Each pair runs on the
// same text in one run. Then a stream of new relations into a full store of
// 1,000 to 20,000 items, each one evicting the oldest: the cost per item
// should not grow with the store.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "intelligence/knowledge/knowledge_store.h"
#include "util/atomic_write.h"

namespace {

using velmor::intelligence::KnowledgeItem;
using velmor::intelligence::KnowledgeStore;
using velmor::intelligence::ProvenanceSource;

// A store shaped like the orchestrator's: beliefs and facts about process
// pairs, most citing one or two earlier items.
struct KnowledgeBenchFile {
    std::string path;
    std::string text;

    KnowledgeBenchFile() {
        KnowledgeStore store;
        for (std::size_t i = 0; i < KnowledgeStore::kMaxItems; ++i) {
            KnowledgeItem item;
            item.type = static_cast<KnowledgeItem::Type>(i % 6);
            item.subject = "process_" + std::to_string(1000 + i % 700) + "_1700000000";
            item.predicate = i % 3 ? "BLOCKS" : "FEEDS";
            item.object = "process_" + std::to_string(2000 + i % 500) + "_1700000123";
            item.description = "Belief about edge " + std::to_string(i) + " between two processes";
            item.confidence = 0.5 + static_cast<double>(i % 97) / 200.0;
            item.uncertainty = 1.0 - item.confidence;
            item.created_at_ns = 1'700'000'000'000'000'000ULL + i * 1'000'000'000ULL;
            if (i > 2 && i % 4) item.evidence_ids = {i - 1, i / 2};
            item.provenance.source = ProvenanceSource::BELIEF_ENGINE;
            item.provenance.description = "Graph edge";
            item.provenance.confidence = 0.8;
            store.store(item);
        }
        text = store.export_json();
        path = (std::filesystem::temp_directory_path() / "velmor_knowledge_bench.json").string();
        velmor::util::atomic_write_json(path, text);
    }
    ~KnowledgeBenchFile() { std::filesystem::remove(path); }
};

const KnowledgeBenchFile& bench_file() {
    static const KnowledgeBenchFile file;
    return file;
}

void BM_KnowledgeStoreStartupLoad(benchmark::State& state) {
    const auto& file = bench_file();
    for (auto _ : state) {
        KnowledgeStore store;
        benchmark::DoNotOptimize(store.load_from_file(file.path));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file.text.size()));
}

void BM_KnowledgeJsonParseOnly(benchmark::State& state) {
    const auto& file = bench_file();
    for (auto _ : state) {
        auto doc = nlohmann::json::parse(file.text);
        benchmark::DoNotOptimize(doc);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file.text.size()));
}

void BM_KnowledgeStoreExport(benchmark::State& state) {
    const auto& file = bench_file();
    KnowledgeStore store;
    store.import_json(file.text);
    for (auto _ : state) benchmark::DoNotOptimize(store.export_json());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file.text.size()));
}

void BM_KnowledgeJsonDump(benchmark::State& state) {
    const auto& file = bench_file();
    const auto doc = nlohmann::json::parse(file.text);
    for (auto _ : state) benchmark::DoNotOptimize(doc.dump());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file.text.size()));
}

// Items as the orchestrator stores them: a belief about a process pair, citing
// the graph edges behind it, of one of six types.
KnowledgeItem stream_item(std::uint64_t i) {
    KnowledgeItem item;
    item.type = static_cast<KnowledgeItem::Type>(i % 6);
    item.subject = "process_" + std::to_string(1000 + i % 700);
    item.predicate = i % 3 ? "BLOCKS" : "FEEDS";
    item.object = "process_" + std::to_string(2000 + i % 500) + "_" + std::to_string(i);
    item.confidence = 0.7;
    item.evidence_ids = {0x10000000ULL + i % 4096, 0x20000000ULL + i % 64};
    return item;
}

void BM_KnowledgeStoreEvictionStream(benchmark::State& state) {
    const auto cap = static_cast<std::size_t>(state.range(0));
    KnowledgeStore store(velmor::util::SystemClock::instance(), cap);
    std::uint64_t i = 0;
    for (; i < cap; ++i) store.store(stream_item(i));
    // Prepared outside the timing: the cost measured is the store's, not the strings'.
    constexpr std::size_t kBatch = 4096;
    std::vector<KnowledgeItem> batch;
    for (auto _ : state) {
        state.PauseTiming();
        batch.clear();
        for (std::size_t k = 0; k < kBatch; ++k) batch.push_back(stream_item(i++));
        state.ResumeTiming();
        for (KnowledgeItem& item : batch) store.store(std::move(item));
    }
    if (store.get_item_count() != cap) state.SkipWithError("the store left its cap");
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBatch));
}

BENCHMARK(BM_KnowledgeStoreEvictionStream)->Arg(1'000)->Arg(5'000)->Arg(20'000)->Unit(benchmark::kMillisecond);

BENCHMARK(BM_KnowledgeStoreStartupLoad)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KnowledgeJsonParseOnly)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KnowledgeStoreExport)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KnowledgeJsonDump)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
