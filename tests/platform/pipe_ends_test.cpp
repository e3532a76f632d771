// Pipe descriptors from /proc/PID/fd and fdinfo: the parsers' bad-input rules,
// a fixture process, and a real pipe of this process.

#include "platform/pipe_ends.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "support/fake_proc.h"

namespace velmor::platform {
namespace {

// Only the exact form pipe:[digits] with a nonzero inode yields a value. The largest inode
// accepted is 2^63 - 1, and one more is refused because it would collide with the write bit.
// Signs, empty brackets, a missing closing bracket, other descriptor kinds and values past u64 all
// give nothing.
TEST(PipeLinkTest, AcceptsOnlyPipeWithDigits) {
    struct Case {
        const char* link;
        std::optional<std::uint64_t> inode;
    } cases[] = {
        {"pipe:[12345]", 12345},
        {"pipe:[9223372036854775807]", 9223372036854775807ULL},
        {"pipe:[9223372036854775808]", std::nullopt},    // would collide with the write bit
        {"pipe:[18446744073709551616]", std::nullopt},   // overflows u64
        {"pipe:[0]", std::nullopt},
        {"pipe:[]", std::nullopt},
        {"pipe:[-5]", std::nullopt},
        {"pipe:[+5]", std::nullopt},
        {"pipe:[12a]", std::nullopt},
        {"pipe:[12", std::nullopt},
        {"socket:[12345]", std::nullopt},
        {"/tmp/fifo", std::nullopt},
        {"anon_inode:[eventpoll]", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_pipe_link(c.link), c.inode) << c.link;
}

// The flags line is read as octal and is required, while the ino line is optional but must be a
// number when present. A digit 8 makes the flags non-octal, and fifteen octal 7s need more than 32
// bits.
TEST(FdInfoTest, FlagsInOctalInodeOptional) {
    struct Case {
        const char* name;
        const char* text;
        bool ok;
        std::uint32_t flags;
        std::optional<std::uint64_t> ino;
    } cases[] = {
        {"write end", "pos:\t0\nflags:\t02000001\nmnt_id:\t15\nino:\t77\n", true, 02000001, 77},
        {"read end, no ino line", "pos:\t0\nflags:\t0100000\n", true, 0100000, std::nullopt},
        {"flags not octal", "flags:\t0800\n", false, 0, std::nullopt},
        {"flags missing", "pos:\t0\nino:\t77\n", false, 0, std::nullopt},
        {"ino not a number", "flags:\t01\nino:\tx\n", false, 0, std::nullopt},
        {"flags overflow", "flags:\t777777777777777\n", false, 0, std::nullopt},
    };
    for (const auto& c : cases) {
        auto info = parse_fdinfo(c.text);
        ASSERT_EQ(info.has_value(), c.ok) << c.name;
        if (!c.ok) continue;
        EXPECT_EQ(info->flags, c.flags) << c.name;
        EXPECT_EQ(info->inode, c.ino) << c.name;
    }
}

// Of the seven descriptors only three are kept. Fd 6 is dropped because its link names inode 800
// while its fdinfo says 801, fd 7 is a socket, fd 8 is a FIFO path and fd 9 has no flags line.
TEST(CollectPipeEndsTest, FixtureProcess) {
    testing::FakeProc proc;
    proc.set_stat(30, "p", 1);
    proc.set_pipe_fd(30, 3, 500, false);
    proc.set_pipe_fd(30, 4, 600, true);
    proc.set_fd(30, 5, "pipe:[700]", "flags:\t02\n");                      // read-write counts as write
    proc.set_fd(30, 6, "pipe:[800]", "flags:\t01\nino:\t801\n");           // replaced between reads
    proc.set_fd(30, 7, "socket:[900]", "flags:\t02\nino:\t900\n");
    proc.set_fd(30, 8, "/tmp/fifo", "flags:\t01\n");                       // a FIFO is not a pipe
    proc.set_fd(30, 9, "pipe:[1000]", "pos:\t0\n");                        // no flags

    auto dir = ProcDir::open(proc.root(), 30);
    ASSERT_TRUE(dir);
    std::vector<PipeEnd> ends;
    ASSERT_TRUE(collect_pipe_ends(*dir, ends));
    ASSERT_EQ(ends.size(), 3u);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> got;
    for (const auto& e : ends) got.emplace_back(e.handle, e.peer_handle);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> want = {
        {600u | kPipeWriteBit, 600u}, {700u | kPipeWriteBit, 700u}, {500u, 500u | kPipeWriteBit}};
    // Both sides are sorted because the order in which the fd folder lists entries is not
    // asserted.
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);

    // Process 31 gets a stat file but no fd folder, so collection reports failure.
    proc.set_stat(31, "nofd", 1);
    auto empty = ProcDir::open(proc.root(), 31);
    EXPECT_FALSE(collect_pipe_ends(*empty, ends)) << "no fd folder";
}

// A live pipe of this process must appear exactly once as a read end and once as a write end. Both
// ends are keyed by the inode that fstat reports for the read descriptor, because the two ends of
// one pipe share it.
TEST(CollectPipeEndsTest, RealPipeOfThisProcess) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    struct stat st {};
    ASSERT_EQ(::fstat(fds[0], &st), 0);
    auto ino = static_cast<std::uint64_t>(st.st_ino);

    auto dir = ProcDir::open("/proc", static_cast<int>(::getpid()));
    ASSERT_TRUE(dir);
    std::vector<PipeEnd> ends;
    ASSERT_TRUE(collect_pipe_ends(*dir, ends));
    int read_ends = 0, write_ends = 0;
    for (const auto& e : ends) {
        if (e.handle == ino && e.peer_handle == (ino | kPipeWriteBit)) ++read_ends;
        if (e.handle == (ino | kPipeWriteBit) && e.peer_handle == ino) ++write_ends;
    }
    EXPECT_EQ(read_ends, 1);
    EXPECT_EQ(write_ends, 1);
    ::close(fds[0]);
    ::close(fds[1]);
}

}  // namespace
}  // namespace velmor::platform
