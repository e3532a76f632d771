// The application-focus sampler: the window choice over fixture windows, the
// privacy gate of one sample, the display name forms, and one run against a
// real X server (Xvfb) that this test starts itself.

#include "collector/app_focus_sampler.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>

#include "privacy/privacy_manager.h"
#include "support/manual_clock.h"
#include "support/xvfb_display.h"

namespace velmor {
namespace {

using platform::X11Snapshot;
using platform::X11Window;

X11Window window(std::int64_t pid, const std::string& cls, bool normal = true) {
    X11Window w;
    w.pid = pid;
    w.wm_class = cls;
    w.normal_type = normal;
    return w;
}

AppFocusSampler::Naming fixture_naming() {
    // Pid 50's executable lies in a bundle: its name is the bundle's.
    static const std::map<int, std::string> bundles = {{50, "Visual Studio Code"}};
    static const std::set<std::string> system_ui = {"Dock", "gnome-shell"};
    return {[](int pid, const std::string& owner) {
                auto it = bundles.find(pid);
                return it != bundles.end() ? it->second : owner;
            },
            [](const std::string& name) { return name.empty() || system_ui.count(name) > 0; }};
}

TEST(AppFocusChoiceTest, PicksTheTopmostQualifyingWindowElseTheActiveOne) {
    X11Window no_pid = window(0, "Terminal");
    no_pid.pid.reset();
    static const std::string c255(255, 'c');
    X11Window no_class = window(12, "");
    no_class.wm_class.reset();
    struct Case {
        const char* name;
        X11Snapshot snapshot;
        bool found;
        const char* app;
        const char* bundle;
        int pid;
    };
    const Case cases[] = {
        {"topmost wins", {{window(10, "Firefox"), window(11, "Terminal")}, {}}, true, "Firefox", "Firefox", 10},
        {"system UI skipped", {{window(3, "Dock"), window(11, "Terminal")}, {}}, true, "Terminal", "Terminal", 11},
        {"not layer 0", {{window(10, "Popup", false), window(11, "Terminal")}, {}}, true, "Terminal", "Terminal", 11},
        {"pid 0 and negative", {{window(0, "A"), window(-4, "B"), window(11, "Terminal")}, {}}, true, "Terminal", "Terminal", 11},
        {"no pid, no class", {{no_pid, no_class, window(11, "Terminal")}, {}}, true, "Terminal", "Terminal", 11},
        {"class over 255 bytes", {{window(10, std::string(256, 'c')), window(11, "T")}, {}}, true, "T", "T", 11},
        {"class of 255 bytes", {{window(10, std::string(255, 'c'))}, {}}, true, c255.c_str(), nullptr, 10},
        {"bundle name", {{window(50, "code")}, {}}, true, "Visual Studio Code", "code", 50},
        {"active fallback", {{window(3, "Dock")}, window(12, "Editor")}, true, "Editor", "Editor", 12},
        {"active is system UI", {{}, window(4, "gnome-shell")}, false, "", "", 0},
        {"active without pid", {{}, window(0, "Editor")}, false, "", "", 0},
        {"nothing", {}, false, "", "", 0},
    };
    for (const auto& c : cases) {
        std::string app = "", bundle = "";
        int pid = 0;
        EXPECT_EQ(AppFocusSampler::choose_frontmost(c.snapshot, fixture_naming(), app, bundle, pid), c.found) << c.name;
        if (!c.found) continue;
        EXPECT_EQ(app, c.app) << c.name;
        if (c.bundle) {
            EXPECT_EQ(bundle, c.bundle) << c.name;
        }
        EXPECT_EQ(pid, c.pid) << c.name;
    }
}

TEST(AppFocusDispatchTest, DeliversOnlyWhatPrivacyAllows) {
    struct Case {
        const char* name;
        PrivacyMode mode;
        bool app_focus;
        std::vector<std::string> excluded;
        bool has_frontmost;
        bool delivered;
    };
    const Case cases[] = {
        {"standard", PrivacyMode::STANDARD, true, {}, true, true},
        {"minimal still records", PrivacyMode::MINIMAL, true, {}, true, true},
        {"excluded", PrivacyMode::STANDARD, true, {"Firefox"}, true, false},
        {"paused", PrivacyMode::PAUSED, true, {}, true, false},
        {"focus collection off", PrivacyMode::STANDARD, false, {}, true, false},
        {"no frontmost application", PrivacyMode::STANDARD, true, {}, false, false},
    };
    testing::ManualClock clock(1'700'000'000'123'000'000ULL);
    for (const auto& c : cases) {
        PrivacyConfig config;
        config.mode = c.mode;
        config.app_focus = c.app_focus;
        config.excluded_apps = c.excluded;
        PrivacyManager::get_instance().configure(config);
        std::vector<std::tuple<std::string, std::string, int, std::uint64_t>> got;
        AppFocusSampler::Options options;
        options.clock = &clock;
        const bool has = c.has_frontmost;
        options.frontmost = [has](std::string& app, std::string& bundle, int& pid) {
            app = "Firefox";
            bundle = "firefox";
            pid = 77;
            return has;
        };
        AppFocusSampler sampler(
            0, [&](const std::string& a, const std::string& b, int p, std::uint64_t t) { got.emplace_back(a, b, p, t); },
            options);
        EXPECT_EQ(sampler.interval_ms.load(), 2000u) << "an interval of 0 counts as 2000 ms";
        sampler.poll_and_dispatch();
        ASSERT_EQ(got.size(), c.delivered ? 1u : 0u) << c.name;
        if (c.delivered) {
            EXPECT_EQ(got[0], std::make_tuple(std::string("Firefox"), std::string("firefox"), 77, 1'700'000'000'123ULL));
        }
    }
    PrivacyManager::get_instance().configure(PrivacyConfig{});
    // Without a callback nothing happens, and nothing breaks.
    AppFocusSampler quiet(500, nullptr);
    quiet.poll_and_dispatch();
}

TEST(X11DisplayTest, OnlyLocalDisplayNamesAreReachedAndNoDisplayMeansNoSample) {
    struct Case {
        const char* display;
        const char* socket;
    } cases[] = {{":0", "/tmp/.X11-unix/X0"}, {":12.1", "/tmp/.X11-unix/X12"}, {"host:0", ""}, {":", ""},
                 {":1.", ""},                 {":x", ""},                     {"", ""},          {":1/../../etc", ""}};
    for (const auto& c : cases) EXPECT_EQ(platform::x11_local_socket_path(c.display), c.socket) << c.display;

    const char* saved = std::getenv("DISPLAY");
    const std::string keep = saved ? saved : "";
    ::unsetenv("DISPLAY");
    std::string app, bundle;
    int pid = 0;
    EXPECT_FALSE(AppFocusSampler::poll_frontmost(app, bundle, pid));
    EXPECT_EQ(pid, 0);
    // A display number with no server behind it.
    platform::X11WindowReader reader(":65432");
    EXPECT_FALSE(reader.read().has_value());
    if (saved) ::setenv("DISPLAY", keep.c_str(), 1);
}

TEST(X11DisplayTest, ReadsTheOwnerOfAWindowOnARealServer) {
    if (!velmor::testing::XvfbDisplay::installed()) GTEST_SKIP() << "Xvfb is not installed";
    velmor::testing::XvfbDisplay server;
    if (!server.running()) GTEST_SKIP() << "Xvfb did not start";
    const std::string display = server.name();

    const pid_t sleeper = ::fork();
    ASSERT_GE(sleeper, 0);
    if (sleeper == 0) {
        ::execlp("sleep", "sleep", "30", static_cast<char*>(nullptr));
        _exit(127);
    }
    // Named "sleep" only once exec has happened.
    const std::string comm_path = "/proc/" + std::to_string(sleeper) + "/comm";
    for (int i = 0; i < 400; ++i) {
        std::ifstream in(comm_path);
        std::string comm;
        std::getline(in, comm);
        if (comm == "sleep") break;
        ::usleep(5000);
    }

    // Play the window manager: a mapped window owned by the sleeper, listed
    // and made active on the root.
    ASSERT_TRUE(server.show_active_window(sleeper, "sleep", "Sleeper", "secret title"));

    platform::X11WindowReader reader(display);
    const auto snapshot = reader.read();
    ASSERT_TRUE(snapshot.has_value());
    ASSERT_EQ(snapshot->stacking.size(), 1u);
    EXPECT_EQ(snapshot->stacking[0].pid, static_cast<std::int64_t>(sleeper));
    EXPECT_EQ(snapshot->stacking[0].wm_class, "Sleeper");
    EXPECT_TRUE(snapshot->stacking[0].normal_type);
    ASSERT_TRUE(snapshot->active.has_value());

    std::string app, bundle;
    int pid = 0;
    ASSERT_TRUE(AppFocusSampler::choose_frontmost(*snapshot, AppFocusSampler::default_naming(), app, bundle, pid));
    EXPECT_EQ(app, "sleep");
    EXPECT_EQ(bundle, "Sleeper");
    EXPECT_EQ(pid, sleeper);

    // Through DISPLAY, as the daemon reads it.
    const char* saved = std::getenv("DISPLAY");
    const std::string keep = saved ? saved : "";
    ::setenv("DISPLAY", display.c_str(), 1);
    app.clear();
    pid = 0;
    EXPECT_TRUE(AppFocusSampler::poll_frontmost(app, bundle, pid));
    EXPECT_EQ(app, "sleep");
    if (saved) ::setenv("DISPLAY", keep.c_str(), 1);
    else ::unsetenv("DISPLAY");

    ::kill(sleeper, SIGKILL);
    ::waitpid(sleeper, nullptr, 0);
}

}  // namespace
}  // namespace velmor
