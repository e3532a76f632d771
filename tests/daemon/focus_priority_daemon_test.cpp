// The live backend under a private X server: the focused window's process and
// its children go first to the pipe-link sampler, ahead of a machine full of
// other pipe holders.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "support/xvfb_display.h"
#include "web_daemon.h"

namespace velmor::testing::daemon {
namespace focus_priority_daemon_test {

using json = nlohmann::json;

// A writer and its child, the reader, joined by one pipe, both running sleep.
struct PipeFamily {
    pid_t parent = -1;
    pid_t child = -1;
};

std::string comm_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string comm;
    std::getline(in, comm);
    return comm;
}

PipeFamily spawn_pipe_family() {
    int report[2];
    if (::pipe(report) != 0) return {};
    PipeFamily family;
    family.parent = ::fork();
    if (family.parent == 0) {
        ::close(report[0]);
        int link[2];
        if (::pipe(link) != 0) _exit(127);
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(report[1]);
            ::close(link[1]);
            ::execlp("sleep", "sleep", "120", static_cast<char*>(nullptr));
            _exit(127);
        }
        if (::write(report[1], &child, sizeof child) != sizeof child) _exit(127);
        ::close(report[1]);
        ::close(link[0]);
        ::execlp("sleep", "sleep", "120", static_cast<char*>(nullptr));
        _exit(127);
    }
    ::close(report[1]);
    if (family.parent < 0 || ::read(report[0], &family.child, sizeof family.child) != sizeof family.child)
        family.child = -1;
    ::close(report[0]);
    // Both hold their ends as sleep once exec has happened.
    poll_until([&] { return comm_of(family.parent) == "sleep" && comm_of(family.child) == "sleep"; },
               std::chrono::seconds(5));
    return family;
}

void end_family(const PipeFamily& family) {
    if (family.child > 0) ::kill(family.child, SIGKILL);
    if (family.parent > 0) {
        ::kill(family.parent, SIGKILL);
        ::waitpid(family.parent, nullptr, 0);
    }
}

// Sets DISPLAY for the test's lifetime (the daemon inherits the test's environment).
class DisplayVariable {
public:
    explicit DisplayVariable(const std::string& display) {
        if (const char* old = std::getenv("DISPLAY")) saved_ = old;
        ::setenv("DISPLAY", display.c_str(), 1);
    }
    ~DisplayVariable() {
        if (saved_.empty()) ::unsetenv("DISPLAY");
        else ::setenv("DISPLAY", saved_.c_str(), 1);
    }

private:
    std::string saved_;
};

bool feeds_edge_between(const WebDaemon& daemon, pid_t from, pid_t to) {
    const std::string body = command_output("HOME=" + daemon.scratch().path().string() +
                                            " curl -q -s --max-time 10 '" +
                                            daemon.url("/api/v1/graph?edge_type=FEEDS&limit=500") + "'");
    const json doc = json::parse(body, nullptr, false);
    if (!doc.is_object() || !doc.contains("edges")) return false;
    for (const json& edge : doc["edges"]) {
        if (edge.value("type", std::string()) != "FEEDS") continue;  // the spawn joins them too
        // An entity id carries its pid in the bits above the low 32.
        const auto src = edge.value("src_id", std::uint64_t{0}) >> 32;
        const auto dst = edge.value("dst_id", std::uint64_t{0}) >> 32;
        if (src == static_cast<std::uint64_t>(from) && dst == static_cast<std::uint64_t>(to)) return true;
    }
    return false;
}

TEST(FocusPriorityDaemon, TheFocusedProcessAndItsChildsPipeComeFirst) {
    if (!XvfbDisplay::installed()) GTEST_SKIP() << "Xvfb is not installed";
    XvfbDisplay server;
    if (!server.running()) GTEST_SKIP() << "Xvfb did not start";

    // The focused family first, then more pipe holders than a pass may look
    // at: the sampler lists the newest processes first, so without the focus
    // the others (and, once their links are open edges, their hot pids) would
    // take every place.
    constexpr int kLimit = 3;
    const PipeFamily focused = spawn_pipe_family();
    ASSERT_GT(focused.child, 0);
    std::vector<PipeFamily> others;
    for (int i = 0; i < 4 * kLimit; ++i) others.push_back(spawn_pipe_family());
    ASSERT_TRUE(server.show_active_window(focused.parent, "sleep", "Sleeper"));

    {
        DisplayVariable display(server.name());
        WebDaemon daemon("velmor_mode=investigate\ndarwin_fd_max_pids=" + std::to_string(kLimit) +
                             "\nmax_pids_fd_sample=" + std::to_string(kLimit) + "\nintelligence_enabled=false\n",
                         {}, {}, {});
        ASSERT_TRUE(daemon.running()) << daemon.output();
        // A pass runs every second in investigate; one look at the graph a quarter second.
        EXPECT_TRUE(wait_until(
            [&] {
                if (feeds_edge_between(daemon, focused.parent, focused.child)) return true;
                std::this_thread::sleep_for(std::chrono::milliseconds(250));
                return false;
            },
            std::chrono::seconds(40)))
            << daemon.output();
        const ChildResult& result = daemon.stop();
        EXPECT_EQ(result.status, 0) << result.err;
    }

    end_family(focused);
    for (const PipeFamily& family : others) end_family(family);
}

}  // namespace focus_priority_daemon_test
}  // namespace velmor::testing::daemon
