// Extra sleeping processes for the idle benchmarks: 50 pairs joined by a pipe
// (writer's stdout, reader's stdin) and 100 loners, killed and reaped on exit.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

// The current environment, passed on to each spawned sleep.
extern char** environ;

class Sleepers {
public:
    Sleepers() {
        for (int i = 0; i < 50; ++i) {
            int p[2];
            // O_CLOEXEC keeps these ends from leaking into other children; dup2 onto 0 or 1 in the
            // child clears the flag on the copy.
            if (::pipe2(p, O_CLOEXEC) != 0) std::abort();
            // The writer gets the write end as stdout and the reader the read end as stdin; the
            // parent then closes both, so only the pair hold the pipe.
            spawn(p[1], 1);
            spawn(p[0], 0);
            ::close(p[0]);
            ::close(p[1]);
        }
        // A negative fd means no redirection.
        for (int i = 0; i < 100; ++i) spawn(-1, -1);
    }
    ~Sleepers() {
        // All are signalled before any is waited on, and each is reaped so none is left a zombie.
        for (pid_t pid : pids) ::kill(pid, SIGKILL);
        for (pid_t pid : pids) ::waitpid(pid, nullptr, 0);
    }
    Sleepers(const Sleepers&) = delete;
    Sleepers& operator=(const Sleepers&) = delete;
    std::vector<pid_t> pids;

private:
    void spawn(int fd, int target) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (fd >= 0) posix_spawn_file_actions_adddup2(&actions, fd, target);
        const char* argv[] = {"sleep", "900", nullptr};
        pid_t pid = 0;
        // Aborts if sleep cannot be started; 900 s outlasts the runs that use these processes.
        if (::posix_spawnp(&pid, "sleep", &actions, nullptr, const_cast<char**>(argv), environ) != 0) std::abort();
        posix_spawn_file_actions_destroy(&actions);
        pids.push_back(pid);
    }
};
