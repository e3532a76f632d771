// The pipe-link sampler: pid selection and pairing as tables over fixture
// endpoints, a pass's feed and unfeed records over a fixture proc tree, and real
// pipes between child processes.

#include "collector/fd_link_sampler.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>

#include "platform/pipe_ends.h"
#include "support/fake_proc.h"
#include "support/manual_clock.h"

// posix_spawnp below hands each child the test process's own environment through this.
extern char** environ;

namespace velmor {
namespace {

using Link = DarwinFdLinkSampler::Link;
using Endpoint = DarwinFdLinkSampler::PipeEndpoint;
// Each row in the endpoint tables reads {pid, end held, its peer}. An end is a base number with
// this bit OR'd in on the write side, so 9 | W and 9 are the two ends of one pipe, and a link
// carries the bare 9. A peer of 0 means none.
constexpr std::uint64_t W = platform::kPipeWriteBit;

// Holds the parts of a sink event the tests compare. Kind 3 is a feed and kind 6 its unfeed, the
// same codes the normalizer maps to FEEDS and to closed FEEDS.
struct Record {
    std::uint8_t kind;
    std::uint32_t pid, target;
    std::uint64_t inode;
    bool operator==(const Record&) const = default;
};

// Lets gtest print mismatches readably; kind goes through int because a uint8_t would otherwise
// print as a character.
std::ostream& operator<<(std::ostream& os, const Record& r) {
    return os << "{kind " << int(r.kind) << ", " << r.pid << " -> " << r.target << ", " << r.inode << "}";
}

// Collects sink records under a lock, since after start() the sink can run on the sampler's own
// thread while the test reads.
struct Recorder {
    std::mutex m;
    std::vector<Record> records;
    DarwinFdLinkSampler::RecordSink sink() {
        // Every record must say darwin-fd at grade L2, with empty names and a zero address. Only
        // kind, both pids and inode are kept for comparison.
        return [this](const velmor_event& e, const char* source, EvidenceGrade grade) {
            EXPECT_STREQ(source, "darwin-fd");
            EXPECT_EQ(grade, EvidenceGrade::L2);
            EXPECT_EQ(e.comm[0], '\0');
            EXPECT_EQ(e.target_comm[0], '\0');
            EXPECT_EQ(e.address, 0u);
            std::lock_guard lock(m);
            records.push_back({e.kind, e.pid, e.target_pid, e.inode});
        };
    }
    // Hands over and clears in one locked step, so each check sees just the records since the
    // previous take.
    std::vector<Record> take() {
        std::lock_guard lock(m);
        return std::exchange(records, {});
    }
};

// The focused pid and all its children are taken in table order even past the limit: limit 3 still
// yields six pids. Hot pids and then the rest of the table fill only what room remains. A limit of
// 0 or less selects nothing.
TEST(FdPidSelectionTest, Cases) {
    // Pids 11 to 15 are children of 5, and 20 and 21 are children of 1; any other pid reports
    // parent 0.
    std::map<int, int> parents = {{11, 5}, {12, 5}, {13, 5}, {14, 5}, {15, 5}, {20, 1}, {21, 1}};
    auto parent_of = [&](int pid) { return parents.contains(pid) ? parents[pid] : 0; };
    // The table is out of numeric order, so the expected lists show that children and the
    // remainder follow this order.
    std::vector<int> all = {21, 15, 20, 14, 13, 12, 11, 5, 1};
    struct Case {
        const char* name;
        FdPidSelectorInput input;
        std::vector<int> want;
    } cases[] = {
        {"limit 0", {all, 5, {20}, parent_of, 0}, {}},
        {"negative limit", {all, 5, {20}, parent_of, -1}, {}},
        {"focused and all its children over the limit", {all, 5, {20}, parent_of, 3}, {5, 15, 14, 13, 12, 11}},
        {"then hot, then the rest", {all, 5, {20, 1}, parent_of, 8}, {5, 15, 14, 13, 12, 11, 20, 1}},
        {"hot duplicates and non-positive skipped", {all, 0, {0, 20, -3, 20, 13}, parent_of, 3}, {20, 13, 21}},
        {"no focused: table order", {all, 0, {}, parent_of, 2}, {21, 15}},
        {"no parent lookup: children not found", {all, 5, {}, nullptr, 2}, {5, 21}},
    };
    // In the hot-duplicates case no pid is focused. 20 and 13 come from the hot list after 0, -3
    // and the second 20 are dropped, and 21, the first table pid left, reaches the limit of 3.
    // Without a parent lookup 5 has no children, and 21 fills the second place.
    for (const auto& c : cases) EXPECT_EQ(DarwinFdLinkSampler::select_pids_to_sample(c.input), c.want) << c.name;
}

// A write end pairs with each read end of the same pipe held by another process. When one process
// is the other's parent the parent comes first, whichever side writes; otherwise the lower pid
// comes first. One process holding both ends, write ends only, or no peer yields no link.
TEST(FdPairingTest, Cases) {
    // Only 100 and 101 are related, 101 being the child.
    std::map<int, int> parents = {{101, 100}};
    auto parent_of = [&](int pid) { return parents.contains(pid) ? parents[pid] : 0; };
    struct Case {
        const char* name;
        std::vector<Endpoint> ends;
        std::set<Link> want;
    } cases[] = {
        {"parent writes to child", {{100, 9 | W, 9}, {101, 9, 9 | W}}, {{100, 101, 9}}},
        {"child's end collected first", {{101, 9, 9 | W}, {100, 9 | W, 9}}, {{100, 101, 9}}},
        {"child writes to parent", {{101, 9 | W, 9}, {100, 9, 9 | W}}, {{100, 101, 9}}},
        {"unrelated: lower to higher", {{700, 7 | W, 7}, {300, 7, 7 | W}}, {{300, 700, 7}}},
        {"both ends in one process", {{300, 7 | W, 7}, {300, 7, 7 | W}}, {}},
        {"two write ends only", {{300, 7 | W, 7}, {700, 7 | W, 7}}, {}},
        {"end without peer", {{300, 7, 0}, {700, 7 | W, 0}}, {}},
        {"one writer, two readers", {{500, 8 | W, 8}, {400, 8, 8 | W}, {600, 8, 8 | W}}, {{400, 500, 8}, {500, 600, 8}}},
        {"two pipes", {{300, 7 | W, 7}, {700, 7, 7 | W}, {700, 9 | W, 9}, {800, 9, 9 | W}}, {{300, 700, 7}, {700, 800, 9}}},
    };
    // One writer with two readers gives two links, each ordered by pid: 400 before writer 500, and
    // 500 before 600.
    for (const auto& c : cases) EXPECT_EQ(DarwinFdLinkSampler::pair_links(c.ends, parent_of), c.want) << c.name;
}

// Fixture tree: 10 writes into pipe 500 read by its sibling 11; 12 reads pipe
// 600 written by its parent 10.
class FdPassFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // All four processes are named p. 12's parent is 10 and the others' is 1, which makes 10
        // and 11 unrelated and 10 and 12 parent and child.
        for (int pid : {10, 11, 12, 13}) proc.set_stat(pid, "p", pid == 12 ? 10 : 1, 0, 0, 1000 - pid);
        proc.set_pipe_fd(10, 3, 500, true);
        proc.set_pipe_fd(11, 0, 500, false);
        proc.set_pipe_fd(10, 4, 600, true);
        proc.set_pipe_fd(12, 0, 600, false);
        // 13 holds only a non-pipe descriptor, so it counts as sampled but adds no endpoint.
        proc.set_fd(13, 0, "/dev/null", "flags:\t0\n");
    }
    DarwinFdLinkSampler make(std::uint32_t max_pids) {
        // The second argument is the pass interval; the quiet-interval test shows that 0 there
        // runs no background pass.
        return DarwinFdLinkSampler(recorder.sink(), 1000, max_pids, proc.root(), clock);
    }
    testing::FakeProc proc;
    testing::ManualClock clock;
    Recorder recorder;
};

