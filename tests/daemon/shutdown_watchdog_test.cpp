// The shutdown's bound: a stuck step is named and ends the process with status
// 1; a shutdown that finished first is never cut short.

#include "daemon/shutdown_watchdog.h"

#include <gtest/gtest.h>

#include <future>

#include "logging/logging.h"
#include "support/temp_dir.h"

using velmor::Logger;
using velmor::daemon::ShutdownWatchdog;
using velmor::testing::read_file;
using velmor::testing::TempDir;

TEST(ShutdownWatchdog, AtTheBoundNamesTheUnfinishedStepAndExitsWithOne) {
    TempDir dir;
    Logger::set_log_file(dir.file("log"));
    Logger::enable_file_logging(true);
    std::atomic<const char*> step{"collector"};
    std::promise<int> exited;
    auto status = exited.get_future();
    {
        // The step read is the one under way when the bound passes, not at arming.
        step = "IPC server";
        ShutdownWatchdog watchdog(step, std::chrono::steady_clock::now(), 30,
                                  [&](int code) { exited.set_value(code); });
        ASSERT_EQ(status.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    }
    EXPECT_EQ(status.get(), 1);
    Logger::enable_file_logging(false);
    EXPECT_NE(read_file(dir.file("log")).find("[ERROR] [Daemon] Shutdown did not finish within 30 s of the stop "
                                              "signal; unfinished step: IPC server"),
              std::string::npos)
        << read_file(dir.file("log"));
}

TEST(ShutdownWatchdog, FinishedShutdownDisarmsIt) {
    std::atomic<const char*> step{"activity store"};
    std::atomic<int> fired{0};
    {
        ShutdownWatchdog watchdog(step, std::chrono::steady_clock::now() + std::chrono::hours(1), 30,
                                  [&](int) { ++fired; });
        watchdog.disarm();
        // Its thread ends at once instead of waiting out the hour.
    }
    EXPECT_EQ(fired.load(), 0);
}
