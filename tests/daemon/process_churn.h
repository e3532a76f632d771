// Load for the live collector: short processes started and ended as fast as
// the machine allows, shared by the shutdown-under-load test and benchmark.
#pragma once

#include <spawn.h>
#include <sys/wait.h>

#include <atomic>

extern char** environ;

namespace velmor::testing {

// Starts /bin/true and waits for its end; false when it could not start.
inline bool run_one_short_process() {
    char name[] = "true";
    char* argv[] = {name, nullptr};
    pid_t child = 0;
    if (posix_spawn(&child, "/bin/true", nullptr, nullptr, argv, environ) != 0) return false;
    waitpid(child, nullptr, 0);
    return true;
}

// Starts and ends /bin/true until busy is cleared, counting the ended ones.
inline void churn_processes(const std::atomic<bool>& busy, std::atomic<int>& ended) {
    while (busy.load()) {
        if (run_one_short_process()) ++ended;
    }
}

}  // namespace velmor::testing
