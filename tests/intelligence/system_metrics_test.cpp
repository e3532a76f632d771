// The system metrics collector over a fixture proc tree and a fake window list:
// machine figures, the choice of the busiest processes, the frontmost window,
// damaged sources (zeros, never a throw) and the JSON text.

#include "intelligence/orchestration/system_metrics.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>

#include "platform/proc_dir.h"
#include "platform/x11_windows.h"
#include "support/fake_proc.h"
#include "support/temp_dir.h"

using velmor::intelligence::SystemMetrics;
using velmor::intelligence::SystemMetricsCollector;
using velmor::platform::X11Snapshot;
using velmor::platform::X11Window;

namespace {

// With the columns user 300, nice 100, system 100 and idle 500, the expected 40% is 400 of 1000.
// The per-core cpu0 line is not added in, as the damaged-source case without an aggregate line
// shows.
constexpr const char* kStat =
    "cpu  300 100 100 500 40 0 7 0 0 0\n"
    "cpu0 150 50 50 250 20 0 3 0 0 0\n"
    "intr 12345\n";

// MemTotal 16777216 kB is 16 GiB. Used is total less MemAvailable: 16777216 − 4194304 = 12582912
// kB, which is 12 GiB. So MemFree and Buffers play no part; taking MemFree would give 15.
constexpr const char* kMeminfo =
    "MemTotal:       16777216 kB\n"
    "MemFree:         1048576 kB\n"
    "MemAvailable:    4194304 kB\n"
    "Buffers:          100000 kB\n";

// A window source with no display, so the frontmost app stays empty with pid 0 and these tests see
// only the proc tree.
SystemMetricsCollector::WindowSource no_display() {
    return [] { return std::optional<X11Snapshot>{}; };
}

// Captures the snapshot by value, so every collect() call sees the same windows.
SystemMetricsCollector::WindowSource showing(X11Snapshot snapshot) {
    return [snapshot] { return std::optional<X11Snapshot>(snapshot); };
}

// Builds a window with just the fields the frontmost choice looks at; normal is false for the
// panels and docks of the cases below.
X11Window window(std::optional<std::string> wm_class, std::optional<std::int64_t> pid, bool normal = true) {
    X11Window w;
    w.normal_type = normal;
    w.pid = pid;
    w.wm_class = std::move(wm_class);
    return w;
}

// Converts MiB to whole pages at this machine's page size and truncates: with 4096-byte pages, 12
// MiB is 3072 pages. The collector's MiB figures therefore come back only approximately.
std::uint64_t pages_for_mib(double mib) {
    return static_cast<std::uint64_t>(mib * 1024.0 * 1024.0 / static_cast<double>(::sysconf(_SC_PAGESIZE)));
}

// Converts seconds to clock ticks at the kernel's tick rate and truncates; at 100 ticks per
// second, 0.05 s is 5 ticks.
std::uint64_t ticks_for_seconds(double seconds) {
    return static_cast<std::uint64_t>(seconds * static_cast<double>(velmor::platform::clock_ticks_per_second()));
}

// One process of the fixture: its folder with comm, stat and statm.
struct Proc {
    int pid;
    std::uint64_t start;  // larger is newer; the list runs newest first
    // Total CPU time, which add() writes as ticks; memory_mib is written as pages.
    double cpu_seconds;
    double memory_mib;
};

// Writes a process folder whose comm, and so the listed name, is "p" plus the pid. The figures
// test shows the trailing newline is not part of the reported name.
void add(velmor::testing::FakeProc& proc, const Proc& p) {
    const std::string name = "p" + std::to_string(p.pid);
    proc.set_stat(p.pid, name, 1, ticks_for_seconds(p.cpu_seconds), 0, p.start);
    proc.set_statm(p.pid, pages_for_mib(p.memory_mib));
    proc.dir().write(std::to_string(p.pid) + "/comm", name + "\n");
}

// Keeps the collector's order, so comparing these vectors checks the ranking too.
std::vector<int> pids_of(const SystemMetrics& m) {
    std::vector<int> out;
    for (const auto& p : m.top_processes) out.push_back(p.pid);
    return out;
}

}  // namespace

