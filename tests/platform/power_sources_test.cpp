// Power supplies, lid, thermal zones and disk space as read from fixture trees
// and from this machine.

#include "platform/power_sources.h"

#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include "platform/disk_space.h"
#include "platform/thermal_zones.h"
#include "support/temp_dir.h"

namespace velmor::platform {
namespace {

// Only a whole decimal integer parses, with surrounding blanks and a trailing newline allowed. An
// empty text, a unit suffix, a word, a fraction or a value past long long gives nothing.
TEST(SysfsIntegerTest, WholeNumbersOnly) {
    struct Case {
        const char* text;
        std::optional<long long> value;
    } cases[] = {{"87\n", 87}, {" -3 ", -3}, {"", std::nullopt}, {"87%", std::nullopt},
                 {"unknown", std::nullopt}, {"99999999999999999999", std::nullopt}, {"4.5", std::nullopt}};
    for (const auto& c : cases) EXPECT_EQ(parse_sysfs_integer(c.text), c.value) << c.text;
}

// The three supplies come back in name order as bytes compare, so AC comes before BAT0 before
// hidpp. Each field is optional: a missing file or a non-numeric capacity leaves that field empty.
TEST(PowerSuppliesTest, ReadsEveryFieldAndDropsNonNumbers) {
    testing::TempDir sys;
    sys.write("class/power_supply/BAT0/type", "Battery\n");
    sys.write("class/power_supply/BAT0/capacity", "73\n");
    sys.write("class/power_supply/BAT0/status", "Not charging\n");
    sys.write("class/power_supply/AC/type", "Mains\n");
    sys.write("class/power_supply/AC/online", "1\n");
    sys.write("class/power_supply/hidpp/type", "Battery\n");
    sys.write("class/power_supply/hidpp/scope", "Device\n");
    sys.write("class/power_supply/hidpp/capacity", "full\n");

    auto supplies = read_power_supplies(sys.path().string());
    ASSERT_EQ(supplies.size(), 3u);
    EXPECT_EQ(supplies[0].name, "AC");
    EXPECT_EQ(supplies[0].type, "Mains");
    EXPECT_EQ(supplies[0].online, 1);
    EXPECT_FALSE(supplies[0].capacity);
    EXPECT_EQ(supplies[1].name, "BAT0");
    EXPECT_EQ(supplies[1].capacity, 73);
    EXPECT_EQ(supplies[1].status, "Not charging");
    EXPECT_EQ(supplies[2].scope, "Device");
    EXPECT_FALSE(supplies[2].capacity) << "a non-numeric value is absent";

    // A root without a class/power_supply folder yields an empty list rather than an error.
    EXPECT_TRUE(read_power_supplies(sys.file("nothing")).empty());
}

// Each lid state is the word after the state: label, whether blanks or a tab separate them. A file
// without that label is left out of the list.
TEST(LidStatesTest, WordAfterState) {
    testing::TempDir proc;
    proc.write("acpi/button/lid/LID0/state", "state:      closed\n");
    proc.write("acpi/button/lid/LID1/state", "state:\topen\n");
    proc.write("acpi/button/lid/LID2/state", "garbage\n");
    auto states = read_lid_states(proc.path().string());
    EXPECT_EQ(states, (std::vector<std::string>{"closed", "open"}));
    EXPECT_TRUE(read_lid_states(proc.file("none")).empty());
}

// Temperatures are kept as the raw sysfs integers. A trip whose temp is not a number is dropped
// while later trips survive, and a zone whose temperature is unreadable is still listed with that
// value empty. The cooling device is not counted as a zone.
TEST(ThermalZonesTest, TemperaturesAndTrips) {
    testing::TempDir sys;
    sys.write("class/thermal/thermal_zone0/temp", "45000\n");
    sys.write("class/thermal/thermal_zone0/trip_point_0_type", "passive\n");
    sys.write("class/thermal/thermal_zone0/trip_point_0_temp", "80000\n");
    sys.write("class/thermal/thermal_zone0/trip_point_1_type", "critical\n");
    sys.write("class/thermal/thermal_zone0/trip_point_1_temp", "bad\n");
    sys.write("class/thermal/thermal_zone0/trip_point_2_type", "hot\n");
    sys.write("class/thermal/thermal_zone0/trip_point_2_temp", "90000\n");
    sys.write("class/thermal/thermal_zone1/temp", "n/a\n");
    sys.write("class/thermal/cooling_device0/type", "Fan\n");

    auto zones = read_thermal_zones(sys.path().string());
    ASSERT_EQ(zones.size(), 2u);
    EXPECT_EQ(zones[0].temperature, 45000);
    ASSERT_EQ(zones[0].trips.size(), 2u);
    EXPECT_EQ(zones[0].trips[0].type, "passive");
    EXPECT_EQ(zones[0].trips[1].type, "hot");
    EXPECT_EQ(zones[0].trips[1].temperature, 90000);
    EXPECT_FALSE(zones[1].temperature);
}

// The total must equal fragment size times block count from statvfs of the same path, and a
// missing path gives nothing.
TEST(DiskSpaceTest, MatchesStatvfsOfRoot) {
    struct statvfs st {};
    ASSERT_EQ(::statvfs("/", &st), 0);
    auto space = disk_space("/");
    ASSERT_TRUE(space);
    EXPECT_EQ(space->total_bytes, static_cast<std::uint64_t>(st.f_frsize) * st.f_blocks);
    EXPECT_GT(space->total_bytes, 0u);
    EXPECT_LE(space->available_bytes, space->total_bytes);
    EXPECT_FALSE(disk_space("/no/such/folder/here"));
}

}  // namespace
}  // namespace velmor::platform
