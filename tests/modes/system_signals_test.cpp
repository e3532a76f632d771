// Thermal level, crash reports from a fixture HOME and system folder, disk
// space, and the change callback.

#include "modes/system_signals.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "support/manual_clock.h"
#include "support/temp_dir.h"

namespace velmor {
namespace {

namespace fs = std::filesystem;

// The level comes from the hottest readable zone, measured against that zone's own trips, each
// reached at or above its temperature: active 1, passive 2, hot 3, critical 4. It is 0 when no
// known trip is reached or there are none, and -1 when no zone has a temperature.
TEST(ThermalLevelTest, HottestZoneAgainstItsTrips) {
    using Z = platform::ThermalZone;
    std::vector<platform::TripPoint> trips = {{"active", 50000}, {"passive", 70000}, {"hot", 85000}, {"critical", 95000}};
    struct Case {
        const char* name;
        std::vector<Z> zones;
        int level;
    } cases[] = {
        {"no zones", {}, -1},
        {"no readable temperature", {Z{"z0", std::nullopt, trips}}, -1},
        {"below every trip", {Z{"z0", 40000, trips}}, 0},
        {"no trips", {Z{"z0", 99000, {}}}, 0},
        {"at active", {Z{"z0", 50000, trips}}, 1},
        {"past passive", {Z{"z0", 71000, trips}}, 2},
        {"at hot", {Z{"z0", 85000, trips}}, 3},
        {"past critical", {Z{"z0", 120000, trips}}, 4},
        {"unknown trip type", {Z{"z0", 120000, {{"weird", 1000}}}}, 0},
        {"hottest zone counts", {Z{"z0", 40000, trips}, Z{"z1", std::nullopt, trips}, Z{"z2", 86000, trips}}, 3},
    };
    for (const auto& c : cases) EXPECT_EQ(thermal_level_from(c.zones), c.level) << c.name;
}

// A trailing hyphen followed by digit groups of four, two, two and six is dropped. The stem stays
// whole when nothing would remain, when the last group is short or not all digits, or when the
// separator is not a hyphen.
TEST(CrashNameTest, DropsTheTrailingDateStamp) {
    struct Case {
        const char* stem;
        const char* name;
    } cases[] = {
        {"Safari-2026-12-14-101010", "Safari"},
        {"my-app-2026-12-14-101010", "my-app"},
        {"-2026-12-14-101010", "-2026-12-14-101010"},  // nothing would remain
        {"Safari-2026-12-14-10101", "Safari-2026-12-14-10101"},
        {"Safari-2026-12-14-10101x", "Safari-2026-12-14-10101x"},
        {"Safari_2026-12-14-101010", "Safari_2026-12-14-101010"},
        {"Safari", "Safari"},
    };
    for (const auto& c : cases) EXPECT_EQ(crash_process_name(c.stem), c.name) << c.stem;
}

class SignalsFixture : public ::testing::Test {
protected:
    // HOME points at a temp dir because user reports are read under it; the system folder and the
    // thermal root are temp dirs too, and the disk source is a path that does not exist.
    void SetUp() override {
        const char* old = std::getenv("HOME");
        if (old) saved_home = old;
        // Whether HOME was set is kept apart from its value, so TearDown can unset it rather than
        // set it empty.
        had_home = old != nullptr;
        ::setenv("HOME", home.path().c_str(), 1);
        auto now = std::chrono::system_clock::now();
        now_s = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
        // The clock holds whole seconds of real time, so a report whose modification time is set
        // to now_s minus age_s is exactly age_s old to the collector.
        clock.set_now_ns(static_cast<std::uint64_t>(now_s) * 1'000'000'000ULL);
        collector.set_sources(sys.path().string(), "/no/such/volume", system.path().string(), clock);
    }
    void TearDown() override {
        if (had_home) {
            ::setenv("HOME", saved_home.c_str(), 1);
        } else {
            ::unsetenv("HOME");
        }
    }
    // A report in the user's folder (or the system's), modified `age_s` ago.
    std::string report(const std::string& name, std::int64_t age_s, bool in_system = false) {
        const testing::TempDir& base = in_system ? system : home;
        // System reports sit at the root of the system folder, user reports under
        // Library/Logs/DiagnosticReports in HOME.
        std::string rel = in_system ? name : "Library/Logs/DiagnosticReports/" + name;
        std::string path = base.write(rel, "{}");
        struct timespec times[2];
        times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(now_s - age_s);
        times[0].tv_nsec = times[1].tv_nsec = 0;
        ::utimensat(AT_FDCWD, path.c_str(), times, 0);
        return path;
    }

    testing::TempDir home, system, sys;
    testing::ManualClock clock;
    SystemSignalsCollector collector;
    std::int64_t now_s = 0;
    std::string saved_home;
    bool had_home = false;
};

// Four reports count: the spin, ips, hang and crash files, up to 3599 s old. The .panic file, the
// one older than an hour, the file without an extension and the directory are left out, and the
// rest come newest first.
TEST_F(SignalsFixture, CrashReportsOfTheLastHourNewestFirst) {
    std::string safari = report("Safari-2026-12-14-101010.ips", 600);
    report("kernel.spin", 60, true);
    report("Mail.crash", 3599);
    report("Notes.hang", 1200);
    report("panic-full.panic", 10);
    report("old.crash", 61 * 60);
    report("README", 10);
    fs::create_directories(home.path() / "Library/Logs/DiagnosticReports/dir");

    auto signals = collector.collect();
    ASSERT_EQ(signals.crashes.size(), 4u);
    EXPECT_EQ(signals.crashes[0].process_name, "kernel");
    // kind is the file extension, and process_name is the stem with its stamp dropped.
    EXPECT_EQ(signals.crashes[0].kind, "spin");
    EXPECT_EQ(signals.crashes[1].process_name, "Safari");
    EXPECT_EQ(signals.crashes[1].kind, "ips");
    EXPECT_EQ(signals.crashes[1].path, safari);
    // time_ms is the modification time in milliseconds.
    EXPECT_EQ(signals.crashes[1].time_ms, (now_s - 600) * 1000);
    EXPECT_EQ(signals.crashes[2].process_name, "Notes");
    EXPECT_EQ(signals.crashes[3].process_name, "Mail");
    EXPECT_EQ(signals.disk_total_bytes, 0u) << "an unreadable volume reads as not known";
    // The fixture sys tree has no thermal zones yet.
    EXPECT_EQ(signals.thermal_level, -1);
}

TEST_F(SignalsFixture, KeepsTheFiftyNewest) {
    // Ages run from 10 to 69 s, so app0 is newest and the ten oldest, app50 to app59, are dropped.
    for (int i = 0; i < 60; ++i) report("app" + std::to_string(i) + ".ips", 10 + i);
    auto signals = collector.collect();
    ASSERT_EQ(signals.crashes.size(), 50u);
    EXPECT_EQ(signals.crashes.front().process_name, "app0");
    EXPECT_EQ(signals.crashes.back().process_name, "app49");
}

// Without HOME, or with it empty, even the system folder's report is not listed.
TEST_F(SignalsFixture, NoHomeNoReportsAtAll) {
    report("Safari.ips", 10);
    report("kernel.spin", 10, true);
    ::unsetenv("HOME");
    EXPECT_TRUE(collector.collect().crashes.empty());
    ::setenv("HOME", "", 1);
    EXPECT_TRUE(collector.collect().crashes.empty());
}

// The first reading, 40000 and below the passive trip, is stored as level 0. 72000 passes passive
// for level 2, and then a new report makes one crash.
TEST_F(SignalsFixture, CallbackOnChangeOnly) {
    sys.write("class/thermal/thermal_zone0/temp", "40000\n");
    sys.write("class/thermal/thermal_zone0/trip_point_0_type", "passive\n");
    sys.write("class/thermal/thermal_zone0/trip_point_0_temp", "70000\n");
    std::vector<SystemSignals> seen;
    std::mutex m;
    collector.start([&](const SystemSignals& s) {
        std::lock_guard lock(m);
        seen.push_back(s);
    });
    EXPECT_EQ(collector.last_signals().thermal_level, 0);
    collector.poll_once();
    // Replaced whole: the collector's own thread may be reading it meanwhile.
    sys.replace("class/thermal/thermal_zone0/temp", "72000\n");
    collector.poll_once();
    report("Safari.ips", 10);
    collector.poll_once();
    collector.poll_once();
    collector.stop();
    std::lock_guard lock(m);
    // The root volume is real and its free bytes move while other programs
    // write, which rightly calls back too: judge only thermal and crash changes.
    std::vector<SystemSignals> changes;
    int thermal = 0;
    std::size_t crashes = 0;
    for (const auto& s : seen) {
        // Skips callbacks where neither the thermal level nor the crash count moved from the last
        // change kept.
        if (s.thermal_level == thermal && s.crashes.size() == crashes) continue;
        thermal = s.thermal_level;
        crashes = s.crashes.size();
        changes.push_back(s);
    }
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes[0].thermal_level, 2);
    EXPECT_EQ(changes[1].crashes.size(), 1u);
}

TEST(SystemSignalsLiveTest, DiskFiguresOfTheRootVolume) {
    SystemSignalsCollector collector;
    auto signals = collector.collect();
    struct statvfs st {};
    ASSERT_EQ(::statvfs("/", &st), 0);
    // Total bytes are the fragment size times the block count of the root volume.
    EXPECT_EQ(signals.disk_total_bytes, static_cast<std::uint64_t>(st.f_frsize) * st.f_blocks);
    EXPECT_GT(signals.disk_free_bytes, 0u);
    std::error_code ec;
    bool any_zone = false;
    for (const auto& e : fs::directory_iterator("/sys/class/thermal", ec)) {
        any_zone |= e.path().filename().string().starts_with("thermal_zone");
    }
    // Without thermal zones on this machine the level must read as not known; with them, any level
    // is accepted.
    if (!any_zone) {
        EXPECT_EQ(signals.thermal_level, -1);
    }
}

}  // namespace
}  // namespace velmor
