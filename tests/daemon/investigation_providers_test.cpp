// The investigation hooks over a fixture proc tree, fixture power supplies, a
// small graph, and this machine as it is.

#include "daemon/investigation_providers.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "graph/graph_fixture.h"
#include "modes/power_monitor.h"
#include "platform/power_sources.h"
#include "platform/proc_dir.h"
#include "support/fake_proc.h"
#include "support/temp_dir.h"

// The process environment is passed on unchanged to the spawned probe.
extern char** environ;

namespace velmor::daemon {
namespace investigation_providers_test {

// Three applications and one piece of system UI; every measuring window adds
// 60 ms of CPU time to alpha, so each call measures the same figures.
class ProviderProcFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // Ticks per second and the page size come from the running machine, so the fixture's
        // figures convert the same way the code under test converts them.
        ticks = platform::clock_ticks_per_second();
        page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
        // The page count is worked out from bytes, so alpha has 3 MiB whatever the page size: with
        // 4096-byte pages, 3 × 1048576 / 4096 = 768 pages, read back as 3.0 MB.
        add(50, "/usr/bin/alpha", 400, 3 * 1048576 / page);
        add(51, "/usr/libexec/Dock", 300, 256);
        add(52, "/Applications/Beta.app/Contents/MacOS/Beta", 200, 5 * 1048576 / page);
        add(53, "/usr/bin/gamma", 100, 256);
        source.proc_root = proc.root();
        // The provider's waits go through this hook, which sleeps for no time and only moves
        // alpha's CPU time forward; 6 × ticks / 100 is 6 ticks at 100 ticks per second.
        source.sleep = [this](std::chrono::milliseconds) {
            alpha_ticks += 6 * ticks / 100;
            // Alpha's stat is rewritten with the new total and the same start time, so each
            // measuring window sees the same amount added.
            proc.set_stat(50, "alpha", 1, alpha_ticks, 0, 400);
        };
    }
    // Each process starts with no CPU time, and its name comes from the last part of its
    // executable path, not from the name field in its stat.
    void add(int pid, const std::string& exe, std::uint64_t start, std::uint64_t pages) {
        proc.set_stat(pid, "n", 1, 0, 0, start);
        proc.set_statm(pid, pages);
        proc.set_exe(pid, exe);
    }
    testing::FakeProc proc;
    darwin::ProcStatsSource source;
    std::uint64_t ticks = 100;
    std::uint64_t page = 4096;
    std::uint64_t alpha_ticks = 0;
};

// The provider's list must match the statistics source entry by entry, in the same order; only
// three of the four fixture processes appear, and Dock does not.
TEST_F(ProviderProcFixture, ProcessListIsTheStatisticsInTheirOrder) {
    const std::vector<darwin::ProcStats> want = darwin::all_process_stats(source);
    const std::vector<intelligence::ProcessStats> got = make_process_list_provider(source)();
    ASSERT_EQ(want.size(), 3u);
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].name, want[i].name);
        EXPECT_EQ(got[i].pid, want[i].pid);
        EXPECT_DOUBLE_EQ(got[i].cpu_percent, want[i].cpu_percent);
        EXPECT_DOUBLE_EQ(got[i].memory_mb, want[i].memory_mb);
    }
    EXPECT_EQ(got[0].name, "alpha");
    // Alpha is the only process given CPU time in a window, which it reports as 50%.
    EXPECT_DOUBLE_EQ(got[0].cpu_percent, 50.0);
    EXPECT_DOUBLE_EQ(got[0].memory_mb, 3.0);
    EXPECT_EQ(got[1].name, "Beta");
    EXPECT_EQ(got[1].pid, 52);
    EXPECT_DOUBLE_EQ(got[1].memory_mb, 5.0);
    EXPECT_EQ(got[2].name, "gamma");
}

// "beta" finds the process named Beta, so the match ignores case; with no CPU time added, Beta's
// usage reads zero.
TEST_F(ProviderProcFixture, AppStatsAreTheLookupByName) {
    const AppStatsProvider provider = make_app_stats_provider(source);
    const intelligence::AppStats beta = provider("beta");
    EXPECT_TRUE(beta.found);
    EXPECT_EQ(beta.pid, 52);
    EXPECT_DOUBLE_EQ(beta.memory_mb, 5.0);
    EXPECT_DOUBLE_EQ(beta.cpu_percent, 0.0);
    // Dock is in the fixture tree but is not found, like a name that matches nothing or an empty
    // name; a miss reports pid 0.
    for (const char* absent : {"Dock", "nothing-like-it", ""}) {
        const intelligence::AppStats none = provider(absent);
        EXPECT_FALSE(none.found) << absent;
        EXPECT_EQ(none.pid, 0) << absent;
    }
}

TEST(InvestigationProvidersMachine, ThisProcessIsListedWithPlausibleFigures) {
    // The name the list should show is taken from this test binary's own executable link.
    const std::string own_name = std::filesystem::read_symlink("/proc/self/exe").filename().string();
    const std::vector<intelligence::ProcessStats> list = make_process_list_provider()();
    const intelligence::ProcessStats* self = nullptr;
    for (const intelligence::ProcessStats& p : list) {
        if (p.pid == ::getpid()) self = &p;
        EXPECT_FALSE(p.name.empty());
        EXPECT_GE(p.cpu_percent, 0.0);
        EXPECT_GE(p.memory_mb, 0.0);
    }
    ASSERT_NE(self, nullptr) << "pid " << ::getpid() << " missing among " << list.size();
    EXPECT_EQ(self->name, own_name);
    // The bounds only check that the figure is plausible: more than 1 MB and less than 16 GB.
    EXPECT_GT(self->memory_mb, 1.0);
    EXPECT_LT(self->memory_mb, 16384.0);
}

