// Reader of /sys/class/thermal/thermal_zone*.

#include "platform/thermal_zones.h"

#include <algorithm>
#include <filesystem>

#include "platform/power_sources.h"

namespace velmor::platform {

std::vector<ThermalZone> read_thermal_zones(const std::string& sys_root) {
    std::vector<ThermalZone> out;
    std::string base = sys_root + "/class/thermal/";
    std::vector<std::string> names;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (name.starts_with("thermal_zone")) names.push_back(std::move(name));
    }
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
        std::string dir = base + name + "/";
        ThermalZone zone;
        zone.name = name;
        if (auto line = read_sysfs_line(dir + "temp")) zone.temperature = parse_sysfs_integer(*line);
        // Trip points are numbered from 0 without gaps.
        for (int i = 0; i < 64; ++i) {
            std::string stem = dir + "trip_point_" + std::to_string(i) + "_";
            auto type = read_sysfs_line(stem + "type");
            if (!type) break;
            auto temp_line = read_sysfs_line(stem + "temp");
            auto temp = temp_line ? parse_sysfs_integer(*temp_line) : std::nullopt;
            if (temp) zone.trips.push_back({*type, *temp});
        }
        out.push_back(std::move(zone));
    }
    return out;
}

}  // namespace velmor::platform
