// Runs the velmord executable as a child process with a private home folder and
// working directory, capturing its output and exit status.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/wait_until.h"
#include "support/temp_dir.h"

extern char** environ;

namespace velmor::testing {

struct ChildResult {
    bool exited = false;  // false when it was killed by a signal or timed out
    int status = -1;
    std::string out;
    std::string err;
};

// Whether the process catches the signal: proves its handlers are installed.
inline bool catches_signal(pid_t pid, int signum) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("SigCgt:", 0) == 0) {
            unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
            return (mask >> (signum - 1)) & 1ULL;
        }
    }
    return false;
}


class VelmordRunner {
public:
    // Environment of every run: the test's own minus HOME and VELMOR_*, plus these.
    std::map<std::string, std::string> env;
    // How long a run may take to end by itself (after while_running) before it is killed.
    std::chrono::milliseconds exit_wait = std::chrono::seconds(15);

    // No run binds the machine's web port unless a test asks for it.
    VelmordRunner() {
        env["HOME"] = home_.path().string();
        env["VELMOR_WEB_ENABLED"] = "false";
    }

    // What the running (or last) child has written to standard output so far.
    std::string output_so_far() const { return read_file(output_.file("out")); }

    const TempDir& home() const { return home_; }
    const TempDir& cwd() const { return cwd_; }

    // while_running, when given, is called with the child's pid and may signal it;
    // otherwise the child is expected to end by itself.
    ChildResult run(const std::vector<std::string>& args, const std::function<void(pid_t)>& while_running = {},
                    const std::string& argv0 = VELMORD_PATH) {
        std::vector<std::string> env_text;
        for (char** e = environ; *e; ++e) {
            std::string entry = *e;
            if (entry.rfind("HOME=", 0) == 0 || entry.rfind("VELMOR_", 0) == 0) continue;
            env_text.push_back(entry);
        }
        for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
        std::vector<char*> envp;
        for (auto& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);

        std::vector<std::string> argv_text = {argv0};
        argv_text.insert(argv_text.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : argv_text) argv.push_back(a.data());
        argv.push_back(nullptr);

        const std::string out_path = output_.file("out");
        const std::string err_path = output_.file("err");
        const std::string dir = cwd_.path().string();

        pid_t pid = fork();
        if (pid < 0) return {};
        if (pid == 0) {
            int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 || chdir(dir.c_str()) != 0) _exit(127);
            // Start with default dispositions, as a shell would.
            signal(SIGINT, SIG_DFL);
            signal(SIGTERM, SIG_DFL);
            execve(VELMORD_PATH, argv.data(), envp.data());
            _exit(127);
        }
        if (while_running) while_running(pid);

        ChildResult result;
        int status = 0;
        bool done = wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, exit_wait);
        if (!done) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        } else if (WIFEXITED(status)) {
            result.exited = true;
            result.status = WEXITSTATUS(status);
        }
        result.out = read_file(out_path);
        result.err = read_file(err_path);
        return result;
    }

private:
    TempDir home_;
    TempDir cwd_;
    TempDir output_;
};

}  // namespace velmor::testing
