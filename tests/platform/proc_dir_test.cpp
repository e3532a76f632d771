// The process-table scan and directory-relative reads, on fixture trees and on
// this process's own entries.

#include "platform/proc_dir.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "support/fake_proc.h"

namespace velmor::platform {
namespace {

// Fields are counted from after the last closing parenthesis, so a name holding parentheses,
// blanks or a newline cannot shift them. A line that ends before the start time, or whose start
// time is not a number, fails.
TEST(StatFieldsTest, ParsesAfterTheLastParenthesis) {
    struct Case {
        const char* name;
        std::string line;
        bool ok;
        int ppid;
        std::uint64_t start;
    } cases[] = {
        {"plain", "42 (cat) S 7 0 0 0 -1 4194304 0 0 0 0 5 6 0 0 20 0 1 0 777 1 2", true, 7, 777},
        {"name with parens, blanks, newline", "42 (a) (b\nc ) S 9 0 0 0 -1 0 0 0 0 0 5 6 0 0 20 0 1 0 12", true, 9, 12},
        {"cut before start time", "42 (cat) S 7 0 0 0 -1 4194304 0 0 0 0 5 6 0 0 20 0 1 0", false, 0, 0},
        {"start time not a number", "42 (cat) S 7 0 0 0 -1 4194304 0 0 0 0 5 6 0 0 20 0 1 0 x", false, 0, 0},
        {"no parenthesis", "42 cat S 7 0 0 0 -1 4194304 0 0 0 0 5 6 0 0 20 0 1 0 777", false, 0, 0},
    };
    for (const auto& c : cases) {
        auto f = parse_stat_fields(c.line);
        ASSERT_EQ(f.has_value(), c.ok) << c.name;
        if (!c.ok) continue;
        EXPECT_EQ(f->parent_pid, c.ppid) << c.name;
        EXPECT_EQ(f->start_ticks, c.start) << c.name;
        // Every passing line has 5 and 6 in the user and system time columns, so those are checked
        // against constants.
        EXPECT_EQ(f->user_ticks, 5u) << c.name;
        EXPECT_EQ(f->system_ticks, 6u) << c.name;
    }
}

// The scan keeps only numeric entries above zero that have a parsable stat line and no
// kernel-thread flag. It orders them by start ticks, newest first, so start ticks of 900, 500 and
// 100 give pids 11, 12 and 10.
TEST(ScanProcessesTest, NewestFirstWithoutKernelThreadsOrJunk) {
    testing::FakeProc proc;
    proc.set_stat(10, "old", 1, 0, 0, 100);
    proc.set_stat(11, "new", 1, 0, 0, 900);
    proc.set_stat(12, "mid", 10, 0, 0, 500);
    proc.set_stat(2, "kthreadd", 0, 0, 0, 1000, 0x00208040);  // kernel thread flag
    proc.dir().write("13/stat", "13 (broken) S");
    proc.dir().write("self/stat", "1 (x) S 0 0 0 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 5");
    proc.dir().write("0/stat", "0 (zero) S 0 0 0 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 5");

    auto entries = scan_processes(proc.root());
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].pid, 11);
    EXPECT_EQ(entries[1].pid, 12);
    EXPECT_EQ(entries[1].parent_pid, 10);
    EXPECT_EQ(entries[2].pid, 10);

    // A missing root gives an empty list.
    EXPECT_TRUE(scan_processes(proc.root() + "/missing").empty());
}

// The opened handle stays bound to the folder it opened. After the pid's folder is replaced, its
// stat read fails instead of returning the newcomer's start ticks of 200.
TEST(ProcDirTest, ReadsStayWithTheOpenedProcess) {
    testing::FakeProc proc;
    proc.set_stat(20, "first", 1, 0, 0, 100);
    auto dir = ProcDir::open(proc.root(), 20);
    ASSERT_TRUE(dir);
    // The pid's folder is replaced, as when the process ends and the pid is
    // reused: the open folder must not answer for the newcomer.
    proc.remove(20);
    proc.set_stat(20, "second", 1, 0, 0, 200);
    EXPECT_FALSE(dir->stat());
    EXPECT_EQ(ProcDir::open(proc.root(), 20)->stat()->start_ticks, 200u);
    // Pid 0 and a pid with no folder cannot be opened.
    EXPECT_FALSE(ProcDir::open(proc.root(), 0));
    EXPECT_FALSE(ProcDir::open(proc.root(), 21));
}

// Against the live tree, the parent pid must match getppid, the exe link must resolve, and the
// scan must list this process.
TEST(ProcDirTest, ReadsThisProcess) {
    auto dir = ProcDir::open("/proc", static_cast<int>(::getpid()));
    ASSERT_TRUE(dir);
    auto stat = dir->stat();
    ASSERT_TRUE(stat);
    EXPECT_EQ(stat->parent_pid, static_cast<int>(::getppid()));
    EXPECT_TRUE(dir->read_link("exe").has_value());

    bool self_listed = false;
    for (const auto& e : scan_processes("/proc")) self_listed |= e.pid == static_cast<int>(::getpid());
    EXPECT_TRUE(self_listed);
}

}  // namespace
}  // namespace velmor::platform
