// The process list: numeric entries of a fixture root, the flags and start time
// of a stat line, and the real list, which holds this process and no kernel thread.

#include "platform/proc_listpids.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "platform/proc_dir.h"
#include "platform/proc_pidinfo.h"
#include "support/temp_dir.h"

namespace velmor::platform {
namespace {

std::string stat_line(int pid, int ppid, unsigned long long flags, unsigned long long start) {
    return std::to_string(pid) + " (n a) S " + std::to_string(ppid) + " 1 1 0 -1 " + std::to_string(flags) +
           " 0 0 0 0 5 6 0 0 20 0 1 0 " + std::to_string(start) + " 1000 10\n";
}

TEST(ProcListTest, ReadsFlagsAndStartTimeFromAStatLine) {
    std::string line = stat_line(9, 2, 0x00208040, 123456);
    line.pop_back();
    auto stat = parse_proc_stat(line);
    ASSERT_TRUE(stat);
    EXPECT_EQ(stat->flags, 0x00208040u);
    EXPECT_TRUE(stat->is_kernel_thread());
    EXPECT_EQ(stat->start_time, 123456u);
    EXPECT_EQ(stat->user_ticks, 5u);
    // A line cut before the start time still parses, with start time 0; a
    // start time that is no number does not.
    auto cut = parse_proc_stat("9 (x) S 2 1 1 0 -1 0 0 0 0 0 5 6 0 0");
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->start_time, 0u);
    EXPECT_FALSE(parse_proc_stat("9 (x) S 2 1 1 0 -1 0 0 0 0 0 5 6 0 0 20 0 1 0 soon"));
    EXPECT_FALSE(parse_proc_stat("9 (x) S 2 1 1 0 -1 flags 0 0 0 0 5 6"));
}

TEST(ProcListTest, ListsNumericEntriesAndTheProcessesNewestFirst) {
    testing::TempDir root;
    root.write("1/stat", stat_line(1, 0, 0x400100, 1));
    root.write("2/stat", stat_line(2, 0, 0x00208040, 2));       // kthreadd
    root.write("15/stat", stat_line(15, 2, 0x04208060, 3));     // a kworker
    root.write("300/stat", stat_line(300, 1, 0x400000, 900));
    root.write("301/stat", stat_line(301, 300, 0x400000, 500));
    root.write("302/stat", stat_line(302, 300, 0x400000, 900));  // same start: higher pid first
    root.write("303/stat", "garbage");                          // unreadable stat: left out
    root.write("self/stat", stat_line(1, 0, 0, 1));
    root.write("0/stat", stat_line(0, 0, 0, 1));
    root.write("12a/stat", stat_line(12, 0, 0, 1));

    auto entries = list_pid_entries(root.path().string());
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries, (std::vector<std::uint32_t>{1, 2, 15, 300, 301, 302, 303}));

    // The full list over the same root: newest first, kernel threads and
    // unreadable stat lines left out.
    std::vector<int> order;
    for (const auto& p : scan_processes(root.path().string())) order.push_back(p.pid);
    EXPECT_EQ(order, (std::vector<int>{302, 300, 301, 1}));

}

TEST(ProcListTest, TheRealListHoldsThisProcessAndNoKernelThread) {
    auto processes = scan_processes("/proc");
    auto it = std::find_if(processes.begin(), processes.end(), [](const ProcEntry& p) { return p.pid == ::getpid(); });
    ASSERT_NE(it, processes.end());
    EXPECT_EQ(it->parent_pid, ::getppid());
    for (const auto& p : processes) EXPECT_NE(p.pid, 2) << "kthreadd is a kernel thread";
    for (std::size_t i = 1; i < processes.size(); ++i) EXPECT_GE(processes[i - 1].start_ticks, processes[i].start_ticks);
}

}  // namespace
}  // namespace velmor::platform
