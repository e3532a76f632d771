#include "util/atomic_write.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <string>

#include "support/temp_dir.h"

namespace fs = std::filesystem;
using velmor::testing::read_file;
using velmor::util::atomic_write_bytes;
using velmor::util::atomic_write_json;

namespace {

mode_t mode_of(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

class AtomicWrite : public ::testing::Test {
protected:
    velmor::testing::TempDir tmp_;
};

}  // namespace

TEST_F(AtomicWrite, ReplacesContentAndLeavesNoTemporaryFile) {
    const std::string target = tmp_.write("state.json", "{\"old\":true, \"longer\":\"than the new\"}");
    ASSERT_TRUE(atomic_write_json(target, "{\"new\":1}"));
    EXPECT_EQ(read_file(target), "{\"new\":1}");
    EXPECT_FALSE(fs::exists(target + ".tmp"));

    ASSERT_TRUE(atomic_write_json(target, ""));
    EXPECT_EQ(read_file(target), "");

    const std::string bytes("\0\x01\xff", 3);
    ASSERT_TRUE(atomic_write_bytes(target, bytes.data(), bytes.size()));
    EXPECT_EQ(read_file(target), bytes);
}

TEST_F(AtomicWrite, CreatesMissingParentFolders) {
    const std::string target = tmp_.file("a/b/state.json");
    ASSERT_TRUE(atomic_write_json(target, "{}"));
    EXPECT_EQ(read_file(target), "{}");
}

TEST_F(AtomicWrite, FileIsPrivateWhateverTheUmask) {
    const std::string target = tmp_.file("secret.json");
    mode_t old = umask(0);
    bool ok = atomic_write_json(target, "{}");
    umask(old);
    ASSERT_TRUE(ok);
    EXPECT_EQ(mode_of(target), 0600u);

    // An existing world-readable target is replaced by a private file too.
    chmod(target.c_str(), 0644);
    ASSERT_TRUE(atomic_write_json(target, "{\"a\":1}"));
    EXPECT_EQ(mode_of(target), 0600u);
}

TEST_F(AtomicWrite, StaleTemporaryFileIsNotReusedOrFollowed) {
    const std::string target = tmp_.file("state.json");
    // A stale world-readable temporary file must not lend its mode to the new file.
    tmp_.write("state.json.tmp", "leftover from a crash, much longer than the new content");
    chmod((target + ".tmp").c_str(), 0644);
    ASSERT_TRUE(atomic_write_json(target, "{}"));
    EXPECT_EQ(read_file(target), "{}");
    EXPECT_EQ(mode_of(target), 0600u);

    // A link planted at the temporary name must not redirect the write.
    const std::string victim = tmp_.write("victim", "precious");
    ASSERT_EQ(symlink(victim.c_str(), (target + ".tmp").c_str()), 0);
    ASSERT_TRUE(atomic_write_json(target, "{\"b\":2}"));
    EXPECT_EQ(read_file(victim), "precious");
    EXPECT_EQ(read_file(target), "{\"b\":2}");
    EXPECT_FALSE(fs::is_symlink(target));
}

TEST_F(AtomicWrite, FailedRenameLeavesTargetUntouchedAndCleansUp) {
    // A non-empty folder at the target path makes the rename fail.
    const std::string target = tmp_.file("state.json");
    tmp_.write("state.json/keep", "inside");
    EXPECT_FALSE(atomic_write_json(target, "{}"));
    EXPECT_EQ(read_file(target + "/keep"), "inside");
    EXPECT_FALSE(fs::exists(target + ".tmp"));
}

TEST_F(AtomicWrite, UncreatableTemporaryFileFails) {
    // A folder at the temporary name cannot be cleared or opened.
    const std::string target = tmp_.write("state.json", "old");
    tmp_.write("state.json.tmp/x", "");
    EXPECT_FALSE(atomic_write_json(target, "new"));
    EXPECT_EQ(read_file(target), "old");

    EXPECT_FALSE(atomic_write_json(tmp_.write("file", "") + "/below/state.json", "{}"));
    EXPECT_FALSE(atomic_write_json("", "{}"));
}

TEST_F(AtomicWrite, FailedWriteKeepsOldContentAndRemovesTemporaryFile) {
    const std::string target = tmp_.write("state.json", "old content");
    // A file-size limit makes the write fail part-way; run it in a child so the
    // limit does not outlive the case.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit lim {4, 4};
        setrlimit(RLIMIT_FSIZE, &lim);
        bool ok = atomic_write_json(target, std::string(1000, 'x'));
        _exit(ok ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the write reported success";
    EXPECT_EQ(read_file(target), "old content");
    EXPECT_FALSE(fs::exists(target + ".tmp"));
}
