/*
 * Tests how installed applications are found: .app bundles from one list of folders and .desktop
 * entries from a second, merged into one list sorted without regard to case. When two entries have
 * the same name apart from case, the earlier one wins: bundles beat entries, and earlier folders
 * beat later ones. resolve_installed_app_name maps a typed name to the listed spelling,
 * desktop_entry_app_name parses the text of one entry, and desktop_entry_dirs builds the entry
 * folders from HOME, XDG_DATA_HOME and XDG_DATA_DIRS.
 */
#include "util/installed_apps.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <optional>

#include "config/env_guard.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using velmor::util::InstalledApp;
using velmor::util::list_installed_apps_in;
using velmor::util::resolve_installed_app_name;

namespace {

// Keeps only the names, in list order, so a whole expected order can be compared at once.
std::vector<std::string> names(const std::vector<InstalledApp>& apps) {
    std::vector<std::string> out;
    for (const auto& a : apps) out.push_back(a.name);
    return out;
}

}  // namespace

// Notes and notes differ only in case, so the copy in the first folder wins; Safari and Safari
// Beta are different names, and sorting without regard to case puts zoom last.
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

    // An empty string, a missing folder and a plain file come first, showing that unusable folders
    // are skipped before the two real ones.
    auto apps = list_installed_apps_in({"", tmp.file("missing"), tmp.write("afile", ""), first, second});
    EXPECT_EQ(names(apps), (std::vector<std::string>{"Notes", "Safari", "Safari Beta", "Script", "Terminal", "zoom"}));
    ASSERT_FALSE(apps.empty());
    // In the sorted list Notes, Safari, Safari Beta, Script, Terminal, zoom, index 3 is Script,
    // the plain file from the second folder; each path is its folder joined with the full entry
    // name.
    EXPECT_EQ(apps[0].path, first + "/Notes.app");
    EXPECT_EQ(apps[3].path, second + "/Script.app");
}

// Matching is whole-name and case-insensitive and returns the installed spelling; a prefix such as
// Safar, an empty string, an unknown name or an empty list all give an empty string.
TEST(InstalledApps, ResolvesTheInstalledSpelling) {
    const std::vector<InstalledApp> apps = {{"Safari", "/Applications/Safari.app"},
                                            {"zoom.us", "/Applications/zoom.us.app"}};
    struct Case { const char* typed; const char* resolved; };
    const Case cases[] = {{"safari", "Safari"}, {"SAFARI", "Safari"}, {"Zoom.US", "zoom.us"},
                          {"Safar", ""},        {"", ""},             {"Mail", ""}};
    for (const auto& c : cases) EXPECT_EQ(resolve_installed_app_name(c.typed, apps), c.resolved) << c.typed;
    EXPECT_EQ(resolve_installed_app_name("safari", {}), "");
}

namespace {

using velmor::util::desktop_entry_app_name;
using velmor::util::desktop_entry_dirs;

// A minimal entry shown as an application, used both as the plain parse case and as a file in the
// folder test.
constexpr const char* kEditorEntry = "[Desktop Entry]\nType=Application\nName=Text Editor\nExec=editor %F\n";

}  // namespace

