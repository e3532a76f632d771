// What the guards on state files cost: the guarded whole-file read against the
// plain reads it replaced (stdio for the journal, an fstat-sized read for the
// snapshot), and the log file's line write against an appending, flushed
// ofstream. Each pair runs side by side on the same file in one run.
// Then the memory a state file may cost at its size cap: each store's loader
// in a child process of its own, its peak RSS (the figure is peak_rss_MB), on
// the worst shapes and on a file of real records; and the guarded parses,
// whole and record by record, against the library's plain parse of the same
// bytes.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "activity/activity_store.h"
#include "child_peak.h"
#include "event_bus/event_bus.h"
#include "intelligence/knowledge/knowledge_store.h"
#include "logging/log_file.h"
#include "logging/logging.h"
#include "perception/attention_engine.h"
#include "perception/memory_engine.h"
#include "reasoning/learning_engine.h"
#include "util/file_io.h"
#include "util/guarded_json.h"

namespace {

std::string make_file(std::size_t size) {
    const std::string path =
        (std::filesystem::temp_directory_path() / ("velmor_read_bench_" + std::to_string(size))).string();
    std::string content(size, '\0');
    for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>('a' + i % 26);
    std::ofstream(path, std::ios::binary) << content;
    return path;
}

// The journal's former read: stdio in 64 KiB steps until end of file.
std::string read_stdio(const std::string& path) {
    std::string text;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return text;
    char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    std::fclose(f);
    return text;
}

// The snapshot's former read: one buffer of the size fstat reports.
std::string read_sized(const std::string& path) {
    std::string file;
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return file;
    struct stat st {};
    if (::fstat(fd, &st) == 0) {
        file.resize(static_cast<std::size_t>(st.st_size));
        velmor::util::read_up_to(fd, file.data(), file.size());
    }
    ::close(fd);
    return file;
}

void BM_ReadStdio(benchmark::State& state) {
    const std::string path = make_file(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(read_stdio(path));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
    std::filesystem::remove(path);
}

void BM_ReadSized(benchmark::State& state) {
    const std::string path = make_file(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(read_sized(path));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
    std::filesystem::remove(path);
}

void BM_ReadGuarded(benchmark::State& state) {
    const std::string path = make_file(static_cast<std::size_t>(state.range(0)));
    std::string out;
    for (auto _ : state) {
        velmor::util::read_guarded(path, 1ULL << 30, out);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
    std::filesystem::remove(path);
}

// ---- Memory while loading a state file at its cap ----

constexpr std::size_t kCapBytes = 60u << 20;

// Elements repeated inside an array (or an object's "items"/"app_sessions"
// list) until the file is kCapBytes.
std::string repeated(const std::string& head, const std::function<std::string(std::size_t)>& element,
                     const std::string& tail, std::size_t bytes = kCapBytes) {
    std::string text = head;
    text.reserve(bytes + 4096);
    for (std::size_t i = 0; text.size() + tail.size() < bytes - 256; ++i) {
        if (i) text += ',';
        text += element(i);
    }
    return text + tail;
}

std::string shape_text(int shape, const std::string& list_head, const std::string& list_tail) {
    switch (shape) {
        case 0: return repeated(list_head, [](std::size_t) { return std::string("{}"); }, list_tail);
        case 1: return repeated(list_head, [](std::size_t) { return std::string("[]"); }, list_tail);
        case 2: return repeated(list_head, [](std::size_t) { return std::string("0"); }, list_tail);
        case 3:
            return repeated(list_head,
                            [](std::size_t i) { return "{\"k" + std::to_string(i) + "\":0,\"x\":\"\"}"; }, list_tail);
        case 4: return std::string(kCapBytes / 2, '[') + std::string(kCapBytes / 2, ']');
        case 7:
            // The smallest records each store takes in: many times more of
            // them than of real ones fit under the cap.
            return repeated(list_head,
                            [](std::size_t i) { return "{\"app_name\":\"a\",\"start_ms\":" + std::to_string(i) + "}"; },
                            list_tail);
        default: {
            // Real records: journal sessions, each as the store writes it,
            // all within the journal's week so that it keeps every one; the
            // last shape is a third of the cap.
            const std::uint64_t first = velmor::activity::ActivityStore::now_ms() - 6 * 86'400'000ULL;
            return repeated(list_head,
                            [first](std::size_t i) {
                                return "{\"app_name\":\"Visual Studio Code\",\"bundle_id\":\"com.microsoft.VSCode\","
                                       "\"end_ms\":" +
                                       std::to_string(first + i * 2) + ",\"id\":\"sess-" +
                                       std::to_string(first + i * 2) + "\",\"start_ms\":" +
                                       std::to_string(first + i * 2 - 1) + "}";
                            },
                            list_tail, shape == 5 ? kCapBytes : kCapBytes / 3);
        }
    }
}

const char* const kShapeNames[] = {"empty_objects", "empty_arrays", "zeros",        "tiny_members",
                                   "deep",          "records",      "records_20MB", "tiny_records"};

std::string write_state_file(const std::string& name, const std::string& text) {
    const std::string path = (std::filesystem::temp_directory_path() / ("velmor_state_bench_" + name)).string();
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

// Runs `load` in a child, quiet, and reports the child's peak RSS and wall time.
void peak_of_child(benchmark::State& state, const std::function<void()>& load, const char* label = nullptr) {
    velmor::bench::peak_of_child(state, [&] {
        velmor::Logger::set_min_level(velmor::LogLevel::ERROR);
        load();
    });
    state.SetLabel(label != nullptr ? label : kShapeNames[state.range(0)]);
}

void BM_LoadActivityAtCap(benchmark::State& state) {
    const std::string path = write_state_file(
        "activity.json", shape_text(static_cast<int>(state.range(0)), "{\"app_sessions\":[", "],\"file_edits\":[]}"));
    peak_of_child(state, [&] { velmor::activity::ActivityStore(path).load(); });
    std::filesystem::remove(path);
    // A load that sets the file aside names its copy "<path>.bad-<UTC>[-N]".
    const std::filesystem::path p(path);
    for (const auto& e : std::filesystem::directory_iterator(p.parent_path()))
        if (e.path().filename().string().starts_with(p.filename().string() + ".bad-"))
            std::filesystem::remove_all(e.path());
}

void BM_LoadKnowledgeAtCap(benchmark::State& state) {
    const std::string path =
        write_state_file("knowledge.json", shape_text(static_cast<int>(state.range(0)), "{\"items\":[", "]}"));
    peak_of_child(state, [&] { velmor::intelligence::KnowledgeStore().load_from_file(path); });
    std::filesystem::remove(path);
}

void BM_LoadEpisodesAtCap(benchmark::State& state) {
    const std::string path =
        write_state_file("episodes.json", shape_text(static_cast<int>(state.range(0)), "[", "]"));
    peak_of_child(state, [&] {
        velmor::event_bus::EventBus bus;
        velmor::memory::MemoryEngine(bus, "").load_episodes(path);
    });
    std::filesystem::remove(path);
}

// ---- Each engine's own file at its cap, in the form its writer writes ----

// The episode history a start once loaded and then never saved again: one
// episode with 5,000,000 entity ids, 38.9 MB compact.
std::string wide_episode_history() {
    std::string text =
        R"([{"belief_ids":[],"causal_chain":[],"conclusion":"","description":"","end_time_ns":0,"entity_ids":[)";
    text.reserve(40u << 20);
    for (std::uint64_t i = 0; i < 5'000'000; ++i) {
        if (i) text += ',';
        text += std::to_string(1'000'000 + i);
    }
    return text + R"(],"experience_signature":"","id":1,"investigation_ids":[],"lessons_learned":[],)"
                  R"("patterns_discovered":[],"relationship_ids":[],"severity":0.5,"similar_episode_ids":[],)"
                  R"("similarity_score":0.0,"start_time_ns":1,"status":0,"title":"wide"}])";
}

// 1000 episodes (the history's length) of 9,000 entity ids each: 70 MB
// compact, more than the file may hold, so a save must leave some out.
void fill_full_episode_history(velmor::memory::MemoryEngine& engine) {
    for (std::uint64_t e = 1; e <= 1000; ++e) {
        velmor::memory::Episode episode;
        episode.id = e;
        episode.title = "t";
        episode.causal_chain = {"a", "b"};
        for (std::uint64_t i = 0; i < 9'000; ++i) episode.entity_ids.push_back(1'000'000 + i);
        engine.import_episode(episode);
    }
}

void BM_LoadWideEpisodeHistory(benchmark::State& state) {
    const std::string path = write_state_file("wide_episodes.json", wide_episode_history());
    peak_of_child(
        state,
        [&] {
            velmor::event_bus::EventBus bus;
            velmor::memory::MemoryEngine(bus, "").load_episodes(path);
        },
        "one episode, 5M entity ids");
    std::filesystem::remove(path);
}

// The load, then the save; the save alone is timed below.
void BM_LoadAndSaveWideEpisodeHistory(benchmark::State& state) {
    const std::string path = write_state_file("wide_episodes.json", wide_episode_history());
    peak_of_child(
        state,
        [&] {
            velmor::event_bus::EventBus bus;
            velmor::memory::MemoryEngine engine(bus, "");
            engine.load_episodes(path);
            engine.save_episodes(path + ".saved");
        },
        "one episode, 5M entity ids");
    std::filesystem::remove(path);
    std::filesystem::remove(path + ".saved");
}

// The save of a history: the wide one, and one past the cap.
void BM_SaveEpisodeHistory(benchmark::State& state) {
    const bool full = state.range(0) == 1;
    const std::string path = write_state_file("save_episodes.json", full ? "[]" : wide_episode_history());
    velmor::Logger::set_min_level(velmor::LogLevel::ERROR);
    velmor::event_bus::EventBus bus;
    velmor::memory::MemoryEngine engine(bus, "");
    engine.load_episodes(path);
    if (full) fill_full_episode_history(engine);
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        engine.save_episodes(path + ".saved");
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    std::error_code ec;
    const auto written = std::filesystem::file_size(path + ".saved", ec);
    state.counters["written_MB"] = ec ? 0.0 : static_cast<double>(written) / 1e6;
    state.SetLabel(full ? "1000 episodes, 70 MB compact" : "one episode, 5M entity ids");
    velmor::Logger::set_min_level(velmor::LogLevel::INFO);
    std::filesystem::remove(path);
    std::filesystem::remove(path + ".saved");
}

// The attention history at its 16 MiB cap, as the engine writes it.
std::string attention_history_at_cap() {
    std::string text = "[\n";
    for (std::uint64_t id = 1; text.size() < (16u << 20) - 1024; ++id) {
        if (id > 1) text += ",\n";
        text += R"(  {
    "attention_score": 0.5,
    "contributing_factors": [
      "novelty:0.500000",
      "uncertainty:0.500000",
      "importance:0.500000",
      "time_sensitivity:0.500000"
    ],
    "description": "Belief update: 1 0.2 -> 0.9",
    "entity_id": )" + std::to_string(id) + R"(,
    "id": )" + std::to_string(id) + R"(,
    "importance": 0.5,
    "is_processed": false,
    "novelty": 0.5,
    "processed_at_ns": 0,
    "target_type": 2,
    "time_sensitivity": 0.5,
    "timestamp_ns": 1700000000000000000,
    "uncertainty": 0.5
  })";
    }
    return text + "\n]";
}

void BM_LoadAttentionHistoryAtCap(benchmark::State& state) {
    const std::string path = write_state_file("attention.json", attention_history_at_cap());
    peak_of_child(
        state,
        [&] {
            velmor::event_bus::EventBus bus;
            velmor::attention::AttentionEngine(bus).load_attention_history(path);
        },
        "records as written");
    std::filesystem::remove(path);
}

// The knowledge store at its 64 MiB cap: its 20,000 items as the store
// writes them, each with a long description.
std::string knowledge_items_at_cap() {
    std::string text = "{\"version\":1,\"item_count\":20000,\"items\":[";
    const std::string description(3000, 'd');
    for (std::uint64_t id = 1; id <= 20'000; ++id) {
        if (id > 1) text += ',';
        text += R"({"id":)" + std::to_string(id) + R"(,"type":"BELIEF","subject":"make","predicate":"blocks",)"
                R"("object":"cc1plus","description":")" + description +
                R"(","confidence":0.8,"uncertainty":0.2,"created_at_ns":1700000000000000000,)"
                R"("updated_at_ns":1700000000000000000,"evidence_ids":[1,2,3],"provenance_source":"belief_engine",)"
                R"("provenance_description":"","provenance_confidence":0.8})";
    }
    return text + "]}";
}

void BM_LoadKnowledgeItemsAtCap(benchmark::State& state) {
    const std::string path = write_state_file("knowledge_items.json", knowledge_items_at_cap());
    peak_of_child(state, [&] { velmor::intelligence::KnowledgeStore().load_from_file(path); }, "items as written");
    std::filesystem::remove(path);
}

// The two loads again, in this process and repeated: their times, steadier
// than one child's.
void BM_LoadAttentionHistoryRepeated(benchmark::State& state) {
    const std::string path = write_state_file("attention.json", attention_history_at_cap());
    velmor::Logger::set_min_level(velmor::LogLevel::ERROR);
    velmor::event_bus::EventBus bus;
    for (auto _ : state) velmor::attention::AttentionEngine(bus).load_attention_history(path);
    velmor::Logger::set_min_level(velmor::LogLevel::INFO);
    std::filesystem::remove(path);
}

void BM_LoadKnowledgeItemsRepeated(benchmark::State& state) {
    const std::string path = write_state_file("knowledge_items.json", knowledge_items_at_cap());
    velmor::Logger::set_min_level(velmor::LogLevel::ERROR);
    for (auto _ : state) velmor::intelligence::KnowledgeStore().load_from_file(path);
    velmor::Logger::set_min_level(velmor::LogLevel::INFO);
    std::filesystem::remove(path);
}

// learning.json at its 1 MiB cap: its eight lines, then white space.
void BM_LoadLearningFileAtCap(benchmark::State& state) {
    std::string text =
        "{\n  \"weights\": {\n    \"w1_temporal\": 0.4,\n    \"w2_hold\": 0.35,\n    \"w3_resource\": 0.25,\n"
        "    \"lambda\": 0.1\n  },\n  \"feedback_count\": 7\n}\n";
    text.resize(1u << 20, ' ');
    const std::string path = write_state_file("learning.json", text);
    peak_of_child(
        state,
        [&] {
            velmor::event_bus::EventBus bus;
            velmor::learning::LearningEngine engine(bus, path);
            engine.start();
        },
        "eight lines and white space");
    std::filesystem::remove(path);
}

// The yardstick for the loads above: the library's plain parse of the same
// journal file, read whole, in a child of its own like them.
void BM_ParsePlainAtCap(benchmark::State& state) {
    const std::string path = write_state_file(
        "plain.json", shape_text(static_cast<int>(state.range(0)), "{\"app_sessions\":[", "],\"file_edits\":[]}"));
    peak_of_child(state, [&] {
        std::ifstream in(path, std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
        benchmark::DoNotOptimize(doc);
    });
    std::filesystem::remove(path);
}

// The guarded parse (measure, then parse) against the library's own parse.
void BM_ParsePlain(benchmark::State& state) {
    const std::string text = shape_text(static_cast<int>(state.range(0)), "[", "]");
    for (auto _ : state) {
        nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
        benchmark::DoNotOptimize(doc);
    }
    state.SetLabel(kShapeNames[state.range(0)]);
}

void BM_ParseGuarded(benchmark::State& state) {
    const std::string text = shape_text(static_cast<int>(state.range(0)), "[", "]");
    for (auto _ : state) {
        try {
            nlohmann::json doc = velmor::util::parse_json_within(text, 64);
            benchmark::DoNotOptimize(doc);
        } catch (const std::exception&) {
        }
    }
    state.SetLabel(kShapeNames[state.range(0)]);
}

// The record-by-record parse that the stores' loaders use, taking nothing.
void BM_ParseRecords(benchmark::State& state) {
    const std::string text = shape_text(static_cast<int>(state.range(0)), "[", "]");
    for (auto _ : state) {
        std::size_t records = 0;
        try {
            nlohmann::json rest = velmor::util::parse_json_records(
                text, 64, 1, [&](std::string_view, nlohmann::json&& record) {
                    ++records;
                    benchmark::DoNotOptimize(record);
                });
            benchmark::DoNotOptimize(rest);
        } catch (const std::exception&) {
        }
        benchmark::DoNotOptimize(records);
    }
    state.SetLabel(kShapeNames[state.range(0)]);
}

// Every shape; registered first, so each child starts from a small parent.
#define STATE_SHAPES DenseRange(0, 7)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond)
BENCHMARK(BM_LoadActivityAtCap)->STATE_SHAPES;
BENCHMARK(BM_LoadKnowledgeAtCap)->STATE_SHAPES;
BENCHMARK(BM_LoadEpisodesAtCap)->STATE_SHAPES;
BENCHMARK(BM_ParsePlainAtCap)->STATE_SHAPES;
#define ONE_CHILD Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond)
BENCHMARK(BM_LoadWideEpisodeHistory)->ONE_CHILD;
BENCHMARK(BM_LoadAndSaveWideEpisodeHistory)->ONE_CHILD;
BENCHMARK(BM_LoadAttentionHistoryAtCap)->ONE_CHILD;
BENCHMARK(BM_LoadKnowledgeItemsAtCap)->ONE_CHILD;
BENCHMARK(BM_LoadLearningFileAtCap)->ONE_CHILD;
BENCHMARK(BM_LoadAttentionHistoryRepeated)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadKnowledgeItemsRepeated)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SaveEpisodeHistory)->Arg(0)->Arg(1)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);
// Real records at the cap and at a third of it, and the worst shape.
BENCHMARK(BM_ParsePlain)->Arg(5)->Arg(6)->Arg(0)->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseGuarded)->Arg(5)->Arg(6)->Arg(0)->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseRecords)->Arg(5)->Arg(6)->Arg(0)->Iterations(2)->Unit(benchmark::kMillisecond);

