// The observation emitter: the pause drop, normalization with a fixture
// process table, the exclusion drop on the real names, and the grade and
// source stamped on what is enqueued.

#include "collector/observation_emitter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>

#include "collector/normalizer.h"
#include "privacy/privacy_manager.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"

namespace velmor {
namespace {

// Builds a kernel-style record with every byte zeroed, a fixed timestamp of 5000 ns, the given
// kind and pids, and each name copied up to 16 bytes. Fields it does not set, such as inode, stay
// zero, and the loop below compares against them.
velmor_event raw_record(std::uint8_t kind, std::uint32_t pid, std::uint32_t target, const char* comm = "",
                        const char* target_comm = "") {
    velmor_event raw;
    // Zeroing first gives any name shorter than 16 bytes a terminating NUL, and gives the unset
    // fields a known value of zero.
    std::memset(&raw, 0, sizeof raw);
    // With the clock offset of 1000 stored in the test, every enqueued event is expected to carry
    // 5000 + 1000 = 6000.
    raw.timestamp_ns = 5000;
    raw.kind = kind;
    raw.pid = pid;
    raw.target_pid = target;
    // A name may fill all 16 bytes, without NUL.
    std::memcpy(raw.comm, comm, std::min<std::size_t>(std::strlen(comm), 16));
    std::memcpy(raw.target_comm, target_comm, std::min<std::size_t>(std::strlen(target_comm), 16));
    return raw;
}

// What an event that survives should carry: the names after live lookup and privacy renaming, the
// source after a null has been replaced, and the grade passed in.
struct Expect {
    EdgeType type;
    bool is_exit, is_close;
    const char* name;
    const char* target;
    const char* source;
    EvidenceGrade grade;
};

// Pid 999 and pids 997 and 998 have no comm file, so their names come from the record or fall back
// to pid_<n>. Pid 300's "Slack" is dropped in STANDARD mode without any list entry, and also when
// it arrives in lowercase from the record. Pid 301's "MyDiary" matches the lowercase list entry
// "mydiary" in every mode except PAUSED, which drops everything first. FULL lets the default names
// through but still applies the list.
TEST(ObservationEmitterTest, DropsPausedAndExcludedAndStampsTheRest) {
    testing::TempDir proc;
    proc.write("100/comm", "parent\n");
    proc.write("200/comm", "child\n");
    proc.write("300/comm", "Slack\n");
    proc.write("301/comm", "MyDiary\n");
    // The offset is static process-wide state, so the test resets it to zero at the end to keep it
    // from leaking into other tests.
    Normalizer::clock_offset_ns.store(1000);

    struct Case {
        const char* name;
        PrivacyMode mode;
        velmor_event raw;
        const char* source;  // may be null
        EvidenceGrade grade;
        // An empty optional means the emitter must enqueue nothing for this record.
        std::optional<Expect> expect;  // nothing: dropped
    } cases[] = {
        {"end of a feed", PrivacyMode::STANDARD, [] { auto r = raw_record(6, 100, 200); r.inode = 65537; return r; }(),
         "darwin-fd", EvidenceGrade::L2, Expect{EdgeType::FEEDS, false, true, "parent", "child", "darwin-fd", EvidenceGrade::L2}},
        {"exit", PrivacyMode::STANDARD, raw_record(8, 200, 0, "child"), "darwin", EvidenceGrade::L3,
         Expect{EdgeType::BLOCKS, true, false, "child", "pid_0", "darwin", EvidenceGrade::L3}},
        {"null source", PrivacyMode::STANDARD, raw_record(1, 100, 200), nullptr, EvidenceGrade::L3,
         Expect{EdgeType::SPAWNS, false, false, "parent", "child", "unknown", EvidenceGrade::L3}},
        {"live name wins over the record", PrivacyMode::STANDARD, raw_record(1, 100, 200, "stale", "stale"), "darwin",
         EvidenceGrade::L3, Expect{EdgeType::SPAWNS, false, false, "parent", "child", "darwin", EvidenceGrade::L3}},
        {"dead pid with empty name", PrivacyMode::STANDARD, raw_record(1, 100, 999), "darwin", EvidenceGrade::L3,
         Expect{EdgeType::SPAWNS, false, false, "parent", "pid_999", "darwin", EvidenceGrade::L3}},
        {"16-byte name without NUL", PrivacyMode::STANDARD, raw_record(1, 998, 200, "abcdefghijklmnop"), "darwin",
         EvidenceGrade::L3, Expect{EdgeType::SPAWNS, false, false, "abcdefghijklmnop", "child", "darwin", EvidenceGrade::L3}},
        {"unlisted kind", PrivacyMode::STANDARD, raw_record(42, 100, 200), "darwin", EvidenceGrade::L3,
         Expect{EdgeType::BLOCKS, false, false, "parent", "child", "darwin", EvidenceGrade::L3}},
        {"paused drops everything", PrivacyMode::PAUSED, raw_record(1, 100, 200), "darwin", EvidenceGrade::L3, std::nullopt},
        {"default private target", PrivacyMode::STANDARD, raw_record(1, 100, 300), "darwin", EvidenceGrade::L3, std::nullopt},
        {"private name from the record", PrivacyMode::STANDARD, raw_record(1, 997, 200, "slack"), "darwin",
         EvidenceGrade::L3, std::nullopt},
        {"excluded list source", PrivacyMode::STANDARD, raw_record(1, 301, 200), "darwin", EvidenceGrade::L3, std::nullopt},
        // The exclusion sees the real names before minimal mode hides them.
        {"excluded in minimal mode", PrivacyMode::MINIMAL, raw_record(1, 100, 301), "darwin", EvidenceGrade::L3,
         std::nullopt},
        {"minimal renames", PrivacyMode::MINIMAL, raw_record(1, 100, 200), "darwin", EvidenceGrade::L3,
         Expect{EdgeType::SPAWNS, false, false, "app_100", "app_200", "darwin", EvidenceGrade::L3}},
        {"minimal keeps pid 0's name", PrivacyMode::MINIMAL, raw_record(8, 100, 0), "darwin", EvidenceGrade::L3,
         Expect{EdgeType::BLOCKS, true, false, "app_100", "pid_0", "darwin", EvidenceGrade::L3}},
        {"full lets the defaults through", PrivacyMode::FULL, raw_record(1, 100, 300), "darwin", EvidenceGrade::L3,
         Expect{EdgeType::SPAWNS, false, false, "parent", "Slack", "darwin", EvidenceGrade::L3}},
        {"full keeps the list", PrivacyMode::FULL, raw_record(1, 301, 200), "darwin", EvidenceGrade::L3, std::nullopt},
    };
    // Each case reconfigures the shared PrivacyManager singleton and builds a fresh queue and
    // emitter, so no remembered name or mode carries over from the previous case.
    for (const auto& c : cases) {
        PrivacyConfig config;
        config.mode = c.mode;
        config.excluded_apps = {"mydiary"};
        PrivacyManager::get_instance().configure(config);
        ThreadSafeQueue<VelmorEvent> queue;
        // This constructor takes no clock, unlike the two tests below that inject a ManualClock.
        ObservationEmitter emitter(queue, proc.path().string());
        emitter.emit(c.raw, c.source, c.grade);
        std::vector<VelmorEvent> out;
        // Draining up to 10 rather than 1 lets the size check catch an emitter that enqueues more
        // than one event.
        queue.drain(out, 10);
        if (!c.expect) {
            EXPECT_TRUE(out.empty()) << c.name;
            continue;
        }
        // ASSERT rather than EXPECT, because out[0] below would be out of range if the count were
        // wrong.
        ASSERT_EQ(out.size(), 1u) << c.name;
        const VelmorEvent& e = out[0];
        EXPECT_EQ(e.edge_type, c.expect->type) << c.name;
        EXPECT_EQ(e.is_exit, c.expect->is_exit) << c.name;
        EXPECT_EQ(e.is_close, c.expect->is_close) << c.name;
        EXPECT_EQ(e.process_name, c.expect->name) << c.name;
        EXPECT_EQ(e.target_name, c.expect->target) << c.name;
        EXPECT_EQ(e.source, c.expect->source) << c.name;
        EXPECT_EQ(e.grade, c.expect->grade) << c.name;
        // 5000 from raw_record plus the 1000 offset.
        EXPECT_EQ(e.timestamp_ns, 6000u) << c.name;
        EXPECT_EQ(e.pid, c.raw.pid) << c.name;
        // Only the "end of a feed" case sets a nonzero inode (65537), so this checks that the
        // inode passes through unchanged.
        EXPECT_EQ(e.inode, c.raw.inode) << c.name;
    }
    // Restores the default privacy configuration and a zero offset for the other tests in the
    // binary.
    PrivacyManager::get_instance().configure(PrivacyConfig{});
    Normalizer::clock_offset_ns.store(0);
}

// A burst reads each process's name once a window at most: a rename or an
// exit shows from the next read on, and a name read as absent is not read again
// within the window either.
TEST(ObservationEmitterTest, LiveNamesAreReadAgainOnlyOnceTheyAreStale) {
    // Only pid 100 has a comm file at first, so pid 200's name must come from the record.
    testing::TempDir proc;
    proc.write("100/comm", "before\n");
    testing::ManualClock clock;
    ThreadSafeQueue<VelmorEvent> queue;
    ObservationEmitter emitter(queue, proc.path().string(), clock);
    // Emits one kind-3 record and returns "process/target", using the record names rec100 and
    // rec200 wherever no live name is found.
    auto names = [&] {
        emitter.emit(raw_record(3, 100, 200, "rec100", "rec200"), "test", EvidenceGrade::L3);  // a feed
        std::vector<VelmorEvent> out;
        queue.drain(out, 10);
        EXPECT_EQ(out.size(), 1u);
        return out.empty() ? std::string() : out[0].process_name + "/" + out[0].target_name;
    };

    // 100 is read live as "before"; 200 has no file, so rec200 is used, and that absent result is
    // remembered as well.
    EXPECT_EQ(names(), "before/rec200");
    proc.write("100/comm", "after\n");
    proc.write("200/comm", "born\n");
    // One nanosecond short of the window, both remembered entries still hold, so the rename to
    // "after" and the new file for 200 stay unseen.
    clock.advance_ns(ObservationEmitter::kNameFreshNs - 1);
    EXPECT_EQ(names(), "before/rec200");
    // At exactly kNameFreshNs both entries count as stale and are read again.
    clock.advance_ns(1);
    EXPECT_EQ(names(), "after/born");
    // With the directory gone and a full window passed, the re-read finds nothing, so the name
    // falls back to the record's rec100 while 200 stays "born".
    std::filesystem::remove_all(proc.path() / "100");
    clock.advance_ns(ObservationEmitter::kNameFreshNs);
    EXPECT_EQ(names(), "rec100/born");
}

// Within the window a pid can change hands: a spawn's child and whoever takes
// an exited process's pid are read anew, never given the old holder's name.
TEST(ObservationEmitterTest, ASpawnOrAnExitVoidsTheRememberedNameOfItsPid) {
    // Both pids have live names, so every name in this test comes from the fixture files or the
    // remembered entries.
    testing::TempDir proc;
    proc.write("100/comm", "parent\n");
    proc.write("200/comm", "old-holder\n");
    testing::ManualClock clock;
    ThreadSafeQueue<VelmorEvent> queue;
    ObservationEmitter emitter(queue, proc.path().string(), clock);
    auto names = [&](std::uint8_t kind, std::uint32_t pid, std::uint32_t target) {
        emitter.emit(raw_record(kind, pid, target), "test", EvidenceGrade::L3);
        std::vector<VelmorEvent> out;
        queue.drain(out, 10);
        EXPECT_EQ(out.size(), 1u);
        return out.empty() ? std::string() : out[0].process_name + "/" + out[0].target_name;
    };
    // The same kind numbers the first test maps to SPAWNS (1) and to an exit on BLOCKS (8); 3 is a
    // feed.
    constexpr std::uint8_t kSpawn = 1, kFeed = 3, kExit = 8;

    EXPECT_EQ(names(kFeed, 100, 200), "parent/old-holder");
    proc.write("200/comm", "child\n");
    // The clock never moves in this test, so any change to a name can only come from a spawn or an
    // exit voiding its entry.
    EXPECT_EQ(names(kFeed, 100, 200), "parent/old-holder");  // within the window
    // The spawn's target 200 is read anew as "child", while the parent 100 keeps its remembered
    // entry.
    EXPECT_EQ(names(kSpawn, 100, 200), "parent/child");
    // The exit still shows the name remembered for 200 at the spawn. The entry is voided only for
    // whatever uses the pid next.
    EXPECT_EQ(names(kExit, 200, 0), "child/pid_0");
    proc.write("200/comm", "next-holder\n");
    // After the exit, pid 200 is read afresh as "next-holder" with no clock advance.
    EXPECT_EQ(names(kFeed, 200, 100), "next-holder/parent");
}

}  // namespace
}  // namespace velmor