// The lookup takes the first process whose name matches, so the probe runs
// under a name no sibling test process shares.
TEST(InvestigationProvidersMachine, AppStatsFindARunningProgramByName) {
    velmor::testing::TempDir dir;
    const std::string name = "vprobe" + std::to_string(::getpid());
    const std::string exe = dir.file(name);
    // The copy of sleep under a name made from this process's id gives a probe that no other test
    // process matches.
    std::filesystem::copy_file(std::filesystem::exists("/bin/sleep") ? "/bin/sleep" : "/usr/bin/sleep", exe);
    std::filesystem::permissions(exe, std::filesystem::perms::owner_all);
    pid_t child = 0;
    const char* argv[] = {name.c_str(), "30", nullptr};
    ASSERT_EQ(::posix_spawn(&child, exe.c_str(), nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    // Until the exec is done the child still runs this test program's image.
    intelligence::AppStats app;
    // Up to 50 tries, 20 ms apart, allow about one second for the child to exec into its new
    // image.
    for (int i = 0; i < 50 && !app.found; ++i) {
        app = make_app_stats_provider()(name);
        if (!app.found) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_TRUE(app.found);
    EXPECT_EQ(app.pid, child);
    EXPECT_GT(app.memory_mb, 0.0);
    EXPECT_GE(app.cpu_percent, 0.0);
}

class SummaryFixture : public ::testing::Test, public velmor::testing::GraphFixture {
protected:
    velmor::testing::TempDir sys, acpi;
    PowerMonitor power;
    // Both power roots point at empty temporary directories, so there is no supply until a test
    // writes one.
    void SetUp() override { power.set_roots(sys.path().string(), acpi.path().string()); }
};

TEST_F(SummaryFixture, PowerFiguresAndOpenEdgeCount) {
    using velmor::testing::kT0;
    const std::uint64_t a = entity(10, "chrome");
    const std::uint64_t b = entity(11, "slack");
    const std::uint64_t c = entity(12, "git");
    // Of the four edges, the spawn is not open and the a–c block is closed at kT0 + 5, which
    // leaves the a–b block and the b–c feed as the two open edges.
    add(a, b, EdgeType::BLOCKS, 1, kT0);
    add(b, c, EdgeType::FEEDS, 2, kT0);
    add(a, b, EdgeType::SPAWNS, 4, kT0);  // a spawn ends where it starts
    add(a, c, EdgeType::BLOCKS, 3, kT0);
    g().close_edge_by_entities(a, c, EdgeType::BLOCKS, 3, kT0 + 5);

    const SystemSummaryProvider provider = make_system_summary_provider(power, g());
    intelligence::SystemSummary s = provider();
    // With no power supply at all, the battery reads -1 and charging reads true.
    EXPECT_EQ(s.battery_percent, -1.0);  // no supply in the fixture
    EXPECT_TRUE(s.charging);
    EXPECT_EQ(s.process_count, 3u);
    EXPECT_EQ(s.open_edge_count, 2u);

    // A battery at 57% that is discharging, with mains offline, is read back as 57 and not
    // charging.
    sys.write("class/power_supply/BAT0/type", "Battery\n");
    sys.write("class/power_supply/BAT0/capacity", "57\n");
    sys.write("class/power_supply/BAT0/status", "Discharging\n");
    sys.write("class/power_supply/AC/type", "Mains\n");
    sys.write("class/power_supply/AC/online", "0\n");
    s = provider();
    EXPECT_EQ(s.battery_percent, 57.0);
    EXPECT_FALSE(s.charging);
}

TEST_F(SummaryFixture, GraphHeldByAWriterCostsOnlyTheCounts) {
    entity(10, "chrome");
    sys.write("class/power_supply/BAT0/type", "Battery\n");
    sys.write("class/power_supply/BAT0/capacity", "80\n");
    // A writer holds the graph's lock, so with a 20 ms limit the provider gives zero counts but
    // still reads the battery.
    std::unique_lock<GraphMutex> writer(g().mutex);
    const intelligence::SystemSummary s =
        make_system_summary_provider(power, g(), std::chrono::milliseconds(20))();
    EXPECT_EQ(s.battery_percent, 80.0);
    EXPECT_EQ(s.process_count, 0u);
    EXPECT_EQ(s.open_edge_count, 0u);
}

TEST(InvestigationProvidersMachine, BatteryUnknownWithoutSupplies) {
    std::error_code ec;
    bool any_battery = false;
    for (const auto& entry : std::filesystem::directory_iterator("/sys/class/power_supply", ec)) {
        const std::optional<std::string> type = platform::read_sysfs_line((entry.path() / "type").string());
        if (type && *type == "Battery") any_battery = true;
    }
    // The test can only expect an unknown battery on a machine whose sysfs lists no battery.
    if (any_battery) GTEST_SKIP() << "this machine has a battery";
    PowerMonitor power;
    velmor::testing::GraphFixture graph;
    EXPECT_EQ(make_system_summary_provider(power, graph.g())().battery_percent, -1.0);
}

}  // namespace investigation_providers_test
}  // namespace velmor::daemon
