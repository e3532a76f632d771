// Taking, setting aside and leaving claim files in a drop directory fixture.
#include "claims/claim_files.h"

#include <algorithm>
#include <ctime>
#include <functional>
#include <utility>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "logging/log_throttle.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"
#include "ingestion_fixture.h"
#include "support/temp_dir.h"
#include "util/atomic_write.h"
#include "util/kept_aside.h"

namespace velmor {
namespace {

namespace fs = std::filesystem;

const std::string kValid = R"({"agent_id":"agent-1","claim_id":"from-file","claim_type":"FILE_WRITE",
    "claimed_outcome":"SUCCESS","reported_at_ns":"1700000000000000000","claimed_action":{"path":"/w/a.c","inode":"77"}})";

// Options with one thing set, the rest at their defaults.
template <typename Set>
ClaimFileOptions with(Set set) {
    ClaimFileOptions o;
    set(o);
    return o;
}

class ClaimDropDir : public ::testing::Test {
protected:
    void SetUp() override { fs::create_directories(failed()); }

    std::string dir() const { return tmp.path().string(); }
    fs::path failed() const { return tmp.path() / "failed"; }
    bool in_dir(const std::string& name) const { return fs::exists(fs::symlink_status(tmp.path() / name)); }
    std::vector<fs::path> copies(const std::string& name) const { return testing::kept_copies(failed(), name); }
    bool in_failed(const std::string& name) const { return !copies(name).empty(); }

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
// logging its claim and deleting it) names the same claim, whatever its times
// say; a file that differs in name or content, or a new file under the name,
// names another.
TEST_F(ClaimDropDir, IdIsTheSameForTheSameFileOnly) {
    auto set_mtime = [&](const std::string& name, std::int64_t mtime_s) {
        const timespec times[2] = {{mtime_s, 0}, {mtime_s, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (tmp.path() / name).c_str(), times, 0), 0);
    };
    auto inode_of = [&](const std::string& name) {
        struct stat st {};
        EXPECT_EQ(::lstat((tmp.path() / name).c_str(), &st), 0);
        return static_cast<std::uint64_t>(st.st_ino);
    };
    auto born_of = [&](const std::string& name) { return testing::birth_ns_of((tmp.path() / name).string()); };
    auto take_id = [&](const std::string& name) {
        queued.clear();
        EXPECT_EQ(take_claim_file(dir(), name, ::geteuid(), [this](AgentClaim&& c) { queued.push_back(std::move(c)); },
                                  with([](ClaimFileOptions& o) { o.delete_file = false; })),
                  ClaimFileResult::TAKEN);
        return queued.empty() ? std::string() : queued[0].claim_id;
    };
    tmp.write("a.claim.json", kValid);
    const std::string id = take_id("a.claim.json");
    EXPECT_EQ(id, claim_file_id("a.claim.json", inode_of("a.claim.json"), born_of("a.claim.json"), kValid));
    ASSERT_EQ(id.size(), 36u);
    EXPECT_EQ(id[14], '8');
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
    EXPECT_EQ(take_id("a.claim.json"), id);  // read again while it stays

    struct Case {
        const char* what;
        std::function<void()> change;
        std::string name;
        bool same;
    } cases[] = {
        {"touched", [&] { set_mtime("a.claim.json", 1000); }, "a.claim.json", true},
        {"times set back", [&] { set_mtime("a.claim.json", 5); }, "a.claim.json", true},
        {"rewritten in place with its own bytes", [&] { tmp.write("a.claim.json", kValid); }, "a.claim.json", true},
        {"other name", [&] { tmp.write("b.claim.json", kValid); }, "b.claim.json", false},
        {"other bytes in place", [&] { tmp.write("a.claim.json", kValid + " "); }, "a.claim.json", false},
    };
    for (const auto& c : cases) {
        tmp.write("a.claim.json", kValid);
        c.change();
        EXPECT_EQ(take_id(c.name) == id, c.same) << c.what;
    }
    // A new file of the same bytes renamed over the name is another claim.
    tmp.write("staged", kValid);
    fs::rename(tmp.path() / "staged", tmp.path() / "a.claim.json");
    const std::string renamed_in = take_id("a.claim.json");
    EXPECT_EQ(renamed_in, claim_file_id("a.claim.json", inode_of("a.claim.json"), born_of("a.claim.json"), kValid));
    EXPECT_NE(renamed_in, id);
}

// A claim file is deleted once its claim is safe elsewhere, whatever its times
// say meanwhile; a claim renamed or written over its name meanwhile is another
// claim, and must stay to be taken.
TEST_F(ClaimDropDir, OnlyTheFileAClaimWasReadFromIsDeleted) {
    const std::string other = R"({"agent_id":"agent-2","claim_type":"NETWORK"})";
    // The same length as kValid, and set to its time: only the bytes differ.
    std::string same_size = kValid;
    same_size[same_size.find("agent-1")] = 'A';
    const auto path = tmp.path() / "r.claim.json";
    auto set_mtime = [&](std::int64_t mtime_s) {
        const timespec times[2] = {{mtime_s, 0}, {mtime_s, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    };
    struct Case {
        const char* what;
        std::function<void()> meanwhile;
        bool deleted;
        std::string left;  // what stays under the name when it is not deleted
    } cases[] = {
        {"unchanged", [] {}, true, ""},
        {"touched", [&] { set_mtime(::time(nullptr) + 60); }, true, ""},
        {"times set after it was closed", [&] { set_mtime(1000); }, true, ""},
        {"its own bytes written again", [&] { tmp.write("r.claim.json", kValid); }, true, ""},
        {"another renamed over it", [&] { tmp.replace("r.claim.json", other); }, false, other},
        {"other bytes written in, its time kept",
         [&] {
             set_mtime(1000);
             tmp.write("r.claim.json", same_size);
             set_mtime(1000);
         },
         false, same_size},
        {"gone", [&] { fs::remove(path); }, false, ""},
        // A name a stop left in the way of the one a delete holds the file under.
        {"its held name taken", [&] { tmp.write("r.claim.json.deleting", "left"); }, true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        tmp.write("r.claim.json", kValid);
        set_mtime(1000);
        TakenFile taken;
        EXPECT_EQ(take_claim_file(dir(), "r.claim.json", ::geteuid(), [this](AgentClaim&& cl) { queued.push_back(std::move(cl)); },
                                  with([&](ClaimFileOptions& o) {
                                      o.delete_file = false;
                                      o.taken = &taken;
                                  })),
                  ClaimFileResult::TAKEN);
        c.meanwhile();
        EXPECT_EQ(delete_taken_claim_file(dir(), "r.claim.json", taken), c.deleted);
        EXPECT_EQ(in_dir("r.claim.json"), !c.left.empty());
        if (!c.left.empty()) {
            EXPECT_EQ(testing::read_file(path.string()), c.left);
        }
        if (std::string(c.what) == "its held name taken") {
            EXPECT_EQ(testing::read_file(dir() + "/r.claim.json.deleting"), "left");
            fs::remove(tmp.path() / "r.claim.json.deleting");
        }
        EXPECT_FALSE(in_dir("r.claim.json.deleting"));
        fs::remove(path);
    }
}

// The bytes checked are the bytes deleted: a file renamed over the name while
// the delete holds the one it read stays, under its name.
TEST_F(ClaimDropDir, AFileRenamedInWhileTheReadOneIsHeldStays) {
    const std::string other = R"({"agent_id":"agent-2","claim_type":"NETWORK"})";
    static std::function<void()> at_hold;
    util::set_write_step_hook([](const char* step) {
        if (std::string(step) == "claim file held" && at_hold) std::exchange(at_hold, nullptr)();
    });
    tmp.write("h.claim.json", kValid);
    TakenFile taken;
    ASSERT_EQ(take_claim_file(dir(), "h.claim.json", ::geteuid(), [this](AgentClaim&& c) { queued.push_back(std::move(c)); },
                              with([&](ClaimFileOptions& o) {
                                  o.delete_file = false;
                                  o.taken = &taken;
                              })),
              ClaimFileResult::TAKEN);
    at_hold = [&] { tmp.replace("h.claim.json", other); };
    EXPECT_TRUE(delete_taken_claim_file(dir(), "h.claim.json", taken));
    util::set_write_step_hook(nullptr);
    EXPECT_FALSE(at_hold);  // the step was reached
    EXPECT_EQ(testing::read_file(dir() + "/h.claim.json"), other);
    EXPECT_FALSE(in_dir("h.claim.json.deleting"));

    // One a stop left held goes back under its name, unless that is taken or
    // being finished; and only the daemon user's.
    tmp.write("a.claim.json.deleting", kValid);
    tmp.write("b.claim.json.deleting", kValid);
    tmp.write("h.claim.json.deleting", "held while another took the name");
    tmp.write("note.deleting", "no claim name");
    std::vector<std::string> held;
    scan_claim_files(dir(), &held);
    put_back_held_claim_files(dir(), held, ::geteuid(), [](const std::string& name) { return name == "b.claim.json"; });
    EXPECT_EQ(testing::read_file(dir() + "/a.claim.json"), kValid);
    EXPECT_FALSE(in_dir("a.claim.json.deleting"));
    EXPECT_TRUE(in_dir("b.claim.json.deleting"));
    EXPECT_EQ(testing::read_file(dir() + "/h.claim.json"), other);
    EXPECT_TRUE(in_dir("h.claim.json.deleting"));
    EXPECT_TRUE(in_dir("note.deleting"));
    held.clear();
    scan_claim_files(dir(), &held);
    put_back_held_claim_files(dir(), held, ::geteuid() + 1);
    EXPECT_TRUE(in_dir("b.claim.json.deleting"));
}

TEST_F(ClaimDropDir, ClaimWithoutTimeKeepsZero) {
    tmp.write(".claim.json", R"({"agent_id":"a","claim_type":"NETWORK"})");
    EXPECT_EQ(take(".claim.json"), ClaimFileResult::TAKEN);
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].reported_at_ns, 0u);
}

TEST_F(ClaimDropDir, BadContentIsMovedToFailedUnderItsNameAndTime) {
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
        ASSERT_EQ(copies(name).size(), 1u);
        EXPECT_EQ(testing::read_file(copies(name)[0].string()), content);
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
                                  [this](AgentClaim&& claim) { queued.push_back(std::move(claim)); },
                                  with([](ClaimFileOptions& o) {
                                      o.settled = [](std::int64_t mtime_ns) { return mtime_ns <= kSettledBefore; };
                                  })),
                  c.expected);
        EXPECT_EQ(in_dir("w.claim.json"), c.expected == ClaimFileResult::LEFT);
        EXPECT_EQ(in_failed("w.claim.json"), c.expected == ClaimFileResult::FAILED);
        for (const fs::path& p : copies("w.claim.json")) fs::remove(p);
    }
    EXPECT_EQ(queued.size(), 1u);
}