TEST(SystemMetricsCollector, ReadsCpuMemoryAndUptimeFromTheProcTree) {
    velmor::testing::TempDir proc;
    proc.write("stat", kStat);
    proc.write("meminfo", kMeminfo);
    proc.write("uptime", "3725.91 7000.00\n");

    auto m = SystemMetricsCollector(proc.path().string(), no_display()).collect();
    // (user + system) / (user + system + idle + nice): iowait and the rest do not count.
    EXPECT_DOUBLE_EQ(m.cpu_percent, 400.0 / 1000.0 * 100.0);
    EXPECT_DOUBLE_EQ(m.memory_total_gb, 16.0);
    EXPECT_DOUBLE_EQ(m.memory_used_gb, 12.0);
    // The fraction is dropped, not rounded: 3725.91 reads as 3725.
    EXPECT_EQ(m.uptime_seconds, 3725);
    EXPECT_EQ(m.active_app, "");
    EXPECT_EQ(m.active_pid, 0);
    EXPECT_TRUE(m.top_processes.empty());
}

TEST(SystemMetricsCollector, MissingOrDamagedSourcesGiveZeros) {
    struct Case {
        const char* name;
        const char* stat;
        const char* meminfo;
        const char* uptime;
    };
    // Every case must give zero for every machine figure: no division by a zero CPU total, no used
    // memory without MemTotal, and no negative, NaN or overflowing uptime or total.
    const Case cases[] = {
        {"nothing", nullptr, nullptr, nullptr},
        {"empty files", "", "", ""},
        {"no aggregate cpu line, garbage", "cpu0 1 2 3 4\n", "MemFree: 5 kB\n", "abc"},
        {"all-zero counters, negative uptime", "cpu  0 0 0 0\n", "MemAvailable: 5 kB\n", "-4.0 1\n"},
        {"short cpu line, number glued to text", "cpu  1 2 3\n", "MemTotal: 12x kB\n", "nan 1\n"},
        {"signs and overflow", "cpu  -1 2 3 4\n", "MemTotal: 99999999999999999999999 kB\n", "1e300\n"},
    };
    for (const auto& c : cases) {
        velmor::testing::TempDir proc;
        if (c.stat) proc.write("stat", c.stat);
        if (c.meminfo) proc.write("meminfo", c.meminfo);
        if (c.uptime) proc.write("uptime", c.uptime);
        // Process folders whose files are missing or garbled are passed over.
        proc.write("10/stat", "garbage");
        proc.write("10/statm", "1000 999999 1\n");
        proc.write("10/comm", "broken\n");
        // Folders 11 to 13 each carry a large CPU count, and 10 and 12 a large resident size. Only
        // the missing or garbled companion file can keep them off the list.
        proc.write("11/stat", "11 (ok) S 1 0 0 0 -1 4194304 0 0 0 0 999999 0 0 0 20 0 1 0 5 1000 100 1\n");
        proc.write("11/comm", "no statm\n");
        proc.write("12/stat", "12 (ok) S 1 0 0 0 -1 4194304 0 0 0 0 999999 0 0 0 20 0 1 0 5 1000 100 1\n");
        proc.write("12/statm", "1000 99999 1\n");  // no comm
        proc.write("13/stat", "13 (ok) S 1 0 0 0 -1 4194304 0 0 0 0 999999 0 0 0 20 0 1 0 5 1000 100 1\n");
        proc.write("13/statm", "lots\n");
        proc.write("13/comm", "bad statm\n");
        SystemMetrics m;
        // m is declared outside the assertion so the result can still be checked after it.
        ASSERT_NO_THROW(m = SystemMetricsCollector(proc.path().string(), no_display()).collect()) << c.name;
        EXPECT_EQ(m.cpu_percent, 0.0) << c.name;
        EXPECT_EQ(m.memory_total_gb, 0.0) << c.name;
        EXPECT_EQ(m.memory_used_gb, 0.0) << c.name;
        EXPECT_EQ(m.uptime_seconds, 0) << c.name;
        EXPECT_TRUE(m.top_processes.empty()) << c.name;
    }
}

TEST(SystemMetricsCollector, AFifoOrAMissingRootReadsAsNothing) {
    velmor::testing::TempDir proc;
    for (const char* name : {"stat", "meminfo", "uptime"})
        ASSERT_EQ(::mkfifo(proc.file(name).c_str(), 0600), 0) << name;
    auto m = SystemMetricsCollector(proc.path().string(), no_display()).collect();
    EXPECT_EQ(m.cpu_percent, 0.0);
    EXPECT_EQ(m.memory_total_gb, 0.0);
    EXPECT_EQ(m.uptime_seconds, 0);

    // A root folder that does not exist gives zeros and an empty list rather than an error.
    m = SystemMetricsCollector(proc.file("absent"), no_display()).collect();
    EXPECT_EQ(m.memory_total_gb, 0.0);
    EXPECT_TRUE(m.top_processes.empty());
}

