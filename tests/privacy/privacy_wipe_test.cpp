// The privacy manager's wipes against a home folder in a temporary directory:
// what a complete wipe removes and keeps, links, failures that are reported and
// passed over, the marker and the start that finishes an interrupted wipe, and
// the retention wipe.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "config/env_guard.h"
#include "privacy/privacy_manager.h"
#include "privacy/privacy_startup.h"
#include "privacy/wipe_files.h"
#include "support/kept_copies.h"
#include "support/temp_dir.h"
#include "support/tmpfs_mount.h"

namespace velmor {
namespace {

namespace fs = std::filesystem;

// Runs f with standard output captured and returns what it printed, so a test can check the wipe's
// log lines or that it printed nothing.
std::string capture_wipe(const std::function<void()>& f) {
    ::testing::internal::CaptureStdout();
    f();
    return ::testing::internal::GetCapturedStdout();
}

// symlink_status does not follow links, so a link counts as present even when its target exists
// elsewhere or not at all. The error_code overload reports a missing path as not_found instead of
// throwing.
bool exists_at(const std::string& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() != fs::file_type::not_found;
}

class PrivacyWipeTest : public ::testing::Test {
protected:
    // HOME is the temporary folder. Unsetting XDG_CONFIG_HOME makes the claims folder resolve
    // under HOME/.config, which the complete-wipe table relies on; the claims test sets it back
    // explicitly.
    void SetUp() override {
        env_.set("HOME", home_.path().string());
        env_.unset("XDG_CONFIG_HOME");
        env_.unset("VELMOR_HMAC_KEY");
        manager().configure(PrivacyConfig{});
    }
    void TearDown() override { manager().configure(PrivacyConfig{}); }
    static PrivacyManager& manager() { return PrivacyManager::get_instance(); }
    std::string home(const std::string& rest) const { return home_.file(rest); }
    // Every planted file holds the same text, which later tests read back to show that a file was
    // left untouched.
    std::string plant(const std::string& rest) const { return home_.write(rest, "secret-before-wipe"); }

