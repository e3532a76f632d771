// The summary file at its line limit: 2,097,152 short lines (155 MB), as many
// as a file of the writer's shortest lines holds, whose summaries written back
// take more than the 256 MiB the file may hold, so every save leaves some out.
// The save's time, and the peak memory of a load and a save in a child (the
// figure is peak_rss_MB), against the former way, kept below for comparison:
// it read the file whole beside the map and built the file's whole text,
// twice when it did not fit, before writing it.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "child_peak.h"
#include "logging/logging.h"
#include "storage/summarized_storage.h"
#include "util/file_io.h"

namespace {

namespace fs = std::filesystem;
using velmor::storage::EdgeSummary;
using velmor::storage::SummarizedStorage;

constexpr std::size_t kLines = 2'097'152;

// The file, written once per run, removed at exit.
struct Corpus {
    fs::path dir = fs::temp_directory_path() / ("velmor_summaries_bench_" + std::to_string(::getpid()));
    std::string file = (dir / "source.jsonl").string();
    Corpus() {
        velmor::Logger::set_min_level(velmor::LogLevel::ERROR);
        fs::create_directories(dir);
        std::ofstream out(file, std::ios::binary);
        std::string block;
        for (std::size_t i = 0; i < kLines; ++i) {
            const std::string id = std::to_string(1'000'000 + i);
            block += "{\"edge_id\":" + id + ",\"occurrence_count\":" + std::to_string(i % 10);
            if (i % 2 == 0) block += ",\"first_seen_ns\":" + std::to_string(i % 1000);
            block += ",\"last_seen_ns\":" + id + "}\n";
            if (block.size() > (1u << 20)) {
                out << block;
                block.clear();
            }
        }
        out << block;
    }
    ~Corpus() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

const Corpus& corpus() {
    static const Corpus c;
    return c;
}

// A summary folder holding a fresh copy of the file.
std::string fresh_folder(const std::string& name) {
    const fs::path folder = corpus().dir / name;
    fs::remove_all(folder);
    fs::create_directories(folder);
    fs::copy_file(corpus().file, folder / "summaries.jsonl");
    return folder.string();
}

// ---- the former load and save, for comparison -------------------------------

using Map = std::unordered_map<std::uint64_t, EdgeSummary>;

Map former_load(const std::string& path) {
    Map map;
    velmor::storage::Bytes bytes;
    if (velmor::util::read_guarded(path, SummarizedStorage::kMaxFileBytes, bytes).status != velmor::util::ReadStatus::OK)
        return map;
    std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    for (std::size_t pos = 0; pos < text.size();) {
        std::size_t nl = text.find('\n', pos);
        if (nl == std::string_view::npos) nl = text.size();
        if (nl > pos) {
            EdgeSummary s = SummarizedStorage::parse_line(std::string(text.substr(pos, nl - pos)));
            if (s.edge_id != 0) map[s.edge_id] = s;
        }
        pos = nl + 1;
    }
    return map;
}

bool former_save(const Map& map, const std::string& path) {
    const std::uint64_t cap = SummarizedStorage::kMaxFileBytes;
    std::string text;
    for (const auto& [id, s] : map) {
        text += SummarizedStorage::format_line(s);
        text += '\n';
    }
    if (text.size() > cap) {
        std::vector<const EdgeSummary*> newest;
        newest.reserve(map.size());
        for (const auto& [id, s] : map) newest.push_back(&s);
        std::sort(newest.begin(), newest.end(), [](const EdgeSummary* a, const EdgeSummary* b) {
            return a->last_seen_ns != b->last_seen_ns ? a->last_seen_ns > b->last_seen_ns : a->edge_id < b->edge_id;
        });
        text.clear();
        for (std::size_t kept = 0; kept < newest.size(); ++kept) {
            const std::string line = SummarizedStorage::format_line(*newest[kept]) + '\n';
            if (text.size() + line.size() > cap) break;
            text += line;
        }
    }
    return velmor::storage::replace_file(path, path + ".tmp", text.data(), text.size()) ==
           velmor::storage::Replace::OK;
}

// ---- the save's time ----------------------------------------------------------

// Each save leaves out the summaries that do not fit and forgets them, so each
// iteration saves a tier freshly loaded from the file.
void BM_SummariesSave(benchmark::State& state) {
    const std::string folder = fresh_folder("save");
    for (auto _ : state) {
        state.PauseTiming();
        fs::copy_file(corpus().file, folder + "/summaries.jsonl", fs::copy_options::overwrite_existing);
        auto tier = std::make_unique<SummarizedStorage>(folder);
        state.ResumeTiming();
        benchmark::DoNotOptimize(tier->save());
        state.PauseTiming();
        tier.reset();
        state.ResumeTiming();
    }
    state.counters["summaries"] = static_cast<double>(kLines);
}
BENCHMARK(BM_SummariesSave)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_SummariesSaveFormer(benchmark::State& state) {
    const std::string folder = fresh_folder("save_former");
    const Map map = former_load(folder + "/summaries.jsonl");
    for (auto _ : state) benchmark::DoNotOptimize(former_save(map, folder + "/summaries.jsonl"));
    state.counters["summaries"] = static_cast<double>(map.size());
}
BENCHMARK(BM_SummariesSaveFormer)->Unit(benchmark::kMillisecond)->Iterations(3);

// ---- a load and a save, peak memory in a child ---------------------------------

void BM_SummariesLoadAndSavePeak(benchmark::State& state) {
    corpus();
    velmor::bench::peak_of_child(state, [] {
        const std::string folder = fresh_folder("peak");
        { SummarizedStorage tier(folder); }
    });
}
BENCHMARK(BM_SummariesLoadAndSavePeak)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_SummariesLoadAndSavePeakFormer(benchmark::State& state) {
    corpus();
    velmor::bench::peak_of_child(state, [] {
        const std::string folder = fresh_folder("peak_former");
        const Map map = former_load(folder + "/summaries.jsonl");
        former_save(map, folder + "/summaries.jsonl");
    });
}
BENCHMARK(BM_SummariesLoadAndSavePeakFormer)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
