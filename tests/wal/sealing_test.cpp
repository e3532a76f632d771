// When the writer seals: after at most an interval of data frames or a minute,
// at close, before a rotation or a reset; and that, once a key exists, it never
// extends a version-1 log.
#include <gtest/gtest.h>

#include <filesystem>

#include "graph/temporal_graph.h"
#include "log_frames.h"

namespace velmor::wal {
namespace {

using namespace testing_support;
namespace fs = std::filesystem;

class SealingTest : public ::testing::Test, public LogFixture {
protected:
    // Replays into a fresh empty graph on the fixture clock, with the key opened read-only and the
    // given checkpoint interval. Only the ReplayResult is returned and the graph is dropped, so
    // callers can check ok and unsealed_tail but not graph contents.
    ReplayResult replay(const std::string& path, std::uint32_t interval) {
        TemporalGraph g(0, 0.0f, clock, std::chrono::milliseconds(5));
        auto k = keys(KeyAccess::READ_ONLY);
        ReplayOptions o;
        o.checkpoint_interval = interval;
        return replay_log(path, g, *k, o).result;
    }
    // A file counts as sealed only when it has at least one frame and its last frame is a
    // checkpoint. An empty file counts as not sealed.
    static bool ends_sealed(const std::string& path) {
        auto f = frames_of(path);
        return !f.empty() && f.back().kind == kCheckpointFrame;
    }
};

// The fixture clock advances in nanoseconds.
constexpr std::uint64_t kSecond = 1'000'000'000ULL;

// With an interval of 100 the frame count never triggers, so every checkpoint here comes from the
// one-minute rule. Frames 1-4 span 59 s. One more second makes 60 s, so frame 5 is followed by
// checkpoint 6, because data frames and checkpoints share one sequence.
TEST_F(SealingTest, CheckpointFollowsWithinTheIntervalOrAMinute) {
    auto wal = open(100);
    log_n(*wal, 3);
    clock.advance_ns(59 * kSecond);
    log_n(*wal, 1, 3);
    EXPECT_TRUE(seqs_of(log, kCheckpointFrame).empty()) << "neither limit reached";
    clock.advance_ns(kSecond);
    log_n(*wal, 1, 4);  // frame 5, then the minute is up
    EXPECT_EQ(seqs_of(log, kCheckpointFrame), (std::vector<std::uint64_t>{6}));

    // Nothing has been written since checkpoint 6, so neither tick writes a checkpoint, even with
    // two minutes gone.
    wal->seal_if_due();
    clock.advance_ns(120 * kSecond);
    wal->seal_if_due();
    EXPECT_EQ(seqs_of(log, kCheckpointFrame), (std::vector<std::uint64_t>{6})) << "nothing waits: no checkpoint";

    log_n(*wal, 1, 5);  // 7, over a minute after cp 6: sealed at once
    EXPECT_EQ(seqs_of(log, kCheckpointFrame), (std::vector<std::uint64_t>{6, 8}));
    log_n(*wal, 1, 6);  // 9 waits
    clock.advance_ns(60 * kSecond);
    wal->seal_if_due();  // the tick seals it without another frame
    EXPECT_EQ(seqs_of(log, kCheckpointFrame), (std::vector<std::uint64_t>{6, 8, 10}));
}

// Each one-frame write is followed by a check for the .1 file, so the loop stops at the first
// rotation.
TEST_F(SealingTest, EveryGenerationEndsSealedAndAResetFileOpensSealed) {
    auto wal = open(100, 1500);
    wal->chain_trusted = true;
    for (int i = 0; !fs::exists(log + ".1"); ++i) log_n(*wal, 1, i);
    EXPECT_TRUE(ends_sealed(log + ".1")) << "sealed before the rotation";
    log_n(*wal, 3, 100);
    // The position is read before the reset because the fresh file's only frame is a checkpoint
    // numbered one past it.
    const std::uint64_t next = wal->snapshot_position();
    wal->start_fresh_after_snapshot();
    EXPECT_TRUE(ends_sealed(log + ".pre-snapshot")) << "sealed before the reset";
    EXPECT_EQ(seqs_of(log), (std::vector<std::uint64_t>{next + 1})) << "the new file opens with its number, sealed";
    EXPECT_EQ(seqs_of(log, kCheckpointFrame), (std::vector<std::uint64_t>{next + 1}));
    // The rotated file, the pre-reset file and the fresh file must each replay cleanly on their
    // own, with no frames left unsealed.
    for (const std::string& p : {log + ".1", log + ".pre-snapshot", log}) {
        auto r = replay(p, 100);
        EXPECT_TRUE(r.ok) << p;
        EXPECT_EQ(r.unsealed_tail, 0u) << p;
    }
}

// Sealing stays cheap: the key is looked up once per file, not at every
// checkpoint, and a key that cannot be had is asked for again, not remembered.
TEST_F(SealingTest, KeyIsFetchedOncePerFileGeneration) {
    // Counts every lookup and throws while *fail is set, so the test decides when a lookup fails.
    // calls and fail are declared before wal, so they outlive the provider the Wal owns.
    struct CountingKeys : IHmacKeyProvider {
        FileKeyProvider inner;
        int* calls;
        bool* fail;
        CountingKeys(const std::string& path, int* c, bool* f) : inner(path), calls(c), fail(f) {}
        Key get_key() override {
            ++*calls;
            if (*fail) throw std::runtime_error("no key");
            return inner.get_key();
        }
    };
    int calls = 0;
    bool fail = true;
    WalOptions o;
    o.max_bytes = 4000;
    o.key_provider = std::make_unique<CountingKeys>(key_path, &calls, &fail);
    o.clock = &clock;
    // The limit of 4000 bytes forces a rotation later. The interval of 10 matches the replay at
    // the end.
    auto wal = std::make_unique<Wal>(log, 10, std::move(o));
    wal->chain_trusted = true;
    // The first ten frames reach the interval. The one lookup fails, so no checkpoint is written.
    log_n(*wal, 10);
    EXPECT_EQ(calls, 1) << "the failed attempt";
    EXPECT_TRUE(seqs_of(log, kCheckpointFrame).empty());
    fail = false;
    log_n(*wal, 10, 10);
    EXPECT_EQ(calls, 2) << "asked again after a failure";
    // Nine more frames cross another interval boundary, yet the count stays at 2.
    log_n(*wal, 9, 20);
    EXPECT_EQ(calls, 2) << "one lookup seals the rest of the file";
    EXPECT_FALSE(seqs_of(log, kCheckpointFrame).empty());
    for (int i = 0; !fs::exists(log + ".1"); ++i) log_n(*wal, 1, 100 + i);
    const int before = calls;
    log_n(*wal, 10, 500);
    EXPECT_EQ(calls, before + 1) << "a new file looks the key up again";
    // Destroying the writer closes the log before the replay reads it.
    wal.reset();
    EXPECT_TRUE(replay(log, 10).ok) << "the file sealed with the looked-up key verifies";
}

// Three version-1 records, numbered 0 to 2, are written by hand. With interval 5 the six new
// frames become data 3-7, checkpoint 8 after the fifth, data 9, and checkpoint 10 when the Wal
// closes.
TEST_F(SealingTest, Version1LogIsReadButNeverExtendedOnceAKeyExists) {
    std::vector<std::uint8_t> v1;
    for (std::uint64_t seq = 0; seq < 3; ++seq) {
        const std::string payload = "CLOSE 0 1 2 3 " + std::to_string(seq);
        const auto* p = reinterpret_cast<const std::uint8_t*>(payload.data());
        std::uint8_t h[kV1RecordHeaderSize];
        encode_v1_record_header(seq, p, payload.size(), h);
        v1.insert(v1.end(), h, h + kV1RecordHeaderSize);
        v1.insert(v1.end(), p, p + payload.size());
    }
    velmor::testing::write_bytes(log, v1);
    // Called only so that a key is in place before the Wal opens.
    keys()->get_key();
    {
        auto wal = open(5);
        TemporalGraph g(0, 0.0f, clock, std::chrono::milliseconds(5));
        EXPECT_TRUE(wal->replay(g).ok) << "start-up still reads it";
        log_n(*wal, 6);
    }
    EXPECT_EQ(velmor::testing::read_bytes(log + ".1"), v1) << "kept whole as the previous generation";
    EXPECT_EQ(velmor::testing::read_bytes(log)[4], kVersion2);
    EXPECT_EQ(seqs_of(log, kDataFrame), (std::vector<std::uint64_t>{3, 4, 5, 6, 7, 9})) << "numbers go on";
    EXPECT_EQ(seqs_of(log, kCheckpointFrame), (std::vector<std::uint64_t>{8, 10}));
    EXPECT_TRUE(replay(log, 5).ok);
}

}  // namespace
}  // namespace velmor::wal
