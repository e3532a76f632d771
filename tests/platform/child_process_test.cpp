// The child runner under the daemon's child rules: arguments reach the program
// untouched, nothing but /dev/null, the output pipe and a minimal environment
// is inherited, a hanging child is killed at the limit or on cancellation, and
// output is capped.

#include "platform/child_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

namespace velmor::platform {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

TEST(ChildProcessTest, ArgumentsReachTheProgramWithoutAShell) {
    // echo gets the whole string as one argument; the separators, substitutions, quotes and
    // newline come back verbatim, plus echo's own newline, showing that no shell parsed them.
    const auto r = run_child({"echo", "a;b $(touch x) `id` 'q' \"d\" \n|&"});
    ASSERT_TRUE(r.started);
    EXPECT_TRUE(r.succeeded());
    EXPECT_EQ(r.output, "a;b $(touch x) `id` 'q' \"d\" \n|&\n");
}

TEST(ChildProcessTest, ExitStatusAndMissingProgram) {
    const auto failing = run_child({"false"});
    EXPECT_TRUE(failing.started);
    EXPECT_TRUE(failing.exited);
    // false exits with status 1; exited is true yet succeeded() is false, so success needs a zero
    // status.
    EXPECT_EQ(failing.exit_status, 1);
    EXPECT_FALSE(failing.succeeded());

    // A program that cannot be found reports started as false, as does an empty argument list
    // below.
    const auto missing = run_child({"velmor-no-such-program-here"});
    EXPECT_FALSE(missing.started);
    EXPECT_FALSE(missing.succeeded());
    EXPECT_FALSE(run_child({}).started);
}

TEST(ChildProcessTest, InheritsOnlyDevNullAndThePipeAndGetsItsEnvironment) {
    // A descriptor opened without close-on-exec, as another library might.
    const int leaked = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaked, 0);
    ChildOptions options;
    options.environment = {{"GIT_TERMINAL_PROMPT", "0"}, {"HOME", "/nowhere"}};
    // The shell lists its own descriptors and where 0 and 2 point; noise written to stderr lands
    // in /dev/null and cat reads an empty stdin, so the output shows only 0, 1 and 2, both ends at
    // /dev/null, and the requested variables.
    const auto r = run_child({"sh", "-c",
                              "ls /proc/$$/fd; readlink /proc/$$/fd/0 /proc/$$/fd/2; "
                              "echo \"prompt=$GIT_TERMINAL_PROMPT home=$HOME\"; echo noise >&2; cat"},
                             options);
    ::close(leaked);
    ASSERT_TRUE(r.succeeded());
    EXPECT_EQ(r.output, "0\n1\n2\n/dev/null\n/dev/null\nprompt=0 home=/nowhere\n");
}