// Named in a WARN, once for the scans that find it again within the hour.
TEST_F(ClaimDropDir, FileOfAnotherUserIsNeverReadNorMovedAndSaidOnce) {
    testing::LogCapture logs;
    testing::ManualClock clock;
    KeyedLogThrottle throttle(3600ULL * 1'000'000'000ULL, &clock);
    auto take_as_other = [&](const std::string& name) {
        return take_claim_file(dir(), name, ::geteuid() + 1, [this](AgentClaim&& c) { queued.push_back(std::move(c)); },
                               with([&](ClaimFileOptions& o) { o.left_warnings = &throttle; }));
    };
    tmp.write("other.claim.json", kValid);
    for (int pass = 0; pass < 3; ++pass) EXPECT_EQ(take_as_other("other.claim.json"), ClaimFileResult::LEFT);
    EXPECT_TRUE(in_dir("other.claim.json"));
    EXPECT_FALSE(in_failed("other.claim.json"));
    EXPECT_TRUE(queued.empty());
    // Bad content of another user is not moved either: it is never looked into.
    tmp.write("otherbad.claim.json", "{");
    EXPECT_EQ(take_as_other("otherbad.claim.json"), ClaimFileResult::LEFT);
    EXPECT_TRUE(in_dir("otherbad.claim.json"));
    EXPECT_EQ(logs.count("Claim file left in the claims folder (owned by another user): other.claim.json"), 1u)
        << logs.text();
    EXPECT_EQ(logs.count("(owned by another user): otherbad.claim.json"), 1u);
    clock.advance_ns(3601ULL * 1'000'000'000ULL);
    EXPECT_EQ(take_as_other("other.claim.json"), ClaimFileResult::LEFT);
    EXPECT_EQ(logs.count("(owned by another user): other.claim.json"), 2u);  // said again an hour on
}

TEST_F(ClaimDropDir, SymbolicLinkIsNotFollowedAndSetAside) {
    // The link points at a valid claim elsewhere; following it would let anyone who
    // can place a link make the daemon read (and report on) a file of their choice.
    const std::string target = tmp.write("elsewhere/secret.json", kValid);
    fs::create_symlink(target, tmp.path() / "link.claim.json");
    EXPECT_EQ(take("link.claim.json"), ClaimFileResult::FAILED);
    EXPECT_TRUE(queued.empty());
    ASSERT_EQ(copies("link.claim.json").size(), 1u);
    EXPECT_TRUE(fs::is_symlink(copies("link.claim.json")[0]));  // the link moved, not its target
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
    ASSERT_EQ(copies("d.claim.json").size(), 1u);
    EXPECT_TRUE(fs::is_directory(copies("d.claim.json")[0]));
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

TEST_F(ClaimDropDir, MissingFailedFolderLeavesFileForLaterPassWithAWarning) {
    testing::LogCapture logs;
    fs::remove(failed());
    tmp.write("bad.claim.json", "[]");
    EXPECT_EQ(take("bad.claim.json"), ClaimFileResult::FAILED);
    EXPECT_TRUE(in_dir("bad.claim.json"));
    EXPECT_EQ(logs.count("Claim file left in the claims folder (not a valid claim; it could not be moved to failed: "),
              1u)
        << logs.text();
    fs::create_directories(failed());
    EXPECT_EQ(take("bad.claim.json"), ClaimFileResult::FAILED);
    EXPECT_TRUE(in_failed("bad.claim.json"));
}

// A claim written in two steps ("> then >>") is judged at each close: each
// piece is kept in failed/ under a name of its own, the copy's name is in the
// WARN, and of many pieces the newest 16 stay, each one removed named.
TEST_F(ClaimDropDir, EveryPieceOfOneNameIsKeptUpToTheNewest16) {
    testing::LogCapture logs;
    constexpr std::uint64_t kWall = 1'765'000'000ULL * 1'000'000'000ULL;  // 20251206T054320Z
    auto set_aside_piece = [&](const std::string& piece, std::uint64_t wall_ns) {
        tmp.write("two.claim.json", piece);
        EXPECT_EQ(take_claim_file(dir(), "two.claim.json", ::geteuid(),
                                  [this](AgentClaim&& c) { queued.push_back(std::move(c)); },
                                  with([&](ClaimFileOptions& o) { o.wall_ns = wall_ns; })),
                  ClaimFileResult::FAILED);
    };
    const std::string first = kValid.substr(0, 40), second = kValid.substr(40);
    set_aside_piece(first, kWall);
    set_aside_piece(second, kWall);
    const std::string stamp = util::utc_stamp(kWall);
    ASSERT_EQ(copies("two.claim.json"),
              (std::vector<fs::path>{failed() / ("two.claim.json." + stamp), failed() / ("two.claim.json." + stamp + "-1")}));
    EXPECT_EQ(testing::read_file(copies("two.claim.json")[0].string()), first);
    EXPECT_EQ(testing::read_file(copies("two.claim.json")[1].string()), second);
    EXPECT_EQ(logs.count("Claim file moved to failed (not a valid claim): two.claim.json as failed/two.claim.json." +
                         stamp + "-1"),
              1u)
        << logs.text();

    tmp.write("failed/other.claim.json." + stamp, "another name's copy");
    for (int i = 2; i < 18; ++i) set_aside_piece("piece " + std::to_string(i), kWall + i * 1'000'000'000ULL);
    const auto kept = copies("two.claim.json");
    ASSERT_EQ(kept.size(), util::kMaxKeptAside);
    EXPECT_EQ(testing::read_file(kept.front().string()), "piece 2");
    EXPECT_EQ(testing::read_file(kept.back().string()), "piece 17");
    EXPECT_EQ(logs.count("Removed the oldest kept-aside copy"), 2u);
    EXPECT_EQ(logs.count("failed/two.claim.json." + stamp + " (the newest 16 are kept)"), 1u);
    EXPECT_TRUE(fs::exists(failed() / ("other.claim.json." + stamp)));  // another name's copies are its own
    EXPECT_TRUE(queued.empty());
}

// Names planted in failed/ for the coming second, up to the last counter a
// name can carry, never make a set-aside fail: it steps over them.
TEST_F(ClaimDropDir, NamesPlantedAheadAreSteppedOver) {
    constexpr std::uint64_t kWall = 1'797'252'320ULL * 1'000'000'000ULL;
    const std::string stamp = util::utc_stamp(kWall);
    struct Case {
        std::vector<std::string> planted;  // counters after the stamp
        std::string taken;
    } cases[] = {
        {{"", "-1000"}, "-1001"},
        {{"-999999999"}, "-1"},
        {{"", "-1", "-2", "-999999999"}, "-3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.taken);
        fs::remove_all(failed());
        fs::create_directories(failed());
        for (const std::string& n : c.planted) tmp.write("failed/p.claim.json." + stamp + n, "planted");
        tmp.write("p.claim.json", "not json");
        EXPECT_EQ(take_claim_file(dir(), "p.claim.json", ::geteuid(), [](AgentClaim&&) {},
                                  with([&](ClaimFileOptions& o) { o.wall_ns = kWall; })),
                  ClaimFileResult::FAILED);
        EXPECT_FALSE(in_dir("p.claim.json"));
        EXPECT_EQ(testing::read_file((failed() / ("p.claim.json." + stamp + c.taken)).string()), "not json");
        for (const std::string& n : c.planted)
            EXPECT_EQ(testing::read_file((failed() / ("p.claim.json." + stamp + n)).string()), "planted");
    }
}

TEST_F(ClaimDropDir, ScanListsEveryEntryWithAClaimName) {
    tmp.write("a.claim.json", kValid);
    tmp.write(".claim.json", kValid);
    tmp.write("b.json", kValid);
    tmp.write("c.claim.json.tmp", kValid);
    fs::create_directories(tmp.path() / "d.claim.json");
    fs::create_symlink(tmp.path() / "a.claim.json", tmp.path() / "l.claim.json");
    fs::create_symlink(tmp.path() / "nowhere", tmp.path() / "dangling.claim.json");
    ASSERT_EQ(::mkfifo((tmp.path() / "p.claim.json").c_str(), 0600), 0);
    tmp.write("failed/f.claim.json", kValid);

    auto names = scan_claim_files(dir());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".claim.json", "a.claim.json", "d.claim.json", "dangling.claim.json",
                                               "l.claim.json", "p.claim.json"}));
    EXPECT_TRUE(scan_claim_files(dir() + "/missing").empty());
}

}  // namespace
}  // namespace velmor
