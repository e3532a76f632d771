// Parsing of /proc/PID/stat lines and counting of open descriptors, on fixture
// trees and on this process's own entries.

#include "platform/proc_pidinfo.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "support/temp_dir.h"

namespace velmor::platform {
namespace {

// After the last closing parenthesis, the parent, the skipped fields, user time and system time
// are read in order. Any of them being non-numeric, a negative user time, or a line cut before
// system time makes the parse fail.
TEST(ProcStatParseTest, ReadsFieldsAfterTheLastParenthesis) {
    struct Case {
        const char* name;
        std::string line;
        bool ok;
        std::int32_t ppid;
        std::uint64_t utime, stime;
    } cases[] = {
        {"plain", "42 (cat) S 7 42 42 0 -1 4194304 100 0 0 0 250 50 0 0 20 0 1 0 999", true, 7, 250, 50},
        {"name with blanks and parens", "42 (a) b) (c d) R 1 0 0 0 -1 0 0 0 0 0 3 4 0 0", true, 1, 3, 4},
        {"no parenthesis", "42 cat S 7 42 42 0 -1 4194304 100 0 0 0 250 50", false, 0, 0, 0},
        {"cut before system time", "42 (cat) S 7 42 42 0 -1 4194304 100 0 0 0 250", false, 0, 0, 0},
        {"parent not a number", "42 (cat) S x 42 42 0 -1 4194304 100 0 0 0 250 50", false, 0, 0, 0},
        {"skipped field not a number", "42 (cat) S 7 42 42 0 -1 4194304 1x0 0 0 0 250 50", false, 0, 0, 0},
        {"negative user time", "42 (cat) S 7 42 42 0 -1 4194304 100 0 0 0 -250 50", false, 0, 0, 0},
        {"nothing after the name", "42 (cat)", false, 0, 0, 0},
    };
    for (const auto& c : cases) {
        auto stat = parse_proc_stat(c.line);
        ASSERT_EQ(stat.has_value(), c.ok) << c.name;
        if (!c.ok) continue;
        EXPECT_EQ(stat->parent_pid, c.ppid) << c.name;
        EXPECT_EQ(stat->user_ticks, c.utime) << c.name;
        EXPECT_EQ(stat->system_ticks, c.stime) << c.name;
    }
}

// Only the first line is parsed. Trailing lines are ignored, and an empty file or an empty first
// line fails even when a valid line follows.
TEST(ProcStatReadTest, ReadsOnlyTheFirstLineOfTheFixtureFile) {
    testing::TempDir root;
    root.write("42/stat", "42 (cat) S 7 42 42 0 -1 4194304 100 0 0 0 250 50 0\nextra line\n");
    root.write("43/stat", "");
    root.write("44/stat", "\n43 (cat) S 7 42 42 0 -1 4194304 100 0 0 0 250 50 0\n");

    // The root argument stands in for /proc, so fixture trees are read the same way as the live
    // one.
    auto stat = read_proc_stat(42, root.path().string());
    ASSERT_TRUE(stat.has_value());
    EXPECT_EQ(stat->state, 'S');
    EXPECT_EQ(stat->parent_pid, 7);
    EXPECT_EQ(stat->user_ticks, 250u);
    EXPECT_EQ(stat->system_ticks, 50u);

    EXPECT_FALSE(read_proc_stat(43, root.path().string())) << "empty file";
    EXPECT_FALSE(read_proc_stat(44, root.path().string())) << "empty first line";
    EXPECT_FALSE(read_proc_stat(45, root.path().string())) << "no such process";
}

// The process reads its own stat while it is running, so its state letter is expected to be R.
TEST(ProcStatReadTest, AgreesWithTheKernelAboutThisProcess) {
    auto stat = read_proc_stat(static_cast<std::uint32_t>(::getpid()));
    ASSERT_TRUE(stat.has_value());
    EXPECT_EQ(stat->parent_pid, ::getppid());
    EXPECT_EQ(stat->state, 'R');
}

// The count is the number of entries in the fd folder: 0 for an empty folder and -1 when the
// folder cannot be listed.
TEST(OpenFdCountTest, CountsEntriesAndReportsAnUnreadableFolder) {
    testing::TempDir root;
    root.write("42/fd/0", "");
    root.write("42/fd/1", "");
    root.write("42/fd/7", "");
    std::filesystem::create_directories(root.path() / "43/fd");

    EXPECT_EQ(count_open_fds(42, root.path().string()), 3);
    EXPECT_EQ(count_open_fds(43, root.path().string()), 0);
    EXPECT_EQ(count_open_fds(44, root.path().string()), -1);
    EXPECT_GE(count_open_fds(static_cast<std::uint32_t>(::getpid())), 1) << "the listing itself holds one";
}

}  // namespace
}  // namespace velmor::platform