// What a child is given, sorted, read from its own environ file.
std::vector<std::string> child_environment(const ChildOptions& options) {
    const auto r = run_child({"cat", "/proc/self/environ"}, options);
    EXPECT_TRUE(r.succeeded());
    // Entries in /proc/self/environ end with a NUL; the loop takes each piece up to the next NUL,
    // and sorting makes the comparison independent of the child's order.
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos < r.output.size()) {
        const auto end = r.output.find('\0', pos);
        out.push_back(r.output.substr(pos, end - pos));
        // Without a final NUL the last piece runs to the end of the output and the loop stops.
        pos = end == std::string::npos ? r.output.size() : end + 1;
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Sets or (with nullptr) clears a variable of this process for its lifetime.
class EnvOverride {
public:
    // The old value is saved before the change so the destructor can restore it, or unset the name
    // if there was none; name_ keeps only the pointer, so the name must outlive the object.
    EnvOverride(const char* name, const char* value) : name_(name) {
        if (const char* old = ::getenv(name)) old_ = old;
        value ? ::setenv(name, value, 1) : ::unsetenv(name);
    }
    ~EnvOverride() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }
    EnvOverride(const EnvOverride&) = delete;
    EnvOverride& operator=(const EnvOverride&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST(ChildProcessTest, TheChildGetsAMinimalEnvironmentAndNeverAVelmorVariable) {
    // The child is expected to receive this process's PATH; the fallback covers a run without one.
    const std::string path = ::getenv("PATH") ? ::getenv("PATH") : "/usr/bin:/bin";
    EnvOverride token("VELMOR_API_TOKEN", "token-secret");
    EnvOverride ipc("VELMOR_IPC_SECRET", "ipc-secret");
    EnvOverride other("AWS_SECRET_ACCESS_KEY", "other-secret");
    EnvOverride lang("LANG", "de_DE.UTF-8");
    EnvOverride home("HOME", "/home/someone");

    // Of the parent's variables only HOME and PATH pass; LANG is replaced by C, LC_ALL=C is added,
    // and the VELMOR_ and other secret variables are absent.
    EXPECT_EQ(child_environment({}),
              (std::vector<std::string>{"HOME=/home/someone", "LANG=C", "LC_ALL=C", "PATH=" + path}));

    // Asked for, a name is set or replaced, the last value kept; a VELMOR_
    // name is dropped even then.
    ChildOptions asked;
    // GIT_TERMINAL_PROMPT appears twice and the later value 1 wins; EMPTY keeps its empty value.
    asked.environment = {{"GIT_TERMINAL_PROMPT", "0"}, {"HOME", "/nowhere"},      {"VELMOR_IPC_SECRET", "x"},
                         {"EMPTY", ""},                {"GIT_TERMINAL_PROMPT", "1"}, {"VELMOR_ANYTHING", "y"}};
    EXPECT_EQ(child_environment(asked), (std::vector<std::string>{"EMPTY=", "GIT_TERMINAL_PROMPT=1", "HOME=/nowhere",
                                                                  "LANG=C", "LC_ALL=C", "PATH=" + path}));

    // Without a HOME the child has none; without a PATH it gets the usual one.
    EnvOverride no_home("HOME", nullptr);
    EnvOverride no_path("PATH", nullptr);
    // Compared unsorted, this also fixes the order PATH, LANG, LC_ALL; the length 50 (34 + 7 + 9
    // bytes) keeps the embedded NULs.
    EXPECT_EQ(run_child({"/bin/cat", "/proc/self/environ"}).output,
              std::string("PATH=/usr/local/bin:/usr/bin:/bin\0LANG=C\0LC_ALL=C\0", 50));
}

TEST(ChildProcessTest, AHangingChildIsKilledAtTheLimit) {
    ChildOptions options;
    options.time_limit = milliseconds(200);
    const auto start = Clock::now();
    // exec replaces the shell with sleep, so the process still holding the pipe is the child
    // itself; the partial line already written is expected not to appear in the output.
    const auto r = run_child({"sh", "-c", "echo partial; exec sleep 30"}, options);
    // Far below the 30-second sleep, so the run ended at the limit.
    EXPECT_LT(Clock::now() - start, milliseconds(2000));
    EXPECT_TRUE(r.started);
    EXPECT_TRUE(r.timed_out);
    EXPECT_FALSE(r.exited);
    EXPECT_FALSE(r.succeeded());
    EXPECT_EQ(r.output, "");
}

TEST(ChildProcessTest, CancellationEndsARunningChildAndBlocksLaterOnesUntilReset) {
    ChildCanceller canceller;
    ChildOptions options;
    options.canceller = &canceller;
    // Cancels from another thread 100 ms into the run.
    std::thread canceller_thread([&] {
        std::this_thread::sleep_for(milliseconds(100));
        canceller.cancel();
    });
    const auto start = Clock::now();
    const auto r = run_child({"sleep", "30"}, options);
    canceller_thread.join();
    EXPECT_LT(Clock::now() - start, milliseconds(2000));
    EXPECT_TRUE(r.cancelled);
    EXPECT_FALSE(r.succeeded());

    EXPECT_TRUE(canceller.cancelled());
    // The canceller stays set after the run, so a later run is refused before starting and
    // reported as cancelled until reset().
    const auto blocked = run_child({"true"}, options);
    EXPECT_FALSE(blocked.started);
    EXPECT_TRUE(blocked.cancelled);

    canceller.reset();
    EXPECT_FALSE(canceller.cancelled());
    EXPECT_TRUE(run_child({"true"}, options).succeeded());
}

TEST(ChildProcessTest, OutputPastTheCapIsDroppedWhileTheChildRunsToItsEnd) {
    ChildOptions options;
    options.max_output_bytes = 64 * 1024;
    // head writes 1,000,000 bytes; only the first 65,536 are kept and truncated is set, yet the
    // run still succeeds because head is left to run to its end.
    const auto r = run_child({"head", "-c", "1000000", "/dev/zero"}, options);
    EXPECT_TRUE(r.succeeded());
    EXPECT_TRUE(r.truncated);
    EXPECT_EQ(r.output.size(), 64u * 1024);

    const auto small = run_child({"head", "-c", "100", "/dev/zero"}, options);
    EXPECT_FALSE(small.truncated);
    EXPECT_EQ(small.output.size(), 100u);
}

TEST(ChildProcessTest, AGrandchildHoldingThePipeDoesNotHoldTheRun) {
    ChildOptions options;
    options.time_limit = milliseconds(5000);
    const auto start = Clock::now();
    // The backgrounded sleep inherits the output pipe; the run is expected to end when sh exits
    // after printing, not when the pipe closes three seconds later.
    const auto r = run_child({"sh", "-c", "sleep 3 & echo done"}, options);
    EXPECT_LT(Clock::now() - start, milliseconds(2000));
    EXPECT_TRUE(r.succeeded());
    EXPECT_EQ(r.output, "done\n");
}

}  // namespace
}  // namespace velmor::platform
