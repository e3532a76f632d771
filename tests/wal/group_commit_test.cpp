// Group commit: a group's frames reach the disk only at its commit, in one
// write and one sync; a group that cannot be written is dropped without
// breaking the chain or reusing numbers; claims and mode switches inside a group.
#include <gtest/gtest.h>
#include <thread>

#include "graph/temporal_graph.h"
#include "log_frames.h"
#include "support/disk_faults.h"

namespace velmor::wal {
namespace {

using namespace testing_support;
namespace fs = std::filesystem;

// Opens the log with a hook that runs before each group's sync, replays it into a fresh graph and
// lists the data payloads, so tests can see what reached the disk and in what order.
class GroupCommitTest : public ::testing::Test, public LogFixture {
protected:
    std::unique_ptr<Wal> open_with_hook(std::uint32_t interval, std::function<void()> hook) {
        WalOptions o;
        o.key_provider = std::make_unique<FileKeyProvider>(key_path);
        o.clock = &clock;
        // Called once per group commit, after the group's single write and before its sync; the
        // first test counts the calls and reads the file from inside the hook.
        o.before_group_sync = std::move(hook);
        return std::make_unique<Wal>(log, interval, std::move(o));
    }
    ReplayResult replay() {
        TemporalGraph g(0, 0.0f, clock, std::chrono::milliseconds(5));
        auto k = keys();
        return replay_log(log, g, *k, {}).result;
    }
    std::vector<std::string> payloads() {
        std::vector<std::string> p;
        for (auto& f : frames_of(log))
            if (f.kind == kDataFrame) p.push_back(f.payload);
        return p;
    }
    // Matches the data payload of the frame log_n writes at index i, which lets the mode-switch
    // test check order by content rather than by number.
    static std::string close_payload(int i) {
        return "CLOSE 0 0 " + std::to_string(i) + " 0 " + std::to_string(i);
    }
};

TEST_F(GroupCommitTest, FramesReachTheDiskOnlyAtCommitWithCheckpointsInPlace) {
    int hook_calls = 0;
    std::vector<std::uint64_t> on_disk_at_sync;
    auto wal = open_with_hook(3, [&] {
        ++hook_calls;
        on_disk_at_sync = seqs_of(log);
    });
    wal->begin_group();
    log_n(*wal, 5);
    // Eight bytes is the file with no frame in it, the same size the deferred test expects before
    // any flush.
    EXPECT_EQ(velmor::testing::file_size(log), 8u) << "nothing written before the commit";
    EXPECT_TRUE(wal->commit_group());
    EXPECT_EQ(hook_calls, 1) << "one sync for the whole group";
    // With interval 3 the checkpoint follows the third data frame: data 1 to 3, checkpoint 4, then
    // data 5 and 6, all present when the hook runs.
    EXPECT_EQ(on_disk_at_sync, (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6})) << "one write before the sync";
    EXPECT_EQ(seqs_of(log, kCheckpointFrame), (std::vector<std::uint64_t>{4})) << "the checkpoint kept its place";

    // Outside a group the log writes each frame at once again.
    log_n(*wal, 1, 5);
    // Data frames 5 and 6 plus the new one at 7 make three since checkpoint 4, so checkpoint 8 is
    // written straight after.
    EXPECT_EQ(seqs_of(log, kCheckpointFrame), (std::vector<std::uint64_t>{4, 8}));
    // No group was committed, so the hook ran no further.
    EXPECT_EQ(hook_calls, 1);
    auto r = replay();
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.last_checkpoint_seq, 8u);
}

TEST_F(GroupCommitTest, UnwritableBatchIsDroppedWithoutBreakingTheChainOrReusingNumbers) {
    struct Case {
        const char* name;
        bool group;  // else a deferred batch
        std::uint32_t interval;
        std::uint64_t dropped;
        std::vector<std::uint64_t> seqs_after;  // on disk after two more frames
        std::uint64_t last_checkpoint;
    };
    const Case cases[] = {
        // 1 2 cp3 on disk; 4 5 cp6 7 dropped; 8, then cp9 sealing the
        // dropped stretch at once, then 10 written after.
        {"group with a checkpoint inside", true, 2, 4, {1, 2, 3, 8, 9, 10}, 9},
        // 1 2 on disk; 3 4 5 dropped; 6 7 written after.
        {"deferred batch", false, 0, 3, {1, 2, 6, 7}, 0},
    };
    for (const Case& c : cases) {
        fs::remove(log);
        auto wal = open(c.interval);
        log_n(*wal, 2);
        // The chain head and the numbers on disk before the batch, which a dropped batch must
        // leave as they were.
        const Hash head_on_disk = wal->chain_head();
        const auto on_disk = seqs_of(log);
        if (c.group)
            wal->begin_group();
        else
            wal->set_flush_mode(false);
        log_n(*wal, 3, 10);
        {
            // The write fails only while this block lasts; the frames logged after it reach the
            // disk.
            velmor::testing::DiskFaults full;
            full.fail(log);
            ::testing::internal::CaptureStdout();
            if (c.group)
                EXPECT_FALSE(wal->commit_group()) << c.name;
            else
                wal->flush_deferred();
            const std::string out = ::testing::internal::GetCapturedStdout();
            EXPECT_NE(out.find("[WARN] [Wal] Dropped "), std::string::npos) << c.name << out;
        }
        EXPECT_EQ(wal->frames_dropped(), c.dropped) << c.name;
        EXPECT_EQ(wal->chain_head(), head_on_disk) << c.name << ": back on the last frame on disk";
        EXPECT_EQ(seqs_of(log), on_disk) << c.name << ": nothing partial left";

        // Returns the deferred case to writing each frame at once, so the next two frames are on
        // disk when checked.
        wal->set_flush_mode(true);
        log_n(*wal, 2, 20);
        EXPECT_EQ(seqs_of(log), c.seqs_after) << c.name << ": the dropped numbers are never reused";
        // The first frame written after the drop links to the last frame on disk, not to any
        // dropped one.
        EXPECT_EQ(frames_of(log)[on_disk.size()].prev, head_on_disk) << c.name;
        auto r = replay();
        EXPECT_TRUE(r.ok) << c.name << ": the chain is intact for later frames";
        // Interval 0 writes no checkpoints, so only the group case has one to check.
        if (c.interval) {
            EXPECT_EQ(r.last_checkpoint_seq, c.last_checkpoint) << c.name;
        }
    }
}

