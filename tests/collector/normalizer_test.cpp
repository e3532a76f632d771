// Raw collector records: their wire layout, and their normalization (edge type
// and flags, wall-clock time, process names and the privacy renaming).

#include "collector/normalizer.h"

#include <gtest/gtest.h>

#include <cstring>

#include "privacy/privacy_manager.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"

namespace velmor {
namespace {

// Zeroes the whole record, padding included, then copies at most 15 name bytes, so each 16-byte
// name field stays NUL-terminated.
velmor_event make_raw(std::uint8_t kind, std::uint32_t pid, std::uint32_t target_pid, const char* comm = "",
                      const char* target_comm = "") {
    velmor_event raw;
    std::memset(&raw, 0, sizeof raw);
    raw.kind = kind;
    raw.pid = pid;
    raw.target_pid = target_pid;
    std::strncpy(raw.comm, comm, 15);
    std::strncpy(raw.target_comm, target_comm, 15);
    return raw;
}

class NormalizerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fixture process table: 100 is live as "live-parent", 300 has an
        // empty comm; no other pid exists.
        proc_.write("100/comm", "live-parent\n");
        proc_.write("300/comm", "");
        // The offset is a static shared by every normalization. Setting it to 0 makes timestamps
        // pass through unchanged, and TearDown resets it again along with the privacy mode.
        Normalizer::clock_offset_ns.store(0);
    }
    void TearDown() override {
        PrivacyManager::get_instance().set_mode(PrivacyMode::STANDARD);
        Normalizer::clock_offset_ns.store(0);
    }
    std::string root() const { return proc_.path().string(); }

    testing::TempDir proc_;
};

// The timestamp sits at 0 in 8 bytes, the pids at 8 and 12, address at 16, inode at 24, device
// numbers at 32 and 36, and kind at 40. The 16-byte names sit at 41 and 57, and the rest is
// padding up to 80. Copying the bytes straight into the struct assumes a little-endian host.
TEST(RawRecordTest, DecodesTheLittleEndianWireBytes) {
    unsigned char wire[80] = {};
    // Writes v low byte first, the little-endian order.
    auto put = [&](std::size_t off, std::uint64_t v, int width) {
        for (int i = 0; i < width; ++i) wire[off + i] = static_cast<unsigned char>(v >> (8 * i));
    };
    put(0, 0x0102030405060708ULL, 8);
    put(8, 4321, 4);
    put(12, 8765, 4);
    put(16, 0xDEADBEEF00ULL, 8);
    put(24, 65537, 8);
    put(32, 8, 4);
    put(36, 1, 4);
    wire[40] = 4;
    std::memcpy(wire + 41, "parent", 6);
    std::memcpy(wire + 57, "child", 5);

    velmor_event raw;
    std::memcpy(&raw, wire, sizeof raw);
    EXPECT_EQ(raw.timestamp_ns, 0x0102030405060708ULL);
    EXPECT_EQ(raw.pid, 4321u);
    EXPECT_EQ(raw.target_pid, 8765u);
    EXPECT_EQ(raw.address, 0xDEADBEEF00ULL);
    EXPECT_EQ(raw.inode, 65537u);
    EXPECT_EQ(raw.dev_major, 8u);
    EXPECT_EQ(raw.dev_minor, 1u);
    EXPECT_EQ(raw.kind, 4);
    EXPECT_STREQ(raw.comm, "parent");
    EXPECT_STREQ(raw.target_comm, "child");
}

// Kinds 1 to 4 map to SPAWNS, BLOCKS, FEEDS and CONTENDS, and 5 to 7 are the closing forms of 2 to
// 4. Kind 8 is an exit on BLOCKS; any other kind falls back to BLOCKS with no flags.
TEST_F(NormalizerTest, MapsEveryKindToItsEdgeTypeAndFlags) {
    struct Case {
        std::uint8_t kind;
        EdgeType type;
        bool exit, close;
    } cases[] = {
        {1, EdgeType::SPAWNS, false, false},   {2, EdgeType::BLOCKS, false, false},
        {3, EdgeType::FEEDS, false, false},    {4, EdgeType::CONTENDS, false, false},
        {5, EdgeType::BLOCKS, false, true},    {6, EdgeType::FEEDS, false, true},
        {7, EdgeType::CONTENDS, false, true},  {8, EdgeType::BLOCKS, true, false},
        {0, EdgeType::BLOCKS, false, false},   {9, EdgeType::BLOCKS, false, false},
        {255, EdgeType::BLOCKS, false, false},
    };
    for (const auto& c : cases) {
        VelmorEvent e = Normalizer::normalize(make_raw(c.kind, 500, 600), root());
        EXPECT_EQ(e.edge_type, c.type) << "kind " << int(c.kind);
        EXPECT_EQ(e.is_exit, c.exit) << "kind " << int(c.kind);
        EXPECT_EQ(e.is_close, c.close) << "kind " << int(c.kind);
    }
}

