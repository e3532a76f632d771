// One whole run of the real daemon, made to be run built with ThreadSanitizer:
// start, ingest, socket queries, a reload, a snapshot on request and the stop.
// Any race it reports ends the daemon with an error status.

#include <filesystem>
#include <fstream>

#include "daemon_fixture.h"
#include "ipc/ipc_fixture.h"
#include "process_churn.h"

namespace fs = std::filesystem;
using namespace velmor::testing::daemon;
using velmor::testing::catches_signal;
using velmor::testing::round_trip;
using velmor::testing::run_one_short_process;
using velmor::testing::VelmordRunner;
using velmor::testing::wait_until;

// The simulation and the live backend: each brings its own collector threads.
class DaemonThreads : public ::testing::TestWithParam<bool> {};

TEST_P(DaemonThreads, WholeRunEndsCleanly) {
    const bool simulate = GetParam();
    VelmordRunner runner;
    // Halting on the first report makes a race fail the run, not just print.
    runner.env["TSAN_OPTIONS"] = "halt_on_error=1 exitcode=66";
    const auto slow = std::chrono::seconds(120);  // instrumented code is several times slower
    runner.exit_wait = slow;
    const std::string conf = runner.cwd().write("velmor.conf", "ttl_seconds=86400\n");
    const std::string velmor = runner.home().file(".velmor");
    const std::string socket_path = velmor + "/velmor.sock";
    const std::string claims_dir = runner.home().file(".config/velmor/claims");
    fs::create_directories(claims_dir);

    auto result = runner.run(simulate ? std::vector<std::string>{"-s"} : std::vector<std::string>{}, [&](pid_t pid) {
        ASSERT_TRUE(wait_until([&] { return catches_signal(pid, SIGTERM) && started(runner); }, slow))
            << runner.output_so_far();
        // Ingest: collected frames, and a claim from the drop folder.
        ASSERT_TRUE(wait_until([&] {
            for (int i = 0; !simulate && i < 20; ++i) run_one_short_process();
            return file_size_or_zero(velmor + "/velmor.wal") > 1000;
        }, slow));
        std::ofstream(runner.home().file("c.claim.json"))
            << R"({"agent_id":"tsan","agent_session_id":"s","claim_type":"FILE_READ","claimed_action":{"path":"/x"}})";
        fs::rename(runner.home().file("c.claim.json"), claims_dir + "/c.claim.json");

        for (const char* query : {"SHOW INFO\n", "WHY chrome\n", "SHOW BLOCKERS\n", "SNAPSHOT\n", "SET MODE quiet\n", "SET MODE auto\n"})
            EXPECT_NE(round_trip(socket_path, query).find("\"status\""), std::string::npos) << query;

        std::ofstream(conf, std::ios::trunc) << "ttl_seconds=3600\nquiet_on_battery=false\n";
        kill(pid, SIGHUP);
        EXPECT_TRUE(wait_until([&] { return contains(runner.output_so_far(), "Applied: ttl_seconds: 86400 → 3600"); },
                               slow));
        kill(pid, SIGUSR1);
        EXPECT_TRUE(wait_until([&] {
            const std::string out = runner.output_so_far();
            return contains(out, "Snapshot written successfully.") || contains(out, "Snapshot write failed");
        }, slow));
        EXPECT_TRUE(wait_until([&] { return !fs::exists(claims_dir + "/c.claim.json"); }, slow));
        kill(pid, SIGTERM);
    });
    ASSERT_TRUE(result.exited) << result.out << result.err;
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_FALSE(contains(result.err, "ThreadSanitizer")) << result.err;
    EXPECT_TRUE(contains(result.out, "[Daemon] Shutdown complete.")) << result.out;
}

INSTANTIATE_TEST_SUITE_P(Backends, DaemonThreads, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Simulation" : "Live"; });
