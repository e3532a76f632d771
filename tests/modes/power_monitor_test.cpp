// Power state from fixture supplies and lids, the change callback, and this
// machine's reading.

#include "modes/power_monitor.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_dir.h"

namespace velmor {
namespace {

// Builds a battery supply named BAT0 with the given capacity and status, an empty third field and
// no online value; the peripheral case below puts "Device" in that third field, and the battery is
// then ignored.
platform::PowerSupply battery(std::optional<int> capacity, std::string status) {
    return {"BAT0", "Battery", "", std::move(status), capacity, std::nullopt};
}
// Builds an external supply named AC of the given type whose only reading is the online value;
// nullopt stands for an unreadable value.
platform::PowerSupply external(std::string type, std::optional<int> online) {
    return {"AC", std::move(type), "", "", std::nullopt, online};
}

// The cases fix three rules. battery_percent is -1 unless a non-peripheral battery reports a
// capacity. on_ac follows a listed external supply, and an unreadable online value counts as off;
// with no external supply listed, only a Discharging battery means off mains. Any closed lid makes
// lid_open false, and nothing listed gives -1, true, true.
TEST(PowerStateTest, FromSuppliesAndLids) {
    struct Case {
        const char* name;
        std::vector<platform::PowerSupply> supplies;
        std::vector<std::string> lids;
        PowerState want;
    } cases[] = {
        {"nothing listed", {}, {}, {-1, true, true}},
        {"desktop on mains", {external("Mains", 1)}, {}, {-1, true, true}},
        {"battery without capacity, mains off", {battery(std::nullopt, "Discharging"), external("Mains", 0)}, {}, {-1, false, true}},
        {"full battery plugged in, not charging", {battery(100, "Not charging"), external("Mains", 1)}, {}, {100, true, true}},
        {"unplugged", {battery(40, "Discharging"), external("Mains", 0)}, {}, {40, false, true}},
        {"charging over USB", {battery(55, "Charging"), external("USB", 1)}, {}, {55, true, true}},
        {"mains online value unreadable", {battery(55, "Discharging"), external("Mains", std::nullopt)}, {}, {55, false, true}},
        {"no external listed, discharging", {battery(80, "Discharging")}, {}, {80, false, true}},
        {"no external listed, charging", {battery(80, "Charging")}, {}, {80, true, true}},
        {"no external listed, no status", {battery(80, "")}, {}, {80, true, true}},
        {"peripheral battery only", {{"hidpp", "Battery", "Device", "Discharging", 10, std::nullopt}}, {}, {-1, true, true}},
        {"lid closed", {}, {"closed"}, {-1, true, false}},
        {"one of two lids closed", {}, {"open", "closed"}, {-1, true, false}},
        {"lid open", {}, {"open"}, {-1, true, true}},
    };
    // Each field is compared on its own, with the case name streamed so a failure names its case.
    for (const auto& c : cases) {
        PowerState got = power_state_from(c.supplies, c.lids);
        EXPECT_EQ(got.battery_percent, c.want.battery_percent) << c.name;
        EXPECT_EQ(got.on_ac, c.want.on_ac) << c.name;
        EXPECT_EQ(got.lid_open, c.want.lid_open) << c.name;
    }
}

// The monitor reads fixture trees through set_roots instead of the real sys and proc roots. The
// capacity drop from 90 to 89 gives the first callback and closing the lid the second; the last
// poll finds nothing new, so exactly two are seen.
TEST(PowerMonitorTest, CallbackOnlyOnChange) {
    testing::TempDir sys, proc;
    sys.write("class/power_supply/BAT0/type", "Battery\n");
    sys.write("class/power_supply/BAT0/capacity", "90\n");
    sys.write("class/power_supply/BAT0/status", "Discharging\n");
    sys.write("class/power_supply/AC/type", "Mains\n");
    sys.write("class/power_supply/AC/online", "0\n");
    proc.write("acpi/button/lid/LID0/state", "state:      open\n");

    PowerMonitor monitor;
    monitor.set_roots(sys.path().string(), proc.path().string());
    std::vector<PowerState> seen;
    std::mutex m;
    // The callback can run on the monitor's own thread as well as from poll_once on this one, so
    // seen is guarded by the mutex.
    monitor.start([&](const PowerState& s) {
        std::lock_guard lock(m);
        seen.push_back(s);
    });
    // The first reading is stored, not reported; the thread's first poll finds
    // nothing new.
    EXPECT_EQ(monitor.last_state(), (PowerState{90, false, true}));
    monitor.poll_once();

    // Replaced whole: the monitor's own thread may be reading them meanwhile.
    sys.replace("class/power_supply/BAT0/capacity", "89\n");
    monitor.poll_once();
    proc.replace("acpi/button/lid/LID0/state", "state:      closed\n");
    monitor.poll_once();
    monitor.poll_once();
    // Stopping before reading seen leaves no thread to append meanwhile.
    monitor.stop();
    std::lock_guard lock(m);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], (PowerState{89, false, true}));
    EXPECT_EQ(seen[1], (PowerState{89, false, false}));
}

TEST(PowerMonitorTest, ThisMachineWithoutSupplies) {
    std::error_code ec;
    // With the error code overload, a missing folder yields the end iterator, so a machine without
    // it counts as having no supply.
    bool any_supply = std::filesystem::directory_iterator("/sys/class/power_supply", ec) != std::filesystem::directory_iterator();
    bool any_lid = std::filesystem::exists("/proc/acpi/button/lid", ec);
    if (any_supply || any_lid) GTEST_SKIP() << "this machine has power supplies or a lid";
    PowerMonitor monitor;
    EXPECT_EQ(monitor.current(), (PowerState{-1, true, true}));
}

}  // namespace
}  // namespace velmor
