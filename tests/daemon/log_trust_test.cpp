// The real daemon's start-up against a log and a snapshot rewritten by someone
// without the key: what it refuses to trust, what it keeps as evidence, and that
// an untouched home still loads as before.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "daemon_fixture.h"
#include "graph/snapshot_format.h"
#include "wal/log_frames.h"
#include "wal/snapshot_seal.h"

namespace fs = std::filesystem;
using namespace velmor::testing::daemon;
using velmor::testing::read_bytes;
using velmor::testing::read_file;
using velmor::testing::TempDir;
using velmor::testing::VelmordRunner;
using velmor::testing::wait_until;
using velmor::testing::write_bytes;

namespace {

namespace wal = velmor::wal;
namespace snap = velmor::snapshot_format;

// Collects the full paths of the entries in dir whose file name begins with prefix (rfind at
// position 0 is a prefix test). The order follows directory_iterator, so callers only check how
// many there are or read a single one.
std::vector<std::string> named(const std::string& dir, const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().rfind(prefix, 0) == 0) out.push_back(e.path().string());
    return out;
}

// Copies the raw bytes into a string so std::string::find can search the binary snapshot for text.
std::string as_text(const std::vector<std::uint8_t>& b) { return std::string(b.begin(), b.end()); }

// Stores a CRC32 of everything after the header at the body CRC offset. An edited body then passes
// the checksum, and only the seal can reject it. The header itself is under no checksum, which the
// position cases rely on.
void recompute_body_crc(std::vector<std::uint8_t>& file) {
    snap::store_u32(file.data() + snap::kOffBodyCrc, snap::crc32(file.data() + snap::kHeaderSize, file.size() - snap::kHeaderSize));
}

// Members are initialised in declaration order, so runner must come first: the velmor, log and
// snapshot paths are all built from runner.home().
class LogTrustTest : public ::testing::Test {
public:
    VelmordRunner runner;
    std::string velmor = runner.home().file(".velmor");
    std::string log = velmor + "/velmor.wal";
    std::string snapshot = velmor + "/velmor.snapshot";

    // Gives the home a copy of the stopped daemon's data folder. The snapshot table calls this
    // again after wiping the home, so each case starts from the same files.
    void SetUp() override { copy_data_folder(stopped_home().path().string(), runner.home().path()); }

    // Reads the daemon's own key read-only, so a test can seal a forged snapshot exactly as the
    // daemon would.
    wal::Key key() { return wal::FileKeyProvider(key_path_for(velmor), wal::KeyAccess::READ_ONLY).get_key(); }

    // Runs the `verify --wal` subcommand and returns its exit status. These tests expect 1 for a
    // forged or version-1 log and 0 for an intact one. Its output is copied only when out is
    // given.
    int verify(const std::string& path, std::string* out = nullptr) {
        auto r = runner.run({"verify", "--wal", path});
        if (out) *out = r.out;
        return r.status;
    }
};

// One forged snapshot: forge alters the freshly copied home, and why is the reason the daemon must
// print after the "is not trusted: " prefix.
struct SnapshotCase {
    const char* name;
    std::function<void(LogTrustTest&)> forge;
    const char* why;  // "" when the snapshot is trusted
};

