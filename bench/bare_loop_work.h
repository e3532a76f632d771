// The pieces of a hand-written polling loop that the idle benchmarks run as
// their baseline: a thread's CPU clock, a small file read, a folder listing.
#pragma once

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <string>

namespace velmor::bench {

inline double thread_cpu_seconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

inline void read_small(const std::string& path) {
    char buf[4096];
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    benchmark::DoNotOptimize(::read(fd, buf, sizeof buf));
    ::close(fd);
}

inline void list(const std::string& folder) {
    DIR* d = ::opendir(folder.c_str());
    if (d == nullptr) return;
    while (dirent* e = ::readdir(d)) benchmark::DoNotOptimize(e);
    ::closedir(d);
}

}  // namespace velmor::bench
