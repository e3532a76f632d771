// Thermal zones and their trip points as the kernel shows them under
// /sys/class/thermal: the Linux stand-in for the thermal-pressure notification.
// Values are reported as read; the level mapping is the caller's.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace velmor::platform {

struct TripPoint {
    std::string type;       // "critical", "hot", "passive", "active"
    long long temperature;  // millidegrees Celsius
};

struct ThermalZone {
    std::string name;                        // e.g. "thermal_zone0"
    std::optional<long long> temperature;    // millidegrees; absent when unreadable
    std::vector<TripPoint> trips;            // trips whose type and temperature both read
};

// Every "<sys_root>/class/thermal/thermal_zone*", sorted by name.
std::vector<ThermalZone> read_thermal_zones(const std::string& sys_root = "/sys");

}  // namespace velmor::platform
