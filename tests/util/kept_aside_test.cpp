// Kept-aside copies: every set-aside gets a name of its own, linking keeps the
// original in place, and pruning keeps the newest copies of one file and kind
// while leaving every other name alone.
#include "util/kept_aside.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace velmor::util {
namespace {

using testing::read_file;
using testing::TempDir;
namespace fs = std::filesystem;

constexpr std::uint64_t kSecond = 1000000000ULL;
// 2026-12-14 12:45:20 UTC.
constexpr std::uint64_t kT = 1797252320ULL * kSecond;

TEST(KeptAside, CopiesInOneSecondNeverReplaceEachOther) {
    TempDir dir;
    const std::string path = dir.file("state.json");
    const std::string base = path + ".bad-";
    std::vector<std::string> names;
    for (const char* content : {"first", "second", "third"}) {
        dir.write("state.json", content);
        names.push_back(rename_aside(path, base, kT + 5));
    }
    EXPECT_EQ(names[0], base + "20261214T124520Z");
    EXPECT_EQ(names[1], base + "20261214T124520Z-1");
    EXPECT_EQ(names[2], base + "20261214T124520Z-2");
    EXPECT_EQ(read_file(names[0]), "first");
    EXPECT_EQ(read_file(names[2]), "third");
    EXPECT_FALSE(fs::exists(path));

    // Nothing to move is an error the caller can tell apart.
    EXPECT_EQ(rename_aside(path, base, kT), "");
    EXPECT_EQ(errno, ENOENT);
}

TEST(KeptAside, ALinkedCopyLeavesTheOriginalInPlace) {
    TempDir dir;
    const std::string path = dir.write("summaries.jsonl", "original");
    const std::string copy = link_aside(path, path + ".bad-", kT);
    ASSERT_FALSE(copy.empty());
    EXPECT_EQ(read_file(path), "original");
    EXPECT_EQ(read_file(copy), "original");
    // The new file renamed over the original leaves the copy's bytes alone.
    dir.write("new", "replacement");
    ASSERT_EQ(::rename(dir.file("new").c_str(), path.c_str()), 0);
    EXPECT_EQ(read_file(copy), "original");
    // A link is kept as the link itself, never what it points at.
    ASSERT_EQ(::symlink("/nowhere", dir.file("dangling").c_str()), 0);
    const std::string link_copy = link_aside(dir.file("dangling"), dir.file("dangling.bad-"), kT);
    ASSERT_FALSE(link_copy.empty());
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link_copy)));
}

TEST(KeptAside, PruningKeepsTheNewestCopiesOfOneFileAndKind) {
    TempDir dir;
    testing::LogCapture log;
    const std::string path = dir.file("velmor.snapshot");
    const std::string base = path + ".untrusted-";
    std::vector<std::string> copies;
    // 20 copies over ten seconds, two in each second, each with its seal.
    for (int i = 0; i < 20; ++i) {
        dir.write("velmor.snapshot", std::to_string(i));
        copies.push_back(rename_aside(path, base, kT + static_cast<std::uint64_t>(i / 2) * kSecond));
        dir.write(fs::path(copies.back()).filename().string() + ".seal", "seal");
    }
    // Names that are not copies of this file and kind stay whatever their age.
    for (const char* other : {"velmor.snapshot.untrusted-old", "velmor.snapshot.bad-20200101T000000Z",
                              "velmor.snapshot.untrusted-20200101T000000Z-x", "velmor.snapshot.seal"})
        dir.write(other, "keep");

    EXPECT_EQ(prune_kept_aside(base, "Snapshot", {".seal"}, 16), 4u);
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(fs::exists(copies[i]), i >= 4) << copies[i];
        EXPECT_EQ(fs::exists(copies[i] + ".seal"), i >= 4) << copies[i];
    }
    for (const char* other : {"velmor.snapshot.untrusted-old", "velmor.snapshot.bad-20200101T000000Z",
                              "velmor.snapshot.untrusted-20200101T000000Z-x", "velmor.snapshot.seal"})
        EXPECT_TRUE(fs::exists(dir.file(other))) << other;
    EXPECT_EQ(log.count("Removed the oldest kept-aside copy"), 4u);
    EXPECT_EQ(log.count(copies[0] + " ("), 1u);
    // Within the bound nothing more goes.
    EXPECT_EQ(prune_kept_aside(base, "Snapshot", {".seal"}, 16), 0u);
}

