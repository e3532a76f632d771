/*
 * Tests the path helpers: tilde expansion from HOME and the password database, naming a parent
 * folder, spotting paths in shared temp folders, and creating owner-only folders. ScopedHome swaps
 * HOME for one scope so each test sees a known home. The EnsurePrivateDir fixture pins the umask
 * and supplies a temporary folder, so created modes can be compared exactly. Modes are read back
 * with stat instead of relying on the helper's return value.
 */
#include "util/paths.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "support/temp_dir.h"

namespace fs = std::filesystem;
using velmor::util::ensure_private_dir;
using velmor::util::expand_home;
using velmor::util::is_shared_temp_path;
using velmor::util::parent_dir;

namespace {

// Sets or unsets HOME for one test and puts the old value back.
class ScopedHome {
public:
    // The old value is read before anything changes. The optional keeps an unset HOME apart from
    // an empty one, so the destructor restores exactly the prior state.
    explicit ScopedHome(const char* value) {
        if (const char* old = std::getenv("HOME")) old_ = old;
        // A null value unsets HOME, which is how the fallback test reaches the password database.
        if (value) setenv("HOME", value, 1); else unsetenv("HOME");
    }
    ~ScopedHome() {
        if (old_) setenv("HOME", old_->c_str(), 1); else unsetenv("HOME");
    }

private:
    std::optional<std::string> old_;
};

mode_t mode_of(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return 0;
    // Keeps the permission, setuid, setgid and sticky bits and drops the file type. 0 means stat
    // failed, and no mode the tests expect equals 0.
    return st.st_mode & 07777;
}

std::string passwd_home() {
    struct passwd* pw = getpwuid(getuid());
    // Empty when the user has no entry or no home field; the fallback test then skips.
    return pw && pw->pw_dir ? pw->pw_dir : "";
}

}  // namespace