TEST_F(LogTrustTest, OnlyTheSnapshotTheDaemonSealedLoads) {
    const SnapshotCase cases[] = {
        {"untouched", [](LogTrustTest&) {}, ""},
        {"an entity renamed and the body CRC recomputed",
         [](LogTrustTest& t) {
             auto b = read_bytes(t.snapshot);
             const std::string text = as_text(b);
             // Changes one byte of the first "prep" in the body. The entity's name changes while
             // the file keeps its size and layout.
             const auto at = text.find("prep");
             ASSERT_NE(at, std::string::npos);
             b[at] = 'X';
             // The CRC is recomputed so that the body checksum cannot be what rejects the file,
             // and the seal has to catch it.
             recompute_body_crc(b);
             write_bytes(t.snapshot, b);
         },
         "it does not match its seal"},
        {"position 2^62 (the header is under no checksum)",
         [](LogTrustTest& t) {
             // Writes 1<<62 as 8 little-endian bytes into the header's log position without
             // resealing. The seal no longer matches.
             velmor::testing::set_le(t.snapshot, snap::kOffWalPosition, 1ULL << 62, 8);
         },
         "it does not match its seal"},
        {"position 2^62 sealed with the real key",
         [](LogTrustTest& t) {
             velmor::testing::set_le(t.snapshot, snap::kOffWalPosition, 1ULL << 62, 8);
             // This time it is resealed with the real key, so the seal passes and the rejection
             // must come from the position check. 1<<62 = 4611686018427387904, the number quoted
             // in the expected reason.
             ASSERT_TRUE(wal::write_snapshot_seal(t.snapshot, t.key(), read_file(t.snapshot)));
         },
         "it notes log position 4611686018427387904, beyond the highest sequence number the log has issued"},
        {"seal removed", [](LogTrustTest& t) { fs::remove(wal::snapshot_seal_path(t.snapshot)); },
         "it has no seal"},
        {"log cut after its first checkpoint",
         [](LogTrustTest& t) {
             // Truncates the log right after frame 100, which must be a checkpoint. Requiring more
             // than 101 frames ensures something is actually cut, leaving the snapshot's noted
             // position beyond what the log still holds.
             const auto frames = wal::testing_support::frames_of(t.log);
             ASSERT_GT(frames.size(), 101u);
             ASSERT_EQ(frames[100].kind, wal::kCheckpointFrame);
             fs::resize_file(t.log, frames[100].offset + frames[100].size());
         },
         "it notes log position"},
    };
    for (const SnapshotCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Wipes and recreates the home before copying again, so no forgery or set-aside file from
        // an earlier case carries into the next.
        fs::remove_all(runner.home().path());
        fs::create_directories(runner.home().path());
        SetUp();
        c.forge(*this);
        // The forged bytes are captured before the daemon starts, so the set-aside copy can be
        // compared byte for byte.
        const std::string forged = read_file(snapshot);
        auto result = start_and_stop(runner, {});
        EXPECT_EQ(result.status, 0) << result.out;
        const std::string untrusted = "[Daemon] Snapshot " + snapshot + " is not trusted: ";
        // An empty why marks the trusted case: the snapshot loads with no ERROR line and no
        // untrusted copy is made.
        if (std::string(c.why).empty()) {
            EXPECT_TRUE(contains(result.out, "Snapshot loaded from: " + snapshot)) << result.out;
            EXPECT_FALSE(contains(result.out, "[ERROR]")) << result.out;
            EXPECT_TRUE(named(velmor, "velmor.snapshot.untrusted-").empty());
            continue;
        }
        EXPECT_TRUE(contains(result.out, untrusted + c.why)) << result.out;
        EXPECT_FALSE(contains(result.out, "Snapshot loaded from")) << result.out;
        EXPECT_TRUE(contains(result.out, "Replaying V2 log...")) << "the graph comes from the log";
        std::vector<std::string> kept;
        // Seal files set aside next to the snapshot are skipped, so exactly one copy of the
        // snapshot itself must remain.
        for (const auto& f : named(velmor, "velmor.snapshot.untrusted-"))
            if (!f.ends_with(".seal")) kept.push_back(f);
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_EQ(read_file(kept[0]), forged) << "kept as found, not deleted";
    }
}

