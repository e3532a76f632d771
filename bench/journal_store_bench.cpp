// The activity journal as a store: an import of 42,000 sessions (what a 4 MiB
// export holds) into a busy journal against the same import into an empty
// one, with what a reader asking meanwhile waits; a journal at its size cap
// saved and loaded, each against the library's plain parse of the same bytes;
// the peak memory of loading such files (open sessions included) in a child
// process; imports and loads whose keys were chosen against the indexes
// (starts 2^32 ms apart, strings of one std::hash value, one application and
// start shared by every session, ids cycling over thousands of held bases),
// each against an ordinary one of its size; and the save at today's sizes.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "activity/activity_store.h"
#include "briefing/timeline_document.h"
#include "child_peak.h"
#include "logging/logging.h"
// The tests' clock and folder, reached from here so the benchmark needs no
// include path of its own.
#include "../tests/support/manual_clock.h"
#include "../tests/support/temp_dir.h"

namespace {

using velmor::activity::ActivityStore;
using velmor::activity::AppSession;

constexpr std::uint64_t kNowMs = 1'765'000'000'000ULL;
constexpr std::uint64_t kWeekMs = 604'800'000ULL;

void quiet() { velmor::Logger::set_min_level(velmor::LogLevel::ERROR); }

const char* const kApps[] = {"Slack", "Google Chrome", "Cursor", "Terminal", "Mail", "Notes", "Safari", "Figma",
                             "Zoom", "Spotify", "Xcode", "iTerm", "Notion", "Discord", "Messages", "Preview",
                             "Finder", "Calendar", "Music", "Photos"};

// `count` closed sessions spread over the week before kNowMs; `salt` keeps
// two sets apart (their starts never meet), as an import of new records is.
std::vector<AppSession> week_sessions(std::size_t count, std::uint64_t salt) {
    std::vector<AppSession> out;
    out.reserve(count);
    const std::uint64_t step = (kWeekMs - 120'000) / (count == 0 ? 1 : count);
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint64_t start = kNowMs - kWeekMs + 60'000 + i * step + salt;
        out.push_back({"sess-" + std::to_string(start), kApps[(i * 7 + salt) % 20],
                       "com.example." + std::to_string(i % 40), start, start + step / 2});
    }
    return out;
}

struct Journal {
    velmor::testing::TempDir dir;
    velmor::testing::ManualClock clock{kNowMs * 1'000'000ULL};
    std::unique_ptr<ActivityStore> store;

    explicit Journal(std::size_t sessions) {
        store = std::make_unique<ActivityStore>(dir.file("activity.json"), clock);
        store->import_sessions(week_sessions(sessions, 0));
        store->save();  // as the daemon has, before anything is imported
    }
};

// The TIMELINE command's answer, as the socket gives it.
std::string timeline(const Journal& journal) {
    velmor::briefing::BriefingContext context;
    context.activity = journal.store.get();
    context.clock = &journal.clock;
    return velmor::briefing::build_timeline_json(context, 50, 0, false);
}

double ms_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

// The import document's sessions section, as an export writes it: 42,000
// sessions take about 4 MiB.
std::string import_document(const std::vector<AppSession>& sessions) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& s : sessions) {
        list.push_back({{"id", s.id}, {"app_name", s.app_name}, {"bundle_id", s.bundle_id}, {"start_ms", s.start_ms},
                        {"end_ms", s.end_ms}});
    }
    return nlohmann::json{{"format_version", "1.0"}, {"activity_sessions", list}}.dump();
}