    testing::TempDir home_;
    testing::TempDir elsewhere_;  // configured paths outside HOME, and link targets
    testing::EnvGuard env_;
};

// The table covers every path planted under HOME and whether a complete wipe must remove it.
// Stores, logs and their temporary, rotated, damaged or dated generations go. Settings, identity,
// token, secret, lock, HMAC key and the unnamed conf stay, as does a journal-named file that is no
// generation of it.
TEST_F(PrivacyWipeTest, CompleteWipeRemovesEveryTargetAndKeepsTheSecretsAndSettings) {
    struct Case {
        const char* path;  // under HOME
        bool removed;
    };
    const std::vector<Case> cases = {
        {".velmor/activity.json", true},
        {".velmor/activity.json.tmp", true},
        {".velmor/velmor.wal", true},
        {".velmor/velmor.wal.1", true},  // the generation the fixed ".wal" rule left
        {".velmor/velmor.wal.pre-snapshot", true},
        {".velmor/velmor.wal.damaged-20261214T124520Z", true},
        {".velmor/other.wal", true},
        {".velmor/velmor.snapshot", true},
        {".velmor/velmor.snapshot.seal", true},
        {".velmor/velmor.snapshot.tmp", true},
        {".velmor/knowledge_store.json", true},
        {".velmor/memory.json", true},
        {".velmor/learning.json", true},
        {".velmor/recommendations.json", true},
        {".velmor/episode_history.json", true},
        {".velmor/episodes.json", true},
        {".velmor/attention_history.json", true},
        {".velmor/stray.tmp", true},
        {".velmor/warm/2026121412.seg", true},
        {".velmor/archive/a/b.gz", true},
        {".velmor/summary/summaries.jsonl", true},
        {".velmor/var/log/velmor.log", true},
        {".velmor/var/log/velmor.log.1", true},
        {".config/velmor/claims/c.json", true},
        {".config/velmor/claims/failed/bad.json", true},
        {".velmor/privacy.json", false},
        {".velmor/identity.json", false},
        {".velmor/api.token", false},
        {".velmor/ipc.secret", false},
        {".velmor/velmord.lock", false},
        {".config/velmor/hmac.key", false},
        {".velmor/velmor.conf", false},  // nothing names it
        {".velmor/activity.json.bad", true},
        {".velmor/activity.json.bad-20261214T124520Z-2", true},
        {".velmor/velmor.wal.v1-20261214T124520Z", true},
        {".velmor/velmor.wal.damaged-20261214T124520Z-1", true},
        {".velmor/velmor.snapshot.untrusted-20261214T124520Z", true},
        {".velmor/activity.json.notes", false},  // no generation of the journal
    };
    for (const Case& c : cases) plant(c.path);
    // Configured paths outside the fixed names.
    const std::string wal = elsewhere_.write("logs/custom.wal.log", "x");
    // Only the base log path is configured, yet its rotated generation must go too.
    const std::string wal_rotated = elsewhere_.write("logs/custom.wal.log.1", "x");
    const std::string warm_segment = elsewhere_.write("warmer/seg", "x");
    const std::string neighbour = elsewhere_.write("logs/unrelated.txt", "x");
    // A neighbour whose name merely starts with the configured log's.
    const std::string namesake = elsewhere_.write("logs/custom.wal.log.gz", "x");
    // The configured targets are one file and one folder, both outside HOME. The folder is given
    // with a trailing slash and must still be removed along with its contents.
    privacy::WipeTargets configured;
    configured.files = {wal};
    configured.folders = {elsewhere_.file("warmer/")};

    std::vector<std::string> failed;
    // wipe_all_data returns the paths it could not remove, so an empty list means everything
    // targeted went.
    const std::string out = capture_wipe([&] { failed = manager().wipe_all_data(configured); });
    EXPECT_TRUE(failed.empty());
    for (const Case& c : cases) EXPECT_EQ(!exists_at(home(c.path)), c.removed) << c.path;
    // .velmor/var itself survives, although var/log under it is removed.
    EXPECT_TRUE(fs::exists(home(".velmor/var")));  // only var/log goes
    EXPECT_FALSE(exists_at(wal));
    EXPECT_FALSE(exists_at(wal_rotated));
    EXPECT_FALSE(exists_at(warm_segment));
    // The configured folder itself is removed, not only the segment inside it.
    EXPECT_FALSE(exists_at(elsewhere_.file("warmer")));
    EXPECT_TRUE(exists_at(neighbour));
    // custom.wal.log.gz only shares a prefix with the configured log and is no numbered generation
    // of it, so it stays, as does the unrelated neighbour.
    EXPECT_TRUE(exists_at(namesake));
    // A wipe that finishes without failures leaves no marker behind.
    EXPECT_FALSE(exists_at(home(".velmor/wipe.pending")));
    // A fully successful wipe prints no warning at all.
    EXPECT_EQ(out.find("[WARN]"), std::string::npos) << out;
}

TEST_F(PrivacyWipeTest, ClaimsFolderFollowsXdgConfigHome) {
    const std::string xdg = elsewhere_.path().string() + "/xdg";
    env_.set("XDG_CONFIG_HOME", xdg);
    const std::string under_xdg = elsewhere_.write("xdg/velmor/claims/c.json", "x");
    const std::string under_home = plant(".config/velmor/claims/c.json");
    capture_wipe([&] { EXPECT_TRUE(manager().wipe_all_data().empty()); });
    EXPECT_FALSE(exists_at(under_xdg));
    EXPECT_TRUE(exists_at(under_home));
}

// Links under HOME point at a file and a folder outside it: links in place of the journal and a
// rotated log, one standing where warm should be, and one inside archive. The wipe must delete the
// links themselves and leave both targets unchanged.
TEST_F(PrivacyWipeTest, LinksAreRemovedNeverFollowed) {
    const std::string outside_file = elsewhere_.write("precious.txt", "keep me");
    const std::string outside_dir_file = elsewhere_.write("precious/inside.txt", "keep me");
    fs::create_directories(home(".velmor/archive"));
    fs::create_symlink(outside_file, home(".velmor/activity.json"));
    fs::create_symlink(outside_file, home(".velmor/velmor.wal.1"));
    fs::create_symlink(elsewhere_.file("precious"), home(".velmor/warm"));
    fs::create_symlink(elsewhere_.file("precious"), home(".velmor/archive/link"));

    capture_wipe([&] { EXPECT_TRUE(manager().wipe_all_data().empty()); });
    // archive is listed because the whole folder goes, taking the link inside it along.
    for (const char* link : {".velmor/activity.json", ".velmor/velmor.wal.1", ".velmor/warm", ".velmor/archive"})
        EXPECT_FALSE(exists_at(home(link))) << link;
    EXPECT_EQ(testing::read_file(outside_file), "keep me");
    EXPECT_EQ(testing::read_file(outside_dir_file), "keep me");
}

TEST_F(PrivacyWipeTest, FailuresAreReportedAndTheRestIsStillRemoved) {
    // A read-only file system under the archive folder: its file cannot be
    // removed and neither can the mount point.
    const std::string archive = home(".velmor/archive");
    // A 1 MiB tmpfs is mounted over the archive folder. Without root the mount fails and the test
    // is skipped rather than failed.
    testing::StateMount mount(archive, "size=1m");
    if (!mount.mounted()) GTEST_SKIP() << "needs root to mount a tmpfs";
    plant(".velmor/archive/seg.gz");
    // Set read-only after planting, so seg.gz exists but cannot be unlinked.
    ASSERT_TRUE(mount.set_read_only(true));
    plant(".velmor/activity.json");
    plant(".velmor/velmor.wal.1");
    plant(".velmor/summary/s.jsonl");

    std::vector<std::string> failed;
    const std::string out = capture_wipe([&] { failed = manager().wipe_all_data(); });
    // Exactly one entry is expected, the file; the mount-point folder holding it is not listed
    // separately. The warning carries the system's error text.
    EXPECT_EQ(failed, std::vector<std::string>{archive + "/seg.gz"});
    EXPECT_NE(out.find("[WARN] [Privacy] Could not remove " + archive + "/seg.gz: Read-only file system"),
              std::string::npos)
        << out;
    // Everything after the failure still went.
    for (const char* gone : {".velmor/activity.json", ".velmor/velmor.wal.1", ".velmor/summary"})
        EXPECT_FALSE(exists_at(home(gone))) << gone;
    // The marker stays, so the next start tries again.
    EXPECT_TRUE(exists_at(home(".velmor/wipe.pending")));
    // Writable again before the fixture's folders are torn down at the end of the test.
    mount.set_read_only(false);
}

// Configuring .velmor as a folder target puts privacy.json inside it. The wipe removes the
// journal, keeps privacy.json, and reports the folder as failed with a reason instead of emptying
// it.
TEST_F(PrivacyWipeTest, AFolderHoldingAKeptFileIsReportedNotEmptied) {
    // A configuration that puts a store's folder around the settings.
    plant(".velmor/privacy.json");
    plant(".velmor/activity.json");
    privacy::WipeTargets configured;
    configured.folders = {home(".velmor")};
    std::vector<std::string> failed;
    const std::string out = capture_wipe([&] { failed = manager().wipe_all_data(configured); });
    EXPECT_EQ(failed, std::vector<std::string>{home(".velmor")});
    EXPECT_NE(out.find("Could not remove " + home(".velmor") + ": it holds files a wipe keeps"), std::string::npos);
    EXPECT_TRUE(exists_at(home(".velmor/privacy.json")));
    EXPECT_FALSE(exists_at(home(".velmor/activity.json")));
}

// Passing true as the second argument leaves the marker after an otherwise complete wipe. The
// marker must be owner-only, 0600, and lstat is used so a link in its place would not be followed.
TEST_F(PrivacyWipeTest, MarkerIsPrivateAndStaysWhenTheCallerStillHasStateToClear) {
    plant(".velmor/activity.json");
    capture_wipe([&] { EXPECT_TRUE(manager().wipe_all_data({}, true).empty()); });
    struct stat st {};
    ASSERT_EQ(::lstat(home(".velmor/wipe.pending").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // remove_wipe_marker is the step a caller takes once its own state is cleared; afterwards no
    // marker remains.
    EXPECT_TRUE(privacy::remove_wipe_marker(privacy::wipe_marker_path()));
    EXPECT_FALSE(exists_at(home(".velmor/wipe.pending")));
}

// Without HOME nothing is targeted: the wipe reports no failures but removes nothing, and the
// start-up completion returns false.
TEST_F(PrivacyWipeTest, WithoutHomeNothingIsRemoved) {
    const std::string journal = plant(".velmor/activity.json");
    env_.unset("HOME");
    EXPECT_TRUE(manager().wipe_all_data().empty());
    EXPECT_TRUE(exists_at(journal));
    EXPECT_FALSE(complete_interrupted_wipe({}));
}

// Without a marker the start returns false, prints nothing and keeps the journal. Once a marker is
// written, the start warns, wipes the journal and the rotated log, and removes the marker.
TEST_F(PrivacyWipeTest, StartFinishesAnInterruptedWipeOnlyWhenTheMarkerIsThere) {
    const std::string journal = plant(".velmor/activity.json");
    const std::string rotated = plant(".velmor/velmor.wal.1");
    std::string out = capture_wipe([&] { EXPECT_FALSE(complete_interrupted_wipe({})); });
    EXPECT_TRUE(out.empty()) << out;
    EXPECT_TRUE(exists_at(journal));

    ASSERT_TRUE(privacy::write_wipe_marker(privacy::wipe_marker_path()));
    out = capture_wipe([&] { EXPECT_TRUE(complete_interrupted_wipe({})); });
    EXPECT_NE(out.find("[WARN] [Privacy] Completing an interrupted data wipe"), std::string::npos) << out;
    EXPECT_FALSE(exists_at(journal));
    EXPECT_FALSE(exists_at(rotated));
    EXPECT_FALSE(exists_at(home(".velmor/wipe.pending")));
}

// A wipe's marker is only ever a regular file. Anything else there (which no
// wipe could remove) would wipe at every start: it is kept aside instead, and
// the next wipe writes its marker as usual.
TEST_F(PrivacyWipeTest, SomethingElseInTheMarkersPlaceIsKeptAsideAndWipesNothing) {
    // The three cases put a folder, a link and a FIFO at the marker's path, each something the
    // wipe itself never writes there.
    const std::string journal = plant(".velmor/activity.json");
    const std::string marker = home(".velmor/wipe.pending");
    const std::string target = elsewhere_.write("target", "theirs");
    struct Case {
        const char* name;
        std::function<void()> make;
    } cases[] = {
        {"folder", [&] { home_.write(".velmor/wipe.pending/inside", "kept"); }},
        {"link", [&] { fs::create_symlink(target, marker); }},
        {"FIFO", [&] { ASSERT_EQ(::mkfifo(marker.c_str(), 0600), 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Copies kept aside by the previous case are removed first, so only_copy finds exactly one
        // copy for this case.
        for (const auto& kept : velmor::testing::kept_copies(marker)) std::filesystem::remove_all(kept);
        c.make();
        // The kind is recorded before any start, so the copy kept aside can be compared against
        // it.
        const auto type = fs::symlink_status(marker).type();
        // Two starts run in a row. Only the first is checked for the warning naming the kept copy,
        // and after both the journal still holds its planted text.
        for (int start = 0; start < 2; ++start) {
            const std::string out = capture_wipe([&] { EXPECT_FALSE(complete_interrupted_wipe({})); });
            if (start == 0) {
                EXPECT_NE(out.find("[WARN] [Privacy] Wipe marker " + marker + " is not a regular file, so no wipe "
                                   "left it; kept as " + velmor::testing::only_copy(marker)),
                          std::string::npos)
                    << out;
            }
            EXPECT_EQ(testing::read_file(journal), "secret-before-wipe");
        }
        // The copy kept aside is the same kind of thing that stood there, and a folder keeps its
        // contents.
        EXPECT_EQ(fs::symlink_status(velmor::testing::only_copy(marker)).type(), type);
        if (type == fs::file_type::directory) {
            EXPECT_EQ(testing::read_file(velmor::testing::only_copy(marker) + "/inside"), "kept");
        }
        // The marker path is free again, and the link's target was never written through.
        EXPECT_FALSE(exists_at(marker));
        EXPECT_EQ(testing::read_file(target), "theirs");
    }
    // With the place free, a fresh marker can be written and is then recognised as present.
    ASSERT_TRUE(privacy::write_wipe_marker(marker));
    EXPECT_TRUE(privacy::wipe_marker_present(marker));
}

// Retention checks only fixed names by file age. Unlike the complete wipe, it also removes an
// expired privacy.json.
TEST_F(PrivacyWipeTest, RetentionWipeRemovesOnlyExpiredFixedFiles) {
    auto age = [&](const std::string& rest, int days) {
        const std::string p = plant(rest);
        // days times 86400 seconds: 10 days back lies past a 7-day retention, while 1 day back
        // does not.
        const std::time_t t = std::time(nullptr) - static_cast<std::time_t>(days) * 86400;
        // Access and modification times are both set to t, so the age check sees the back-dated
        // time.
        struct utimbuf times {t, t};
        ::utime(p.c_str(), &times);
        return p;
    };
    const std::string old_journal = age(".velmor/activity.json", 10);
    const std::string old_settings = age(".velmor/privacy.json", 10);
    const std::string old_log = age(".velmor/velmor.wal", 10);
    const std::string old_rotated = age(".velmor/velmor.wal.1", 10);  // not ".wal": left
    const std::string new_memory = age(".velmor/memory.json", 1);

    PrivacyConfig config;
    // A retention of 0 turns the retention wipe off: nothing is printed and the 10-day-old journal
    // stays.
    config.retention_days = 0;
    manager().configure(config);
    std::string out = capture_wipe([&] { manager().wipe_old_data(); });
    EXPECT_TRUE(out.empty()) << out;
    EXPECT_TRUE(exists_at(old_journal));

    // With 7 days, the 10-day-old journal, settings and velmor.wal go. The 10-day-old velmor.wal.1
    // stays because only fixed names are checked, and the 1-day-old memory file stays.
    config.retention_days = 7;
    manager().configure(config);
    out = capture_wipe([&] { manager().wipe_old_data(); });
    EXPECT_FALSE(exists_at(old_journal));
    EXPECT_FALSE(exists_at(old_settings));
    EXPECT_FALSE(exists_at(old_log));
    EXPECT_TRUE(exists_at(old_rotated));
    EXPECT_TRUE(exists_at(new_memory));
    EXPECT_NE(out.find("[INFO] [Privacy] Wiped expired file: activity.json"), std::string::npos) << out;
    EXPECT_NE(out.find("[INFO] [Privacy] Wiped expired WAL: velmor.wal"), std::string::npos) << out;
    // The count 3 is the journal, the settings and velmor.wal; the retention is echoed in days.
    EXPECT_NE(out.find("Retention wipe complete: removed 3 expired files (retention: 7 days)"), std::string::npos)
        << out;

    // A third pass finds nothing expired and prints nothing, not even a completion line with a
    // zero count.
    out = capture_wipe([&] { manager().wipe_old_data(); });
    EXPECT_TRUE(out.empty()) << out;  // nothing expired left: no completion line
}

}  // namespace
}  // namespace velmor
