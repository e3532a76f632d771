// The seal file beside a snapshot: which contents the start-up check accepts
// (one to three seals, any of them the snapshot's), and what a write keeps of
// the seals a write stopped between its steps left behind.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "wal/snapshot_seal.h"

namespace fs = std::filesystem;
namespace wal = velmor::wal;
using velmor::testing::TempDir;

namespace {

wal::Key key_of(std::uint8_t b) {
    wal::Key k{};
    k.fill(b);
    return k;
}

std::string seal_bytes(const wal::Key& key, const std::string& file) {
    const wal::Hash h = wal::hmac_sha256(key, reinterpret_cast<const std::uint8_t*>(file.data()), file.size());
    return std::string(h.begin(), h.end());
}

void put(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes; }

std::string get(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(SnapshotSealFile, AcceptsOneToThreeSealsWhenAnyIsTheSnapshots) {
    TempDir dir;
    const std::string snapshot = dir.file("velmor.snapshot");
    const wal::Key key = key_of(7);
    const std::string mine = seal_bytes(key, "snapshot"), other = seal_bytes(key, "another");
    const std::string foreign = seal_bytes(key_of(9), "snapshot");
    struct Case {
        const char* name;
        std::string seal_file;
        wal::SealCheck expected;
    };
    const Case cases[] = {
        {"one seal, as the current release writes it", mine, wal::SealCheck::MATCHES},
        {"new first", mine + other, wal::SealCheck::MATCHES},
        {"old first", other + mine, wal::SealCheck::MATCHES},
        {"third of three", other + other + mine, wal::SealCheck::MATCHES},
        {"another file's seal", other, wal::SealCheck::MISMATCH},
        {"another key's seal", foreign + other, wal::SealCheck::MISMATCH},
        {"four seals", other + other + other + mine, wal::SealCheck::MISMATCH},
        {"a seal and a byte", mine + "x", wal::SealCheck::MISMATCH},
        {"half a seal", mine.substr(0, 16), wal::SealCheck::MISMATCH},
        {"empty", "", wal::SealCheck::MISMATCH},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        put(wal::snapshot_seal_path(snapshot), c.seal_file);
        EXPECT_EQ(wal::check_snapshot_seal(snapshot, key, "snapshot"), c.expected);
    }
    fs::remove(wal::snapshot_seal_path(snapshot));
    EXPECT_EQ(wal::check_snapshot_seal(snapshot, key, "snapshot"), wal::SealCheck::MISSING);
}

// The seal file before a write's rename holds the new seal and the one of the
// snapshot in place; after it, the new alone. Seals a stopped write left are
// narrowed to the one the snapshot in place matches.
TEST(SnapshotSealFile, AWriteKeepsTheSealOfTheSnapshotInPlace) {
    TempDir dir;
    const std::string snapshot = dir.file("velmor.snapshot");
    const std::string seal_path = wal::snapshot_seal_path(snapshot);
    const wal::Key key = key_of(7);
    const std::string in_place = "old snapshot", stale = "a write's that never got in";
    struct Case {
        const char* name;
        std::string held;      // the seal file before the write
        std::string kept;      // what of it the write keeps after the new seal
    };
    const Case cases[] = {
        {"none held", "", ""},
        {"one held", seal_bytes(key, in_place), seal_bytes(key, in_place)},
        {"stopped before its rename", seal_bytes(key, stale) + seal_bytes(key, in_place), seal_bytes(key, in_place)},
        {"stopped after its rename", seal_bytes(key, in_place) + seal_bytes(key, stale), seal_bytes(key, in_place)},
        {"none of them the snapshot's", seal_bytes(key, stale) + seal_bytes(key, "x"), ""},
        {"not a seal file", "xyz", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        put(snapshot, in_place);
        if (c.held.empty()) fs::remove(seal_path);
        else put(seal_path, c.held);
        wal::SnapshotSealWriter writer(snapshot, key);
        ASSERT_TRUE(writer.seal_before_install("new snapshot"));
        EXPECT_EQ(get(seal_path), seal_bytes(key, "new snapshot") + c.kept);
        if (!c.kept.empty()) {
            EXPECT_EQ(wal::check_snapshot_seal(snapshot, key, in_place), wal::SealCheck::MATCHES) << "the old one still loads";
        }
        put(snapshot, "new snapshot");
        ASSERT_TRUE(writer.settle());
        EXPECT_EQ(get(seal_path), seal_bytes(key, "new snapshot"));
        EXPECT_FALSE(fs::exists(seal_path + ".tmp"));
    }
}

}  // namespace