TEST(ExpandHome, ExpandsOnlyALeadingTildeOfTheOwnUser) {
    ScopedHome home("/home/ada");
    struct Case { const char* in; const char* out; };
    const Case cases[] = {
        {"~", "/home/ada"},
        {"~/x", "/home/ada/x"},
        {"~/.velmor/wal", "/home/ada/.velmor/wal"},
        {"~/", "/home/ada/"},
        {"~x", "~x"},
        {"~bob/x", "~bob/x"},
        {"a/~/b", "a/~/b"},
        {"/abs/~", "/abs/~"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(expand_home(c.in), c.out) << c.in;
}

TEST(ExpandHome, FallsBackToThePasswordDatabase) {
    const std::string db_home = passwd_home();
    if (db_home.empty()) GTEST_SKIP() << "no password entry for this user";
    // Both an unset and an empty HOME must fall back to the database entry; an empty HOME is not
    // used as a home.
    for (const char* value : {static_cast<const char*>(nullptr), ""}) {
        ScopedHome home(value);
        EXPECT_EQ(expand_home("~"), db_home);
        EXPECT_EQ(expand_home("~/x"), db_home + "/x");
        EXPECT_EQ(velmor::util::home_path(".velmor/x.json"), db_home + "/.velmor/x.json");
    }
    // A nonempty HOME takes precedence over the database entry.
    ScopedHome home("/home/ada");
    EXPECT_EQ(velmor::util::home_path(".velmor/x.json"), "/home/ada/.velmor/x.json");
}

TEST(ParentDir, Table) {
    struct Case { const char* in; const char* out; };
    // The parent is everything before the last slash, so "a/b/" gives "a/b" rather than "a". No
    // slash gives ".", and a slash only at the start gives "/".
    const Case cases[] = {
        {"/a", "/"}, {"a", "."}, {"/a/b/c", "/a/b"}, {"", "."}, {"a/b/", "a/b"}, {"/", "/"}, {"a/b", "a"},
    };
    for (const auto& c : cases) EXPECT_EQ(parent_dir(c.in), c.out) << c.in;
}

TEST(IsSharedTempPath, Table) {
    ScopedHome home("/home/ada");
    struct Case { const char* in; bool shared; };
    // /tmp counts on its own, but /var/tmp only with a trailing slash or a name below it. A prefix
    // must end at a slash, so "/tmpfoo" is not shared, and relative paths never are.
    const Case cases[] = {
        {"/tmp", true},           {"/tmp/x", true},          {"/tmp/", true},
        {"/var/tmp/x", true},     {"/var/tmp/", true},       {"/var/tmp", false},
        {"/tmpfoo", false},       {"/private/tmp/x", false}, {"~/x", false},
        {"/home/ada/tmp", false}, {"tmp/x", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_shared_temp_path(c.in), c.shared) << c.in;
}

TEST(IsSharedTempPath, ExpandsHomeFirst) {
    ScopedHome home("/tmp/someone");
    // HOME lies inside /tmp here, so the check must look at the expanded path to answer true.
    EXPECT_TRUE(is_shared_temp_path("~/velmor.sock"));
}

class EnsurePrivateDir : public ::testing::Test {
protected:
    // A fixed umask makes created modes predictable; the old mask is put back so later tests are
    // unaffected.
    void SetUp() override { old_mask_ = umask(022); }
    void TearDown() override { umask(old_mask_); }
    velmor::testing::TempDir tmp_;
    mode_t old_mask_ = 0;
};

TEST_F(EnsurePrivateDir, EmptyAndDotSucceedWithoutWork) {
    EXPECT_TRUE(ensure_private_dir(""));
    EXPECT_TRUE(ensure_private_dir("."));
}

TEST_F(EnsurePrivateDir, CreatesEveryMissingComponentOwnerOnly) {
    const std::string base = tmp_.path().string();
    // Doubled and trailing slashes must not produce empty components or make the call fail.
    ASSERT_TRUE(ensure_private_dir(base + "/a//b/c/"));
    for (const char* sub : {"/a", "/a/b", "/a/b/c"}) {
        ASSERT_TRUE(fs::is_directory(base + sub)) << sub;
        EXPECT_EQ(mode_of(base + sub), 0700u) << sub;
    }
}

TEST_F(EnsurePrivateDir, RelativePathIsCreatedBelowTheWorkingDirectory) {
    const auto old_cwd = fs::current_path();
    fs::current_path(tmp_.path());
    bool ok = ensure_private_dir("a//b");
    // The working directory is restored before the assertion, so a failure cannot leave later
    // tests running in the temporary folder.
    fs::current_path(old_cwd);
    ASSERT_TRUE(ok);
    EXPECT_TRUE(fs::is_directory(tmp_.path() / "a" / "b"));
}

TEST_F(EnsurePrivateDir, NarrowsAnExistingTargetButNotItsAncestors) {
    const std::string parent = tmp_.file("shared");
    const std::string target = parent + "/state";
    fs::create_directories(target);
    chmod(parent.c_str(), 0755);
    chmod(target.c_str(), 0777);
    ASSERT_TRUE(ensure_private_dir(target));
    // Only the target is narrowed to 0700; the existing ancestor keeps its wider 0755 mode.
    EXPECT_EQ(mode_of(target), 0700u);
    EXPECT_EQ(mode_of(parent), 0755u);
}

TEST_F(EnsurePrivateDir, WideUmaskCannotLeaveCreatedFoldersUnusable) {
    // A 0777 umask would create folders with no permissions at all, so the helper has to set 0700
    // itself on each folder it makes.
    umask(0777);
    const std::string target = tmp_.file("x/y");
    bool ok = ensure_private_dir(target);
    // Restored before the assertion, which would otherwise return with everything masked.
    umask(022);
    ASSERT_TRUE(ok);
    EXPECT_EQ(mode_of(tmp_.file("x")), 0700u);
    EXPECT_EQ(mode_of(target), 0700u);
}

TEST_F(EnsurePrivateDir, FailsBelowOrOnARegularFile) {
    const std::string file = tmp_.write("plain", "data");
    chmod(file.c_str(), 0644);
    // A regular file in the middle of the path cannot become a folder, so creating below it fails.
    EXPECT_FALSE(ensure_private_dir(file + "/sub"));
    // A file where the folder should be is not a success, and keeps its mode.
    EXPECT_FALSE(ensure_private_dir(file));
    EXPECT_EQ(mode_of(file), 0644u);
}

TEST_F(EnsurePrivateDir, LeavesAStickySharedFolderAsItIs) {
    // Stands in for /tmp: a socket path directly below it must not close it to others.
    const std::string shared = tmp_.file("shared_tmp");
    fs::create_directories(shared);
    chmod(shared.c_str(), 01777);
    // A sticky, world-writable folder is reported as a failure and left at 01777 instead of being
    // narrowed.
    EXPECT_FALSE(ensure_private_dir(shared));
    EXPECT_EQ(mode_of(shared), 01777u);
    // A private folder below it is still made and narrowed.
    EXPECT_TRUE(ensure_private_dir(shared + "/mine"));
    EXPECT_EQ(mode_of(shared + "/mine"), 0700u);
    EXPECT_EQ(mode_of(shared), 01777u);
}
