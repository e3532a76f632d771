/*
 * Checks exe_path, which reads the exe symlink of a pid under a given proc root, or the real /proc
 * by default, and removes a trailing " (deleted)" mark. The cases build a fake proc tree in a
 * temporary directory. Bad pids, missing entries and non-links give no value.
 */
#include "platform/exe_path.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "support/temp_dir.h"

namespace fs = std::filesystem;
using velmor::platform::exe_path;

TEST(ExePath, ReadsTheLinkAndDropsTheDeletedMark) {
    velmor::testing::TempDir root;
    struct Case { int pid; const char* target; const char* expected; };
    // A target made only of the mark is kept unchanged rather than becoming empty; spaces inside a
    // path survive.
    const Case cases[] = {
        {10, "/usr/bin/agent", "/usr/bin/agent"},
        {11, "/usr/bin/agent (deleted)", "/usr/bin/agent"},
        {12, "/opt/my tool/bin", "/opt/my tool/bin"},
        {13, " (deleted)", " (deleted)"},
    };
    for (const auto& c : cases) {
        fs::create_directories(root.path() / std::to_string(c.pid));
        fs::create_symlink(c.target, root.path() / std::to_string(c.pid) / "exe");
        auto got = exe_path(c.pid, root.path().string());
        ASSERT_TRUE(got.has_value()) << c.pid;
        EXPECT_EQ(*got, c.expected) << c.pid;
    }
}

TEST(ExePath, NothingWithoutAReadableLink) {
    velmor::testing::TempDir root;
    fs::create_directories(root.path() / "20");
    root.write("21/exe", "not a link");
    // Zero and negative pids, a directory without exe, an exe that is a regular file, and a pid
    // with no directory all give nothing.
    for (int pid : {0, -5, 20, 21, 99}) EXPECT_FALSE(exe_path(pid, root.path().string()).has_value()) << pid;
}

TEST(ExePath, LiveProcess) {
    auto own = exe_path(getpid());
    ASSERT_TRUE(own.has_value());
    EXPECT_EQ(*own, fs::read_symlink("/proc/self/exe").string());
}