TEST_F(FdPassFixture, FeedsOnceThenUnfeedWhenAnEndCloses) {
    auto sampler = make(200);
    sampler.poll_once();
    EXPECT_EQ(sampler.last_sampled_count(), 4u);
    // 10 comes first in both links. In pipe 500 it is lower than its unrelated reader 11; in pipe
    // 600 it is 12's parent.
    EXPECT_EQ(recorder.take(), (std::vector<Record>{{3, 10, 11, 500}, {3, 10, 12, 600}}));
    sampler.poll_once();
    EXPECT_TRUE(recorder.take().empty()) << "a link is reported once while it exists";

    // Deleting 11's only pipe descriptor leaves pipe 500 with a writer and no reader, so that link
    // is unfed.
    std::filesystem::remove(proc.dir().path() / "11/fd/0");
    sampler.poll_once();
    EXPECT_EQ(recorder.take(), (std::vector<Record>{{6, 10, 11, 500}}));

    // When the reading process vanishes entirely its link ends too, leaving nothing tracked.
    proc.remove(12);
    sampler.poll_once();
    EXPECT_EQ(recorder.take(), (std::vector<Record>{{6, 10, 12, 600}}));
    EXPECT_TRUE(sampler.known_links().empty());
}

TEST_F(FdPassFixture, LinksOfUnselectedOrUnreadablePidsStayOpen) {
    auto sampler = make(200);
    sampler.poll_once();
    recorder.take();

    // Only 10 and 13 are sampled now (hot first, then the limit): 11 and 12
    // are not examined, and 10 still holds both pipes.
    sampler.set_max_pids(2);
    sampler.set_priority_providers(nullptr, [] { return std::vector<int>{13, 10}; });
    sampler.poll_once();
    EXPECT_EQ(sampler.last_sampled_count(), 2u);
    EXPECT_TRUE(recorder.take().empty());
    // Both links are still held because the other ends of these pipes were never looked at.
    EXPECT_EQ(sampler.known_links().size(), 2u);

    // 12's descriptors become unreadable: still no evidence the pipe closed.
    sampler.set_max_pids(200);
    sampler.set_priority_providers(nullptr, nullptr);
    std::filesystem::remove_all(proc.dir().path() / "12/fd");
    sampler.poll_once();
    EXPECT_TRUE(recorder.take().empty());

    // The examined writer drops its end: the link ends.
    std::filesystem::remove(proc.dir().path() / "10/fd/4");
    // Only an examined holder showing its end gone counts as a close, so pipe 600 is unfed while
    // pipe 500 stays.
    sampler.poll_once();
    EXPECT_EQ(recorder.take(), (std::vector<Record>{{6, 10, 12, 600}}));
}

