// The applications installed on the machine, as the web privacy routes list
// them, and the mapping from a name as a user typed it to the installed name.
// Application bundles are looked for as on a Mac; on Linux the desktop entries
// of the XDG data folders count as installed applications too.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::util {

struct InstalledApp {
    std::string name;  // bundle file name without ".app", or a desktop entry's Name=
    std::string path;  // searched folder joined with the bundle's or entry's file name
};

// A desktop entry larger than this is not an application's launcher; it is skipped.
inline constexpr std::size_t kMaxDesktopEntryBytes = 64 * 1024;

// Entries named "<name>.app" in bundle_dirs, then desktop entries ("*.desktop"
// with Type=Application, not Hidden=true) in desktop_dirs; neither searched
// recursively. The first folder holding a name (compared ignoring ASCII case)
// wins, bundle folders before desktop folders and files of one folder in byte
// order of their names. Sorted by name, ignoring case.
std::vector<InstalledApp> list_installed_apps_in(const std::vector<std::string>& bundle_dirs,
                                                 const std::vector<std::string>& desktop_dirs = {});

// The application name a desktop entry shows: Name= of its [Desktop Entry]
// group when its Type is Application and it is not Hidden; nothing otherwise.
std::optional<std::string> desktop_entry_app_name(std::string_view text);

// The "applications" folders of $XDG_DATA_HOME (default ~/.local/share) and of
// each $XDG_DATA_DIRS folder (default /usr/local/share:/usr/share), in that
// order. Relative folders are ignored, as the base directory rules ask.
std::vector<std::string> desktop_entry_dirs();

// The standard bundle folders, "$HOME/Applications" when HOME is set, and the
// desktop entry folders.
std::vector<InstalledApp> list_installed_apps();

// The installed name matching the given one ignoring case; empty when none does.
std::string resolve_installed_app_name(const std::string& name, const std::vector<InstalledApp>& apps);

}  // namespace velmor::util
