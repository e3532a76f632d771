// The real daemon (`velmord -s`) with its web server on a free loopback port
// and a web root of its own, stopped with SIGTERM; shared by the tests that
// reach it over HTTP and the socket.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "daemon_fixture.h"

namespace velmor::testing::daemon {

inline std::uint16_t free_port() {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(s);
    return ntohs(addr.sin_port);
}

// Whether the child has ended, leaving it for the runner to reap.
inline bool has_ended(pid_t pid) {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

// Standard output of a shell command line built from the test's own constants.
inline std::string command_output(const std::string& command) {
    FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r");
    if (!pipe) return {};
    std::string out;
    std::array<char, 4096> buf;
    std::size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0) out.append(buf.data(), n);
    ::pclose(pipe);
    return out;
}

// velmord -s with the web server on a free port and a web root of its own.
class WebDaemon {
public:
    using Files = std::map<std::string, std::string>;  // name → content
    static constexpr int kWorkers = 5;  // unlike any other pool of the daemon

    // prepare_home, when given, fills the private home folder before the start;
    // args replace the simulation's "-s" (empty: the live backend).
    explicit WebDaemon(std::string extra_config = {}, const Files& web_files = {},
                       const std::function<void(const TempDir& home)>& prepare_home = {},
                       std::vector<std::string> args = {"-s"})
        : extra_config_(std::move(extra_config)), args_(std::move(args)) {
        web_root_.write("index.html", "<html><body>velmor</body></html>\n");
        for (const auto& [name, content] : web_files) web_root_.write(name, content);
        if (prepare_home) prepare_home(runner_.home());
        runner_.env["VELMOR_WEB_ENABLED"] = "true";
        // The free port may be taken by someone else before the daemon binds it.
        for (int attempt = 0; attempt < 3 && !running_; ++attempt) launch();
    }
    ~WebDaemon() { stop(); }

    bool running() const { return running_; }
    pid_t pid() const { return pid_; }
    std::uint16_t port() const { return port_; }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    std::string output() const { return runner_.output_so_far(); }
    std::string socket_path() const { return runner_.home().file(".velmor/velmor.sock"); }
    std::string home_file(const std::string& name) const { return runner_.home().file(name); }
    const TempDir& scratch() const { return scratch_; }

    // SIGTERM, then the run's result once the child has ended.
    const ChildResult& stop() {
        if (thread_.joinable()) {
            stop_requested_ = true;
            thread_.join();
            running_ = false;
        }
        return result_;
    }

private:
    void launch() {
        port_ = free_port();
        runner_.cwd().write("velmor.conf", "web_port=" + std::to_string(port_) + "\nweb_root=" +
                                               web_root_.path().string() +
                                               "\nweb_pool_workers=" + std::to_string(kWorkers) + "\n" +
                                               extra_config_);
        stop_requested_ = false;
        std::promise<pid_t> child;
        auto child_pid = child.get_future();
        thread_ = std::thread([this, &child] {
            bool forked = false;
            result_ = runner_.run(args_, [&](pid_t pid) {
                forked = true;
                child.set_value(pid);
                while (!stop_requested_.load() && !has_ended(pid)) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
                if (stop_requested_.load()) ::kill(pid, SIGTERM);
            });
            if (!forked) child.set_value(-1);
        });
        pid_ = child_pid.get();
        if (pid_ < 0) {
            thread_.join();
            return;
        }
        wait_until([&] { return started(runner_) || has_ended(pid_); },
                   std::chrono::seconds(30));
        // A daemon whose web server could not bind goes on without it, and the
        // port may then be another test's daemon: that is no start for a web test.
        if (started(runner_) && !contains(runner_.output_so_far(), "Web server failed to bind on ")) {
            running_ = true;
            return;
        }
        stop();
    }

    std::string extra_config_;
    std::vector<std::string> args_;
    VelmordRunner runner_;
    TempDir web_root_;
    TempDir scratch_;
    std::thread thread_;
    std::atomic<bool> stop_requested_{false};
    ChildResult result_;
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
    bool running_ = false;
};

}  // namespace velmor::testing::daemon
