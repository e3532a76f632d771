// The knowledge routes over a full store: a page of the list beside a search,
// which matches the whole store before it cuts to the limit (a rare word found
// only at the end, and a common one that fills the page at once), and beside
// the bare scan such a search cannot do without (every item's text tested,
// nothing copied); and the insight cards over a busy week of the journal.

#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <memory>
#include <string>

#include "intelligence/knowledge/knowledge_store.h"
#include "logging/logging.h"
#include "../tests/support/journal_fixture.h"
#include "../tests/support/manual_clock.h"
#include "../tests/support/temp_dir.h"
#include "../tests/web/local_request.h"
#include "web/web_handler.h"

namespace {

using namespace velmor;

constexpr std::uint64_t kNowMs = 1'765'000'000'000;

void quiet() { Logger::set_min_level(LogLevel::ERROR); }

// A store at its bound, each item with a few confidence changes; the last
// item alone holds the rare word.
struct KnowledgeRig {
    testing::ManualClock clock{kNowMs * 1'000'000};
    intelligence::KnowledgeStore store{clock};
    web::WebHandler handler{nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                            nullptr, nullptr, nullptr, "/nonexistent", ""};

    KnowledgeRig() {
        for (std::size_t i = 0; i < intelligence::KnowledgeStore::kMaxItems; ++i) {
            intelligence::KnowledgeItem item;
            item.subject = i + 1 == intelligence::KnowledgeStore::kMaxItems ? "Zebra" : "process " + std::to_string(i);
            item.predicate = "writes";
            item.object = "file " + std::to_string(i % 97);
            item.description = "Process " + std::to_string(i) + " writes a file it opened";
            item.confidence = 0.5;
            const std::uint64_t id = store.store(item);
            for (int k = 0; k < 4; ++k) store.update_confidence(id, 0.5 + 0.01 * k, 0.5 - 0.01 * k, "reinforced");
        }
        handler.set_clock(clock);
        handler.knowledge_store = &store;
    }
};

KnowledgeRig& knowledge_rig() {
    static KnowledgeRig rig;
    return rig;
}

void run(benchmark::State& state, const std::string& path) {
    quiet();
    KnowledgeRig& rig = knowledge_rig();
    const web::WebRequest request = testing::local_request("GET", path);
    std::size_t bytes = 0;
    for (auto _ : state) {
        web::WebResponse r = rig.handler.handle_request(request);
        bytes = r.body.size();
        benchmark::DoNotOptimize(r.body.data());
    }
    state.counters["body_bytes"] = static_cast<double>(bytes);
}

void BM_KnowledgeListPage(benchmark::State& state) { run(state, "/api/v1/knowledge?limit=50"); }
void BM_KnowledgeSearchRare(benchmark::State& state) { run(state, "/api/v1/knowledge/search?q=zebra&limit=50"); }
void BM_KnowledgeSearchCommon(benchmark::State& state) { run(state, "/api/v1/knowledge/search?q=process&limit=50"); }

// The floor of a search for the rare word: the store walked once, each item's
// four texts searched without regard to case, no item copied.
void BM_KnowledgeSearchScanFloor(benchmark::State& state) {
    quiet();
    KnowledgeRig& rig = knowledge_rig();
    const std::string needle = "zebra";
    const auto same = [](char a, char b) { return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b; };
    std::size_t found = 0;
    for (auto _ : state) {
        found = 0;
        intelligence::KnowledgeStore::QueryFilter filter;
        filter.limit = intelligence::KnowledgeStore::kMaxItems;
        filter.matches = [&](const intelligence::KnowledgeItem& item) {
            for (const std::string* field : {&item.description, &item.subject, &item.predicate, &item.object}) {
                if (std::search(field->begin(), field->end(), needle.begin(), needle.end(), same) != field->end()) {
                    ++found;
                    break;
                }
            }
            return false;
        };
        benchmark::DoNotOptimize(rig.store.query(filter));
    }
    state.counters["matched"] = static_cast<double>(found);
}

BENCHMARK(BM_KnowledgeListPage)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_KnowledgeSearchScanFloor)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_KnowledgeSearchRare)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_KnowledgeSearchCommon)->Unit(benchmark::kMicrosecond);

void BM_InsightsBusyWeek(benchmark::State& state) {
    quiet();
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
    testing::TempDir dir;
    testing::ManualClock clock{kNowMs * 1'000'000};
    auto journal = testing::load_journal(dir.file("activity.json"), testing::week_journal(kNowMs), clock);
    web::WebHandler handler(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, journal.get(), nullptr, nullptr,
                            nullptr, dir.path().string(), "");
    handler.set_clock(clock);
    const web::WebRequest request = testing::local_request("GET", "/api/v1/insights");
    for (auto _ : state) {
        web::WebResponse r = handler.handle_request(request);
        benchmark::DoNotOptimize(r.body.data());
    }
}
BENCHMARK(BM_InsightsBusyWeek)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