TEST(SystemMetricsCollector, BusiestProcessesComeFromTheFirstTenQualifyingNewestFirst) {
    struct Case {
        const char* name;
        std::vector<Proc> procs;
        std::vector<int> expected;  // pids, busiest first
    };
    std::vector<Proc> ten_idle;
    // Pids 100 to 109 start at 1000 to 1009 and use 0.2 to 1.1 s of CPU with 1 MiB, so each
    // qualifies on CPU alone.
    for (int i = 0; i < 10; ++i) ten_idle.push_back({100 + i, 1000u + static_cast<std::uint64_t>(i), 0.2 + i * 0.1, 1});
    std::vector<Proc> ten_idle_and_a_busy_old_one = ten_idle;
    // Pid 50 is the oldest and by far the busiest. Scanning newest first, the ten idle ones fill
    // the ten candidate places before it is reached. The five highest of those, 109 (1.1 s) down
    // to 105 (0.7 s), are listed and 50 is not.
    ten_idle_and_a_busy_old_one.push_back({50, 1, 5000.0, 500});
    // The threshold lies between the figures shown: 0.01 s alone fails, 0.05 s needs more than 8
    // MiB beside it, and 0.2 s alone passes.
    const Case cases[] = {
        {"0.05 s with 12 MiB qualifies, with 8 MiB not", {{7, 10, 0.05, 12}, {8, 20, 0.05, 8}}, {7}},
        {"enough CPU alone qualifies", {{7, 10, 0.5, 1}, {8, 20, 0.01, 1}}, {7}},
        {"fewer than five: all, busiest first", {{7, 30, 1, 1}, {8, 20, 3, 1}, {9, 10, 2, 1}}, {8, 9, 7}},
        {"ten idle newer ones win over a busy older one", ten_idle_and_a_busy_old_one, {109, 108, 107, 106, 105}},
    };
    for (const auto& c : cases) {
        velmor::testing::FakeProc proc;
        for (const Proc& p : c.procs) add(proc, p);
        auto m = SystemMetricsCollector(proc.root(), no_display()).collect();
        EXPECT_EQ(pids_of(m), c.expected) << c.name;
    }
}

TEST(SystemMetricsCollector, ProcessFiguresAreCpuSecondsAndResidentMiB) {
    velmor::testing::FakeProc proc;
    // 12.5 s of CPU and 64 MiB go in as ticks and pages; the tolerances below cover the truncation
    // in that round trip.
    add(proc, {42, 1, 12.5, 64});
    // Kernel threads are not processes of the list.
    proc.set_stat(43, "kworker", 2, ticks_for_seconds(900), 0, 2, 0x00200040);
    proc.set_statm(43, pages_for_mib(64));
    proc.dir().write("43/comm", "kworker\n");

    auto m = SystemMetricsCollector(proc.root(), no_display()).collect();
    ASSERT_EQ(m.top_processes.size(), 1u);
    EXPECT_EQ(m.top_processes[0].name, "p42");
    EXPECT_EQ(m.top_processes[0].pid, 42);
    // The field named cpu_percent holds CPU seconds: 12.5 for 12.5 s.
    EXPECT_NEAR(m.top_processes[0].cpu_percent, 12.5, 0.01);
    EXPECT_NEAR(m.top_processes[0].memory_mb, 64.0, 0.01);
}

