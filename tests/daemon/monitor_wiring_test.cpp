// How the daemon joins the monitors to the rest: the system-signals rule and
// the alert log line, the readers the health answer uses, and the health answer
// of the real daemon over its socket.

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "daemon/alert_rules.h"
#include "daemon/monitor_readers.h"
#include "daemon_fixture.h"
#include "ipc/ipc_fixture.h"
#include "modes/power_monitor.h"
#include "modes/proactive_alerts.h"
#include "modes/system_signals.h"
#include "support/manual_clock.h"

namespace velmor::daemon {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// HOME points at a private folder for the whole program, set before main and
// so before any thread.
const TempDir& private_home() {
    // A function-local static, so the folder is made once, on the first call, and lasts until the
    // program ends.
    static TempDir home;
    // The comma expression runs setenv exactly once, while `set` is initialised. The overwrite
    // flag 1 replaces any HOME the test binary inherited.
    static bool set = (::setenv("HOME", home.path().c_str(), 1), true);
    (void)set;
    return home;
}
// This namespace-scope initializer calls private_home during static initialisation. HOME is
// therefore changed before main and before any test starts a thread that could read the
// environment at the same time.
const TempDir& kHome = private_home();

// The message parts of the "Alert" lines in captured output, in order.
std::vector<std::string> alert_lines(const std::string& out) {
    std::vector<std::string> lines;
    const std::string tag = "[INFO] [Alert] ";
    // Searching again from at + 1 finds each later tag in turn. The loop ends when find returns
    // npos.
    for (std::size_t at = out.find(tag); at != std::string::npos; at = out.find(tag, at + 1)) {
        const std::size_t begin = at + tag.size();
        // When the last alert has no trailing newline, find returns npos, and npos - begin is so
        // large that substr stops at the end of the output. For "[INFO] [Alert] X\n", begin is 15,
        // the newline is at 16, and the part is "X".
        lines.push_back(out.substr(begin, out.find('\n', begin) - begin));
    }
    return lines;
}

TEST(SystemSignalsRule, EachSampleIsCheckedWithTheBatteryAndLoggedAsAlerts) {
    // The records are all alike; the cases vary only how many there are.
    auto crashes = [](std::size_t n) { return std::vector<CrashRecord>(n, CrashRecord{"App", "/r/App.ips", 0, "ips"}); };
    // Each row gives a thermal level, a crash count, a battery percent (-1 for unknown) and the
    // alert messages expected, in order. The rows show that 15% alerts but 50% does not.
    struct Case {
        const char* name;
        int thermal;
        std::size_t crash_count;
        int battery;
        std::vector<std::string> expected;
    } cases[] = {
        {"quiet machine", 0, 0, 80, {}},
        {"thermal and battery",
         3,
         0,
         4,
         {"[Thermal Pressure] System thermal pressure is trapping.", "[Low Battery] Battery at 4%."}},
        {"battery at the threshold", 1, 0, 15, {"[Low Battery] Battery at 15%."}},
        {"unknown battery and thermal", -1, 0, -1, {}},
        {"one crash", 0, 1, -1, {"[App Crash Detected] 1 crash report in the last hour."}},
        {"crashes with a hot machine",
         2,
         4,
         50,
         {"[Thermal Pressure] System thermal pressure is heavy.",
          "[App Crash Detected] 4 crash reports in the last hour."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh ProactiveAlerts per case, so nothing raised in an earlier case can show up in
        // this case's captured output.
        ProactiveAlerts alerts;
        init_alerts(alerts);
        alerts.start(log_alert);
        SystemSignals signals;
        signals.thermal_level = c.thermal;
        signals.crashes = crashes(c.crash_count);
        PowerState power;
        power.battery_percent = c.battery;
        // Kept off mains in every case, so only the battery percentage changes between cases.
        power.on_ac = false;
        ::testing::internal::CaptureStdout();
        // Stdout is being captured here, so the lines log_alert prints are collected and compared
        // below.
        check_signals(alerts, signals, power);
        EXPECT_EQ(alert_lines(::testing::internal::GetCapturedStdout()), c.expected);
    }
}

TEST(MonitorReaders, HealthReadingsComeFromTheMonitorsSources) {
    // The same folder HOME points at, so a report under its Library/Logs/DiagnosticReports is a
    // second crash source beside `reports`.
    const TempDir& home = kHome;
    TempDir sys, proc, reports;
    sys.write("class/power_supply/BAT0/type", "Battery\n");
    sys.write("class/power_supply/BAT0/capacity", "42\n");
    sys.write("class/power_supply/BAT0/status", "Discharging\n");
    // The zone reads 72000 against a passive trip point of 70000. The collector turns this into
    // thermal_level 2, checked below.
    sys.write("class/thermal/thermal_zone0/temp", "72000\n");
    sys.write("class/thermal/thermal_zone0/trip_point_0_type", "passive\n");
    sys.write("class/thermal/thermal_zone0/trip_point_0_temp", "70000\n");
    // Written now, so within the last hour.
    reports.write("Mail-2026-12-14-101010.crash", "{}");
    // One .crash in the reports folder and one .hang under HOME; recent_crash_count expects both
    // to be counted.
    home.write("Library/Logs/DiagnosticReports/Notes.hang", "{}");

    PowerMonitor power;
    // The proc root is an empty folder, so the power reading rests on the sys files alone.
    power.set_roots(sys.path().string(), proc.path().string());
    // The manual clock starts at the current wall time, so files written moments ago fall inside
    // the last hour.
    testing::ManualClock clock(static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count()));
    SystemSignalsCollector signals;
    signals.set_sources(sys.path().string(), home.path().string(), reports.path().string(), clock);

    const ipc::PowerReading p = PowerMonitorReader(power).current();
    EXPECT_EQ(p.battery_percent, 42);
    // Follows from the battery's "Discharging" status.
    EXPECT_FALSE(p.on_ac);

    const ipc::SignalsReading s = SignalsCollectorReader(signals).collect();
    EXPECT_EQ(s.thermal_level, 2);
    EXPECT_EQ(s.recent_crash_count, 2u);
    // Storage comes from a real volume, not from the folders above, so only its bounds can be
    // checked.
    EXPECT_GT(s.storage_total_bytes, 0u);
    EXPECT_GT(s.storage_free_bytes, 0u);
    EXPECT_LE(s.storage_free_bytes, s.storage_total_bytes);
}

// The daemon hands its monitors to the socket server: the health answer shows
// the root volume (zero without a signals reader) and the power members.
TEST(MonitorReaders, RealDaemonsHealthAnswerCarriesTheMonitors) {
    testing::VelmordRunner runner;
    const std::string socket_path = runner.home().file(".velmor/velmor.sock");
    std::string reply;
    // The callback runs while the child is alive. It waits for start-up, asks HEALTH once over the
    // socket, then sends SIGTERM so the run ends.
    auto result = runner.run({"-s"}, [&](pid_t pid) {
        ASSERT_TRUE(testing::daemon::wait_started(runner, pid)) << runner.output_so_far();
        reply = testing::round_trip(socket_path, "{\"cmd\":\"HEALTH\"}\n");
        kill(pid, SIGTERM);
    });
    ASSERT_TRUE(result.exited) << result.out;
    // A zero status after SIGTERM means the daemon shut down in an orderly way rather than being
    // killed.
    EXPECT_EQ(result.status, 0) << result.out;
    auto health = testing::parse_reply(reply);
    ASSERT_EQ(health["status"], "ok") << reply;
    EXPECT_GT(health["storage_total_gb"].get<double>(), 0.0) << reply;
    // Only presence is checked, since the host may have no battery.
    EXPECT_TRUE(health.contains("battery_percent")) << reply;
    EXPECT_TRUE(health.contains("is_charging")) << reply;
    // The level must lie in -1..4, whatever the host's thermal state.
    const int level = health["thermal_level"].get<int>();
    EXPECT_GE(level, -1);
    EXPECT_LE(level, 4);
}

}  // namespace
}  // namespace velmor::daemon
