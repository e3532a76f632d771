/*
 * Tests a local identity kept as a small JSON file. ensure() reads a stored version-4 UUID, or
 * makes one when the file is absent or unusable, writes it and logs what it did to standard
 * output. Bad contents, links, FIFOs, oversized files and files that cannot be held in memory must
 * be kept aside as exactly one copy, found through only_copy, before a new identity is written at
 * the path. Each test captures standard output around ensure(), reset() or load(), then checks the
 * exact log lines, the file's bytes and the id in memory.
 */
#include "util/identity.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

#include "support/failing_allocation.h"
#include "support/kept_copies.h"
#include "support/temp_dir.h"

using velmor::identity::LocalIdentity;
using velmor::testing::only_copy;
using velmor::testing::read_file;
using velmor::testing::TempDir;

namespace {

// Adds the version-4 marks to is_uuid_text: in the 8-4-4-4-12 layout index 14 is the version digit
// and index 19 the variant digit, one of 8, 9, a or b; for "0a1b2c3d-0000-4abc-8def-…" index 14 is
// '4' and index 19 is '8'.
bool well_formed_v4(const std::string& id) {
    return LocalIdentity::is_uuid_text(id) && id[14] == '4' && std::string("89ab").find(id[19]) != std::string::npos;
}

}  // namespace