// A log whose seals were stripped and whose chain was recomputed: named in one
// ERROR, kept aside under a name no later reset replaces, and never sealed by
// the daemon's key; the log goes on in a new file whose chain starts anew.
TEST_F(LogTrustTest, ForgedLogIsKeptAsEvidenceAndNeverSealed) {
    auto raw = wal::testing_support::RawLog::read(log);
    // Removing every checkpoint frame leaves the data frames unsealed. That is why verify reports
    // frames not sealed by a checkpoint.
    std::erase_if(raw.frames, [](const auto& f) { return f.kind() == wal::kCheckpointFrame; });
    raw.write(log, true);
    const std::string forged = read_file(log);
    std::string report;
    EXPECT_EQ(verify(log, &report), 1);
    EXPECT_TRUE(contains(report, "frames not sealed by a checkpoint")) << report;

    auto result = start_and_stop(runner, {});
    EXPECT_EQ(result.status, 0) << result.out;
    EXPECT_TRUE(contains(result.out, "[ERROR] [Wal] Integrity breaks in " + log + ": ")) << result.out;
    EXPECT_TRUE(contains(result.out, " (first: hmac_failure at 102: frames not sealed by a checkpoint)")) << result.out;

    // Two more restarts (each resets the log after its snapshot): the evidence stays.
    for (int i = 0; i < 2; ++i) EXPECT_EQ(start_and_stop(runner, {}).status, 0);
    // After three starts there is still a single damaged copy, which shows the later log resets
    // did not replace it.
    const auto kept = named(velmor, "velmor.wal.damaged-");
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(read_file(kept[0]), forged);
    EXPECT_EQ(verify(kept[0]), 1) << "still forged: the daemon sealed none of it";
    // Both the log the daemon went on writing and its pre-snapshot file verify cleanly, so the new
    // chain is intact.
    EXPECT_EQ(verify(log, &report), 0) << report;
    EXPECT_EQ(verify(log + ".pre-snapshot", &report), 0) << report;
}

// Rewritten as version 1, the log carries nothing to check: start-up still reads
// it, but the daemon never appends to it, and `verify` calls it what it is.
TEST_F(LogTrustTest, Version1RewriteIsReadButNeverExtended) {
    // Without a snapshot or its seal, start-up has to build the graph by replaying the rewritten
    // log.
    fs::remove(snapshot);
    fs::remove(wal::snapshot_seal_path(snapshot));
    std::vector<std::uint8_t> v1;
    // Only data frames are rebuilt, each as a version-1 header made from its sequence number and
    // payload, followed by the payload bytes. Checkpoints have no version-1 form and are dropped.
    for (const auto& f : wal::testing_support::frames_of(log)) {
        if (f.kind != wal::kDataFrame) continue;
        const auto* p = reinterpret_cast<const std::uint8_t*>(f.payload.data());
        std::uint8_t h[wal::kV1RecordHeaderSize];
        wal::encode_v1_record_header(f.seq, p, f.payload.size(), h);
        v1.insert(v1.end(), h, h + wal::kV1RecordHeaderSize);
        v1.insert(v1.end(), p, p + f.payload.size());
    }
    write_bytes(log, v1);
    std::string report;
    EXPECT_EQ(verify(log, &report), 1);
    EXPECT_TRUE(contains(report, "version-1 log carries no tamper evidence")) << report;

    // Collection on again, so frames arrive to be written.
    const std::string privacy = runner.home().file(".velmor/privacy.json");
    std::string text = read_file(privacy);
    const auto at = text.find("\"mode\": 3");
    ASSERT_NE(at, std::string::npos) << text;
    // The length 9 is exactly the length of "\"mode\": 3", so only that text is replaced.
    std::ofstream(privacy, std::ios::trunc) << text.replace(at, 9, "\"mode\": 1");
    auto result = runner.run({"-s"}, [&](pid_t pid) {
        ASSERT_TRUE(wait_started(runner, pid)) << runner.output_so_far();
        // A file whose name starts with velmor.wal.1 shows the version-1 log was rotated out. The
        // wait gives up after 20 seconds.
        ASSERT_TRUE(wait_until([&] { return !named(velmor, "velmor.wal.1").empty(); }, std::chrono::seconds(20)))
            << runner.output_so_far();
        kill(pid, SIGTERM);
    });
    EXPECT_EQ(result.status, 0) << result.out;
    EXPECT_TRUE(contains(result.out, "Replaying V1 log...")) << result.out;
    EXPECT_EQ(read_bytes(log + ".1"), v1) << "kept whole as the previous generation";
    const auto head = read_bytes(log);
    // Bytes 4 and 5 of the new log are read as the format version, so at least 8 bytes must exist.
    ASSERT_GE(head.size(), 8u);
    EXPECT_EQ(wal::load_u16(&head[4]), 2u) << "writing went on in a version-2 file";
}

}  // namespace
