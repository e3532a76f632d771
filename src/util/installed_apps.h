// The applications installed on the machine, as the web privacy routes list
// them, and the mapping from a name as a user typed it to the installed name.
#pragma once

#include <string>
#include <vector>

namespace velmor::util {

struct InstalledApp {
    std::string name;  // bundle file name without ".app", letter case as on disk
    std::string path;  // searched folder joined with the bundle's file name
};

// Entries named "<name>.app" in the given folders (not recursive); the first
// folder holding a name (compared ignoring case) wins. Sorted by name, ignoring case.
std::vector<InstalledApp> list_installed_apps_in(const std::vector<std::string>& dirs);

// The standard application folders, and "$HOME/Applications" when HOME is set.
std::vector<InstalledApp> list_installed_apps();

// The installed name matching the given one ignoring case; empty when none does.
std::string resolve_installed_app_name(const std::string& name, const std::vector<InstalledApp>& apps);

}  // namespace velmor::util
