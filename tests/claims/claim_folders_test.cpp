// The claims drop folder and its "failed" folder: owner-only whatever the
// umask, and narrowed when an earlier version left them wider.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "claims/claim_files.h"
#include "support/temp_dir.h"

namespace velmor {
namespace {

namespace fs = std::filesystem;

mode_t mode_of(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(ClaimFolders, CreatedOwnerOnly) {
    testing::TempDir dir;
    const std::string claims = dir.file("config/velmor/claims");
    const mode_t old_umask = ::umask(022);
    EXPECT_TRUE(make_claim_folders(claims));
    ::umask(old_umask);
    EXPECT_EQ(mode_of(claims), 0700u);
    EXPECT_EQ(mode_of(claims + "/failed"), 0700u);

    fs::permissions(claims + "/failed", fs::perms(0755));
    EXPECT_TRUE(make_claim_folders(claims));
    EXPECT_EQ(mode_of(claims + "/failed"), 0700u);

    // A file where "failed" belongs is not a folder to set claims aside in.
    const std::string blocked = dir.file("blocked");
    dir.write("blocked/failed", "not a folder");
    EXPECT_FALSE(make_claim_folders(blocked));
}

}  // namespace
}  // namespace velmor
