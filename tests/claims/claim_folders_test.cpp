// The claims drop folder and its "failed" folder: owner-only whatever the
// umask, and narrowed when an earlier version left them wider; a "failed"
// that is a link is never followed, changed, written into nor pruned.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "claims/claim_files.h"
#include "logging/log_throttle.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"
#include "util/kept_aside.h"

namespace velmor {
namespace {

namespace fs = std::filesystem;

mode_t mode_of(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Every entry of a folder with its bytes.
std::map<std::string, std::string> contents(const std::string& dir) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out[e.path().filename().string()] = testing::read_file(e.path());
    return out;
}

TEST(ClaimFolders, CreatedOwnerOnly) {
    testing::TempDir dir;
    const std::string claims = dir.file("config/velmor/claims");
    const mode_t old_umask = ::umask(022);
    EXPECT_EQ(make_claim_folders(claims), ClaimFolders::READY);
    ::umask(old_umask);
    EXPECT_EQ(mode_of(claims), 0700u);
    EXPECT_EQ(mode_of(claims + "/failed"), 0700u);

    fs::permissions(claims + "/failed", fs::perms(0755));
    EXPECT_EQ(make_claim_folders(claims), ClaimFolders::READY);
    EXPECT_EQ(mode_of(claims + "/failed"), 0700u);

    // A file where "failed" belongs is not a folder to set claims aside in.
    const std::string blocked = dir.file("blocked");
    dir.write("blocked/failed", "not a folder");
    EXPECT_EQ(make_claim_folders(blocked), ClaimFolders::MISSING);
}

// "failed" a link to a folder elsewhere, holding files whose names look like
// kept copies of a claim file: the folder keeps its mode and every file, the
// claims that would be set aside stay where they are, and all of it is said
// in one WARN.
TEST(ClaimFolders, FailedAsALinkIsNeitherChangedNorWrittenNorPruned) {
    testing::TempDir dir;
    testing::LogCapture logs;
    const std::string claims = dir.file("claims");
    const std::string outside = dir.file("elsewhere");
    fs::create_directories(claims);
    fs::create_directories(outside);
    fs::permissions(outside, fs::perms(0755));
    constexpr std::uint64_t kWall = 1'797'252'320ULL * 1'000'000'000ULL;
    const std::string stamp = util::utc_stamp(kWall);
    for (int i = 0; i < 20; ++i)
        dir.write("elsewhere/bad.claim.json." + stamp + (i == 0 ? "" : "-" + std::to_string(i)), "theirs " + std::to_string(i));
    fs::create_symlink(outside, claims + "/failed");
    const auto before = contents(outside);

    EXPECT_EQ(make_claim_folders(claims), ClaimFolders::FAILED_IS_LINK);
    EXPECT_EQ(mode_of(outside), 0755u);

    testing::ManualClock clock;
    KeyedLogThrottle throttle(3600ULL * 1'000'000'000ULL, &clock);
    warn_failed_link(claims, &throttle);  // as the service's start says it
    std::vector<AgentClaim> queued;
    for (const char* name : {"bad.claim.json", "other.claim.json"}) {
        dir.write(std::string("claims/") + name, "not json");
        ClaimFileOptions options;
        options.left_warnings = &throttle;
        options.wall_ns = kWall;
        EXPECT_EQ(take_claim_file(claims, name, ::geteuid(), [&](AgentClaim&& c) { queued.push_back(std::move(c)); },
                                  options),
                  ClaimFileResult::FAILED);
        EXPECT_EQ(testing::read_file(claims + "/" + name), "not json") << name;
    }
    EXPECT_TRUE(queued.empty());
    EXPECT_EQ(contents(outside), before);
    EXPECT_EQ(mode_of(outside), 0755u);
    EXPECT_TRUE(fs::is_symlink(claims + "/failed"));
    EXPECT_EQ(logs.count("is a symbolic link"), 1u) << logs.text();
    EXPECT_EQ(logs.count("WARN"), 1u) << logs.text();

    // Once it is a folder of its own again, refused files go there.
    fs::remove(claims + "/failed");
    EXPECT_EQ(make_claim_folders(claims), ClaimFolders::READY);
    ClaimFileOptions options;
    options.wall_ns = kWall;
    EXPECT_EQ(take_claim_file(claims, "bad.claim.json", ::geteuid(), [](AgentClaim&&) {}, options),
              ClaimFileResult::FAILED);
    EXPECT_TRUE(fs::exists(claims + "/failed/bad.claim.json." + stamp));
}

}  // namespace
}  // namespace velmor
