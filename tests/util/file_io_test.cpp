// The guarded read every state file goes through, and keeping an unusable file
// aside: what is read, what is refused and why, on real links, FIFOs, devices
// and sockets in a private folder.
#include "util/file_io.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "support/kept_copies.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace velmor::util {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

// The cap every case is read against: 1024 bytes is what the refusals name "1 KiB", and the table
// sits exactly at it and one byte past it.
constexpr std::uint64_t kCap = 1024;

// One row of the table: make builds the entry in a fresh folder and returns the path to read, and
// the other fields are what the read must answer. refusal is empty unless REFUSED is expected, and
// content is empty unless OK is expected.
struct Case {
    const char* name;
    std::function<std::string(const TempDir&)> make;  // returns the path to read
    ReadStatus status;
    std::string refusal;  // expected reason for REFUSED
    std::string content;  // expected content for OK
};

// Binding an AF_UNIX socket to a path leaves a socket file there even after the descriptor is
// closed, which gives the table a socket entry to refuse.
std::string bind_socket(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);  // the socket file stays
    return path;
}

std::vector<Case> cases() {
    return {
        {"regular file", [](const TempDir& d) { return d.write("f", "hello"); }, ReadStatus::OK, "", "hello"},
        {"empty file", [](const TempDir& d) { return d.write("f", ""); }, ReadStatus::OK, "", ""},
        {"exactly at the cap", [](const TempDir& d) { return d.write("f", std::string(kCap, 'x')); }, ReadStatus::OK,
         "", std::string(kCap, 'x')},
        {"one byte past the cap", [](const TempDir& d) { return d.write("f", std::string(kCap + 1, 'x')); },
         ReadStatus::REFUSED, "is larger than 1 KiB", ""},
        {"sparse giant",
         [](const TempDir& d) {
             const std::string p = d.write("f", "");
             // Growing the empty file to 2^34 bytes leaves it sparse, so it takes almost no disk
             // room. Its size is still far past the cap, so the refusal must come from the size
             // without the bytes being read.
             fs::resize_file(p, 1ULL << 34);
             return p;
         },
         ReadStatus::REFUSED, "is larger than 1 KiB", ""},
        {"nothing there", [](const TempDir& d) { return d.file("absent"); }, ReadStatus::MISSING, "", ""},
        {"folder on the way missing", [](const TempDir& d) { return d.file("no/such/f"); }, ReadStatus::MISSING, "",
         ""},
        {"a file on the way", [](const TempDir& d) { return d.write("f", "x") + "/g"; }, ReadStatus::MISSING, "", ""},
        {"link to a regular file",
         [](const TempDir& d) {
             // The link leads to an ordinary readable file, so the refusal can only come from the
             // entry being a link, not from where it leads.
             fs::create_symlink(d.write("target", "secret"), d.file("link"));
             return d.file("link");
         },
         ReadStatus::REFUSED, "is a symbolic link", ""},
        {"link to /dev/zero",
         [](const TempDir& d) {
             fs::create_symlink("/dev/zero", d.file("link"));
             return d.file("link");
         },
         ReadStatus::REFUSED, "is a symbolic link", ""},
        {"dangling link",
         [](const TempDir& d) {
             fs::create_symlink(d.file("nowhere"), d.file("link"));
             return d.file("link");
         },
         ReadStatus::REFUSED, "is a symbolic link", ""},
        {"FIFO without a writer",
         [](const TempDir& d) {
             // Nothing ever opens the FIFO for writing; the row expects a prompt refusal, not a
             // read that waits for a writer.
             EXPECT_EQ(::mkfifo(d.file("fifo").c_str(), 0600), 0);
             return d.file("fifo");
         },
         ReadStatus::REFUSED, "is not a regular file", ""},
        {"the device itself", [](const TempDir&) { return std::string("/dev/zero"); }, ReadStatus::REFUSED,
         "is not a regular file", ""},
        {"folder",
         [](const TempDir& d) {
             fs::create_directories(d.file("dir"));
             return d.file("dir");
         },
         ReadStatus::REFUSED, "is not a regular file", ""},
        {"socket", [](const TempDir& d) { return bind_socket(d.file("sock")); }, ReadStatus::REFUSED,
         "is not a regular file", ""},
    };
}