TEST_F(NormalizerTest, CopiesTheRecordAndPresetsGradeAndSource) {
    velmor_event raw = make_raw(6, 100, 200);
    raw.timestamp_ns = 123456789;
    raw.address = ~0ULL;
    raw.inode = 65537;
    raw.dev_major = 8;
    raw.dev_minor = 1;
    VelmorEvent e = Normalizer::normalize(raw, root());
    EXPECT_EQ(e.edge_type, EdgeType::FEEDS);
    EXPECT_TRUE(e.is_close);
    EXPECT_FALSE(e.is_exit);
    EXPECT_EQ(e.timestamp_ns, 123456789u) << "uncalibrated time is the monotonic time";
    EXPECT_EQ(e.pid, 100u);
    EXPECT_EQ(e.target_pid, 200u);
    EXPECT_EQ(e.address, ~0ULL);
    EXPECT_EQ(e.inode, 65537u);
    EXPECT_EQ(e.dev_major, 8u);
    EXPECT_EQ(e.dev_minor, 1u);
    // Normalized records start at grade L3 with an empty source, whereas the fd sampler's sink
    // gives L2 and darwin-fd.
    EXPECT_EQ(e.grade, EvidenceGrade::L3);
    EXPECT_EQ(e.source, "");
}

TEST_F(NormalizerTest, CalibrationMovesMonotonicTimeToTheWallClock) {
    testing::ManualClock clock;  // wall 1.7e18 ns, monotonic 1e9 ns
    // The offset is wall minus monotonic time, about 1.7e18 − 1e9 ns with this clock.
    Normalizer::calibrate(clock);
    EXPECT_EQ(Normalizer::clock_offset_ns.load(),
              static_cast<std::int64_t>(clock.now_ns()) - static_cast<std::int64_t>(clock.monotonic_ns()));

    velmor_event raw = make_raw(1, 100, 200);
    raw.timestamp_ns = clock.monotonic_ns() + 5'000;
    // A record 5000 ns after the clock's monotonic time lands 5000 ns after its wall time.
    EXPECT_EQ(Normalizer::normalize(raw, root()).timestamp_ns, clock.now_ns() + 5'000);

    // A later calibration replaces the offset rather than adding to it.
    clock.set_now_ns(clock.now_ns() + 1'000'000);
    Normalizer::calibrate(clock);
    EXPECT_EQ(Normalizer::normalize(raw, root()).timestamp_ns, clock.now_ns() + 5'000);
}

TEST_F(NormalizerTest, NamesComeFromTheProcessTableThenTheRecordThenThePid) {
    struct Case {
        const char* what;
        std::uint32_t pid;
        const char* comm;
        std::string expected;
    } cases[] = {
        {"live name wins over the recorded one", 100, "recorded", "live-parent"},
        {"exited process keeps its recorded name", 200, "recorded", "recorded"},
        {"empty live name falls back to the record", 300, "recorded", "recorded"},
        {"nothing known", 200, "", "pid_200"},
        {"pid 0 without a name", 0, "", "pid_0"},
    };
    // A name comes from root/<pid>/comm with the trailing newline removed, else from the recorded
    // comm, else as pid_ plus the pid. Each case uses one pid and name for both sides.
    for (const auto& c : cases) {
        VelmorEvent e = Normalizer::normalize(make_raw(1, c.pid, c.pid, c.comm, c.comm), root());
        EXPECT_EQ(e.process_name, c.expected) << c.what;
        EXPECT_EQ(e.target_name, c.expected) << c.what;
    }
}

TEST_F(NormalizerTest, AFullNameFieldIsReadToItsEndAndNoFurther) {
    velmor_event raw = make_raw(1, 200, 201);
    // Sixteen bytes fill the field with no terminator, and the padding after it is filled with x,
    // so a read past the field would show.
    std::memcpy(raw.comm, "ABCDEFGHIJKLMNOP", 16);  // no NUL in the field
    std::memcpy(raw.target_comm, "QRSTUVWXYZ012345", 16);
    std::memset(raw.padding, 'x', sizeof raw.padding);
    VelmorEvent e = Normalizer::normalize(raw, root());
    EXPECT_EQ(e.process_name, "ABCDEFGHIJKLMNOP");
    EXPECT_EQ(e.target_name, "QRSTUVWXYZ012345");
}

TEST_F(NormalizerTest, MinimalAndPausedModesHideNamesBehindThePid) {
    struct Case {
        PrivacyMode mode;
        std::string source, target;
    } cases[] = {
        {PrivacyMode::STANDARD, "live-parent", "child"},
        {PrivacyMode::FULL, "live-parent", "child"},
        {PrivacyMode::MINIMAL, "app_100", "app_200"},
        {PrivacyMode::PAUSED, "app_100", "app_200"},
    };
    // MINIMAL and PAUSED replace each name with app_ plus the pid. STANDARD and FULL keep the live
    // name for 100 and the recorded one for 200.
    for (const auto& c : cases) {
        PrivacyManager::get_instance().set_mode(c.mode);
        VelmorEvent e = Normalizer::normalize(make_raw(1, 100, 200, "parent", "child"), root());
        EXPECT_EQ(e.process_name, c.source) << privacy_mode_to_string(c.mode);
        EXPECT_EQ(e.target_name, c.target) << privacy_mode_to_string(c.mode);
    }

    // A pid of 0 stands for no process and keeps its resolved name.
    PrivacyManager::get_instance().set_mode(PrivacyMode::MINIMAL);
    // An exit record, kind 8, with target 0: the source is still hidden, but the target keeps
    // pid_0.
    VelmorEvent exit = Normalizer::normalize(make_raw(8, 100, 0, "parent", ""), root());
    EXPECT_EQ(exit.process_name, "app_100");
    EXPECT_EQ(exit.target_name, "pid_0");
}

}  // namespace
}  // namespace velmor