TEST_F(FdPassFixture, ALimitOfZeroRetiresEverything) {
    auto sampler = make(200);
    sampler.poll_once();
    recorder.take();
    sampler.set_max_pids(0);
    sampler.poll_once();
    EXPECT_EQ(sampler.last_sampled_count(), 0u);
    // Unlike a limit that merely leaves holders unexamined, a limit of 0 ends every known link at
    // once.
    EXPECT_EQ(recorder.take(), (std::vector<Record>{{6, 10, 11, 500}, {6, 10, 12, 600}}));
}

TEST_F(FdPassFixture, PidReusedSinceTheScanContributesNothing) {
    auto sampler = make(200);
    // A failing listing changes nothing.
    DarwinFdLinkSampler empty(recorder.sink(), 1000, 200, proc.root() + "/missing", clock);
    empty.poll_once();
    EXPECT_TRUE(recorder.take().empty());

    // The descriptor's fdinfo names another inode: replaced mid-read, skipped.
    proc.set_fd(11, 0, "pipe:[500]", "flags:\t0\nino:\t501\n");
    // This is the sampler's first pass, so pipe 500 is never fed and only 600 is.
    sampler.poll_once();
    EXPECT_EQ(recorder.take(), (std::vector<Record>{{3, 10, 12, 600}}));
}

TEST_F(FdPassFixture, QuietIntervalSamplesNothingAndStopIsPrompt) {
    DarwinFdLinkSampler sampler(recorder.sink(), 0, 0, proc.root(), clock);
    EXPECT_EQ(sampler.max_pids(), 200u) << "a limit of 0 becomes 200";
    sampler.poll_once();
    ASSERT_EQ(sampler.last_sampled_count(), 4u);
    recorder.take();
    ASSERT_TRUE(sampler.start());
    // A second start while already running still reports success.
    EXPECT_TRUE(sampler.start());
    // Waits up to 500 × 10 ms = 5 s for the background loop, which samples nothing while the
    // interval is 0, to bring the count from 4 to 0.
    for (int i = 0; i < 500 && sampler.last_sampled_count() != 0; ++i) ::usleep(10000);
    EXPECT_EQ(sampler.last_sampled_count(), 0u);
    sampler.wake_reschedule();
    sampler.stop();
    EXPECT_FALSE(sampler.running());
    EXPECT_TRUE(recorder.take().empty()) << "no pass while the interval is 0";
    EXPECT_TRUE(sampler.known_links().empty()) << "stop forgets links without reporting them";
}