TEST(GuardedRead, ReadsOnlyRegularFilesWithinTheCap) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        // Each row gets a folder of its own, so names such as "f" and "link" cannot clash between
        // rows.
        TempDir dir;
        const std::string path = c.make(dir);

        // The outputs start non-empty so the checks also show that a refused or missing read
        // clears them to empty instead of leaving the old value. Both the text and the byte-vector
        // forms are run against the same entry.
        std::string text = "stale";
        GuardedRead r = read_guarded(path, kCap, text);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.refusal, c.refusal);
        EXPECT_EQ(text, c.content);

        std::vector<std::uint8_t> bytes{1, 2, 3};
        r = read_guarded(path, kCap, bytes);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(std::string(bytes.begin(), bytes.end()), c.content);

        // The probe judges alike without reading.
        r = inspect_guarded(path, kCap);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.refusal, c.refusal);
    }
}

TEST(GuardedRead, UnreadableFileIsRefusedWithTheReason) {
    // Root is not held back by file modes, so chmod 0 would not make the read fail.
    if (::geteuid() == 0) GTEST_SKIP() << "root reads any file";
    TempDir dir;
    const std::string path = dir.write("f", "x");
    ::chmod(path.c_str(), 0);
    std::string text;
    GuardedRead r = read_guarded(path, kCap, text);
    EXPECT_EQ(r.status, ReadStatus::REFUSED);
    // The reason carries the system's error text in parentheses.
    EXPECT_EQ(r.refusal, "cannot be read (Permission denied)");
}

TEST(GuardedRead, LargeFileWithinTheCapIsReadWhole) {
    TempDir dir;
    // 3 MiB plus 7 is not a round size, and i * 31 cut to a char gives varied bytes including
    // zeros, so a read that stopped short or lost a tail would not compare equal.
    std::string big(3 * 1024 * 1024 + 7, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31);
    const std::string path = dir.write("big", big);
    std::string text;
    ASSERT_EQ(read_guarded(path, 4 * 1024 * 1024, text).status, ReadStatus::OK);
    EXPECT_EQ(text, big);
}

TEST(GuardedRead, SizesAreNamedAsTheLogShowsThem) {
    // Only whole MiB or whole KiB get a unit; 1536 is one and a half KiB, so it is written in
    // bytes.
    EXPECT_EQ(describe_size(64ULL * 1024 * 1024), "64 MiB");
    EXPECT_EQ(describe_size(64 * 1024), "64 KiB");
    EXPECT_EQ(describe_size(1536), "1536 bytes");
    EXPECT_EQ(describe_size(100), "100 bytes");
}

