// pidfd exit notes on this machine: a watched child's exit arrives as a note
// (also before it is reaped), a gone pid answers GONE, wake() ends a wait, and
// close() releases every descriptor.

#include "platform/exit_notifier.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

namespace velmor::platform {
namespace {

std::size_t open_descriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

pid_t start_child() {
    pid_t pid = ::fork();
    if (pid == 0) {
        ::pause();
        ::_exit(0);
    }
    return pid;
}

TEST(PidfdExitNotifierTest, NotesTheExitOfAWatchedProcess) {
    const std::size_t before = open_descriptors();
    PidfdExitNotifier notifier;
    ASSERT_TRUE(notifier.open());
    pid_t a = start_child();
    pid_t b = start_child();
    ASSERT_GT(a, 0);
    ASSERT_GT(b, 0);
    auto pa = static_cast<std::uint32_t>(a);
    auto pb = static_cast<std::uint32_t>(b);
    EXPECT_EQ(notifier.watch(pa).outcome, WatchOutcome::WATCHING);
    EXPECT_EQ(notifier.watch(pb).outcome, WatchOutcome::WATCHING);
    EXPECT_EQ(notifier.watch(pa).outcome, WatchOutcome::WATCHING) << "watching twice is one watch";
    EXPECT_EQ(notifier.watch_count(), 2u);
    EXPECT_TRUE(notifier.running(pa));
    EXPECT_TRUE(notifier.wait(0, 16).empty());

    ::kill(a, SIGKILL);
    // The note comes while the child is still a zombie, not yet reaped.
    std::vector<std::uint32_t> exited;
    for (int i = 0; i < 50 && exited.empty(); ++i) exited = notifier.wait(100, 16);
    EXPECT_EQ(exited, std::vector<std::uint32_t>{pa});
    EXPECT_FALSE(notifier.running(pa)) << "its watch is released with the note";
    EXPECT_EQ(notifier.watch_count(), 1u);
    ::waitpid(a, nullptr, 0);
    EXPECT_EQ(notifier.watch(pa).outcome, WatchOutcome::GONE) << "a reaped pid is gone";

    // running() sees an exit before any wait.
    ::kill(b, SIGKILL);
    for (int i = 0; i < 200 && notifier.running(pb); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(notifier.running(pb));
    notifier.unwatch(pb);
    ::waitpid(b, nullptr, 0);

    notifier.close();
    EXPECT_EQ(open_descriptors(), before);
}

TEST(PidfdExitNotifierTest, WakeEndsAWaitAndCloseReleasesEverything) {
    const std::size_t before = open_descriptors();
    PidfdExitNotifier notifier;
    EXPECT_EQ(notifier.watch(1).outcome, WatchOutcome::UNAVAILABLE) << "no wait set yet";
    ASSERT_TRUE(notifier.open());
    pid_t child = start_child();
    notifier.watch(static_cast<std::uint32_t>(child));
    std::thread waker([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        notifier.wake();
    });
    // Would wait a minute without the wake.
    EXPECT_TRUE(notifier.wait(60000, 16).empty());
    waker.join();
    notifier.close();
    EXPECT_EQ(notifier.watch_count(), 0u);
    EXPECT_EQ(open_descriptors(), before);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
}

TEST(NofileLimitTest, TheSoftLimitEndsAtTheHardLimit) {
    std::uint64_t soft = raise_nofile_soft_limit();
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    EXPECT_EQ(limit.rlim_cur, limit.rlim_max);
    EXPECT_EQ(soft, static_cast<std::uint64_t>(limit.rlim_cur));
}

}  // namespace
}  // namespace velmor::platform
