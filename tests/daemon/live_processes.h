// Real processes for the tests that run the daemon with its live collector.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace velmor::testing::daemon {

// Real processes under the live collector. Each child leads a process group
// of its own, killed whole: a grandchild left sleeping would hold the test's
// output open for its full minute after the test has ended.
class LiveProcesses {
public:
    // The processes sleep that long, then end on their own.
    explicit LiveProcesses(int seconds = 60) : seconds_(std::to_string(seconds)) {}
    ~LiveProcesses() {
        for (pid_t pid : pids_) {
            ::kill(-pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    // A shell that starts two sleeping children and waits for them.
    pid_t shell_with_children() {
        char sh[] = "sh";
        char flag[] = "-c";
        std::string text = "sleep " + seconds_ + " & sleep " + seconds_ + " & wait";
        char* argv[] = {sh, flag, text.data(), nullptr};
        pid_t pid = 0;
        posix_spawnattr_t attributes;
        ::posix_spawnattr_init(&attributes);
        ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        ::posix_spawnattr_setpgroup(&attributes, 0);
        const int spawned = ::posix_spawn(&pid, "/bin/sh", nullptr, &attributes, argv, environ);
        ::posix_spawnattr_destroy(&attributes);
        if (spawned != 0) return -1;
        pids_.push_back(pid);
        return pid;
    }
    // A sleeping writer holding the write ends of three pipes whose read ends
    // its own sleeping child holds.
    pid_t writer_with_three_pipes() {
        const pid_t writer = ::fork();
        if (writer < 0) return -1;
        if (writer == 0) {
            ::setpgid(0, 0);
            int pipes[3][2];
            for (auto& p : pipes) {
                if (::pipe(p) != 0) ::_exit(127);
            }
            const pid_t reader = ::fork();
            if (reader == 0) {
                for (auto& p : pipes) ::close(p[1]);
                ::execl("/bin/sleep", "sleep", seconds_.c_str(), static_cast<char*>(nullptr));
                ::_exit(127);
            }
            for (auto& p : pipes) ::close(p[0]);
            ::execl("/bin/sleep", "sleep", seconds_.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // Also from here, so the group exists before the destructor may kill it.
        ::setpgid(writer, writer);
        pids_.push_back(writer);
        return writer;
    }

private:
    std::string seconds_;
    std::vector<pid_t> pids_;
};

}  // namespace velmor::testing::daemon