// Each set-aside gets a name of its own: an older copy, and a file the daemon
// kept as "<path>.bad" before copies had names of their own, keep their bytes.
TEST(KeepAside, MovesTheEntryItselfNeverOverAnOlderCopy) {
    TempDir dir;
    const std::string target = dir.write("target", "the link's target");
    const std::string path = dir.file("state.json");
    // A plain "<path>.bad" left by an earlier daemon is present from the start; the last checks
    // show neither set-aside wrote over it.
    dir.write("state.json.bad", "kept by an earlier daemon");
    dir.write("state.json", "first");
    testing::LogCapture log;
    ASSERT_TRUE(keep_aside(path, "Test", "Malformed"));
    // The first keep_aside freed the path, so a link can be planted there; the second must move
    // the link itself and leave its target as it was.
    fs::create_symlink(target, path);
    ASSERT_TRUE(keep_aside(path, "Test", "State file " + path + " is a symbolic link"));

    // kept_copies lists oldest first: copies[0] is the regular file kept first, copies[1] the
    // link.
    const auto copies = testing::kept_copies(path);
    ASSERT_EQ(copies.size(), 2u);
    EXPECT_EQ(testing::read_file(copies[0]), "first");
    EXPECT_TRUE(fs::is_symlink(copies[1]));
    // The WARN line is the given message, then "; kept as " and the copy's name. Counting with the
    // trailing newline checks that nothing follows the name.
    EXPECT_EQ(log.count("[WARN] [Test] Malformed; kept as " + copies[0] + "\n"), 1u) << log.text();
    EXPECT_EQ(log.count("[WARN] [Test] State file " + path + " is a symbolic link; kept as " + copies[1] + "\n"), 1u);
    // symlink_status does not follow a link, so a link still at the path would count here even if
    // it dangled.
    EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
    EXPECT_EQ(testing::read_file(target), "the link's target");
    EXPECT_EQ(testing::read_file(path + ".bad"), "kept by an earlier daemon");

    // Gone already: nothing to keep, and nothing in the way of a new file.
    EXPECT_TRUE(keep_aside(path, "Test", "again"));
    EXPECT_EQ(log.count("[WARN] [Test] again; it is gone already"), 1u);
    std::string kept = "unchanged";
    EXPECT_TRUE(move_aside(path, "Test", kept));
    EXPECT_EQ(kept, "");
}

// A file set aside at every start keeps the newest copies only, each older one
// removed with a WARN naming it; the file an earlier daemon kept stays.
TEST(KeepAside, KeepsTheNewestCopiesOfAFile) {
    TempDir dir;
    const std::string path = dir.file("state.json");
    dir.write("state.json.bad", "kept by an earlier daemon");
    testing::LogCapture log;
    // kMaxKeptAside + 3 rounds mean three copies are pushed out, so the oldest survivor holds "3"
    // and three removals are logged. With a limit of 5, for example, eight rounds keep copies 3 to
    // 7.
    for (std::size_t i = 0; i < kMaxKeptAside + 3; ++i) {
        dir.write("state.json", std::to_string(i));
        std::string kept;
        ASSERT_TRUE(move_aside(path, "Test", kept));
        EXPECT_EQ(testing::read_file(kept), std::to_string(i));
    }
    const auto copies = testing::kept_copies(path);
    ASSERT_EQ(copies.size(), kMaxKeptAside);
    EXPECT_EQ(testing::read_file(copies.front()), "3");
    EXPECT_EQ(testing::read_file(copies.back()), std::to_string(kMaxKeptAside + 2));
    // The removals name only copies under path + ".bad-"; the plain ".bad" file is not among them
    // and stays.
    EXPECT_EQ(log.count("[WARN] [Test] Removed the oldest kept-aside copy " + path + ".bad-"), 3u) << log.text();
    EXPECT_EQ(testing::read_file(path + ".bad"), "kept by an earlier daemon");
}

TEST(KeepAside, ReportsWhenTheCopyCannotBeKept) {
    TempDir dir;
    const std::string path = dir.write("state.json", "{broken");
    // While this object lives, the test expects keeping a copy to fail with "No space left on
    // device".
    testing::KeptAsideRefused refused;
    testing::LogCapture log;
    EXPECT_FALSE(keep_aside(path, "Test", "Malformed"));
    EXPECT_EQ(log.count("[WARN] [Test] Malformed; could not keep it aside (No space left on device)"), 1u)
        << log.text();
    // A failed keep leaves the file in place with its bytes unchanged and creates no copy;
    // move_aside reports the same failure by returning false.
    EXPECT_EQ(testing::read_file(path), "{broken");
    std::string kept;
    EXPECT_FALSE(move_aside(path, "Test", kept));
    EXPECT_TRUE(testing::kept_copies(path).empty());
}

}  // namespace
}  // namespace velmor::util
