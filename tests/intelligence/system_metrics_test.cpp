#include "intelligence/orchestration/system_metrics.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

using velmor::intelligence::SystemMetricsCollector;

namespace {

constexpr const char* kStat =
    "cpu  300 100 100 500 40 0 7 0 0 0\n"
    "cpu0 150 50 50 250 20 0 3 0 0 0\n"
    "intr 12345\n";

constexpr const char* kMeminfo =
    "MemTotal:       16777216 kB\n"
    "MemFree:         1048576 kB\n"
    "MemAvailable:    4194304 kB\n"
    "Buffers:          100000 kB\n";

}  // namespace

TEST(SystemMetricsCollector, ReadsCpuMemoryAndUptimeFromTheProcTree) {
    velmor::testing::TempDir proc;
    proc.write("stat", kStat);
    proc.write("meminfo", kMeminfo);
    proc.write("uptime", "3725.91 7000.00\n");

    auto m = SystemMetricsCollector(proc.path().string()).collect();
    // (user + system) / (user + system + idle + nice): iowait and the rest do not count.
    EXPECT_DOUBLE_EQ(m.cpu_percent, 400.0 / 1000.0 * 100.0);
    EXPECT_DOUBLE_EQ(m.memory_total_gb, 16.0);
    EXPECT_DOUBLE_EQ(m.memory_used_gb, 12.0);
    EXPECT_EQ(m.uptime_seconds, 3725u);
    EXPECT_EQ(m.active_app, "");
}

TEST(SystemMetricsCollector, MissingOrDamagedSourcesGiveZeros) {
    struct Case {
        const char* name;
        const char* stat;
        const char* meminfo;
        const char* uptime;
    };
    const Case cases[] = {
        {"nothing", nullptr, nullptr, nullptr},
        {"empty files", "", "", ""},
        {"no aggregate cpu line, garbage", "cpu0 1 2 3 4\n", "MemFree: 5 kB\n", "abc"},
        {"all-zero counters, negative uptime", "cpu  0 0 0 0\n", "MemAvailable: 5 kB\n", "-4.0 1\n"},
    };
    for (const auto& c : cases) {
        velmor::testing::TempDir proc;
        if (c.stat) proc.write("stat", c.stat);
        if (c.meminfo) proc.write("meminfo", c.meminfo);
        if (c.uptime) proc.write("uptime", c.uptime);
        auto m = SystemMetricsCollector(proc.path().string()).collect();
        EXPECT_EQ(m.cpu_percent, 0.0) << c.name;
        EXPECT_EQ(m.memory_total_gb, 0.0) << c.name;
        EXPECT_EQ(m.memory_used_gb, 0.0) << c.name;
        EXPECT_EQ(m.uptime_seconds, 0u) << c.name;
    }
}

TEST(SystemMetricsCollector, LiveMachineGivesAPlausibleReading) {
    auto m = SystemMetricsCollector().collect();
    EXPECT_GT(m.memory_total_gb, 0.0);
    EXPECT_GE(m.memory_total_gb, m.memory_used_gb);
    EXPECT_GT(m.uptime_seconds, 0u);
    EXPECT_GE(m.cpu_percent, 0.0);
    EXPECT_LE(m.cpu_percent, 100.0);
}
