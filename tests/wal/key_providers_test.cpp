// The checkpoint key file: created once with a private mode, read back, and never
// silently replaced when it is damaged or exposed.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/byte_damage.h"
#include "support/temp_dir.h"
#include "wal/key_providers.h"

namespace velmor::wal {
namespace {

using velmor::testing::TempDir;

// Each test gets its own temporary folder and an empty key cache, so no key carries over from one
// test or case to the next.
class KeyFileTest : public ::testing::Test {
protected:
    void SetUp() override { reset_key_cache_for_tests(); }
    void TearDown() override {
        reset_key_cache_for_tests();
        // Cleared after every test so a path set by one test never selects the key file for
        // another.
        unsetenv("VELMOR_HMAC_KEY");
    }
    // Fills the file with size 'k' bytes, then sets the mode explicitly, so the tested permissions
    // are exactly the given ones whatever the process umask.
    std::string write_key(const std::string& name, std::size_t size, mode_t mode) {
        std::string p = dir.write(name, std::string(size, 'k'));
        ::chmod(p.c_str(), mode);
        return p;
    }
    TempDir dir;
};

TEST_F(KeyFileTest, MissingKeyIsCreatedPrivateInMissingFolders) {
    // Neither a nor a/b exists yet, so get_key must create both folders as well as the file.
    const std::string p = dir.file("a/b/hmac.key");
    FileKeyProvider provider(p);
    Key k = provider.get_key();
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 32);
    // The file holds the raw key bytes and nothing else, so reading it back must equal what
    // get_key returned.
    EXPECT_EQ(velmor::testing::read_bytes(p), std::vector<std::uint8_t>(k.begin(), k.end()));
    ASSERT_EQ(::stat(dir.file("a/b").c_str(), &st), 0);
    // Folders created for the key are owner-only as well.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // No temporary file is left beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.file("a/b")), {}), 1);
}

TEST_F(KeyFileTest, SameKeyUntilTheFileIsDeleted) {
    const std::string p = dir.file("hmac.key");
    // A second provider on the same path reads the stored key instead of generating another.
    Key first = FileKeyProvider(p).get_key();
    EXPECT_EQ(FileKeyProvider(p).get_key(), first);
    std::filesystem::remove(p);
    // The cache is not reset here, so once the file is gone it must not keep serving the deleted
    // key; a new one is generated and written.
    Key second = FileKeyProvider(p).get_key();
    EXPECT_NE(second, first);
    EXPECT_EQ(velmor::testing::file_size(p), 32u);
}

TEST_F(KeyFileTest, ReadOnlyAccessNeverCreates) {
    const std::string p = dir.file("hmac.key");
    // READ_ONLY is the access used for checking seals: a missing file is an error and nothing is
    // written.
    FileKeyProvider provider(p, KeyAccess::READ_ONLY);
    EXPECT_THROW(provider.get_key(), std::runtime_error);
    EXPECT_FALSE(std::filesystem::exists(p));
}

// A damaged or exposed key file is reported and left exactly as it is: replacing
// it would make every checkpoint sealed with it unverifiable.
TEST_F(KeyFileTest, DamagedOrExposedKeyIsRefusedAndKept) {
    struct Case {
        const char* name;
        std::size_t size;
        mode_t mode;
    };
    // Three wrong sizes around the required 32 bytes, and two correctly sized files readable by
    // group or by others.
    const Case cases[] = {{"short", 31, 0600}, {"long", 33, 0600}, {"empty", 0, 0600}, {"group", 32, 0640}, {"world", 32, 0604}};
    for (const Case& c : cases) {
        // Reset per case so each file is really read, not a key cached from the previous case.
        reset_key_cache_for_tests();
        const std::string p = write_key(c.name, c.size, c.mode);
        EXPECT_THROW(FileKeyProvider(p).get_key(), std::runtime_error) << c.name;
        // A refused file must keep its exact bytes: it is neither rewritten nor regenerated.
        EXPECT_EQ(velmor::testing::read_bytes(p), std::vector<std::uint8_t>(c.size, 'k')) << c.name;
    }
}

TEST_F(KeyFileTest, OwnerOnlyModeOtherThan0600IsUsed) {
    const std::string p = write_key("ro.key", 32, 0400);
    Key k = FileKeyProvider(p).get_key();
    // A first byte of 'k' shows the existing contents were used, so only group and other bits are
    // refused, not a read-only owner mode.
    EXPECT_EQ(k[0], 'k');
}

TEST_F(KeyFileTest, UnreadableSpecialOrLinkedFileRaisesWithoutTouchingIt) {
    const std::string target = write_key("real.key", 32, 0600);
    const std::string link = dir.file("link.key");
    // The target is itself a valid key file, so the refusal comes from the link alone.
    std::filesystem::create_symlink(target, link);
    EXPECT_THROW(FileKeyProvider(link).get_key(), std::runtime_error);
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    // Special files are refused at once: a FIFO is not waited on, a device not read.
    const std::string fifo = dir.file("fifo.key");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A FIFO would block on open with no writer and /dev/zero would yield endless bytes; both must
    // throw at once.
    for (const std::string& special : {fifo, std::string("/dev/zero")}) {
        reset_key_cache_for_tests();
        EXPECT_THROW(FileKeyProvider(special).get_key(), std::runtime_error) << special;
    }

    // Mode 0000 only denies non-root users, so this part is skipped when running as root.
    if (::geteuid() != 0) {  // root reads anything
        const std::string locked = write_key("locked.key", 32, 0000);
        try {
            FileKeyProvider(locked).get_key();
            ADD_FAILURE() << "read a file without permission";
        } catch (const std::runtime_error& e) {
            // The exact message shows an unreadable file is reported as an open failure, not as a
            // wrong size or mode.
            EXPECT_STREQ(e.what(), "cannot open HMAC key file");
        }
    }
}

TEST_F(KeyFileTest, EnvironmentSelectsTheKeyFile) {
    const std::string p = dir.file("env/hmac.key");
    setenv("VELMOR_HMAC_KEY", p.c_str(), 1);
    EXPECT_EQ(FileKeyProvider::default_key_path(), p);
    Key k = make_hmac_key_provider()->get_key();
    EXPECT_EQ(velmor::testing::read_bytes(p), std::vector<std::uint8_t>(k.begin(), k.end()));

    // A set but empty variable is not taken as a path: getting a key throws.
    setenv("VELMOR_HMAC_KEY", "", 1);
    EXPECT_THROW(make_hmac_key_provider()->get_key(), std::runtime_error);
}

TEST_F(KeyFileTest, KeychainStandInServesTheDefaultKeyFile) {
    unsetenv("VELMOR_HMAC_KEY");
    const char* old_home = std::getenv("HOME");
    // HOME is copied into a string before it is changed, so it can be put back afterwards.
    std::string saved = old_home ? old_home : "";
    setenv("HOME", dir.path().c_str(), 1);
    // With HOME pointing at the temporary folder, two separate providers from the factory must
    // agree on the key stored beneath it.
    Key k = make_hmac_key_provider()->get_key();
    EXPECT_EQ(make_hmac_key_provider()->get_key(), k);
    EXPECT_EQ(velmor::testing::file_size(dir.file(".config/velmor/hmac.key")), 32u);
    if (old_home) setenv("HOME", saved.c_str(), 1);
}

// Without HOME the key is looked for in the home folder the password database
// names, never in a shared temporary folder another user could prepare.
TEST_F(KeyFileTest, WithoutHomeTheDefaultComesFromThePasswordDatabase) {
    unsetenv("VELMOR_HMAC_KEY");
    const char* old_home = std::getenv("HOME");
    const std::string saved = old_home ? old_home : "";
    struct passwd* pw = ::getpwuid(::getuid());
    ASSERT_NE(pw, nullptr);
    // Both an unset HOME and an empty one must fall back to the password entry of the real user
    // id.
    for (const char* home : {static_cast<const char*>(nullptr), ""}) {
        if (home) setenv("HOME", home, 1);
        else unsetenv("HOME");
        EXPECT_EQ(FileKeyProvider::default_key_path(), std::string(pw->pw_dir) + "/.config/velmor/hmac.key");
        // rfind starting at position 0 only matches a prefix, so this checks the path does not
        // begin with /tmp/.
        EXPECT_EQ(FileKeyProvider::default_key_path().rfind("/tmp/", 0), std::string::npos);
    }
    if (old_home) setenv("HOME", saved.c_str(), 1);
}

}  // namespace
}  // namespace velmor::wal
