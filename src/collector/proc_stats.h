// What running applications are called and how much CPU and memory they use
// right now, read straight from the process table (nothing is cached). The
// focus sampler uses the naming, the daemon core the statistics.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace velmor::darwin {

struct ProcStats {
    bool found = false;
    int pid = 0;
    double cpu_percent = 0.0;  // over the 120 ms window, one decimal, at most 999
    double memory_mb = 0.0;    // resident, MiB, one decimal
    std::string name;
};

// Where the process table is read and how the measuring window is waited out;
// tests give a fixture root and a sleep that changes the fixture.
struct ProcStatsSource {
    std::string proc_root = "/proc";
    std::function<void(std::chrono::milliseconds)> sleep;  // empty: really sleep
};

// True for an empty name and for names of the system's own UI and background
// machinery rather than applications the user works in.
bool is_system_ui_process(const std::string& name);

// The application a pid belongs to: the bundle name when its executable lies in
// a ".app" bundle (even a system one), else the executable's base name unless
// that is system UI, else `fallback`.
std::string app_name_for_pid(int pid, const std::string& fallback, const std::string& proc_root = "/proc");

// Statistics of the first listed application whose name matches the query
// (equal, or either contains the other, without case).
ProcStats stats_for_app_name(const std::string& query, const ProcStatsSource& source = {});

// Statistics of one pid, when it is a user application.
ProcStats stats_for_pid(int pid, const ProcStatsSource& source = {});

// Statistics of every user application's process over one shared window.
std::vector<ProcStats> all_process_stats(const ProcStatsSource& source = {});

}  // namespace velmor::darwin
