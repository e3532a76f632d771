// Listing of application bundles in the standard application folders.

#include "util/installed_apps.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <unordered_set>

namespace velmor::util {

namespace {

std::string to_lower(const std::string& text) {
    std::string out = text;
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

}  // namespace

std::vector<InstalledApp> list_installed_apps_in(const std::vector<std::string>& dirs) {
    namespace fs = std::filesystem;
    std::vector<InstalledApp> result;
    std::unordered_set<std::string> taken;
    for (const auto& dir : dirs) {
        if (dir.empty()) continue;
        std::error_code ec;
        if (!fs::is_directory(dir, ec)) continue;
        fs::directory_iterator it(dir, ec);
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
            const fs::path& entry = it->path();
            if (entry.extension() != ".app") continue;
            std::string name = entry.stem().string();
            if (name.empty() || name.front() == '.') continue;
            if (!taken.insert(to_lower(name)).second) continue;
            result.push_back({name, (fs::path(dir) / entry.filename()).string()});
        }
    }
    // Names are unique ignoring case, so this order is total.
    std::sort(result.begin(), result.end(), [](const InstalledApp& a, const InstalledApp& b) {
        return to_lower(a.name) < to_lower(b.name);
    });
    return result;
}

std::vector<InstalledApp> list_installed_apps() {
    std::vector<std::string> dirs = {"/Applications", "/Applications/Utilities", "/System/Applications",
                                     "/System/Applications/Utilities"};
    if (const char* home = std::getenv("HOME"); home && *home) dirs.push_back(std::string(home) + "/Applications");
    return list_installed_apps_in(dirs);
}

std::string resolve_installed_app_name(const std::string& name, const std::vector<InstalledApp>& apps) {
    if (name.empty()) return "";
    const std::string wanted = to_lower(name);
    for (const auto& app : apps) {
        if (to_lower(app.name) == wanted) return app.name;
    }
    return "";
}

}  // namespace velmor::util