// Real processes joined by real pipes.
class RealPipes : public ::testing::Test {
protected:
    // Kills and reaps every child so that no sleep outlives the test. kill_all reuses this
    // mid-test so that later passes find the processes gone.
    void TearDown() override {
        for (pid_t pid : children) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    // Both ends of one pipe share an inode, so either descriptor gives the value the sampler
    // reports.
    static std::uint64_t inode_of(int fd) {
        struct stat st {};
        ::fstat(fd, &st);
        return static_cast<std::uint64_t>(st.st_ino);
    }
    // `sleep 30` with `fd` as its descriptor `target`.
    pid_t spawn_sleep(int fd, int target) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // dup2 puts the pipe end at target in the child without close-on-exec, while the O_CLOEXEC
        // originals close at exec. Each sleep therefore holds the end only at target.
        posix_spawn_file_actions_adddup2(&actions, fd, target);
        const char* argv[] = {"sleep", "30", nullptr};
        pid_t pid = 0;
        int rc = ::posix_spawnp(&pid, "sleep", &actions, nullptr, const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        EXPECT_EQ(rc, 0);
        children.push_back(pid);
        return pid;
    }
    void kill_all() {
        TearDown();
        children.clear();
    }
    // Real systems carry many other pipes, so only records naming a watched pid are kept.
    std::vector<Record> pass(DarwinFdLinkSampler& sampler) {
        sampler.poll_once();
        std::vector<Record> ours;
        for (const auto& r : recorder.take()) {
            if (watched(r.pid) || watched(r.target)) ours.push_back(r);
        }
        return ours;
    }
    // Searches children_seen, which keeps pids after kill_all clears children, so unfeeds naming
    // killed processes still pass the filter.
    bool watched(std::uint32_t pid) const {
        for (pid_t c : children_seen) {
            if (static_cast<std::uint32_t>(c) == pid) return true;
        }
        return false;
    }
    std::unique_ptr<DarwinFdLinkSampler> sampler_for(std::vector<int> pids) {
        for (int p : pids) children_seen.push_back(p);
        // max_pids equals the list length and the hot provider returns the list, so exactly these
        // processes are examined. This constructor reads the live system, as the real children
        // require.
        auto sampler = std::make_unique<DarwinFdLinkSampler>(recorder.sink(), 1000, static_cast<std::uint32_t>(pids.size()));
        sampler->set_priority_providers(nullptr, [pids] { return pids; });
        return sampler;
    }
    std::vector<pid_t> children;
    std::vector<pid_t> children_seen;
    Recorder recorder;
};

TEST_F(RealPipes, SiblingsAndAChildReadingFromUs) {
    int siblings[2], ours[2];
    ASSERT_EQ(::pipe2(siblings, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(ours, O_CLOEXEC), 0);
    pid_t writer = spawn_sleep(siblings[1], 1);
    pid_t reader = spawn_sleep(siblings[0], 0);
    pid_t child = spawn_sleep(ours[0], 0);
    std::uint64_t sibling_ino = inode_of(siblings[0]);
    std::uint64_t our_ino = inode_of(ours[0]);
    ::close(siblings[0]);
    ::close(siblings[1]);
    ::close(ours[0]);
    auto self = static_cast<std::uint32_t>(::getpid());

    auto sampler = sampler_for({writer, reader, child, static_cast<int>(self)});
    // The siblings are unrelated to each other, so their link puts the lower pid first; self is
    // child's parent, so it comes first in the other link.
    auto lo = static_cast<std::uint32_t>(std::min(writer, reader));
    auto hi = static_cast<std::uint32_t>(std::max(writer, reader));
    auto first = pass(*sampler);
    // Records for two pipes have no fixed order, so both lists are sorted by inode before
    // comparing.
    std::sort(first.begin(), first.end(), [](const Record& a, const Record& b) { return a.inode < b.inode; });
    std::vector<Record> want = {{3, lo, hi, sibling_ino}, {3, self, static_cast<std::uint32_t>(child), our_ino}};
    std::sort(want.begin(), want.end(), [](const Record& a, const Record& b) { return a.inode < b.inode; });
    EXPECT_EQ(first, want);
    EXPECT_TRUE(pass(*sampler).empty());

    // Once the children are gone both links are unfed, self's included, even though ours[1] is
    // still open.
    kill_all();
    auto second = pass(*sampler);
    for (auto& r : want) r.kind = 6;
    std::sort(second.begin(), second.end(), [](const Record& a, const Record& b) { return a.inode < b.inode; });
    EXPECT_EQ(second, want);
    ::close(ours[1]);
}

TEST_F(RealPipes, ChildWithAnAwkwardName) {
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    // fork rather than spawn lets the child rename itself before pausing.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::prctl(PR_SET_NAME, "a) (b c\nd)", 0, 0, 0);
        ::close(p[1]);
        ::pause();
        ::_exit(0);
    }
    children.push_back(child);
    ::close(p[0]);
    // The child keeps p[0] and the test keeps p[1], making self the writer as well as the child's
    // parent.
    std::uint64_t ino = inode_of(p[1]);
    auto self = static_cast<std::uint32_t>(::getpid());
    // The child renames itself after the fork; wait until /proc shows it.
    for (int i = 0; i < 500 && testing::read_file("/proc/" + std::to_string(child) + "/comm").find(')') == std::string::npos;
         ++i) {
        ::usleep(10000);
    }
    auto sampler = sampler_for({child, static_cast<int>(self)});
    // The name holds ')', spaces and a newline, all of which land inside the parenthesised name
    // field of /proc/<pid>/stat; the record must still put self first as parent.
    EXPECT_EQ(pass(*sampler), (std::vector<Record>{{3, self, static_cast<std::uint32_t>(child), ino}}));
    kill_all();
    EXPECT_EQ(pass(*sampler), (std::vector<Record>{{6, self, static_cast<std::uint32_t>(child), ino}}));
    ::close(p[1]);
}

TEST_F(RealPipes, ThroughTheEmitterOntoTheQueue) {
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    pid_t writer = spawn_sleep(p[1], 1);
    pid_t reader = spawn_sleep(p[0], 0);
    std::uint64_t ino = inode_of(p[0]);
    ::close(p[0]);
    ::close(p[1]);
    ThreadSafeQueue<VelmorEvent> queue;
    // This constructor takes the event queue instead of a sink, so events arrive as VelmorEvents.
    DarwinFdLinkSampler sampler(queue, 1000, 2);
    std::vector<int> pids = {writer, reader};
    sampler.set_priority_context({nullptr, [pids] { return pids; }});
    auto lo = static_cast<std::uint32_t>(std::min(writer, reader));
    auto hi = static_cast<std::uint32_t>(std::max(writer, reader));

    // Other processes' pipes also land on the queue; only events touching lo belong to this pipe.
    auto ours = [&] {
        std::vector<VelmorEvent> out;
        VelmorEvent e;
        while (queue.dequeue(e)) {
            if (e.pid == lo || e.target_pid == lo) out.push_back(e);
        }
        return out;
    };
    sampler.poll_once();
    auto opened = ours();
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].edge_type, EdgeType::FEEDS);
    EXPECT_FALSE(opened[0].is_close);
    EXPECT_EQ(opened[0].pid, lo);
    // The two sleeps are unrelated siblings, so the lower pid is the source.
    EXPECT_EQ(opened[0].target_pid, hi);
    EXPECT_EQ(opened[0].inode, ino);
    // Unlike the raw sink records, events on the queue carry process names.
    EXPECT_EQ(opened[0].process_name, "sleep");
    EXPECT_EQ(opened[0].target_name, "sleep");
    EXPECT_EQ(opened[0].source, "darwin-fd");
    EXPECT_EQ(opened[0].grade, EvidenceGrade::L2);

    // Killed and reaped: the link ends once, with the same triple.
    kill_all();
    sampler.poll_once();
    auto closed = ours();
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0].edge_type, EdgeType::FEEDS);
    EXPECT_TRUE(closed[0].is_close);
    EXPECT_EQ(closed[0].pid, lo);
    EXPECT_EQ(closed[0].target_pid, hi);
    EXPECT_EQ(closed[0].inode, ino);
}

TEST_F(RealPipes, TwoWriteEndsOnlyAreNotLinked) {
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    pid_t a = spawn_sleep(p[1], 1);
    pid_t b = spawn_sleep(p[1], 1);
    ::close(p[0]);
    ::close(p[1]);
    auto sampler = sampler_for({a, b});
    // Both children hold only write ends of one pipe, so with no reader no link forms.
    EXPECT_TRUE(pass(*sampler).empty());
}

}  // namespace
}  // namespace velmor