TEST_F(GroupCommitTest, ClaimInsideAGroupWritesTheGroupSoFarThenItself) {
    auto wal = open(0);
    wal->begin_group();
    log_n(*wal, 2);
    AgentClaim claim;
    claim.claim_id = "c";
    wal->log_agent_claim(claim);
    // The claim is written and synced together with the group's two frames ahead of it, while the
    // group stays open.
    ASSERT_EQ(seqs_of(log), (std::vector<std::uint64_t>{1, 2, 3})) << "synced before log_agent_claim returned";
    EXPECT_EQ(frames_of(log)[2].payload[0], '\x03');
    log_n(*wal, 1, 2);
    // The frame logged after the claim waits in the group again until its commit.
    EXPECT_EQ(seqs_of(log).size(), 3u);
    EXPECT_TRUE(wal->commit_group());
    EXPECT_EQ(seqs_of(log), (std::vector<std::uint64_t>{1, 2, 3, 4}));
    EXPECT_TRUE(replay().ok);
}

TEST_F(GroupCommitTest, ModeSwitchMidGroupLosesAndReordersNothing) {
    struct Case {
        const char* name;
        bool start_immediate;
    };
    for (const Case c : {Case{"immediate to deferred", true}, Case{"deferred to immediate", false}}) {
        fs::remove(log);
        auto wal = open(0);
        wal->set_flush_mode(c.start_immediate);
        wal->begin_group();
        log_n(*wal, 2, 0);
        // The mode flips with two frames already in the group; the commit and the final switch
        // must still write all four in logging order.
        wal->set_flush_mode(!c.start_immediate);
        log_n(*wal, 2, 2);
        EXPECT_TRUE(wal->commit_group()) << c.name;
        wal->set_flush_mode(true);  // writes whatever deferred mode still holds
        EXPECT_EQ(payloads(), (std::vector<std::string>{close_payload(0), close_payload(1), close_payload(2),
                                                        close_payload(3)}))
            << c.name;
        EXPECT_EQ(seqs_of(log), (std::vector<std::uint64_t>{1, 2, 3, 4})) << c.name;
        EXPECT_TRUE(replay().ok) << c.name;
    }
}

// The builder's groups and the claim worker's claims from their own threads:
// every frame lands once, in one unbroken chain.
TEST_F(GroupCommitTest, ClaimsFromAnotherThreadInterleaveWithGroupsSafely) {
    auto wal = open(7);
    constexpr int kGroups = 40, kPerGroup = 5, kClaims = 60;
    // Claims come from a second thread while this one opens and commits groups, so a claim can
    // land between groups or while one is open.
    std::thread claims([&] {
        for (int i = 0; i < kClaims; ++i) {
            AgentClaim c;
            c.claim_id = "c" + std::to_string(i);
            wal->log_agent_claim(c);
        }
    });
    for (int g = 0; g < kGroups; ++g) {
        wal->begin_group();
        log_n(*wal, kPerGroup, g * kPerGroup);
        EXPECT_TRUE(wal->commit_group());
    }
    claims.join();
    EXPECT_EQ(payloads().size(), static_cast<std::size_t>(kGroups * kPerGroup + kClaims));
    const auto seqs = seqs_of(log);
    // Numbers in file order only rise, so no frame is written after one that was given a later
    // number.
    EXPECT_TRUE(std::is_sorted(seqs.begin(), seqs.end()));
    auto r = replay();
    EXPECT_TRUE(r.ok);
    // Interval 7 over 260 data frames must leave at least one checkpoint.
    EXPECT_GT(r.last_checkpoint_seq, 0u);
}

TEST_F(GroupCommitTest, DeferredModeGroupCommitsWithoutWriting) {
    auto wal = open(0);
    wal->set_flush_mode(false);
    wal->begin_group();
    log_n(*wal, 3);
    EXPECT_TRUE(wal->commit_group());
    EXPECT_EQ(velmor::testing::file_size(log), 8u) << "deferred frames wait for the next flush";
    EXPECT_EQ(wal->deferred_frames(), 3u);
    EXPECT_TRUE(wal->commit_group()) << "a commit without a group is a no-op";
}

}  // namespace
}  // namespace velmor::wal
