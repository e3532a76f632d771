// Power supplies and the lid switch as the kernel shows them: the Linux stand-in
// for the IOKit power-source list. Roots are parameters so tests can point them
// at fixture trees. Values are reported as read; callers decide what they mean.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace velmor::platform {

struct PowerSupply {
    std::string name;                 // folder name, e.g. "BAT0", "AC"
    std::string type;                 // "Battery", "Mains", "USB", ... (empty when unreadable)
    std::string scope;                // "Device" for peripherals' batteries, else empty
    std::string status;               // "Charging", "Discharging", "Full", "Not charging", ...
    std::optional<int> capacity;      // percent; absent when missing or not a number
    std::optional<int> online;        // 0 or 1; absent when missing or not a number
};

// Every entry of "<sys_root>/class/power_supply", sorted by name.
std::vector<PowerSupply> read_power_supplies(const std::string& sys_root = "/sys");

// The word after "state:" in each "<proc_root>/acpi/button/lid/*/state"
// ("open", "closed"), sorted by lid name; unreadable lids are left out.
std::vector<std::string> read_lid_states(const std::string& proc_root = "/proc");

// A whole decimal number from sysfs text (surrounding blanks and one newline
// allowed); nothing for anything else.
std::optional<long long> parse_sysfs_integer(const std::string& text);

// First line of a small sysfs file without its newline; nothing when unreadable.
std::optional<std::string> read_sysfs_line(const std::string& path);

}  // namespace velmor::platform
