// Taking, setting aside and leaving claim files in a drop directory fixture.
#include "claims/claim_files.h"

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/temp_dir.h"

namespace velmor {
namespace {

namespace fs = std::filesystem;

const std::string kValid = R"({"agent_id":"agent-1","claim_id":"from-file","claim_type":"FILE_WRITE",
    "claimed_outcome":"SUCCESS","reported_at_ns":"1700000000000000000","claimed_action":{"path":"/w/a.c","inode":"77"}})";

class ClaimDropDir : public ::testing::Test {
protected:
    void SetUp() override { fs::create_directories(failed()); }

    std::string dir() const { return tmp.path().string(); }
    fs::path failed() const { return tmp.path() / "failed"; }
    bool in_dir(const std::string& name) const { return fs::exists(fs::symlink_status(tmp.path() / name)); }
    bool in_failed(const std::string& name) const { return fs::exists(fs::symlink_status(failed() / name)); }

    ClaimFileResult take(const std::string& name, std::uint32_t uid = ::geteuid()) {
        return take_claim_file(dir(), name, uid, [this](AgentClaim&& c) { queued.push_back(std::move(c)); });
    }

    testing::TempDir tmp;
    std::vector<AgentClaim> queued;
};

TEST_F(ClaimDropDir, ValidFileIsQueuedWithItsIdAndDeleted) {
    tmp.write("a.claim.json", kValid);
    EXPECT_EQ(take("a.claim.json"), ClaimFileResult::TAKEN);
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].agent_id, "agent-1");
    EXPECT_EQ(queued[0].claim_type, ClaimType::FILE_WRITE);
    EXPECT_EQ(queued[0].window_ms, 500u);
    EXPECT_EQ(queued[0].reported_at_ns, 1700000000000000000ULL);  // a file keeps its own time
    EXPECT_EQ(queued[0].claim_id.size(), 36u);
    EXPECT_NE(queued[0].claim_id, "from-file");
    EXPECT_FALSE(in_dir("a.claim.json"));
    EXPECT_FALSE(in_failed("a.claim.json"));
}

// The id comes from the file, so reading the same file again (a crash between
// logging its claim and deleting it) names the same claim; a file that differs
// in name, content or time names another.
TEST_F(ClaimDropDir, IdIsTheSameForTheSameFileOnly) {
    auto write = [&](const std::string& name, const std::string& text, std::int64_t mtime_s) {
        tmp.write(name, text);
        const timespec times[2] = {{mtime_s, 0}, {mtime_s, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (tmp.path() / name).c_str(), times, 0), 0);
    };
    auto take_id = [&](const std::string& name) {
        queued.clear();
        EXPECT_EQ(take_claim_file(dir(), name, ::geteuid(), [this](AgentClaim&& c) { queued.push_back(std::move(c)); },
                                  false),
                  ClaimFileResult::TAKEN);
        return queued.empty() ? std::string() : queued[0].claim_id;
    };
    write("a.claim.json", kValid, 1000);
    const std::string id = take_id("a.claim.json");
    EXPECT_EQ(id, claim_file_id("a.claim.json", 1000LL * 1000000000LL, kValid));
    ASSERT_EQ(id.size(), 36u);
    EXPECT_EQ(id[14], '8');
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
    EXPECT_EQ(take_id("a.claim.json"), id);  // read again while it stays

    struct Case {
        const char* what;
        std::string name;
        std::string text;
        std::int64_t mtime_s;
    } cases[] = {
        {"same file rewritten", "a.claim.json", kValid, 1000},
        {"other name", "b.claim.json", kValid, 1000},
        {"other content", "a.claim.json", kValid + " ", 1000},
        {"other time", "a.claim.json", kValid, 1001},
    };
    for (const auto& c : cases) {
        write(c.name, c.text, c.mtime_s);
        const bool same = std::string(c.what) == "same file rewritten";
        EXPECT_EQ(take_id(c.name) == id, same) << c.what;
    }
}