TEST(KeptAside, CountersOrderNumericallyWithinASecond) {
    TempDir dir;
    const std::string path = dir.file("f");
    std::vector<std::string> copies;
    for (int i = 0; i < 12; ++i) {
        dir.write("f", "x");
        copies.push_back(rename_aside(path, path + ".bad-", kT));
    }
    // "-10" and "-11" are newer than "-2": pruning to two keeps exactly those.
    EXPECT_EQ(prune_kept_aside(path + ".bad-", "Test", {}, 2), 10u);
    EXPECT_TRUE(fs::exists(copies[10]));
    EXPECT_TRUE(fs::exists(copies[11]));
    EXPECT_FALSE(fs::exists(copies[2]));
}

// Names planted for a coming second, up to the last counter a name can carry
// (nine digits), never stop a copy being kept: the next one past the highest,
// or once those are used up the lowest free one. Renaming and linking alike.
TEST(KeptAside, PlantedNamesAreSteppedOver) {
    const std::string stamp = utc_stamp(kT);
    struct Case {
        std::vector<std::string> planted;  // what follows the stamp
        std::string made;
    } cases[] = {
        {{""}, "-1"},
        {{"", "-999", "-1000"}, "-1001"},
        {{"-1000"}, "-1001"},
        {{"-999999998"}, "-999999999"},
        {{"-999999999"}, "-1"},
        {{"", "-1", "-2", "-4", "-999999999"}, "-3"},
        // Not a copy's name (ten digits): no counter of ours, never in the way.
        {{"-9999999999"}, ""},
    };
    for (const Case& c : cases) {
        for (const bool link : {false, true}) {
            SCOPED_TRACE(c.made + (link ? " linked" : " renamed"));
            TempDir dir;
            const std::string path = dir.write("state.json", "mine");
            const std::string base = path + ".bad-";
            for (const std::string& n : c.planted) dir.write("state.json.bad-" + stamp + n, "planted");
            const std::string made = link ? link_aside(path, base, kT) : rename_aside(path, base, kT);
            EXPECT_EQ(made, base + stamp + c.made);
            EXPECT_EQ(read_file(made), "mine");
            EXPECT_EQ(fs::exists(path), link);
            for (const std::string& n : c.planted) EXPECT_EQ(read_file(base + stamp + n), "planted");
        }
    }
}

// A folder held open is the one written into and pruned, even once a link to
// another folder has taken its place: nothing in that other folder changes.
TEST(KeptAside, AFolderHeldOpenIsNeverLeftThroughALink) {
    TempDir dir;
    const std::string outside = dir.file("outside");
    for (int i = 0; i < 20; ++i) dir.write("outside/x." + utc_stamp(kT + i * kSecond), "theirs");
    dir.write("own/x." + utc_stamp(kT), "old copy");
    dir.write("from/x", "entry");
    const int from = ::open(dir.file("from").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int own = ::open(dir.file("own").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(from, 0);
    ASSERT_GE(own, 0);
    fs::rename(dir.file("own"), dir.file("moved"));
    fs::create_symlink(outside, dir.file("own"));

    EXPECT_EQ(rename_aside_at(from, "x", own, "x.", kT), "x." + utc_stamp(kT) + "-1");
    for (int i = 0; i < 20; ++i) {
        dir.write("from/x", "entry");
        EXPECT_FALSE(rename_aside_at(from, "x", own, "x.", kT + 100 * kSecond).empty());
    }
    EXPECT_EQ(prune_kept_aside_at(own, dir.file("own"), "x.", "Test"), 6u);
    ::close(from);
    ::close(own);
    std::size_t kept = 0;
    for (const auto& e : fs::directory_iterator(dir.file("moved"))) kept += read_file(e.path()) == "entry";
    EXPECT_EQ(kept, kMaxKeptAside);
    std::size_t theirs = 0;
    for (const auto& e : fs::directory_iterator(outside)) theirs += read_file(e.path()) == "theirs";
    EXPECT_EQ(theirs, 20u);
}

}  // namespace
}  // namespace velmor::util
