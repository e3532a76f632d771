// Cost of the uncertainty summary over 10,000 knowledge items beside the
// store query that copies the same items out (goal: at most 4x), and beside
// a summary that classifies each item apart, reading it from the store again
// for the profile, its freshness and its density.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "intelligence/knowledge/knowledge_store.h"
#include "intelligence/knowledge/uncertainty_manager.h"
#include "util/clock.h"

namespace {

using velmor::intelligence::KnowledgeItem;
using velmor::intelligence::KnowledgeStore;
using velmor::intelligence::UncertaintyManager;
using velmor::intelligence::UncertaintySource;
using velmor::intelligence::UncertaintyType;

constexpr std::uint64_t kItems = 10000;

class FixedClock final : public velmor::util::Clock {
public:
    std::uint64_t now_ns() const override { return 1'700'000'000'000'000'000ULL; }
    std::uint64_t monotonic_ns() const override { return 1'000'000'000ULL; }
};

// Items shaped like the orchestrator's: edge statements with a description,
// two evidence ids, provenance and a few confidence changes.
struct Filled {
    FixedClock clock;
    KnowledgeStore store{clock};
    UncertaintyManager manager{clock};

    Filled() {
        manager.set_knowledge_store(&store);
        for (std::uint64_t i = 0; i < kItems; ++i) {
            KnowledgeItem item;
            item.type = static_cast<KnowledgeItem::Type>(i % 6);
            item.subject = "process_" + std::to_string(1000 + i) + "_1700000000";
            item.predicate = "FEEDS";
            item.object = "process_" + std::to_string(2000 + i) + "_1700000000";
            item.description = "Process " + std::to_string(1000 + i) + " feeds process " + std::to_string(2000 + i);
            item.confidence = static_cast<double>(i % 100) / 100.0;
            item.uncertainty = 1.0 - item.confidence;
            item.evidence_ids = {i / 2 + 1, i / 3 + 1};
            item.provenance.source_id = std::to_string(i);
            item.provenance.description = "Graph edge";
            item.created_at_ns = clock.now_ns() - (i + 1) * 60'000'000'000ULL;
            const std::uint64_t id = store.store(item);
            for (int k = 0; k < 3; ++k) store.update_confidence(id, item.confidence, item.uncertainty, "decay");
            if (i % 10 == 0) {
                UncertaintySource s;
                s.type = UncertaintyType::MODEL;
                s.magnitude = 0.1;
                manager.record_source(id, s);
            }
        }
    }
};

Filled& filled() {
    static Filled f;
    return f;
}

void BM_StoreQuery10k(benchmark::State& state) {
    auto& f = filled();
    KnowledgeStore::QueryFilter filter;
    filter.limit = kItems;
    for (auto _ : state) {
        auto items = f.store.query(filter);
        benchmark::DoNotOptimize(items);
    }
}
BENCHMARK(BM_StoreQuery10k)->Unit(benchmark::kMillisecond);

void BM_UncertaintySummary10k(benchmark::State& state) {
    auto& f = filled();
    for (auto _ : state) {
        auto summary = f.manager.get_summary();
        benchmark::DoNotOptimize(summary);
    }
}
BENCHMARK(BM_UncertaintySummary10k)->Unit(benchmark::kMillisecond);

// The same counts, each item classified apart: a query plus three more store
// reads per item (the profile, then freshness and density on their own).
void BM_SummaryReadingEachItemAgain10k(benchmark::State& state) {
    auto& f = filled();
    KnowledgeStore::QueryFilter filter;
    filter.limit = kItems;
    for (auto _ : state) {
        auto items = f.store.query(filter);
        std::uint64_t counts[8] = {};
        double ages = 0.0;
        for (const auto& item : items) {
            ++counts[static_cast<int>(f.manager.classify(item.id).dominant_type)];
            ages += f.manager.calculate_data_freshness(item.id) + f.manager.calculate_evidence_density(item.id);
        }
        benchmark::DoNotOptimize(ages);
        benchmark::DoNotOptimize(counts);
    }
}
BENCHMARK(BM_SummaryReadingEachItemAgain10k)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