// 42,000 new sessions imported and, with range(3), fitted and written as the
// import route does, into a journal of range(0) sessions; with range(4) each
// under an id the journal holds for another record; with range(2), from the
// document's text (the route's parse and list included). A second thread asks as a reader all
// along: its longest wait for a cheap answer (the lock alone) and for the
// timeline's question (the TIMELINE command's document: the week's sessions,
// consolidated, its first page).
void BM_Import(benchmark::State& state) {
    quiet();
    std::vector<AppSession> imported = week_sessions(42'000, 1);
    if (state.range(4) != 0) {
        // Every id one the journal holds for another record: each is added
        // beside it under a fresh id.
        const std::vector<AppSession> held = week_sessions(static_cast<std::size_t>(state.range(0)), 0);
        for (std::size_t i = 0; i < imported.size() && !held.empty(); ++i) imported[i].id = held[(i * 4) % held.size()].id;
    }
    const std::string document = import_document(imported);
    double longest_lock_ms = 0;
    double longest_timeline_ms = 0;
    for (auto _ : state) {
        state.PauseTiming();
        Journal journal(static_cast<std::size_t>(state.range(0)));
        std::atomic<bool> done{false};
        std::atomic<bool> reading{false};
        double lock_ms = 0;
        double timeline_ms = 0;
        std::thread reader;
        if (state.range(1) != 0) {
            reader = std::thread([&] {
                reading = true;
                while (!done.load()) {
                    auto t = std::chrono::steady_clock::now();
                    benchmark::DoNotOptimize(journal.store->inventory());
                    lock_ms = std::max(lock_ms, ms_since(t));
                    t = std::chrono::steady_clock::now();
                    benchmark::DoNotOptimize(timeline(journal));
                    timeline_ms = std::max(timeline_ms, ms_since(t));
                }
            });
            while (!reading.load()) std::this_thread::yield();
        }
        state.ResumeTiming();
        if (state.range(2) != 0) {
            const nlohmann::json doc = nlohmann::json::parse(document);
            std::vector<AppSession> sessions;
            sessions.reserve(doc["activity_sessions"].size());
            for (const auto& s : doc["activity_sessions"]) {
                sessions.push_back({s.value("id", ""), s.value("app_name", ""), s.value("bundle_id", ""),
                                    s.value("start_ms", std::uint64_t{0}), s.value("end_ms", std::uint64_t{0})});
            }
            if (state.range(3) != 0) {
                benchmark::DoNotOptimize(journal.store->import_records(sessions, {}));
            } else {
                benchmark::DoNotOptimize(journal.store->import_sessions(sessions));
            }
        } else if (state.range(3) != 0) {
            benchmark::DoNotOptimize(journal.store->import_records(imported, {}));
        } else {
            benchmark::DoNotOptimize(journal.store->import_sessions(imported));
        }
        state.PauseTiming();
        done = true;
        if (reader.joinable()) reader.join();
        longest_lock_ms = std::max(longest_lock_ms, lock_ms);
        longest_timeline_ms = std::max(longest_timeline_ms, timeline_ms);
        state.ResumeTiming();
    }
    if (state.range(1) != 0) {
        state.counters["reader_lock_wait_ms"] = longest_lock_ms;
        state.counters["reader_timeline_ms"] = longest_timeline_ms;
    }
    state.counters["document_MiB"] = static_cast<double>(document.size()) / (1 << 20);
}
// The TIMELINE command's answer on a journal of range(0) sessions in the week,
// nothing else running: what a reader of BM_Import waits for at the least.
void BM_Timeline(benchmark::State& state) {
    quiet();
    Journal journal(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(timeline(journal));
}

// What stays resident: in a child of its own, a journal of 168,000 sessions,
// then five 4 MiB imports of 42,000 new sessions each, each from its
// document and saved. Reported: the child's resident set before the imports,
// after them, and its peak (MB).
long resident_kb(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
    }
    return 0;
}

void BM_ImportResident(benchmark::State& state) {
    for (auto _ : state) {
        ::malloc_trim(0);
        int out[2];
        if (::pipe(out) != 0) return;
        const pid_t pid = ::fork();
        if (pid == 0) {
            quiet();
            long figures[3] = {0, 0, 0};
            {
                Journal journal(168'000);
                figures[0] = resident_kb("VmRSS:");
                for (std::uint64_t round = 1; round <= 5; ++round) {
                    const std::string document = import_document(week_sessions(42'000, round));
                    const nlohmann::json doc = nlohmann::json::parse(document);
                    std::vector<AppSession> sessions;
                    for (const auto& s : doc["activity_sessions"]) {
                        sessions.push_back({s.value("id", ""), s.value("app_name", ""), s.value("bundle_id", ""),
                                            s.value("start_ms", std::uint64_t{0}), s.value("end_ms", std::uint64_t{0})});
                    }
                    journal.store->import_sessions(sessions);
                    journal.store->save();
                }
                figures[1] = resident_kb("VmRSS:");
                figures[2] = resident_kb("VmHWM:");
            }
            [[maybe_unused]] const auto written = ::write(out[1], figures, sizeof figures);
            ::_exit(0);
        }
        ::close(out[1]);
        long figures[3] = {0, 0, 0};
        [[maybe_unused]] const auto read = ::read(out[0], figures, sizeof figures);
        ::close(out[0]);
        int status = 0;
        ::waitpid(pid, &status, 0);
        state.counters["rss_before_MB"] = static_cast<double>(figures[0]) / 1024.0;
        state.counters["rss_after_MB"] = static_cast<double>(figures[1]) / 1024.0;
        state.counters["peak_rss_MB"] = static_cast<double>(figures[2]) / 1024.0;
    }
}

// ---- A journal at its size cap ----

// Sessions of real-looking names until the file the journal writes is at the
// cap: written by the store itself, so what is saved and read is its own.
const std::string& journal_at_cap() {
    static const std::string path = [] {
        quiet();
        const std::string p = (std::filesystem::temp_directory_path() / "velmor_journal_bench_at_cap.json").string();
        velmor::testing::ManualClock clock{kNowMs * 1'000'000ULL};
        ActivityStore store(p, clock);
        // About 110 bytes a session: more than fit, so the save trims to the cap.
        std::vector<AppSession> sessions = week_sessions(ActivityStore::kMaxFileBytes / 100, 0);
        for (auto& s : sessions) s.bundle_id = "com.example.bundle." + s.bundle_id.substr(12);
        store.import_sessions(sessions);
        store.import_session({"", "Visual Studio Code", "com.microsoft.VSCode", kNowMs - 1000, 0});
        store.save();
        return p;
    }();
    return path;
}

std::string read_whole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The yardstick: the library's own parse of the same bytes.
void BM_AtCapPlainParse(benchmark::State& state) {
    const std::string text = read_whole(journal_at_cap());
    for (auto _ : state) {
        nlohmann::json doc = nlohmann::json::parse(text);
        benchmark::DoNotOptimize(doc);
    }
    state.counters["file_MB"] = static_cast<double>(text.size()) / (1 << 20);
}

void BM_AtCapLoad(benchmark::State& state) {
    quiet();
    const std::string& path = journal_at_cap();
    velmor::testing::ManualClock clock{kNowMs * 1'000'000ULL};
    std::size_t sessions = 0;
    for (auto _ : state) {
        ActivityStore store(path, clock);
        store.load();
        sessions = store.inventory().session_count;
    }
    state.counters["sessions"] = static_cast<double>(sessions);
}

void BM_AtCapSave(benchmark::State& state) {
    quiet();
    velmor::testing::TempDir dir;
    const std::string copy = dir.file("activity.json");
    std::filesystem::copy_file(journal_at_cap(), copy);
    velmor::testing::ManualClock clock{kNowMs * 1'000'000ULL};
    ActivityStore store(copy, clock);
    store.load();
    for (auto _ : state) store.save();
    state.counters["file_MB"] = static_cast<double>(std::filesystem::file_size(copy)) / (1 << 20);
}

// ---- Peak memory of a load, in a child of its own ----

// The file the loader is given: 0, at its cap as the journal writes it; 1,
// 838,860 tiny open sessions (37 MB, which the journal would write back at
// 89 MB without the trim at load); 2, as many tiny open sessions as the
// loader takes at all (kMaxLoadedSessions), the costliest file it reads.
std::string memory_case_file(int which) {
    if (which == 0) return journal_at_cap();
    const std::size_t count = which == 1 ? 838'860 : ActivityStore::kMaxLoadedSessions;
    const std::string path = (std::filesystem::temp_directory_path() /
                              ("velmor_journal_bench_tiny_open_" + std::to_string(count) + ".json"))
                                 .string();
    if (!std::filesystem::exists(path)) {
        std::string text = "{\"app_sessions\":[";
        text.reserve(count * 48);
        for (std::uint64_t i = 0; i < count; ++i) {
            if (i) text += ',';
            text += "{\"app_name\":\"a\",\"start_ms\":" + std::to_string(kNowMs - 3'600'000 + i) + ",\"end_ms\":0}";
        }
        text += "],\"file_edits\":[],\"agent_claims\":[]}";
        std::ofstream(path, std::ios::binary) << text;
    }
    return path;
}

void BM_LoadPeakMemory(benchmark::State& state) {
    const std::string path = memory_case_file(static_cast<int>(state.range(0)));
    velmor::bench::peak_of_child(state, [&] {
        quiet();
        // A copy, so a file kept aside would not spoil the next run.
        const std::string copy = path + ".child";
        std::filesystem::copy_file(path, copy, std::filesystem::copy_options::overwrite_existing);
        velmor::testing::ManualClock clock{kNowMs * 1'000'000ULL};
        {
            ActivityStore store(copy, clock);
            store.load();
            if (state.range(1) != 0) store.save();  // the start's first write
        }
        std::filesystem::remove(copy);
    });
    const char* const labels[] = {"at_cap", "tiny_open_sessions", "most_sessions_read"};
    state.SetLabel(labels[state.range(0)]);
}
// Registered first, before anything large is built, so each child starts small:
// (file: see memory_case_file; then saved: 0 or 1).
BENCHMARK(BM_LoadPeakMemory)
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({2, 0})
    ->Args({2, 1})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK(BM_ImportResident)->Iterations(1)->Unit(benchmark::kMillisecond);

// existing sessions, a reader alongside (1) or not (0), from the document (1)
// or from the list (0), merged, fitted and written (1) or merged only (0),
// every id held by another record (1) or none (0)
BENCHMARK(BM_Import)
    ->Args({0, 0, 0, 0, 0})
    ->Args({168'000, 0, 0, 0, 0})
    ->Args({168'000, 0, 0, 0, 1})
    ->Args({0, 0, 0, 1, 0})
    ->Args({168'000, 0, 0, 1, 0})
    ->Args({168'000, 0, 0, 1, 1})
    ->Args({0, 0, 1, 1, 0})
    ->Args({168'000, 0, 1, 1, 0})
    ->Args({168'000, 0, 1, 1, 1})
    ->Args({168'000, 1, 1, 1, 0})
    ->Iterations(5)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK(BM_Timeline)->Arg(168'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AtCapPlainParse)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AtCapLoad)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AtCapSave)->Iterations(3)->Unit(benchmark::kMillisecond);

// ---- Keys chosen against the journal's indexes ----

// Strings of one length whose std::hash<std::string> (libstdc++'s _Hash_bytes,
// seed 0xc70f6907) is one value: an 8-byte prefix, then two 8-byte blocks, the
// second solved for from the first (each block's mix is invertible), kept when
// every byte of it is printable and needs no escape.
constexpr std::uint64_t kMurmurMul = 0xc6a4a7935bd1e995ULL;

std::uint64_t inverse(std::uint64_t a) {
    std::uint64_t x = a;  // Newton's iteration: each step doubles the bits that are right
    for (int i = 0; i < 6; ++i) x *= 2 - a * x;
    return x;
}
std::uint64_t shift_mix(std::uint64_t v) { return v ^ (v >> 47); }  // its own inverse
std::uint64_t mix_block(std::uint64_t k) { return shift_mix(k * kMurmurMul) * kMurmurMul; }
std::uint64_t load8(const char* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

std::vector<std::string> colliding_strings(const std::string& prefix, std::size_t count) {
    const std::uint64_t inv = inverse(kMurmurMul);
    const std::size_t length = 24;
    std::uint64_t h0 = 0xc70f6907ULL ^ (length * kMurmurMul);
    h0 = (h0 ^ mix_block(load8(prefix.data()))) * kMurmurMul;
    const std::string first = prefix + "AAAAAAAABBBBBBBB";
    const std::uint64_t h1 = (h0 ^ mix_block(load8(first.data() + 8))) * kMurmurMul;
    const std::uint64_t wanted = ((h1 ^ mix_block(load8(first.data() + 16))) * kMurmurMul) * inv;
    static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+-";
    std::vector<std::string> out{first};
    for (std::uint64_t n = 0; out.size() < count; ++n) {
        char a[8];
        for (int i = 0; i < 8; ++i) a[i] = kDigits[(n >> (6 * i)) & 63];
        const std::uint64_t h = (h0 ^ mix_block(load8(a))) * kMurmurMul;
        const std::uint64_t b = shift_mix((h ^ wanted) * inv) * inv;
        char bytes[8];
        std::memcpy(bytes, &b, 8);
        if (!std::all_of(bytes, bytes + 8, [](char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; }))
            continue;
        std::string s = prefix + std::string(a, 8) + std::string(bytes, 8);
        if (s != first) out.push_back(std::move(s));
    }
    const std::size_t hash = std::hash<std::string>{}(first);
    for (const auto& s : out) {
        if (std::hash<std::string>{}(s) != hash) std::abort();  // not the library's hash: the bench would lie
    }
    return out;
}

constexpr std::uint64_t kFar = 1ULL << 32;

// `count` sessions of one application whose starts lie 2^32 ms apart (`from`
// onwards), which a hash of the start's low half would pile into one run.
std::vector<AppSession> far_sessions(std::size_t count, std::size_t from) {
    std::vector<AppSession> out;
    out.reserve(count);
    for (std::size_t i = from; i < from + count; ++i) {
        const std::uint64_t start = kNowMs - kWeekMs + 60'000 + i * kFar;
        out.push_back({"sess-" + std::to_string(start), "Editor", "com.example.editor", start, start + 1000});
    }
    return out;
}

// A reader that asks the TIMELINE command's question all along, its longest wait kept.
class TimelineReader {
public:
    explicit TimelineReader(const Journal& journal) {
        thread_ = std::thread([this, &journal] {
            reading_ = true;
            while (!done_.load()) {
                const auto t = std::chrono::steady_clock::now();
                benchmark::DoNotOptimize(timeline(journal));
                longest_ms_ = std::max(longest_ms_, ms_since(t));
            }
        });
        while (!reading_.load()) std::this_thread::yield();
    }
    double stop() {
        done_ = true;
        thread_.join();
        return longest_ms_;
    }

private:
    std::atomic<bool> reading_{false};
    std::atomic<bool> done_{false};
    double longest_ms_ = 0;
    std::thread thread_;
};

// Two documents of 40,000 sessions, imported (merged, fitted and written) one
// after the other into an empty journal, with a TIMELINE reader alongside:
// range(0) 0, ordinary sessions; 1, one application's sessions whose starts
// lie 2^32 ms apart. Reported: each import's shortest time over the
// iterations (a loaded disk's fsync makes the longest noise) and the reader's
// longest wait.
void BM_ImportFarStarts(benchmark::State& state) {
    quiet();
    const bool far = state.range(0) != 0;
    const std::vector<AppSession> first = far ? far_sessions(40'000, 0) : week_sessions(40'000, 1);
    const std::vector<AppSession> second = far ? far_sessions(40'000, 40'000) : week_sessions(40'000, 2);
    double first_ms = 1e300, second_ms = 1e300, timeline_ms = 0;
    for (auto _ : state) {
        Journal journal(0);
        TimelineReader reader(journal);
        auto t = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(journal.store->import_records(first, {}));
        const double a = ms_since(t);
        t = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(journal.store->import_records(second, {}));
        const double b = ms_since(t);
        timeline_ms = std::max(timeline_ms, reader.stop());
        first_ms = std::min(first_ms, a);
        second_ms = std::min(second_ms, b);
        state.SetIterationTime((a + b) / 1000.0);
    }
    state.counters["first_import_ms"] = first_ms;
    state.counters["second_import_ms"] = second_ms;
    state.counters["reader_timeline_ms"] = timeline_ms;
    state.SetLabel(far ? "starts_2^32_apart" : "ordinary");
}
BENCHMARK(BM_ImportFarStarts)->Arg(0)->Arg(1)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

// The merge and count alone, which is where the indexes are asked; the
// write that follows costs the same whatever the keys.
std::size_t merge(ActivityStore& store, const std::vector<AppSession>& sessions,
                  const std::vector<velmor::activity::FileEdit>& edits) {
    return store.import_sessions(sessions) + store.import_file_edits(edits);
}

// 8,192 records imported (merged and counted) twice into an empty journal
// (the second time each updates the record the first added): range(0) 0, sessions of ordinary ids;
// 1, sessions whose ids share one std::hash value; 2, edits of ordinary ids
// and paths; 3, edits whose ids and paths share one std::hash value each.
void BM_ImportCollidingStrings(benchmark::State& state) {
    quiet();
    const int kind = static_cast<int>(state.range(0));
    constexpr std::size_t kCount = 8192;
    std::vector<AppSession> sessions;
    std::vector<velmor::activity::FileEdit> edits;
    if (kind <= 1) {
        sessions = week_sessions(kCount, 1);
        if (kind == 1) {
            const auto ids = colliding_strings("sess-col", kCount);
            for (std::size_t i = 0; i < kCount; ++i) sessions[i].id = ids[i];
        }
    } else {
        const auto ids = colliding_strings("file-col", kCount);
        const auto paths = colliding_strings("/w/coll/", kCount);
        for (std::size_t i = 0; i < kCount; ++i) {
            const std::uint64_t touched = kNowMs - kWeekMs + 60'000 + i * 1000;
            edits.push_back(kind == 3 ? velmor::activity::FileEdit{ids[i], paths[i], "", touched}
                                      : velmor::activity::FileEdit{"file-" + std::to_string(touched),
                                                                   "/w/coll/" + std::to_string(touched) + "-abcdefgh", "",
                                                                   touched});
        }
    }
    double first_ms = 1e300, second_ms = 1e300;
    for (auto _ : state) {
        Journal journal(0);
        auto t = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(merge(*journal.store, sessions, edits));
        const double a = ms_since(t);
        t = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(merge(*journal.store, sessions, edits));
        const double b = ms_since(t);
        first_ms = std::min(first_ms, a);
        second_ms = std::min(second_ms, b);
        state.SetIterationTime((a + b) / 1000.0);
    }
    state.counters["first_import_ms"] = first_ms;
    state.counters["second_import_ms"] = second_ms;
    const char* const labels[] = {"sessions_ordinary", "sessions_colliding_ids", "edits_ordinary",
                                  "edits_colliding_ids_and_paths"};
    state.SetLabel(labels[kind]);
}
BENCHMARK(BM_ImportCollidingStrings)->DenseRange(0, 3)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

// A journal whose file was written to slow its load, against an ordinary one
// of as many records: range(0) picks the pair member (see crafted_file).
std::string crafted_file(int which) {
    const std::string path = (std::filesystem::temp_directory_path() /
                              ("velmor_journal_bench_crafted_" + std::to_string(which) + ".json"))
                                 .string();
    if (std::filesystem::exists(path)) return path;
    std::string text = "{\"app_sessions\":[";
    const auto session = [&](const std::string& id, const std::string& app, std::uint64_t start) {
        if (text.back() != '[') text += ',';
        text += "{\"id\":\"" + id + "\",\"app_name\":\"" + app + "\",\"bundle_id\":\"b\",\"start_ms\":" +
                std::to_string(start) + ",\"end_ms\":" + std::to_string(start + 500) + "}";
    };
    const std::uint64_t base = kNowMs - kWeekMs + 60'000;
    std::vector<std::string> colliding;
    if (which == 3 || which == 5) colliding = colliding_strings(which == 3 ? "sess-col" : "file-col", 16'384);
    switch (which) {
        case 0:  // 480,000 ordinary sessions
            for (std::uint64_t i = 0; i < 480'000; ++i) session("sess-" + std::to_string(base + i * 1000), kApps[i % 20], base + i * 1000);
            break;
        case 1:  // 480,000 sessions of one application and start
            for (std::uint64_t i = 0; i < 480'000; ++i) session("sess-" + std::to_string(base) + "-" + std::to_string(i + 2), "Editor", base);
            break;
        case 2:  // 16,384 ordinary sessions
        case 3:  // whose ids share one std::hash value
            for (std::uint64_t i = 0; i < 16'384; ++i)
                session(which == 3 ? colliding[i] : "sess-" + std::to_string(base + i * 1000) + "-abcdef", kApps[i % 20],
                        base + i * 1000);
            break;
        case 6:  // 80,000 ordinary sessions
        case 7:  // of one application, starts 2^32 ms apart
            for (std::uint64_t i = 0; i < 80'000; ++i) {
                const std::uint64_t start = base + i * (which == 7 ? kFar : 1000);
                session("sess-" + std::to_string(start), which == 7 ? "Editor" : kApps[i % 20], start);
            }
            break;
        default:
            break;
    }
    text += "],\"file_edits\":[";
    if (which == 4 || which == 5) {
        for (std::uint64_t i = 0; i < 16'384; ++i) {
            if (i) text += ',';
            const std::uint64_t t = base + i * 1000;
            const std::string id = which == 5 ? colliding[i] : "file-" + std::to_string(t) + "-abcdef";
            text += "{\"id\":\"" + id + "\",\"path\":\"/w/f" + std::to_string(i) + "\",\"basename\":\"f" +
                    std::to_string(i) + "\",\"touched_ms\":" + std::to_string(t) + "}";
        }
    }
    text += "],\"agent_claims\":[]}";
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

void BM_LoadCrafted(benchmark::State& state) {
    quiet();
    const int which = static_cast<int>(state.range(0));
    const std::string path = crafted_file(which);
    velmor::testing::ManualClock clock{kNowMs * 1'000'000ULL};
    std::size_t records = 0;
    for (auto _ : state) {
        ActivityStore store(path, clock);
        store.load();
        const auto inventory = store.inventory();
        records = inventory.session_count + inventory.file_edit_count;
    }
    state.counters["records"] = static_cast<double>(records);
    const char* const labels[] = {"480k_sessions_ordinary",    "480k_sessions_one_app_and_start",
                                  "16k_sessions_ordinary",     "16k_sessions_colliding_ids",
                                  "16k_edits_ordinary",        "16k_edits_colliding_ids",
                                  "80k_sessions_ordinary",     "80k_sessions_starts_2^32_apart"};
    state.SetLabel(labels[which]);
}
BENCHMARK(BM_LoadCrafted)->DenseRange(0, 7)->Iterations(3)->Unit(benchmark::kMillisecond);

// 42,000 new sessions imported (merged only) into a journal of range(0)
// sessions, which holds 40 copies of each of its bases ("held-B",
// "held-B-2" … "held-B-40"): range(1) 0, under ids no record holds; 1, under
// ids that cycle over 4,200 of those bases, each then added under a fresh
// suffix.
void BM_ImportHeldBases(benchmark::State& state) {
    quiet();
    const std::size_t held = static_cast<std::size_t>(state.range(0));
    std::vector<AppSession> journal_sessions = week_sessions(held, 0);
    for (std::size_t j = 0; j < held; ++j) {
        const std::string base = "held-" + std::to_string(j / 40);
        journal_sessions[j].id = j % 40 == 0 ? base : base + "-" + std::to_string(j % 40 + 1);
    }
    std::vector<AppSession> imported = week_sessions(42'000, 1);
    if (state.range(1) != 0) {
        for (std::size_t i = 0; i < imported.size(); ++i) imported[i].id = "held-" + std::to_string(i % 4200);
    }
    for (auto _ : state) {
        state.PauseTiming();
        Journal journal(0);
        journal.store->import_sessions(journal_sessions);
        state.ResumeTiming();
        benchmark::DoNotOptimize(journal.store->import_sessions(imported));
    }
    state.SetLabel(state.range(1) != 0 ? "ids_cycling_over_4200_held_bases" : "distinct_ids");
}
BENCHMARK(BM_ImportHeldBases)
    ->Args({168'000, 0})
    ->Args({168'000, 1})
    ->Args({520'000, 0})
    ->Args({520'000, 1})
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// ---- Today's sizes ----

// A week of a busy machine, saved: the write every focus change makes.
void BM_SaveToday(benchmark::State& state) {
    quiet();
    Journal journal(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) journal.store->save();
}
BENCHMARK(BM_SaveToday)->Arg(50'000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
