// What the guards on state files cost: the guarded whole-file read against the
// plain reads it replaced (stdio for the journal, an fstat-sized read for the
// snapshot), and the log file's line write against an appending, flushed
// ofstream. Each pair runs side by side on the same file in one run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "logging/log_file.h"
#include "util/file_io.h"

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
