// The data export and import of a large state (100,000 edges, 10,000 entities,
// 5,000 journal sessions), each beside the JSON library doing its share alone:
// dumping the same document for the export, parsing it for the import. The
// ratios of the medians are the figures to watch (export at most 3x, import at
// most 5x).

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "activity/activity_store.h"
#include "graph/temporal_graph.h"
#include "logging/logging.h"
#include "privacy/privacy_manager.h"
#include "web/web_handler.h"

namespace {

using Json = nlohmann::json;
using velmor::web::WebHandler;
using velmor::web::WebRequest;
using velmor::web::WebResponse;

constexpr std::size_t kTransferEntities = 10'000;
constexpr std::size_t kTransferEdges = 100'000;
constexpr std::size_t kTransferSessions = 5'000;
constexpr const char* kTransferToken = "bench-token";

std::filesystem::path transfer_folder() {
    // Built once, by the first caller: a fresh temporary folder that becomes HOME for the whole
    // process, with the privacy manager loaded from a file inside it and logging cut to errors. A
    // failed mkdtemp aborts, since every store's file lives in this folder.
    static const std::filesystem::path dir = [] {
        std::string tmpl = (std::filesystem::temp_directory_path() / "velmor_transfer_XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
        ::setenv("HOME", tmpl.c_str(), 1);
        velmor::PrivacyManager::get_instance().load(tmpl + "/privacy.json");
        velmor::Logger::set_min_level(velmor::LogLevel::ERROR);
        return std::filesystem::path(tmpl);
    }();
    return dir;
}

// Stores a handler reads and writes, empty or filled.
struct TransferStores {
    // The handler gets only the graph and the journal; every other store slot is passed as null.
    explicit TransferStores(const std::string& journal_file)
        : graph(3600, 0.0f), journal(journal_file),
          handler(nullptr, &graph, nullptr, nullptr, nullptr, nullptr, &journal, nullptr, nullptr, nullptr,
                  transfer_folder().string(), kTransferToken) {}

    // Session starts run from one day before now in 10-second steps, each session 9 seconds long,
    // over 40 apps by i % 40. For example, i = 4999 starts at now − 86,400,000 + 49,990,000 ms.
    // Ids are built from the start, so they stay distinct.
    void fill() {
        const std::uint64_t now_ms = velmor::activity::ActivityStore::now_ms();
        std::vector<velmor::activity::AppSession> sessions;
        for (std::size_t i = 0; i < kTransferSessions; ++i) {
            const std::uint64_t start = now_ms - 86'400'000 + i * 10'000;
            sessions.push_back({"sess-" + std::to_string(start), "App " + std::to_string(i % 40),
                                "org.example.app" + std::to_string(i % 40), start, start + 9'000});
        }
        journal.import_sessions(sessions);
        // The graph's mutex is held across all entity and edge restores.
        std::lock_guard lock(graph.get_mutex());
        for (std::size_t i = 1; i <= kTransferEntities; ++i)
            graph.restore_entity(i, static_cast<std::uint32_t>(1000 + i), "process-" + std::to_string(i), 1000 + i);
        for (std::size_t i = 1; i <= kTransferEdges; ++i) {
            velmor::CausalEdge edge;
            edge.id = i;
            // Both ends stay in 1..10,000, the entity id range. For example, i = 10,000 gives src
            // 1 and dst 1 + 70,003 % 10,000 = 4.
            edge.src_id = 1 + i % kTransferEntities;
            edge.dst_id = 1 + (i * 7 + 3) % kTransferEntities;
            // Edge types cycle through the first four values of the enum.
            edge.type = static_cast<velmor::EdgeType>(i % 4);
            edge.start_ts = 1'700'000'000'000'000'000ULL + i * 1000;
            // Every third edge keeps end_ts 0; the rest end 500 after they start.
            edge.end_ts = i % 3 == 0 ? 0 : edge.start_ts + 500;
            edge.metadata = i % 97;
            edge.confidence = 0.5f + static_cast<float>(i % 50) / 100.0f;
            graph.restore_edge(std::move(edge));
        }
    }

    // Declared before the handler, so both exist when the handler is built with their addresses,
    // and both are destroyed after it.
    velmor::TemporalGraph graph;
    velmor::activity::ActivityStore journal;
    WebHandler handler;
};

TransferStores& filled_stores() {
    // Heap-allocated and never freed, so the filled stores last until the process exits; the
    // export benchmark and exported_document share them.
    static TransferStores* stores = [] {
        auto* s = new TransferStores((transfer_folder() / "filled-activity.json").string());
        s->fill();
        return s;
    }();
    return *stores;
}

const std::string& exported_document() {
    // The export body is taken once and serves as the input of the library dump, the library parse
    // and every import round.
    static const std::string text = [] {
        WebRequest r;
        r.method = "GET";
        r.path = "/api/v1/data/export";
        return filled_stores().handler.handle_data_export_api(r).body;
    }();
    return text;
}

void BM_DataExport(benchmark::State& state) {
    TransferStores& stores = filled_stores();
    WebRequest r;
    r.method = "GET";
    r.path = "/api/v1/data/export";
    std::size_t bytes = 0;
    for (auto _ : state) {
        WebResponse response = stores.handler.handle_data_export_api(r);
        bytes = response.body.size();
        benchmark::DoNotOptimize(response.body.data());
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_DataExport)->Unit(benchmark::kMillisecond);

void BM_LibraryDumpOfTheSameDocument(benchmark::State& state) {
    // Parsed outside the loop, so only the dump is timed. It indents by 2 and replaces invalid
    // UTF-8 rather than throwing.
    const Json doc = Json::parse(exported_document());
    for (auto _ : state) {
        std::string text = doc.dump(2, ' ', false, Json::error_handler_t::replace);
        benchmark::DoNotOptimize(text.data());
    }
}
BENCHMARK(BM_LibraryDumpOfTheSameDocument)->Unit(benchmark::kMillisecond);

void BM_DataImportIntoEmptyStores(benchmark::State& state) {
    WebRequest r;
    r.method = "POST";
    r.path = "/api/v1/data/import";
    r.body = exported_document();
    r.headers["X-Velmor-Token"] = kTransferToken;
    int round = 0;
    bool all_taken = true;
    for (auto _ : state) {
        // Each round builds empty stores with its own journal file. The round counter keeps the
        // names distinct, and the construction is left out of the timing.
        state.PauseTiming();
        const std::string journal_file = (transfer_folder() / ("import-" + std::to_string(round++) + ".json")).string();
        auto stores = std::make_unique<TransferStores>(journal_file);
        state.ResumeTiming();
        WebResponse response = stores->handler.handle_data_import_api(r);
        state.PauseTiming();
        // The check runs untimed, and one short round is enough to fail the whole run at the end.
        all_taken = all_taken && stores->graph.edges.size() == kTransferEdges &&
                    stores->graph.entities.size() == kTransferEntities &&
                    stores->journal.all_sessions().size() == kTransferSessions;
        // The stores are destroyed before their journal file is removed.
        stores.reset();
        std::filesystem::remove(journal_file);
        state.ResumeTiming();
    }
    if (!all_taken) state.SkipWithError("the import did not take the whole document");
}
BENCHMARK(BM_DataImportIntoEmptyStores)->Unit(benchmark::kMillisecond);

void BM_LibraryParseOfTheSameDocument(benchmark::State& state) {
    const std::string& text = exported_document();
    for (auto _ : state) {
        // Only the parse itself is timed here, for comparison with BM_DataImportIntoEmptyStores.
        Json doc = Json::parse(text);
        benchmark::DoNotOptimize(doc);
    }
}
BENCHMARK(BM_LibraryParseOfTheSameDocument)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