TEST(InstalledApps, DesktopEntryNameOnlyForShownApplications) {
    struct Case {
        const char* name;
        const char* text;
        std::optional<std::string> app;
    };
    const Case cases[] = {
        {"plain application", kEditorEntry, "Text Editor"},
        {"spaces around the sign, CRLF lines", "[Desktop Entry]\r\nType = Application\r\nName = Fire Fox \r\n",
         "Fire Fox"},
        {"escaped characters", "[Desktop Entry]\nType=Application\nName=A\\sB\\\\C\n", "A B\\C"},
        {"first of a repeated key", "[Desktop Entry]\nName=One\nName=Two\nType=Application\n", "One"},
        {"comments and blank lines", "# note\n\n[Desktop Entry]\n# Name=Nope\nType=Application\nName=Yes\n", "Yes"},
        {"Hidden=false", "[Desktop Entry]\nType=Application\nName=Shown\nHidden=false\n", "Shown"},
        {"hidden", "[Desktop Entry]\nType=Application\nName=Gone\nHidden=true\n", std::nullopt},
        {"a link, not an application", "[Desktop Entry]\nType=Link\nName=Site\nURL=http://x\n", std::nullopt},
        {"no type", "[Desktop Entry]\nName=Untyped\n", std::nullopt},
        {"only a localised name", "[Desktop Entry]\nType=Application\nName[de]=Editor\n", std::nullopt},
        {"empty name", "[Desktop Entry]\nType=Application\nName=\n", std::nullopt},
        {"name only in an action group",
         "[Desktop Entry]\nType=Application\n[Desktop Action new]\nName=New Window\n", std::nullopt},
        {"keys outside any group", "Type=Application\nName=Loose\n", std::nullopt},
        {"type of another group", "[Desktop Entry]\nName=Half\n[Other]\nType=Application\n", std::nullopt},
        {"not an entry at all", "\x7f" "ELF\x01\x01", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(desktop_entry_app_name(c.text), c.app) << c.name;
}

// Bundles come from the first list and entries from the second. The bundle Firefox beats the entry
// firefox, the local Text Editor beats the system TEXT EDITOR, and of c0 and c1 in one folder c0
// comes first, so calc keeps c0's spelling and path.
TEST(InstalledApps, DesktopEntriesAfterBundlesFirstFolderWins) {
    velmor::testing::TempDir tmp;
    fs::create_directories(tmp.path() / "bundles/Firefox.app");
    const std::string bundles = tmp.file("bundles");
    const std::string local = tmp.file("local");
    const std::string system = tmp.file("system");
    tmp.write("local/firefox.desktop", "[Desktop Entry]\nType=Application\nName=firefox\n");
    tmp.write("local/editor.desktop", kEditorEntry);
    tmp.write("local/gone.desktop", "[Desktop Entry]\nType=Application\nName=Gone\nHidden=true\n");
    // The text is a valid entry, but the .txt extension keeps it out of the list.
    tmp.write("local/notes.txt", kEditorEntry);
    // Over the size cap: not a launcher, whatever it says.
    tmp.write("local/huge.desktop", std::string("[Desktop Entry]\nType=Application\nName=Huge\n") +
                                        std::string(velmor::util::kMaxDesktopEntryBytes, '#'));
    // A FIFO named like an entry must be skipped, not read (it would block).
    ASSERT_EQ(::mkfifo((local + "/pipe.desktop").c_str(), 0600), 0);
    tmp.write("elsewhere/zed.desktop", "[Desktop Entry]\nType=Application\nName=Zed\n");
    // A link to an entry in another folder is read, and the listed path is the link, not its
    // target.
    fs::create_symlink(tmp.file("elsewhere/zed.desktop"), local + "/zed.desktop");
    tmp.write("system/a-editor.desktop", "[Desktop Entry]\nType=Application\nName=TEXT EDITOR\n");
    tmp.write("system/b.desktop", "[Desktop Entry]\nType=Application\nName=Archive Manager\n");
    // Two entries of one folder with one name: the file name first in byte order wins.
    tmp.write("system/c1.desktop", "[Desktop Entry]\nType=Application\nName=Calc\n");
    tmp.write("system/c0.desktop", "[Desktop Entry]\nType=Application\nName=calc\n");

    // The missing folder is skipped; Gone is hidden and Huge is over kMaxDesktopEntryBytes, so
    // neither is listed.
    const auto apps = list_installed_apps_in({bundles}, {tmp.file("missing"), local, system});
    EXPECT_EQ(names(apps), (std::vector<std::string>{"Archive Manager", "calc", "Firefox", "Text Editor", "Zed"}));
    std::map<std::string, std::string> paths;
    for (const auto& app : apps) paths[app.name] = app.path;
    EXPECT_EQ(paths["Firefox"], bundles + "/Firefox.app");
    EXPECT_EQ(paths["Text Editor"], local + "/editor.desktop");
    EXPECT_EQ(paths["Zed"], local + "/zed.desktop");
    EXPECT_EQ(paths["calc"], system + "/c0.desktop");
}

TEST(InstalledApps, DesktopFoldersFollowTheBaseDirectoryRules) {
    struct Case {
        const char* name;
        std::optional<std::string> data_home;
        std::optional<std::string> data_dirs;
        std::vector<std::string> dirs;
    };
    // An unset, empty or relative XDG_DATA_HOME falls back to HOME/.local/share, and an unset or
    // empty XDG_DATA_DIRS falls back to /usr/local/share then /usr/share, each with applications
    // appended.
    const std::vector<std::string> defaults = {"/home/u/.local/share/applications",
                                               "/usr/local/share/applications", "/usr/share/applications"};
    // In the last case the empty and relative parts of XDG_DATA_DIRS are dropped, and /b/ keeps
    // its trailing slash, so /b//applications results.
    const Case cases[] = {
        {"nothing set", std::nullopt, std::nullopt, defaults},
        {"both empty", "", "", defaults},
        {"relative data home", "rel/share", std::nullopt, defaults},
        {"both set, empty and relative parts skipped", "/x/share", "/a::rel:/b/",
         {"/x/share/applications", "/a/applications", "/b//applications"}},
    };
    for (const Case& c : cases) {
        velmor::testing::EnvGuard env;
        env.set("HOME", "/home/u");
        if (c.data_home) env.set("XDG_DATA_HOME", *c.data_home);
        else env.unset("XDG_DATA_HOME");
        if (c.data_dirs) env.set("XDG_DATA_DIRS", *c.data_dirs);
        else env.unset("XDG_DATA_DIRS");
        EXPECT_EQ(desktop_entry_dirs(), c.dirs) << c.name;
    }
}