// The first ensure() creates the missing parent folder as well as the file, and only this call is
// expected to print.
TEST(LocalIdentity, EnsureCreatesOnceThenKeeps) {
    TempDir home;
    const std::string path = home.file("sub/identity.json");
    LocalIdentity identity(path);
    testing::internal::CaptureStdout();
    identity.ensure();
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Created local identity at " + path), std::string::npos);
    const std::string id = identity.local_id();
    ASSERT_TRUE(well_formed_v4(id)) << id;
    EXPECT_EQ(read_file(path), "{\"local_id\":\"" + id + "\",\"version\":1}");
    // The new folder must get mode 0700 and the file must be one compact line with local_id before
    // version.
    struct stat st {};
    ASSERT_EQ(stat(home.file("sub").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // A second object on the same path reads the stored id back, and two ensure() calls print
    // nothing, so loading a good file is silent and can be repeated.
    LocalIdentity again(path);
    testing::internal::CaptureStdout();
    again.ensure();
    again.ensure();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(again.local_id(), id);

    // reset() replaces the id even though the stored one was good, and writes the new one straight
    // to the file.
    again.reset();
    EXPECT_NE(again.local_id(), id);
    EXPECT_TRUE(well_formed_v4(again.local_id()));
    EXPECT_EQ(read_file(path), "{\"local_id\":\"" + again.local_id() + "\",\"version\":1}");
}

// Each case writes raw content and checks whether the good id survives. Pretty printing and key
// order do not matter, but the following all count as unusable: a 35-character id, upper case, an
// escaped newline inside the id, a missing value, an empty file, truncation, a number, an array
// and binary bytes.
TEST(LocalIdentity, StoredValuesTable) {
    const std::string good = "0a1b2c3d-0000-4abc-8def-000000000001";
    struct Case {
        std::string content;
        bool kept;
    };
    const Case cases[] = {
        {"{\n  \"version\": 1,\n  \"local_id\": \"" + good + "\"\n}\n", true},  // pretty-printed
        {"{\"local_id\":\"" + good + "\",\"version\":1}", true},
        {"{\"local_id\":\"not-a-uuid\"}", false},
        {"{\"local_id\":\"" + good.substr(1) + "\"}", false},           // 35 characters
        {"{\"local_id\":\"0A1B2C3D-0000-4ABC-8DEF-000000000001\"}", false},  // upper case
        {"{\"local_id\":\"0a1b2c3d-0000-4abc-8def-00000000000\\n\"}", false},
        {"{\"local_id\":}", false},
        {"", false},
        // Truncated, wrong types and garbage.
        {"{\"local_id\":\"0a1b2c3d-00", false},
        {"{\"local_id\":5,\"version\":1}", false},
        {"[1,2,3]", false},
        {std::string("\x00\xff\x01garbage\n", 11), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        TempDir home;
        const std::string path = home.write("identity.json", c.content);
        LocalIdentity identity(path);
        testing::internal::CaptureStdout();
        identity.ensure();
        const std::string logs = testing::internal::GetCapturedStdout();
        // Kept or not, the id in memory must be well formed; the file stays byte for byte only
        // when its id was kept.
        EXPECT_EQ(identity.local_id() == good, c.kept);
        EXPECT_TRUE(well_formed_v4(identity.local_id()));
        EXPECT_EQ(read_file(path) == c.content, c.kept);
        // What could not be used is kept, byte for byte, before the new identity is written.
        EXPECT_EQ(velmor::testing::kept_copies(path).size(), c.kept ? 0u : 1u);
        // An unusable file must leave one copy with its original bytes, and the WARN line must end
        // by naming that copy's path.
        if (!c.kept) {
            EXPECT_EQ(read_file(only_copy(path)), c.content);
            EXPECT_NE(logs.find("[WARN] [LocalIdentity] "), std::string::npos) << logs;
            EXPECT_NE(logs.find("; kept as " + only_copy(path) + "\n"), std::string::npos) << logs;
        }
    }
}

// While KeptAsideRefused is in scope no copy can be made, so ensure() still gives an id in memory
// but must not write over the only copy of the unusable file.
TEST(LocalIdentity, UnusableFileThatCannotBeKeptAsideIsNotWrittenOver) {
    TempDir home;
    const std::string path = home.write("identity.json", "garbage");
    LocalIdentity identity(path);
    {
        velmor::testing::KeptAsideRefused refused;
        identity.ensure();
    }
    EXPECT_TRUE(well_formed_v4(identity.local_id()));
    EXPECT_EQ(read_file(path), "garbage");
}

// Forty resets must give forty distinct well-formed ids; the set's size catches any repeat.
TEST(LocalIdentity, IdentifiersKeepTheirFormAndDiffer) {
    TempDir home;
    LocalIdentity identity(home.file("identity.json"));
    std::set<std::string> seen;
    for (int i = 0; i < 40; ++i) {
        identity.reset();
        ASSERT_TRUE(well_formed_v4(identity.local_id())) << identity.local_id();
        seen.insert(identity.local_id());
    }
    EXPECT_EQ(seen.size(), 40u);
}

// HOME is saved and restored at the end only if it was set; with HOME unset the default must still
// end in /.velmor/identity.json and must not start with /tmp/.
TEST(LocalIdentity, DefaultPathFollowsHomeNeverSharedTemp) {
    const char* old = std::getenv("HOME");
    const std::string saved = old ? old : "";
    setenv("HOME", "/home/someone", 1);
    EXPECT_EQ(LocalIdentity::default_path(), "/home/someone/.velmor/identity.json");
    unsetenv("HOME");
    EXPECT_EQ(LocalIdentity::default_path().rfind("/tmp/", 0), std::string::npos);
    EXPECT_TRUE(LocalIdentity::default_path().ends_with("/.velmor/identity.json"));
    if (old) setenv("HOME", saved.c_str(), 1);
}

// A plain file sits where the parent folder should be, so the folder cannot be made; ensure() logs
// that and still holds a well-formed id in memory.
TEST(LocalIdentity, UnwritableFolderLeavesTheIdInMemory) {
    TempDir home;
    const std::string blocker = home.write("file", "x");
    LocalIdentity identity(blocker + "/identity.json");
    testing::internal::CaptureStdout();
    identity.ensure();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Cannot create directory for " + blocker + "/identity.json"), std::string::npos);
    EXPECT_TRUE(well_formed_v4(identity.local_id()));
}

// Whatever sits in the identity file's place is never followed or waited on:
// it is kept aside and a new identity takes its place.
TEST(LocalIdentity, LinkFifoOrOversizedFileIsKeptAsideAndReplaced) {
    // Each case plants something at the path and gives the refusal words the WARN line must
    // contain.
    struct Case {
        const char* name;
        std::function<void(const std::string&)> plant;
        std::string refusal;
    } cases[] = {
        {"link to /dev/zero", [](const std::string& p) { std::filesystem::create_symlink("/dev/zero", p); },
         "is a symbolic link"},
        {"FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "is not a regular file"},
        {"oversized",
         [](const std::string& p) {
             // The content is a valid id; resize_file pads it past kMaxFileBytes, so size alone is
             // what gets it refused.
             std::ofstream(p) << "{\"local_id\":\"00000000-0000-4000-8000-000000000000\"}";
             std::filesystem::resize_file(p, LocalIdentity::kMaxFileBytes + 1);
         },
         "is larger than 64 KiB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir home;
        const std::string path = home.file("identity.json");
        c.plant(path);
        // symlink_status reports a link as a link. The kept copy must have the same type, which
        // shows the link or FIFO itself was put aside, not its target or content.
        const auto planted = std::filesystem::symlink_status(path).type();
        LocalIdentity identity(path);
        testing::internal::CaptureStdout();
        identity.ensure();
        const std::string logs = testing::internal::GetCapturedStdout();
        EXPECT_NE(logs.find("[WARN] [LocalIdentity] Identity file " + path + " " + c.refusal + ", not read; kept as " +
                            only_copy(path) + "\n"),
                  std::string::npos)
            << logs;
        EXPECT_EQ(std::filesystem::symlink_status(only_copy(path)).type(), planted);
        EXPECT_TRUE(well_formed_v4(identity.local_id()));
        EXPECT_EQ(read_file(path), "{\"local_id\":\"" + identity.local_id() + "\",\"version\":1}");
    }
}

// Memory running out while the file is read: kept aside with an ERROR, as any
// file that cannot be used, and a new identity takes its place.
TEST(LocalIdentity, AFileThatCannotBeHeldInMemoryIsKeptAsideWithAnError) {
    TempDir home;
    // About 40 KiB of spaces: more than the 32 * 1024 given to the allocation guard below, but
    // under the 64 KiB refusal, so memory, not size, is what fails.
    const std::string held = "{\"local_id\":\"00000000-0000-4000-8000-000000000000\"," +
                             std::string(40 * 1024, ' ') + "\"version\":1}";
    const std::string path = home.write("identity.json", held);
    LocalIdentity identity(path);
    testing::internal::CaptureStdout();
    {
        velmor::testing::FailingAllocations fail(32 * 1024);
        // Only load() runs inside the guard; it must keep the file aside and log an ERROR but
        // leave the id empty, and the later ensure() makes the new one.
        identity.load();
    }
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[ERROR] [LocalIdentity] Identity file " + path + " could not be held in memory, not read; kept as " +
                       only_copy(path) + "\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(identity.local_id(), "");
    EXPECT_EQ(read_file(only_copy(path)), held);
    testing::internal::CaptureStdout();
    identity.ensure();
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(well_formed_v4(identity.local_id()));
    // The copy still holds the original bytes after ensure() has written a new identity at the
    // path.
    EXPECT_EQ(read_file(only_copy(path)), held);
}
