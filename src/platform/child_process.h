// Runs an outside program (git) as a child and collects what it prints, under
// the rules for children of the daemon: an argument vector and never a shell,
// nothing inherited but a pipe for standard output and a minimal environment,
// a time limit after which the child is killed, and a bounded amount of output
// kept. Every child the daemon starts goes through here.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace velmor::platform {

// Lets another thread end a running child at once. Once cancelled, every run
// given this canceller ends (or is not started) until reset() is called.
// cancel() may be called from any thread; reset() only while no run uses it.
class ChildCanceller {
public:
    ChildCanceller();
    ~ChildCanceller();
    ChildCanceller(const ChildCanceller&) = delete;
    ChildCanceller& operator=(const ChildCanceller&) = delete;

    void cancel();
    void reset();
    bool cancelled() const;
    // Readable while cancelled; -1 when no descriptor could be made (then
    // cancellation is seen only between runs).
    int wait_fd() const { return fd_; }

private:
    int fd_ = -1;
};

struct ChildOptions {
    std::chrono::milliseconds time_limit{10'000};
    std::size_t max_output_bytes = 64 * 1024;
    // Set in the child's environment on top of the minimal one ("NAME",
    // "value"); a name given twice keeps its last value. A VELMOR_* name is
    // never passed on.
    std::vector<std::pair<std::string, std::string>> environment;
    const ChildCanceller* canceller = nullptr;
};

struct ChildResult {
    bool started = false;
    bool exited = false;      // ended through exit(); exit_status is then its status
    int exit_status = -1;
    bool timed_out = false;   // killed at the time limit
    bool cancelled = false;   // killed (or never started) because of the canceller
    bool truncated = false;   // output past max_output_bytes was dropped
    std::string output;

    bool succeeded() const { return exited && exit_status == 0; }
};

// argv[0] is looked up in PATH when it holds no "/". Standard input and error
// are /dev/null; every other descriptor of the daemon stays closed in the child.
// The child's environment is not the daemon's, which may hold secrets: only
// the daemon's PATH (a default one when it has none) and HOME, LANG=C and
// LC_ALL=C, plus options.environment.
ChildResult run_child(const std::vector<std::string>& argv, const ChildOptions& options = {});

}  // namespace velmor::platform
