// The real daemon's start on a log whose last frame claims more bytes than the
// writer ever puts in one, with the file long enough to hold them: the frames
// before it are applied, the file is kept aside as found and named in one
// ERROR, the log goes on in a new file, and the daemon serves and stops cleanly.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "daemon_fixture.h"
#include "ipc/ipc_fixture.h"
#include "wal/log_frames.h"

namespace velmor::testing::daemon {
namespace {

using nlohmann::json;

std::vector<std::string> damaged_beside(const std::string& log) {
    std::vector<std::string> out;
    const std::string prefix = fs::path(log).filename().string() + wal::kDamagedInfix;
    for (const auto& e : fs::directory_iterator(fs::path(log).parent_path()))
        if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path().string());
    return out;
}

TEST(WalDamage, AFrameLongerThanTheWriterMakesIsKeptAsideAndTheDaemonServes) {
    VelmordRunner runner;
    const std::string velmor = runner.home().file(".velmor");
    const std::string log = velmor + "/velmor.wal";
    constexpr std::uint64_t kFrames = 40;
    ASSERT_EQ(prepare_log(velmor, kFrames, 1ULL << 30, 8), kFrames);
    fs::permissions(velmor, fs::perms::owner_all);

    // The next frame's header claims 4 MiB, which the file (a hole) holds,
    // footer and all: only its length tells it from a frame of the writer's.
    const std::uint64_t seq = wal::testing_support::seqs_of(log).back() + 1;
    const std::uint64_t at = file_size_or_zero(log);
    const std::uint64_t claimed = 4ULL << 20;
    wal::FrameHeader h;
    h.seq = seq;
    h.payload_len = static_cast<std::uint32_t>(claimed);
    std::vector<std::uint8_t> header(wal::kFrameHeaderSize);
    wal::encode_frame_header(h, header.data());
    auto bytes = read_bytes(log);
    bytes.insert(bytes.end(), header.begin(), header.end());
    write_bytes(log, bytes);
    const std::uint64_t end = at + wal::kFrameOverhead + claimed;
    fs::resize_file(log, end);
    set_le(log, end - wal::kFrameFooterSize, wal::kMagic, 4);
    set_le(log, end - 8, seq, 8);

    json info;
    auto result = runner.run({}, [&](pid_t pid) {
        ASSERT_TRUE(wait_started(runner, pid)) << runner.output_so_far();
        // A status request never waits for a busy graph: its counts are
        // left out while the daemon is writing, so ask until they are there.
        EXPECT_TRUE(wait_until([&] {
            info = parse_reply(round_trip(velmor + "/velmor.sock", "SHOW INFO\n"));
            return info["graph_stats"].contains("edge_count");
        })) << info.dump();
        kill(pid, SIGTERM);
    });
    ASSERT_TRUE(result.exited) << result.out << result.err;
    EXPECT_EQ(result.status, 0) << result.out;
    EXPECT_TRUE(contains(result.out, "[ERROR] [Wal] Integrity breaks in " + log + ": 1 (first: truncation at " +
                                         std::to_string(seq) + ": frame longer than any the log writes)"))
        << result.out;
    EXPECT_GE(info["graph_stats"].value("edge_count", 0u), kFrames) << info.dump() << "\nthe frames before it are applied";
    EXPECT_EQ(info["daemon_status"].value("wal_integrity_breaks", ""), "1") << info.dump();

    const auto kept = damaged_beside(log);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_TRUE(contains(result.out, "Kept " + log + " as " + kept[0])) << result.out;
    EXPECT_EQ(file_size_or_zero(kept[0]), end) << "kept as found";
    auto kept_bytes = read_bytes(kept[0]);
    kept_bytes.resize(bytes.size());
    EXPECT_TRUE(kept_bytes == bytes) << "kept as found";

    auto report = runner.run({"verify", "--wal", kept[0]});
    EXPECT_EQ(report.status, 1) << report.out << report.err;
    EXPECT_TRUE(contains(report.out, "frame longer than any the log writes")) << report.out;
    report = runner.run({"verify", "--wal", log});
    EXPECT_EQ(report.status, 0) << "the log went on in a new file\n" << report.out;
}

}  // namespace
}  // namespace velmor::testing::daemon
