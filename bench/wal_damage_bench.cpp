// Peak memory of a daemon start on crafted logs: three of 2 GiB, written
// sparse (one frame whose header claims nearly the whole file, footer and all;
// the file filled with the largest frames the readers take, 1 MiB of zeros
// each, checksums and chain right; a few real frames followed by 2 GiB of
// damage), and one of 256 MiB of empty frames whose every link is broken (a
// break per 76 bytes). velmord runs as a child with a private home (collection
// paused, no web server); its VmHWM is read at "All services started", the
// start's peak. Goal: bounded by the reader's buffer, not the file.
// VELMOR_BENCH_OLD_VELMORD names another build's velmord: each round then
// starts it and this build's in turn on copies of the same home, and the
// figures give both. VELMOR_BENCH_DIR says where the homes go (sparse: a few
// MB on disk). Not run in CI.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "daemon_process.h"
#include "wal/wal_format.h"

namespace {

using namespace velmor::bench;
namespace wal = velmor::wal;

constexpr std::uint64_t kLogBytes = 2ULL << 30;

// Writes `bytes` at `offset` of an open file.
void put(int fd, std::uint64_t offset, const std::uint8_t* bytes, std::size_t n) {
    if (::pwrite(fd, bytes, n, static_cast<off_t>(offset)) != static_cast<ssize_t>(n))
        throw std::runtime_error("write failed");
}

int create_log(const fs::path& path) {
    fs::create_directories(path.parent_path());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("cannot create " + path.string());
    const auto h = wal::encode_file_header(wal::kVersion2);
    put(fd, 0, h.data(), h.size());
    return fd;
}

void put_footer(int fd, std::uint64_t at, std::uint32_t crc, std::uint64_t seq) {
    std::uint8_t f[wal::kFrameFooterSize];
    wal::encode_frame_footer(wal::FrameFooter{wal::kMagic, crc, seq}, f);
    put(fd, at, f, sizeof f);
}

void one_huge_frame(const fs::path& path) {
    const int fd = create_log(path);
    wal::FrameHeader h;
    h.seq = 1;
    h.payload_len = static_cast<std::uint32_t>(kLogBytes - wal::kFileHeaderSize - wal::kFrameOverhead);
    std::uint8_t header[wal::kFrameHeaderSize];
    wal::encode_frame_header(h, header);
    put(fd, wal::kFileHeaderSize, header, sizeof header);
    put_footer(fd, kLogBytes - wal::kFrameFooterSize, 0, 1);
    ::close(fd);
}

void maximal_frames(const fs::path& path) {
    const int fd = create_log(path);
    const std::vector<std::uint8_t> zeros(wal::kMaxPayloadSize, 0);
    const std::uint32_t payload_crc = wal::crc32(zeros.data(), zeros.size());
    wal::Hash prev{};
    std::uint64_t at = wal::kFileHeaderSize;
    for (std::uint64_t seq = 1; at + wal::kFrameOverhead + wal::kMaxPayloadSize <= kLogBytes; ++seq) {
        wal::FrameHeader h;
        h.seq = seq;
        h.payload_len = static_cast<std::uint32_t>(wal::kMaxPayloadSize);
        h.payload_crc = payload_crc;
        h.prev_hash = prev;
        std::uint8_t header[wal::kFrameHeaderSize];
        wal::encode_frame_header(h, header);
        put(fd, at, header, sizeof header);
        const std::uint32_t frame_crc = wal::crc32_extend(wal::crc32(header, sizeof header), zeros.data(), zeros.size());
        put_footer(fd, at + wal::kFrameHeaderSize + wal::kMaxPayloadSize, frame_crc, seq);
        prev = wal::sha256_pair(header, sizeof header, zeros.data(), zeros.size());
        at += wal::kFrameOverhead + wal::kMaxPayloadSize;
    }
    if (::ftruncate(fd, static_cast<off_t>(kLogBytes)) != 0) throw std::runtime_error("truncate failed");
    ::close(fd);
}

void damage_after_real_frames(const fs::path& path) {
    const int fd = create_log(path);
    std::vector<std::uint8_t> frames;
    wal::Hash prev{};
    for (std::uint64_t seq = 1; seq <= 100; ++seq) {
        const std::string r = wal::encode_close_record(wal::CloseRecord{0, seq, seq + 1, 0, 1000 + seq});
        prev = wal::append_frame(frames, wal::kDataFrame, seq, prev, reinterpret_cast<const std::uint8_t*>(r.data()),
                                 r.size());
    }
    put(fd, wal::kFileHeaderSize, frames.data(), frames.size());
    if (::ftruncate(fd, static_cast<off_t>(kLogBytes)) != 0) throw std::runtime_error("truncate failed");
    ::close(fd);
}

constexpr std::uint64_t kBrokenLinksBytes = 256ULL << 20;

void broken_links(const fs::path& path) {
    const int fd = create_log(path);
    std::vector<std::uint8_t> frames;
    std::uint64_t at = wal::kFileHeaderSize;
    for (std::uint64_t seq = 1; at + wal::kFrameOverhead <= kBrokenLinksBytes; ++seq) {
        wal::append_frame(frames, wal::kDataFrame, seq, wal::Hash{}, nullptr, 0);
        at += wal::kFrameOverhead;
        if (frames.size() >= (8u << 20)) {
            put(fd, at - frames.size(), frames.data(), frames.size());
            frames.clear();
        }
    }
    put(fd, at - frames.size(), frames.data(), frames.size());
    ::close(fd);
}

// VmHWM in MB (0 when the process is gone).
double peak_mb_of(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
    }
    return 0;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

struct Start {
    double peak_mb = 0;
    double seconds = 0;
};

Start start_on(const fs::path& pristine, const fs::path& home, const std::string& binary, benchmark::State& state) {
    fs::remove_all(home);
    fs::create_directories(home / ".velmor");
    fs::permissions(home / ".velmor", fs::perms::owner_all);
    // Paths are the benchmark's own folders (no quotes in them); cp keeps the holes.
    const std::string copy = "cp --sparse=always '" + (pristine / "velmor.wal").string() + "' '" +
                             (home / ".velmor/velmor.wal").string() + "'";
    if (std::system(copy.c_str()) != 0) throw std::runtime_error("copy failed");
    std::ofstream(home / "velmor.conf") << "privacy_mode=paused\nweb_enabled=false\n";
    DaemonProcess daemon(home, {}, binary);
    Start s;
    s.seconds = daemon.seconds_until("All services started.", std::chrono::seconds(300), std::chrono::milliseconds(1));
    s.peak_mb = peak_mb_of(daemon.pid());
    const int status = daemon.stop();
    if (s.seconds < 0 || status != 0) {
        state.SkipWithError("velmord did not start or stop cleanly");
        std::fputs(daemon.output().c_str(), stderr);
    }
    fs::remove_all(home);
    return s;
}

void BM_StartOnCraftedLog(benchmark::State& state) {
    static const struct {
        const char* name;
        void (*write)(const fs::path&);
        std::uint64_t bytes;
    } kLogs[] = {
        {"one frame claiming the whole file", one_huge_frame, kLogBytes},
        {"maximal frames", maximal_frames, kLogBytes},
        {"real frames then damage", damage_after_real_frames, kLogBytes},
        {"every link broken", broken_links, kBrokenLinksBytes},
    };
    const auto& crafted = kLogs[state.range(0)];
    state.SetLabel(crafted.name);
    const int rounds = env_int("VELMOR_BENCH_ROUNDS", 3);
    const char* old_binary = std::getenv("VELMOR_BENCH_OLD_VELMORD");
    const fs::path root = make_bench_dir("velmord_wal_damage");
    crafted.write(root / "pristine/velmor.wal");

    std::vector<double> peaks, times, old_peaks, old_times;
    for (auto _ : state) {
        for (int round = 0; round < rounds; ++round) {
            if (old_binary && *old_binary) {
                const Start s = start_on(root / "pristine", root / "home", old_binary, state);
                old_peaks.push_back(s.peak_mb);
                old_times.push_back(s.seconds);
            }
            const Start s = start_on(root / "pristine", root / "home", VELMORD_PATH, state);
            peaks.push_back(s.peak_mb);
            times.push_back(s.seconds);
        }
    }
    fs::remove_all(root);
    state.counters["peak_MB"] = median(peaks);
    state.counters["start_s"] = median(times);
    std::printf("%s (%.0f MiB): peak %.1f MB, start %.2f s", crafted.name,
                static_cast<double>(crafted.bytes) / 1048576.0, median(peaks), median(times));
    if (!old_peaks.empty()) {
        state.counters["old_peak_MB"] = median(old_peaks);
        state.counters["old_start_s"] = median(old_times);
        std::printf("; other build: peak %.1f MB, start %.2f s", median(old_peaks), median(old_times));
    }
    std::printf(" (medians of %d rounds)\n", rounds);
    std::fflush(stdout);
}

BENCHMARK(BM_StartOnCraftedLog)->DenseRange(0, 3)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