TEST(SystemMetricsCollector, FrontmostIsTheTopmostNormalWindowWithAUsableClass) {
    const std::string long_class(SystemMetricsCollector::kMaxAppNameBytes + 1, 'x');
    struct Case {
        const char* name;
        X11Snapshot snapshot;
        std::string app;
        std::int32_t pid;
    };
    X11Snapshot panel_then_editor;
    // The first window of the stacking list is taken as the topmost; the non-normal panel there is
    // skipped for the editor below it.
    panel_then_editor.stacking = {window("Panel", 10, false), window("Editor", 20)};
    X11Snapshot unusable_classes;
    // The classes are refused in turn (absent, one byte over kMaxAppNameBytes, empty) until the
    // 255-byte one is taken.
    unusable_classes.stacking = {window(std::nullopt, 10), window(long_class, 11), window("", 12),
                                 window(std::string(255, 'y'), 13)};
    X11Snapshot odd_pids;
    odd_pids.stacking = {window("NoPid", std::nullopt)};
    X11Snapshot huge_pid;
    // 2147483648 is one past the largest int32, so the pid reads 0 while the class is still
    // reported.
    huge_pid.stacking = {window("Huge", 0x80000000LL)};
    X11Snapshot only_active;
    // With no stacking list, the active window is the fallback.
    only_active.active = window("Terminal", 77);
    X11Snapshot nothing_usable;
    nothing_usable.stacking = {window("Dock", 5, false)};
    // Both the stacking list and the active window hold only a non-normal window, so nothing is
    // chosen.
    nothing_usable.active = window("Dock", 5, false);
    const Case cases[] = {
        {"a panel on top is passed over", panel_then_editor, "Editor", 20},
        {"missing, overlong and empty classes are passed over", unusable_classes, std::string(255, 'y'), 13},
        {"a window without a pid", odd_pids, "NoPid", 0},
        {"a pid beyond 32 bits", huge_pid, "Huge", 0},
        {"empty stacking list: the active window", only_active, "Terminal", 77},
        {"nothing qualifies", nothing_usable, "", 0},
        {"an empty display", X11Snapshot{}, "", 0},
    };
    // One proc tree holding only meminfo serves every case; the memory check below shows the
    // window choice does not stop the rest of the collection.
    velmor::testing::TempDir proc;
    proc.write("meminfo", kMeminfo);
    for (const auto& c : cases) {
        auto m = SystemMetricsCollector(proc.path().string(), showing(c.snapshot)).collect();
        EXPECT_EQ(m.active_app, c.app) << c.name;
        EXPECT_EQ(m.active_pid, c.pid) << c.name;
        EXPECT_DOUBLE_EQ(m.memory_total_gb, 16.0) << c.name;  // the rest is filled all the same
    }
}

TEST(SystemMetricsCollector, JsonText) {
    // Doubles print with one decimal even when zero, and the members come in this fixed order.
    EXPECT_EQ(SystemMetricsCollector::to_json(SystemMetrics{}),
              R"({"cpu_percent":0.0,"memory_used_gb":0.0,"memory_total_gb":0.0,"active_app":"","active_pid":0,)"
              R"("uptime_seconds":0,"top_processes":[]})");

    SystemMetrics m;
    m.cpu_percent = 12.345;
    // NaN and infinity print as 0.0, since JSON has no text for either.
    m.memory_used_gb = std::numeric_limits<double>::quiet_NaN();
    m.memory_total_gb = std::numeric_limits<double>::infinity();
    m.active_app = "Safari \"beta\"\n";
    m.active_pid = 321;
    m.uptime_seconds = 99;
    // Rounding is to one decimal: 12.345 gives 12.3, 2.26 gives 2.3, 10.06 gives 10.1 and 0.04
    // gives 0.0. Quotes, newlines and backslashes in names are escaped.
    m.top_processes = {{"a\\b", 1, 2.26, 10.06}, {"c", 2, 0.0, 0.04}};
    EXPECT_EQ(SystemMetricsCollector::to_json(m),
              R"({"cpu_percent":12.3,"memory_used_gb":0.0,"memory_total_gb":0.0,"active_app":"Safari \"beta\"\n",)"
              R"("active_pid":321,"uptime_seconds":99,"top_processes":[{"name":"a\\b","pid":1,"cpu_percent":2.3,)"
              R"("memory_mb":10.1},{"name":"c","pid":2,"cpu_percent":0.0,"memory_mb":0.0}]})");
}

TEST(SystemMetricsCollector, LiveMachineGivesAPlausibleReading) {
    // The default collector reads the running machine, so only bounds and ordering are checked,
    // not exact figures.
    auto m = SystemMetricsCollector().collect();
    EXPECT_GT(m.memory_total_gb, 0.0);
    EXPECT_GE(m.memory_total_gb, m.memory_used_gb);
    EXPECT_GT(m.uptime_seconds, 0);
    EXPECT_GE(m.cpu_percent, 0.0);
    EXPECT_LE(m.cpu_percent, 100.0);
    // This test program itself has run long enough or holds enough memory to
    // be a candidate on most machines; whatever is listed is ordered.
    EXPECT_LE(m.top_processes.size(), SystemMetricsCollector::kMaxTopProcesses);
    for (std::size_t i = 1; i < m.top_processes.size(); ++i)
        EXPECT_GE(m.top_processes[i - 1].cpu_percent, m.top_processes[i].cpu_percent);
    for (const auto& p : m.top_processes) {
        EXPECT_GT(p.pid, 0);
        EXPECT_FALSE(p.name.empty());
    }
}
