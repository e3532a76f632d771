// Frames a full or failing disk kept out of the log: the position a snapshot
// notes never passes the last frame on disk, the dropped numbers are sealed
// into the log once it can be written, replay and verify name them without
// calling the log broken, and a file that lost its header to a failed write
// gets it before its first frame.
#include <gtest/gtest.h>

#include <cerrno>
#include <algorithm>
#include <filesystem>
#include <sstream>

#include "graph/temporal_graph.h"
#include "log_frames.h"
#include "support/disk_faults.h"
#include "wal/log_scan.h"
#include "wal/verify.h"

namespace velmor::wal {
namespace {

using namespace testing_support;
using velmor::testing::DiskFaults;
namespace fs = std::filesystem;

class DroppedFrames : public ::testing::Test, public LogFixture {
public:
    ReplayResult replay_all() {
        TemporalGraph g(3600, 0.01f);
        auto k = keys(KeyAccess::READ_ONLY);
        ReplayOptions options;
        options.checkpoint_interval = 100;
        return replay_log(log, g, *k, options).result;
    }
};

TEST_F(DroppedFrames, ASnapshotNeverNotesAPositionBeyondTheLastFrameOnDisk) {
    enum class Fault { NONE, WRITES, SYNCS };
    struct Case {
        const char* name;
        bool deferred;        // frames wait in memory until the snapshot
        Fault fault;          // while the 5 frames after the first 3 are logged
        bool healed;          // the disk works again before the snapshot
        bool settles_before;  // the noted position is the one after the 3 written first
        bool seals_stretch;   // a checkpoint seals the dropped numbers before the snapshot
    };
    const Case cases[] = {
        {"disk well", false, Fault::NONE, true, false, false},
        {"still full", false, Fault::WRITES, false, true, false},
        {"full, then space back", false, Fault::WRITES, true, false, true},
        {"syncs fail: the frames stay in the file", false, Fault::SYNCS, false, false, false},
        {"queued frames that cannot be written", true, Fault::WRITES, false, true, false},
        {"queued frames written once space is back", true, Fault::WRITES, true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(log);
        DiskFaults disk;
        auto wal = open(100);
        wal->chain_trusted = true;
        log_n(*wal, 3);  // numbers 1 to 3
        if (c.deferred) wal->set_flush_mode(false);
        if (c.fault == Fault::WRITES) disk.fail(log);
        if (c.fault == Fault::SYNCS) disk.fail_syncs(log);
        log_n(*wal, 5, 3);  // numbers 4 to 8
        const std::uint64_t position = wal->snapshot_position();
        ASSERT_EQ(position, 9u);
        if (c.healed) disk.heal();
        const std::uint64_t noted = wal->settle_snapshot_position(position);
        EXPECT_EQ(noted, c.settles_before ? 4u : 9u);
        const std::vector<std::uint64_t> checkpoints = seqs_of(log, kCheckpointFrame);
        EXPECT_EQ(std::find(checkpoints.begin(), checkpoints.end(), 9u) != checkpoints.end(), c.seals_stretch);
        wal.reset();  // on the disk as it is
        disk.heal();

        // What a start finds issued reaches the noted position.
        EXPECT_LE(noted, open(100)->snapshot_position());
        const ReplayResult r = replay_all();
        EXPECT_TRUE(r.ok);
        if (c.seals_stretch) {
            ASSERT_EQ(r.dropped.size(), 1u);
            EXPECT_EQ(r.dropped[0].first, 4u);
            EXPECT_EQ(r.dropped[0].last, 8u);
            EXPECT_EQ(r.last_checkpoint_seq, 9u);
        } else {
            EXPECT_TRUE(r.dropped.empty());
        }
    }
}

TEST_F(DroppedFrames, TheFirstFramesAfterAStretchAreSealedAndVerifyNamesIt) {
    DiskFaults disk;
    {
        auto wal = open(100);
        wal->chain_trusted = true;
        log_n(*wal, 3);  // 1 to 3
        disk.fail(log, EIO);
        log_n(*wal, 4, 3);  // 4 to 7, dropped
        EXPECT_EQ(wal->frames_dropped(), 4u);
        disk.heal();
        log_n(*wal, 2, 7);  // 8, then the seal of the stretch (9), then 10
        EXPECT_EQ(seqs_of(log, kCheckpointFrame), (std::vector<std::uint64_t>{9}));
        disk.fail(log);
        log_n(*wal, 1, 9);  // 11, dropped
        disk.heal();
    }  // the orderly close seals the stretch at 11 with a checkpoint (12)
    EXPECT_EQ(seqs_of(log), (std::vector<std::uint64_t>{1, 2, 3, 8, 9, 10, 12}));
    const ReplayResult r = replay_all();
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.entries_applied, 0u);  // CLOSE records only
    EXPECT_EQ(r.unsealed_tail, 0u);
    std::ostringstream report;
    print_verify_report(r, log, report);
    EXPECT_NE(report.str().find("Dropped: sequence 4 to 7 (4 frame(s) the writer could not write)\n"),
              std::string::npos)
        << report.str();
    EXPECT_NE(report.str().find("Dropped: sequence 11 (1 frame(s) the writer could not write)\n"), std::string::npos)
        << report.str();
    EXPECT_NE(report.str().find("Status : OK"), std::string::npos) << report.str();
}

TEST_F(DroppedFrames, ALogCreatedOnAFullDiskGetsItsHeaderBeforeItsFirstFrame) {
    DiskFaults disk;
    disk.fail(log);
    auto wal = open(100);
    EXPECT_EQ(velmor::testing::file_size(log), 0u) << "no header cut short";
    log_n(*wal, 2);  // dropped
    disk.heal();
    log_n(*wal, 3, 2);
    wal.reset();
    const LogScan s = scan_log(log);
    EXPECT_EQ(s.format, LogFormat::V2);
    EXPECT_FALSE(s.damaged);
    EXPECT_EQ(s.valid_end, s.size);
    const ReplayResult r = replay_all();
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(frames_of(log).size(), 5u);  // three frames, the seal of the stretch, the seal at close
}

}  // namespace
}  // namespace velmor::wal
