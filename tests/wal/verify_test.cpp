// `velmord verify`: exit statuses, the exact report, the configuration route to
// the log, and that a run changes nothing on disk.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "log_frames.h"
#include "wal/verify.h"

namespace velmor::wal {
namespace {

using namespace testing_support;
namespace fs = std::filesystem;

// Runs the verify command in the test process against logs made through LogFixture; the key file's
// path reaches it only through VELMOR_HMAC_KEY, which is set before each test and removed after
// it.
class VerifyTest : public ::testing::Test, public LogFixture {
protected:
    void SetUp() override { setenv("VELMOR_HMAC_KEY", key_path.c_str(), 1); }
    void TearDown() override { unsetenv("VELMOR_HMAC_KEY"); }

    // Prepends "velmord" and "verify" so that args reads as the words after them on a command
    // line. It captures stdout and stderr around run_verify and returns its exit status; out and
    // err are filled only when they are given.
    int run(std::vector<std::string> args, std::string* out = nullptr, std::string* err = nullptr) {
        args.insert(args.begin(), {"velmord", "verify"});
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        // Clears the key cache before each run so that a key loaded earlier in the test is not
        // reused; VerifyOnlyReads depends on this after it deletes the key file.
        reset_key_cache_for_tests();
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        int rc = run_verify(static_cast<int>(argv.size()), argv.data());
        std::string o = ::testing::internal::GetCapturedStdout();
        std::string e = ::testing::internal::GetCapturedStderr();
        if (out) *out = o;
        if (err) *err = e;
        return rc;
    }
    // Appends n ADD frames with a checkpoint interval of 100 and closes the writer on return,
    // which seals any unsealed tail; e.g. n = 3 gives data frames 1, 2 and 3, then checkpoint 4.
    void write_adds(int n) {
        auto wal = open(100);
        for (int i = 0; i < n; ++i) {
            CausalEdge e;
            // Each id packs two numbers, one in the upper 32 bits and one in the lower 32 bits:
            // here 2^32 + 1 and 2 * 2^32 + 2.
            e.src_id = (1ULL << 32) | 1;
            e.dst_id = (2ULL << 32) | 2;
            e.start_ts = 10;
            e.metadata = static_cast<std::uint64_t>(i);
            wal->log_add_edge(e, "a", "b");
        }
    }
};

TEST_F(VerifyTest, IntactLogReportsOkAndExitsZero) {
    write_adds(250);  // checkpoints at 101 and 202, and 253 at close
    std::string out;
    // Entries counts only the 250 data frames, not the three checkpoints. The report must match
    // byte for byte, em dashes included.
    EXPECT_EQ(run({"--wal", log}, &out), 0);
    EXPECT_EQ(out, "velmor verify \u2014 WAL integrity report\n"
                   "File   : " + log + "\n"
                   "Entries: 250 events replayed\n"
                   "Checkpoints verified up to sequence: 253\n"
                   "\n"
                   "Status : OK\n");
}

TEST_F(VerifyTest, BreaksAreTabulatedAndExitOne) {
    write_adds(3);  // 1 2 3, checkpoint 4 at close: its end cut off
    // Cutting 3 bytes lands in checkpoint 4's 16-byte footer, so no seal verifies. The three data
    // frames before it are reported as an unsealed tail, and the exit status is 1.
    velmor::testing::shrink_by(log, 3);
    std::string out;
    EXPECT_EQ(run({"--wal", log}, &out), 1);
    EXPECT_EQ(out, "velmor verify \u2014 WAL integrity report\n"
                   "File   : " + log + "\n"
                   "Entries: 3 events replayed\n"
                   "Checkpoints verified up to sequence: 0\n"
                   "Unsealed tail: 3 data frame(s) after the last checkpoint\n"
                   "\n"
                   "Status : FAILED \u2014 1 integrity break(s) detected\n"
                   "\n"
                   "  SEQ       KIND             DETAIL\n"
                   "  --------  ---------------  ------------------------------------------------\n"
                   "         4       truncation  truncated footer\n");
}

// SEQ is right-aligned in 8 columns and KIND in 15. A 12-digit sequence overruns its column and is
// printed in full rather than cut, and "hash_mismatch" (13 characters) still gets 2 pad spaces.
TEST_F(VerifyTest, ReportPrintsWideValuesWhole) {
    ReplayResult r;
    r.ok = false;
    r.breaks.push_back({123456789012ULL, "hash_mismatch", "x"});
    std::ostringstream out;
    print_verify_report(r, "p", out);
    EXPECT_NE(out.str().find("\n  123456789012    hash_mismatch  x\n"), std::string::npos) << out.str();
}

TEST_F(VerifyTest, UnopenableLogExitsTwoAndUnknownVersionOne) {
    std::string err;
    EXPECT_EQ(run({"--wal", dir.file("missing.wal")}, nullptr, &err), 2);
    EXPECT_EQ(err, "velmor verify: cannot open WAL file: " + dir.file("missing.wal") + "\n");
    EXPECT_EQ(run({"--wal", dir.path().string()}), 2) << "a folder is not a log";
    // Special files: refused at once, never read (a FIFO would block, /dev/zero
    // would read as an endless stream).
    const std::string fifo = dir.file("fifo.wal");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& special : {fifo, std::string("/dev/zero")}) {
        EXPECT_EQ(run({"--wal", special}, nullptr, &err), 2) << special;
        EXPECT_EQ(err, "velmor verify: cannot open WAL file: " + special + "\n");
    }
    // This is the golden version-2 header with its version byte set to 9. The file opens, so the
    // unknown version counts as an integrity failure with status 1, not as an open failure with
    // status 2.
    velmor::testing::write_bytes(log, {0x4D, 0x4C, 0x45, 0x56, 9, 0, 0, 0});
    EXPECT_EQ(run({"--wal", log}), 1);
    // A configuration that is refused ends the run rather than guessing the log on defaults.
    EXPECT_EQ(run({"--config", "/dev/zero"}, nullptr, &err), 2);
    EXPECT_EQ(err, "velmor verify: cannot read configuration file: /dev/zero\n");
}

TEST_F(VerifyTest, LogPathComesFromTheConfigurationUnlessGiven) {
    write_adds(1);
    const std::string conf = dir.write("v.conf", "wal_path=" + log + "\n");
    std::string out;
    EXPECT_EQ(run({"--config", conf}, &out), 0);
    EXPECT_NE(out.find("File   : " + log + "\n"), std::string::npos);
    // A later --wal wins; a trailing flag without value is ignored.
    EXPECT_EQ(run({"--config", conf, "--wal", dir.file("nope"), "--wal", log, "--config"}, &out), 0);
}

TEST_F(VerifyTest, VerifyOnlyReads) {
    velmor::testing::write_bytes(log, {});
    EXPECT_EQ(run({"--wal", log}), 0);
    EXPECT_EQ(velmor::testing::file_size(log), 0u) << "no header written into an empty log";

    fs::remove(log);
    write_adds(150);  // one checkpoint
    // Deleting the key after writing leaves seals that verify cannot check; before holds the log's
    // bytes so the run can be shown to leave them unchanged.
    fs::remove(key_path);
    const auto before = velmor::testing::read_bytes(log);
    std::string out;
    EXPECT_EQ(run({"--wal", log}, &out), 1) << "an unchecked seal is not an intact one";
    EXPECT_NE(out.find("hmac_failure"), std::string::npos);
    EXPECT_FALSE(fs::exists(key_path)) << "no key created";
    EXPECT_EQ(velmor::testing::read_bytes(log), before);
}

}  // namespace
}  // namespace velmor::wal
