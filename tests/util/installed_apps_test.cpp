#include "util/installed_apps.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_dir.h"

namespace fs = std::filesystem;
using velmor::util::InstalledApp;
using velmor::util::list_installed_apps_in;
using velmor::util::resolve_installed_app_name;

namespace {

std::vector<std::string> names(const std::vector<InstalledApp>& apps) {
    std::vector<std::string> out;
    for (const auto& a : apps) out.push_back(a.name);
    return out;
}

}  // namespace

TEST(InstalledApps, ListsBundlesFirstFolderWinsSortedIgnoringCase) {
    velmor::testing::TempDir tmp;
    const std::string first = tmp.file("Applications");
    const std::string second = tmp.file("Utilities");
    for (const char* dir : {"Applications/Notes.app", "Applications/zoom.app", "Applications/Safari.app",
                            "Utilities/notes.app", "Utilities/Terminal.app", "Utilities/Safari Beta.app"}) {
        fs::create_directories(tmp.path() / dir);
    }
    // Not applications: wrong extension case, hidden, bare extension, other extension.
    for (const char* file : {"Applications/Mail.App", "Applications/.Hidden.app", "Applications/.app",
                             "Applications/Readme.txt"}) {
        tmp.write(file, "");
    }
    // A plain file named like a bundle still counts.
    tmp.write("Utilities/Script.app", "");

    auto apps = list_installed_apps_in({"", tmp.file("missing"), tmp.write("afile", ""), first, second});
    EXPECT_EQ(names(apps), (std::vector<std::string>{"Notes", "Safari", "Safari Beta", "Script", "Terminal", "zoom"}));
    ASSERT_FALSE(apps.empty());
    EXPECT_EQ(apps[0].path, first + "/Notes.app");
    EXPECT_EQ(apps[3].path, second + "/Script.app");
}

TEST(InstalledApps, ResolvesTheInstalledSpelling) {
    const std::vector<InstalledApp> apps = {{"Safari", "/Applications/Safari.app"},
                                            {"zoom.us", "/Applications/zoom.us.app"}};
    struct Case { const char* typed; const char* resolved; };
    const Case cases[] = {{"safari", "Safari"}, {"SAFARI", "Safari"}, {"Zoom.US", "zoom.us"},
                          {"Safar", ""},        {"", ""},             {"Mail", ""}};
    for (const auto& c : cases) EXPECT_EQ(resolve_installed_app_name(c.typed, apps), c.resolved) << c.typed;
    EXPECT_EQ(resolve_installed_app_name("safari", {}), "");
}
