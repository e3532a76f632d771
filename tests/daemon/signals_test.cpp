/*
 * Checks the daemon's signal handlers: after installing them, raising a signal in this process
 * sets only its own flag, and writing to a pipe with no reader fails with EPIPE instead of killing
 * the process. The flags are shared globals, so each case resets them first.
 */
#include "daemon/signals.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>

using namespace velmor::daemon;

namespace {

void reset_flags() {
    keep_running = true;
    config_reload_requested = false;
    snapshot_requested = false;
    last_signal = 0;
}

}  // namespace

TEST(Signals, EachSignalSetsOnlyItsFlag) {
    ASSERT_TRUE(install_signal_handlers());

    reset_flags();
    ASSERT_EQ(raise(SIGUSR1), 0);
    EXPECT_TRUE(snapshot_requested);
    EXPECT_FALSE(config_reload_requested);
    EXPECT_TRUE(keep_running);

    reset_flags();
    ASSERT_EQ(raise(SIGHUP), 0);
    EXPECT_TRUE(config_reload_requested);
    EXPECT_FALSE(snapshot_requested);
    EXPECT_TRUE(keep_running);
    // SIGHUP leaves last_signal at 0; only the stop signals record it.
    EXPECT_EQ(last_signal, 0);

    for (int stop : {SIGINT, SIGTERM}) {
        reset_flags();
        ASSERT_EQ(raise(stop), 0);
        EXPECT_FALSE(keep_running) << stop;
        EXPECT_EQ(last_signal, stop);
        EXPECT_FALSE(snapshot_requested);
        EXPECT_FALSE(config_reload_requested);
    }
    // Leaves keep_running true so later tests in this process start clean.
    reset_flags();
}

TEST(Signals, WriteToAClosedPipeFailsInsteadOfEndingTheProcess) {
    ASSERT_TRUE(install_signal_handlers());
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);
    // Cleared so the EPIPE check reflects only this write.
    errno = 0;
    EXPECT_EQ(write(fds[1], "x", 1), -1);
    EXPECT_EQ(errno, EPIPE);
    close(fds[1]);
    reset_flags();
}