// 4 KiB (an identity file), 1 MiB (a journal), 64 MiB (a large snapshot).
#define STATE_FILE_SIZES Arg(4 << 10)->Arg(1 << 20)->Arg(64 << 20)
BENCHMARK(BM_ReadStdio)->STATE_FILE_SIZES;
BENCHMARK(BM_ReadSized)->STATE_FILE_SIZES;
BENCHMARK(BM_ReadGuarded)->STATE_FILE_SIZES;

const std::string kLine = "[2026-01-01 00:00:00.000] [INFO] [Daemon] a typical log line of about a hundred bytes..\n";

void BM_LogLineOfstream(benchmark::State& state) {
    const std::string path = (std::filesystem::temp_directory_path() / "velmor_log_bench_ofstream.log").string();
    std::filesystem::remove(path);
    std::ofstream out(path, std::ios::out | std::ios::app);
    for (auto _ : state) {
        out << kLine;
        out.flush();
    }
    std::filesystem::remove(path);
}

void BM_LogLineLogFile(benchmark::State& state) {
    const std::string path = (std::filesystem::temp_directory_path() / "velmor_log_bench_logfile.log").string();
    std::filesystem::remove(path);
    velmor::LogFile log(path);
    log.open();
    for (auto _ : state) log.write(kLine);
    std::filesystem::remove(path);
    std::filesystem::remove(path + ".1");
}

BENCHMARK(BM_LogLineOfstream);
BENCHMARK(BM_LogLineLogFile);

}  // namespace

BENCHMARK_MAIN();