TEST_F(ClaimDropDir, ClaimWithoutTimeKeepsZero) {
    tmp.write(".claim.json", R"({"agent_id":"a","claim_type":"NETWORK"})");
    EXPECT_EQ(take(".claim.json"), ClaimFileResult::TAKEN);
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].reported_at_ns, 0u);
}

TEST_F(ClaimDropDir, BadContentIsMovedToFailedUnderSameName) {
    const std::pair<const char*, std::string> cases[] = {
        {"notjson.claim.json", "{not json"},
        {"empty.claim.json", ""},
        {"array.claim.json", R"([{"agent_id":"a","claim_type":"NETWORK"}])"},
        {"noagent.claim.json", R"({"claim_type":"NETWORK"})"},
        {"notype.claim.json", R"({"agent_id":"a"})"},
    };
    for (const auto& [name, content] : cases) {
        SCOPED_TRACE(name);
        tmp.write(name, content);
        EXPECT_EQ(take(name), ClaimFileResult::FAILED);
        EXPECT_FALSE(in_dir(name));
        ASSERT_TRUE(in_failed(name));
        EXPECT_EQ(testing::read_file((failed() / name).string()), content);
    }
    EXPECT_TRUE(queued.empty());
}

// A scan can find a file its writer has created and not yet filled: one that
// is no claim is left while it changed after the settled time, and judged as
// any other once it has not; a valid claim is taken whenever it is found.
TEST_F(ClaimDropDir, AFileThatMayStillBeWrittenIsLeftUntilItSettles) {
    constexpr std::int64_t kSettledBefore = 2000LL * 1000000000LL;
    struct Case {
        const char* name;
        std::string text;
        std::int64_t mtime_s;
        ClaimFileResult expected;
    } cases[] = {
        {"empty, just made", "", 2001, ClaimFileResult::LEFT},
        {"half written, just changed", kValid.substr(0, 20), 2001, ClaimFileResult::LEFT},
        {"half written, settled", kValid.substr(0, 20), 1999, ClaimFileResult::FAILED},
        {"valid, just changed", kValid, 2001, ClaimFileResult::TAKEN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tmp.write("w.claim.json", c.text);
        const timespec times[2] = {{c.mtime_s, 0}, {c.mtime_s, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (tmp.path() / "w.claim.json").c_str(), times, 0), 0);
        EXPECT_EQ(take_claim_file(dir(), "w.claim.json", ::geteuid(),
                                  [this](AgentClaim&& claim) { queued.push_back(std::move(claim)); }, true,
                                  kSettledBefore),
                  c.expected);
        EXPECT_EQ(in_dir("w.claim.json"), c.expected == ClaimFileResult::LEFT);
        EXPECT_EQ(in_failed("w.claim.json"), c.expected == ClaimFileResult::FAILED);
        fs::remove(failed() / "w.claim.json");
    }
    EXPECT_EQ(queued.size(), 1u);
}

TEST_F(ClaimDropDir, FileOfAnotherUserIsNeverReadNorMoved) {
    tmp.write("other.claim.json", kValid);
    for (int pass = 0; pass < 3; ++pass) EXPECT_EQ(take("other.claim.json", ::geteuid() + 1), ClaimFileResult::LEFT);
    EXPECT_TRUE(in_dir("other.claim.json"));
    EXPECT_FALSE(in_failed("other.claim.json"));
    EXPECT_TRUE(queued.empty());
    // Bad content of another user is not moved either: it is never looked into.
    tmp.write("otherbad.claim.json", "{");
    EXPECT_EQ(take("otherbad.claim.json", ::geteuid() + 1), ClaimFileResult::LEFT);
    EXPECT_TRUE(in_dir("otherbad.claim.json"));
}

TEST_F(ClaimDropDir, SymbolicLinkIsNotFollowedAndSetAside) {
    // The link points at a valid claim elsewhere; following it would let anyone who
    // can place a link make the daemon read (and report on) a file of their choice.
    const std::string target = tmp.write("elsewhere/secret.json", kValid);
    fs::create_symlink(target, tmp.path() / "link.claim.json");
    EXPECT_EQ(take("link.claim.json"), ClaimFileResult::FAILED);
    EXPECT_TRUE(queued.empty());
    EXPECT_TRUE(fs::is_symlink(failed() / "link.claim.json"));  // the link moved, not its target
    EXPECT_EQ(testing::read_file(target), kValid);
}

TEST_F(ClaimDropDir, FifoIsSetAsideWithoutBlocking) {
    const std::string fifo = (tmp.path() / "pipe.claim.json").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(take("pipe.claim.json"), ClaimFileResult::FAILED);  // would hang here if it blocked
    EXPECT_TRUE(in_failed("pipe.claim.json"));
    EXPECT_TRUE(queued.empty());
}

TEST_F(ClaimDropDir, DirectoryWithClaimNameIsSetAside) {
    fs::create_directories(tmp.path() / "d.claim.json");
    EXPECT_EQ(take("d.claim.json"), ClaimFileResult::FAILED);
    EXPECT_TRUE(fs::is_directory(failed() / "d.claim.json"));
}

TEST_F(ClaimDropDir, SizeCapIsOneMebibyte) {
    // A valid claim padded with whitespace to exactly the cap is still read.
    std::string at_cap = kValid + std::string(kMaxClaimFileBytes - kValid.size(), ' ');
    tmp.write("cap.claim.json", at_cap);
    EXPECT_EQ(take("cap.claim.json"), ClaimFileResult::TAKEN);

    tmp.write("over.claim.json", at_cap + " ");
    EXPECT_EQ(take("over.claim.json"), ClaimFileResult::FAILED);
    EXPECT_TRUE(in_failed("over.claim.json"));
    EXPECT_EQ(queued.size(), 1u);
}

TEST_F(ClaimDropDir, VanishedFileAndForeignNamesAreLeft) {
    EXPECT_EQ(take("gone.claim.json"), ClaimFileResult::LEFT);
    tmp.write("note.json", kValid);
    tmp.write("sub/x.claim.json", kValid);
    EXPECT_EQ(take("note.json"), ClaimFileResult::LEFT);
    EXPECT_EQ(take("sub/x.claim.json"), ClaimFileResult::LEFT);  // only entries of the folder itself
    EXPECT_EQ(take("../x.claim.json"), ClaimFileResult::LEFT);
    EXPECT_TRUE(in_dir("note.json"));
    EXPECT_TRUE(queued.empty());
}

TEST_F(ClaimDropDir, MissingFailedFolderLeavesFileForLaterPass) {
    fs::remove(failed());
    tmp.write("bad.claim.json", "[]");
    EXPECT_EQ(take("bad.claim.json"), ClaimFileResult::FAILED);
    EXPECT_TRUE(in_dir("bad.claim.json"));
    fs::create_directories(failed());
    EXPECT_EQ(take("bad.claim.json"), ClaimFileResult::FAILED);
    EXPECT_TRUE(in_failed("bad.claim.json"));
}

TEST_F(ClaimDropDir, ScanListsRegularClaimFilesAndLinksToThem) {
    tmp.write("a.claim.json", kValid);
    tmp.write(".claim.json", kValid);
    tmp.write("b.json", kValid);
    tmp.write("c.claim.json.tmp", kValid);
    fs::create_directories(tmp.path() / "d.claim.json");
    fs::create_symlink(tmp.path() / "a.claim.json", tmp.path() / "l.claim.json");
    fs::create_symlink(tmp.path() / "nowhere", tmp.path() / "dangling.claim.json");
    tmp.write("failed/f.claim.json", kValid);

    auto names = scan_claim_files(dir());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".claim.json", "a.claim.json", "l.claim.json"}));
    EXPECT_TRUE(scan_claim_files(dir() + "/missing").empty());
}

}  // namespace
}  // namespace velmor
