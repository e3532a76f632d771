// A load measured in a forked child, so that each run starts from the same
// small heap and its peak resident memory is the load's own, not what earlier
// runs left behind.
#pragma once

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>

namespace velmor::bench {

// Runs `work` in a child for each iteration; the iteration's time is the
// child's wall time and "peak_rss_MB" its peak resident memory.
inline void peak_of_child(benchmark::State& state, const std::function<void()>& work) {
    for (auto _ : state) {
        ::malloc_trim(0);
        const auto start = std::chrono::steady_clock::now();
        const pid_t pid = ::fork();
        if (pid == 0) {
            work();
            ::_exit(0);
        }
        int status = 0;
        struct rusage usage {};
        ::wait4(pid, &status, 0, &usage);
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        state.counters["peak_rss_MB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
    }
}

}  // namespace velmor::bench
