// Snapshot write and load of a graph with 1,000,000 edges: seconds for each and
// the file size. The write is also tried against the real time budget, and
// timed with its seal (HMAC of the whole file, written before it) beside without.
// The edges carry what the live collector gives them (grade, backend, now and
// then an unclaimed flag or a claim id). Also: the peak memory of a process
// that is handed a sparse file of nearly 2 GiB in the snapshot's place, and of
// one that loads crafted files under the size cap (lists past what the reader
// keeps, long strings, repeated ids, inflated counts, floods of small records),
// with and without a log key.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "graph/snapshot_format.h"
#include "graph/temporal_graph.h"
#include "wal/key_providers.h"
#include "wal/sealed_snapshot.h"
#include "wal/snapshot_seal.h"
#include "wal/wal.h"

namespace {

using velmor::CausalEdge;
using velmor::EdgeType;
using velmor::TemporalGraph;

// Monotonic time that never moves, so the budget never rejects the timed write.
class FrozenClock final : public velmor::util::Clock {
public:
    std::uint64_t now_ns() const override { return velmor::util::SystemClock::instance().now_ns(); }
    std::uint64_t monotonic_ns() const override { return 1; }
};

// Real monotonic time that also remembers the span between the first two
// readings of a snapshot: the serialisation the budget applies to.
class RecordingClock final : public velmor::util::Clock {
public:
    std::uint64_t now_ns() const override { return velmor::util::SystemClock::instance().now_ns(); }
    std::uint64_t monotonic_ns() const override {
        const std::uint64_t t = velmor::util::SystemClock::instance().monotonic_ns();
        if (readings_++ == 0) first_ = t; else if (readings_ == 2) span_ = t - first_;
        return t;
    }
    std::uint64_t span() const { return span_; }
    void reset() { readings_ = 0; }

private:
    mutable int readings_ = 0;
    mutable std::uint64_t first_ = 0, span_ = 0;
};

void fill(TemporalGraph& g, std::size_t edges) {
    std::unique_lock lk(g.mutex);
    std::uint64_t t = 1'700'000'000'000'000'000ULL;
    const std::uint32_t pids = 50'000;
    for (std::size_t i = 0; i < edges; ++i) {
        t += 1000;
        const std::uint32_t src = 1 + static_cast<std::uint32_t>(i % pids);
        const std::uint32_t dst = 1 + static_cast<std::uint32_t>((i * 7 + 3) % pids);
        if (src == dst) continue;
        const std::uint64_t sid = g.get_or_create_entity(src, "proc_" + std::to_string(src % 500), t).id;
        const std::uint64_t did = g.get_or_create_entity(dst, "proc_" + std::to_string(dst % 500), t).id;
        CausalEdge e;
        e.type = static_cast<EdgeType>(i % 4);
        e.src_id = sid;
        e.dst_id = did;
        e.start_ts = t;
        e.end_ts = e.type == EdgeType::SPAWNS ? t : 0;
        e.metadata = i % 16;
        // As the backends grade them: the process watcher, the pipe sampler,
        // the extension, the inference engine (no backend).
        static const char* const backends[] = {"darwin", "darwin-fd", "darwin-esf", ""};
        static const std::uint8_t grades[] = {3, 2, 4, 1};
        e.evidence_grade = static_cast<velmor::EvidenceGrade>(grades[i % 4]);
        e.source_backend = backends[i % 4];
        e.unclaimed = i % 5 == 0;
        if (i % 50 == 0) e.attributed_claim_id = "claim-" + std::to_string(i);
        g.add_edge(e);
        if (i % 3 == 0 && e.end_ts == 0) g.close_edge_by_entities(sid, did, e.type, e.metadata, t + 500);
    }
}

void BM_Snapshot1M(benchmark::State& state) {
    const std::string path = (std::filesystem::temp_directory_path() / "velmor_bench.snapshot").string();
    FrozenClock frozen;
    double write_s = 0, load_s = 0, serialise_s = 0, plain_s = 0, sealed_s = 0;
    std::uintmax_t size = 0;
    bool within_budget = false;
    std::size_t edges = 0;
    for (auto _ : state) {
        TemporalGraph g(3600, 0.01f, frozen);
        fill(g, 1'000'000);
        edges = g.edges.size();
        auto t0 = std::chrono::steady_clock::now();
        if (!g.snapshot(path)) state.SkipWithError("snapshot failed");
        auto t1 = std::chrono::steady_clock::now();
        write_s = std::chrono::duration<double>(t1 - t0).count();
        size = std::filesystem::file_size(path);

        // Sealed and plain writes alternated, so the machine's load falls on both alike.
        velmor::wal::Key key{};
        key.fill(7);
        auto seal = [&](const std::string& file) { return velmor::wal::write_snapshot_seal(path, key, file); };
        auto none = [] { return std::uint64_t{0}; };
        std::vector<double> plain, sealed;
        for (int round = 0; round < 5; ++round) {
            auto a = std::chrono::steady_clock::now();
            if (!g.snapshot(path, none, TemporalGraph::kNoSnapshotBudget)) state.SkipWithError("snapshot failed");
            auto b = std::chrono::steady_clock::now();
            if (!g.snapshot(path, none, TemporalGraph::kNoSnapshotBudget, seal)) state.SkipWithError("sealed snapshot failed");
            auto c = std::chrono::steady_clock::now();
            plain.push_back(std::chrono::duration<double>(b - a).count());
            sealed.push_back(std::chrono::duration<double>(c - b).count());
        }
        std::sort(plain.begin(), plain.end());
        std::sort(sealed.begin(), sealed.end());
        plain_s = plain[2];
        sealed_s = sealed[2];
        std::filesystem::remove(velmor::wal::snapshot_seal_path(path));

        TemporalGraph loaded(3600, 0.01f);
        t0 = std::chrono::steady_clock::now();
        if (!loaded.load_snapshot(path)) state.SkipWithError("load failed");
        t1 = std::chrono::steady_clock::now();
        load_s = std::chrono::duration<double>(t1 - t0).count();

        RecordingClock recording;
        TemporalGraph real(3600, 0.01f, recording);
        real.load_snapshot(path);
        real.snapshot(path);  // as the daemon's periodic snapshots do, the first one sizes the buffer
        recording.reset();
        within_budget = real.snapshot(path);
        serialise_s = static_cast<double>(recording.span()) / 1e9;
    }
    std::filesystem::remove(path);
    state.counters["write_s"] = write_s;
    state.counters["load_s"] = load_s;
    state.counters["file_bytes"] = static_cast<double>(size);
    state.counters["serialise_s"] = serialise_s;
    state.counters["within_budget"] = within_budget ? 1 : 0;
    state.counters["median_plain_s"] = plain_s;
    state.counters["median_sealed_s"] = sealed_s;
    std::printf("snapshot write, median of 5 alternated: plain %.3f s, sealed %.3f s (%.3fx)\n", plain_s, sealed_s,
                plain_s > 0 ? sealed_s / plain_s : 0.0);
    std::printf("snapshot of %zu edges: write %.3f s (serialising under the lock %.3f s), load %.3f s, file %ju bytes, "
                "within 251 ms budget: %s\n",
                edges, write_s, serialise_s, load_s, size, within_budget ? "yes" : "no");
}

BENCHMARK(BM_Snapshot1M)->Iterations(1)->Unit(benchmark::kMillisecond);

// The same graph written and loaded seven times each, alternately, for the
// medians a comparison of two builds needs: the whole write (serialised,
// synced, renamed), the serialisation under the lock alone, and the load
// into an empty graph.
void BM_SnapshotWriteLoad1M(benchmark::State& state) {
    const std::string path = (std::filesystem::temp_directory_path() / "velmor_bench_rounds.snapshot").string();
    RecordingClock recording;
    std::vector<double> writes, serialised, loads;
    for (auto _ : state) {
        TemporalGraph g(3600, 0.01f, recording);
        fill(g, 1'000'000);
        auto none = [] { return std::uint64_t{0}; };
        g.snapshot(path, none, TemporalGraph::kNoSnapshotBudget);  // sizes the buffer, as the daemon's first does
        for (int round = 0; round < 7; ++round) {
            recording.reset();
            auto a = std::chrono::steady_clock::now();
            if (!g.snapshot(path, none, TemporalGraph::kNoSnapshotBudget)) state.SkipWithError("snapshot failed");
            auto b = std::chrono::steady_clock::now();
            writes.push_back(std::chrono::duration<double>(b - a).count());
            serialised.push_back(static_cast<double>(recording.span()) / 1e9);
            auto loaded = std::make_unique<TemporalGraph>(3600, 0.01f);
            a = std::chrono::steady_clock::now();
            if (!loaded->load_snapshot(path)) state.SkipWithError("load failed");
            b = std::chrono::steady_clock::now();
            loads.push_back(std::chrono::duration<double>(b - a).count());
        }
    }
    std::filesystem::remove(path);
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    state.counters["median_write_s"] = median(writes);
    state.counters["median_serialise_s"] = median(serialised);
    state.counters["median_load_s"] = median(loads);
    std::printf("1M edges, medians of 7: write %.3f s, serialise %.3f s, load %.3f s\n", median(writes),
                median(serialised), median(loads));
}

BENCHMARK(BM_SnapshotWriteLoad1M)->Iterations(1)->Unit(benchmark::kMillisecond);

// A sparse file of 2 GiB less 4 KiB where the snapshot goes, loaded in a child
// process whose peak resident memory (getrusage) is reported: the header alone
// (zeros), or a snapshot header over zeros whose body checksum must be read.
void BM_HostileSparseSnapshot(benchmark::State& state) {
    const std::string path = (std::filesystem::temp_directory_path() / "velmor_bench_hostile.snapshot").string();
    const bool header = state.range(0) == 1;
    long peak_kib = -1;
    double seconds = 0;
    for (auto _ : state) {
        {
            std::FILE* f = std::fopen(path.c_str(), "wb");
            if (header) {
                unsigned char h[56] = {0x53, 0x47, 0x52, 0x56, 2};
                h[32] = 0x78;  // a body checksum the zeros do not have
                std::fwrite(h, 1, sizeof h, f);
            }
            std::fclose(f);
            std::filesystem::resize_file(path, (2ULL << 30) - 4096);
        }
        int report[2];
        if (::pipe(report) != 0) state.SkipWithError("pipe");
        const auto t0 = std::chrono::steady_clock::now();
        const pid_t child = ::fork();
        if (child == 0) {
            TemporalGraph g(3600, 0.01f);
            const bool loaded = g.load_snapshot(path);
            rusage usage{};
            ::getrusage(RUSAGE_SELF, &usage);
            const long out[2] = {usage.ru_maxrss, loaded ? 1 : 0};
            (void)!::write(report[1], out, sizeof out);
            ::_exit(0);
        }
        ::close(report[1]);
        long in[2] = {-1, 0};
        (void)!::read(report[0], in, sizeof in);
        ::close(report[0]);
        ::waitpid(child, nullptr, 0);
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        peak_kib = in[0];
        if (in[1] != 0) state.SkipWithError("the hostile file was loaded");
    }
    std::filesystem::remove(path);
    state.counters["peak_rss_mib"] = static_cast<double>(peak_kib) / 1024.0;
    state.counters["refused_in_s"] = seconds;
    std::printf("hostile sparse snapshot (%s): refused in %.3f s, peak RSS of the loading process %.1f MiB\n",
                header ? "snapshot header, then zeros" : "zeros", seconds, static_cast<double>(peak_kib) / 1024.0);
}

BENCHMARK(BM_HostileSparseSnapshot)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- crafted files -----------------------------------------------------------

namespace fmt = velmor::snapshot_format;

// Streams a snapshot body to disk with its checksum, then writes the header
// over the space left for it. Counts and the body size are not noted (as an
// older writer left them, so the reader meets every count in the body) unless
// the shape notes its own.
class CraftedFile {
public:
    explicit CraftedFile(const std::string& path) : out_(path, std::ios::binary | std::ios::trunc), path_(path) {
        out_.write(std::string(fmt::kHeaderSize, '\0').data(), fmt::kHeaderSize);
        crc_ = ::crc32(0L, Z_NULL, 0);
    }
    CraftedFile& u8(std::uint8_t v) { return put(&v, 1); }
    CraftedFile& u16(std::uint16_t v) { return le(v, 2); }
    CraftedFile& u32(std::uint32_t v) { return le(v, 4); }
    CraftedFile& u64(std::uint64_t v) { return le(v, 8); }
    CraftedFile& f32(float v) {
        std::uint32_t bits;
        std::memcpy(&bits, &v, 4);
        return u32(bits);
    }
    CraftedFile& str(const std::string& s) { return u16(static_cast<std::uint16_t>(s.size())).put(s.data(), s.size()); }
    // A record with no lists and an empty name, of this id.
    CraftedFile& minimal_entity(std::uint64_t id) {
        u64(id).u8(0).u32(static_cast<std::uint32_t>(id)).u64(0).str("");
        return u64(1).u64(0).u64(0).u64(1).f32(1.0f).u32(0).u32(0);
    }
    CraftedFile& minimal_edge(std::uint64_t id, std::uint64_t src, std::uint64_t dst) {
        u64(id).u64(src).u64(dst).u64(id).u64(0).u64(0).u64(1).u8(1).f32(1.0f).f32(0.01f);
        return u64(0).u32(0).u32(0);  // touches, no history, no periods
    }
    // The edge section of `edges` edges, each L3 from one backend.
    CraftedFile& edge_section(std::uint64_t edges) {
        u32(fmt::kEdgeSectionTag).u64(edges).u16(1).str("darwin");
        const std::string entry("\x03\x00\x00", 3);
        for (std::uint64_t i = 0; i < edges; ++i) put(entry.data(), entry.size());
        return *this;
    }
    std::uint64_t size() const { return size_; }
    void note(std::uint64_t entities, std::uint64_t edges) {
        noted_entities_ = entities;
        noted_edges_ = edges;
        noted_ = true;
    }
    void finish() {
        flush();
        unsigned char h[fmt::kHeaderSize] = {};
        fmt::store_u32(h + fmt::kOffMagic, fmt::kMagic);
        fmt::store_u32(h + fmt::kOffVersion, 2);
        if (noted_) {
            fmt::store_u64(h + fmt::kOffBodySize, size_);
            fmt::store_u64(h + fmt::kOffEntityCount, noted_entities_);
            fmt::store_u64(h + fmt::kOffEdgeCount, noted_edges_);
        }
        fmt::store_u32(h + fmt::kOffBodyCrc, static_cast<std::uint32_t>(crc_));
        out_.seekp(0);
        out_.write(reinterpret_cast<const char*>(h), sizeof h);
        out_.close();
    }

private:
    CraftedFile& le(std::uint64_t v, int width) {
        char b[8];
        for (int i = 0; i < width; ++i) b[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
        return put(b, static_cast<std::size_t>(width));
    }
    CraftedFile& put(const void* p, std::size_t n) {
        buf_.append(static_cast<const char*>(p), n);
        size_ += n;
        if (buf_.size() >= (1u << 20)) flush();
        return *this;
    }
    void flush() {
        crc_ = ::crc32(crc_, reinterpret_cast<const Bytef*>(buf_.data()), static_cast<uInt>(buf_.size()));
        out_.write(buf_.data(), static_cast<std::streamsize>(buf_.size()));
        buf_.clear();
    }
    std::ofstream out_;
    std::string path_;
    std::string buf_;
    uLong crc_ = 0;
    std::uint64_t size_ = 0;
    bool noted_ = false;
    std::uint64_t noted_entities_ = 0, noted_edges_ = 0;
};

// Key of the four-byte attribute key number i.
std::string key_of(std::uint32_t i) { return std::string(reinterpret_cast<const char*>(&i), 4); }

// The shapes proper, each written by a function so a shape reads as its layout.
void entity_head(CraftedFile& f, std::uint64_t id) {
    f.u64(id).u8(0).u32(1).u64(0).str("crafted").u64(1).u64(0).u64(0).u64(1).f32(1.0f);
}
void state_history(CraftedFile& f) {
    f.u64(1);
    entity_head(f, 1);
    f.u32(0).u32(30'000'000);
    for (std::uint32_t i = 0; i < 30'000'000; ++i) f.u64(i).str("").str("").str("");
    f.u64(0);
}
void attributes(CraftedFile& f) {
    f.u64(1);
    entity_head(f, 1);
    f.u32(20'000'000);
    for (std::uint32_t i = 0; i < 20'000'000; ++i) f.str(key_of(i)).str("");
    f.u32(0).u64(0);
}
void long_strings(CraftedFile& f) {
    const std::string text(65'535, 'x');
    f.u64(1);
    entity_head(f, 1);
    f.u32(0).u32(10'000);
    for (std::uint32_t i = 0; i < 10'000; ++i) f.u64(i).str(text).str(text).str(text);
    f.u64(0);
}
void long_names(CraftedFile& f) {
    f.u64(8'000);
    for (std::uint64_t id = 1; id <= 8'000; ++id) {
        std::string name(65'535, 'n');
        std::memcpy(name.data(), &id, sizeof id);  // each its own name
        f.u64(id).u8(0).u32(static_cast<std::uint32_t>(id)).u64(0).str(name).u64(1).u64(0).u64(0).u64(1).f32(1.0f);
        f.u32(0).u32(0);
    }
    f.u64(0);
}
void repeated_entity_ids(CraftedFile& f) {
    f.u64(30'000'000);
    for (std::uint64_t i = 0; i < 30'000'000; ++i) f.minimal_entity(7);
    f.u64(0);
}
void repeated_edge_ids(CraftedFile& f) {
    f.u64(2).minimal_entity(1).minimal_entity(2);
    f.u64(24'000'000);
    for (std::uint64_t i = 0; i < 24'000'000; ++i) f.minimal_edge(5, 1, 2);
    f.edge_section(24'000'000);
}
// The entity count as large as the bytes allow at the smallest record, over
// records of 16 changes each: the records run out long before the count.
void inflated_counts(CraftedFile& f) {
    const std::uint64_t records = 400'000;
    const std::uint64_t record_size = 8 + 1 + 4 + 8 + 2 + 7 + 8 * 4 + 4 + 4 + 4 + 16 * 14;
    f.u64(records * record_size / fmt::kMinEntityRecord);
    for (std::uint64_t id = 1; id <= records; ++id) {
        entity_head(f, id);
        f.u32(0).u32(16);
        for (std::uint32_t i = 0; i < 16; ++i) f.u64(i).str("").str("").str("");
    }
}
// Every edge's history at what the reader keeps, each reason as long as a
// string can be: the strings cost what they take in the file.
void long_reasons(CraftedFile& f) {
    const std::string reason(65'535, 'r');
    f.u64(2).minimal_entity(1).minimal_entity(2);
    f.u64(2'000);
    for (std::uint64_t id = 1; id <= 2'000; ++id) {
        f.u64(id).u64(1).u64(2).u64(id).u64(0).u64(0).u64(1).u8(1).f32(1.0f).f32(0.01f).u64(0);
        f.u32(16);
        for (std::uint32_t i = 0; i < 16; ++i) f.u64(i).f32(1.0f).f32(0.5f).str(reason);
        f.u32(0);
    }
    f.edge_section(2'000);
}
// A header that notes a million times the entities its body holds.
void inflated_header_counts(CraftedFile& f) {
    f.u64(1'000).note(1'000'000'000, 0);
    for (std::uint64_t id = 1; id <= 1'000; ++id) f.minimal_entity(id);
    f.u64(0);
}
void entity_flood(CraftedFile& f) {
    f.u64(1'000'000);
    for (std::uint64_t id = 1; id <= 1'000'000; ++id) f.minimal_entity(id);
    f.u64(0);
}
void edge_flood(CraftedFile& f) {
    f.u64(2).minimal_entity(1).minimal_entity(2);
    f.u64(1'000'000);
    for (std::uint64_t id = 1; id <= 1'000'000; ++id) f.minimal_edge(id, 1, 2);
    f.edge_section(1'000'000);
}
// Every list at what the reader keeps, with the smallest strings.
void entities_at_the_caps(CraftedFile& f) {
    f.u64(100'000);
    for (std::uint64_t id = 1; id <= 100'000; ++id) {
        entity_head(f, id);
        f.u32(16);
        for (std::uint32_t i = 0; i < 16; ++i) f.str(std::string(1, static_cast<char>('a' + i))).str("");
        f.u32(16);
        for (std::uint32_t i = 0; i < 16; ++i) f.u64(i).str("").str("").str("");
    }
    f.u64(0);
}

struct CraftedShape {
    const char* name;
    void (*write)(CraftedFile&);
};
const CraftedShape kCrafted[] = {
    {"one entity, 30,000,000 state changes", state_history},
    {"one entity, 20,000,000 distinct attributes", attributes},
    {"one entity, 10,000 state changes of three 64 KiB strings", long_strings},
    {"8,000 entities with distinct 64 KiB names", long_names},
    {"2,000 edges, 16 confidence entries with 64 KiB reasons each", long_reasons},
    {"30,000,000 entity records of one id", repeated_entity_ids},
    {"24,000,000 edge records of one id", repeated_edge_ids},
    {"header counts 1,000,000,000 entities, its body 1,000", inflated_header_counts},
    {"entity count past its records (400,000 records of 16 changes)", inflated_counts},
    {"1,000,000 minimal entities", entity_flood},
    {"1,000,000 minimal edges", edge_flood},
    {"100,000 entities, 16 attributes and 16 changes each", entities_at_the_caps},
};

// Refuses what has no seal, as the daemon does once a log key exists: every
// byte is hashed before the verdict, and no record is read before it.
class SealRequired final : public TemporalGraph::SnapshotCheck {
public:
    SealRequired(std::string path, const velmor::wal::Key& key) : path_(std::move(path)), hasher_(key) {}
    void update(const unsigned char* data, std::size_t size) override { hasher_.update(data, size); }
    bool accept(const unsigned char*, std::string& why) override {
        if (velmor::wal::check_snapshot_seal(path_, hasher_.finish()) == velmor::wal::SealCheck::MATCHES) return true;
        why = "not sealed";
        return false;
    }

private:
    std::string path_;
    velmor::wal::SealHasher hasher_;
};

// Peak resident memory, in KiB, of a child that loads `path`, counted from
// the moment it starts (the parent's pages it shares are set aside). Its
// address space is capped, so a loader that runs away fails rather than
// taking the machine.
struct LoadOutcome {
    long peak_kib = -1;
    bool loaded = false;
    bool died = false;
    double seconds = 0;
    std::string why;
};
LoadOutcome load_in_child(const std::string& path, bool keyed) {
    int report[2];
    LoadOutcome outcome;
    if (::pipe(report) != 0) return outcome;
    const auto t0 = std::chrono::steady_clock::now();
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(report[0]);
        const rlimit cap{6ULL << 30, 6ULL << 30};
        ::setrlimit(RLIMIT_AS, &cap);
        {
            std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts from here
        }
        bool loaded = false;
        std::string why;
        {
            TemporalGraph g(3600, 0.01f);
            velmor::wal::Key key{};
            key.fill(7);
            SealRequired seal(path, key);
            loaded = g.load_snapshot(path, nullptr, keyed ? &seal : nullptr, &why);
            long peak = 0;
            std::ifstream status("/proc/self/status");
            for (std::string line; std::getline(status, line);) {
                if (line.rfind("VmHWM:", 0) == 0) peak = std::stol(line.substr(6));
            }
            const long out[2] = {peak, loaded ? 1 : 0};
            (void)!::write(report[1], out, sizeof out);
            why.resize(std::min<std::size_t>(why.size(), 400));
            (void)!::write(report[1], why.data(), why.size());
            ::close(report[1]);
            ::_exit(0);  // the graph is not freed: the figure is taken
        }
    }
    ::close(report[1]);
    long in[2] = {-1, 0};
    if (::read(report[0], in, sizeof in) != static_cast<ssize_t>(sizeof in)) outcome.died = true;
    char text[512];
    ssize_t n;
    while ((n = ::read(report[0], text, sizeof text)) > 0) outcome.why.append(text, static_cast<std::size_t>(n));
    ::close(report[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    outcome.died = outcome.died || !WIFEXITED(status);
    outcome.peak_kib = in[0];
    outcome.loaded = in[1] != 0;
    return outcome;
}

void BM_CraftedSnapshots(benchmark::State& state) {
    const std::string path = (std::filesystem::temp_directory_path() / "velmor_bench_crafted.snapshot").string();
    double worst_unkeyed = 0, worst_keyed = 0;
    for (auto _ : state) {
        for (const CraftedShape& shape : kCrafted) {
            std::uint64_t size = 0;
            {
                CraftedFile f(path);
                shape.write(f);
                f.finish();
                size = f.size() + fmt::kHeaderSize;
            }
            for (bool keyed : {false, true}) {
                const LoadOutcome o = load_in_child(path, keyed);
                const double mib = static_cast<double>(o.peak_kib) / 1024.0;
                (keyed ? worst_keyed : worst_unkeyed) = std::max(keyed ? worst_keyed : worst_unkeyed, mib);
                std::printf("%-64s %s file %7.1f MiB: %s in %6.2f s, peak RSS %8.1f MiB%s%s\n", shape.name,
                            keyed ? "key   " : "no key", static_cast<double>(size) / (1 << 20),
                            o.died ? "DIED" : (o.loaded ? "loaded" : "refused"), o.seconds, mib,
                            o.why.empty() ? "" : " — ", o.why.c_str());
                std::fflush(stdout);
            }
            std::filesystem::remove(path);
        }
    }
    state.counters["worst_peak_mib_no_key"] = worst_unkeyed;
    state.counters["worst_peak_mib_key"] = worst_keyed;
}

BENCHMARK(BM_CraftedSnapshots)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

// The write and load as the daemon does them at 1,000,000 edges, seven
// rounds each, alternately: the write through the daemon's own writer (the
// log asked for the position, the seal file holding both seals across the
// rename, then the new alone), the load checking the seal over every byte.
// Medians, for comparing two builds run A B A B.
void BM_SealedSnapshotWriteLoad1M(benchmark::State& state) {
    const auto dir = std::filesystem::temp_directory_path() / ("velmor_bench_sealed_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string path = (dir / "velmor.snapshot").string();
    velmor::wal::WalOptions options;
    options.key_provider = std::make_unique<velmor::wal::FileKeyProvider>((dir / "hmac.key").string());
    velmor::wal::Wal log((dir / "velmor.wal").string(), 100, std::move(options));
    const velmor::wal::Key key = log.keys().get_key();
    auto write = [&](const TemporalGraph& g) { return velmor::wal::write_sealed_snapshot(g, log, path).written; };
    std::vector<double> writes, loads;
    for (auto _ : state) {
        TemporalGraph g(3600, 0.01f);
        fill(g, 1'000'000);
        write(g);  // sizes the buffer, as the daemon's first does
        for (int round = 0; round < 7; ++round) {
            auto a = std::chrono::steady_clock::now();
            if (!write(g)) state.SkipWithError("sealed snapshot failed");
            auto b = std::chrono::steady_clock::now();
            writes.push_back(std::chrono::duration<double>(b - a).count());
            auto loaded = std::make_unique<TemporalGraph>(3600, 0.01f);
            SealRequired check(path, key);
            a = std::chrono::steady_clock::now();
            if (!loaded->load_snapshot(path, nullptr, &check)) state.SkipWithError("sealed load failed");
            b = std::chrono::steady_clock::now();
            loads.push_back(std::chrono::duration<double>(b - a).count());
        }
    }
    std::filesystem::remove_all(dir);
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    state.counters["median_sealed_write_s"] = median(writes);
    state.counters["median_sealed_load_s"] = median(loads);
    std::printf("1M edges sealed as the daemon does, medians of 7: write %.3f s, load %.3f s\n", median(writes),
                median(loads));
}
BENCHMARK(BM_SealedSnapshotWriteLoad1M)->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
