// The real daemon stopped while it is busy: live collection of thousands of
// short processes, queries on its socket and agent claims in its drop folder.

#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "daemon_fixture.h"
#include "process_churn.h"
#include "ipc/ipc_fixture.h"

namespace fs = std::filesystem;
using namespace velmor::testing::daemon;
using velmor::testing::round_trip;
using velmor::testing::VelmordRunner;
using velmor::testing::churn_processes;
using velmor::testing::wait_until;

namespace {

// Sends the three queries in turn, one every 2 ms, until busy clears. A reply counts as answered
// only if it holds a "status" key, so empty or failed replies while the daemon stops are simply
// not counted.
void query_in_a_loop(const std::atomic<bool>& busy, const std::string& socket_path, std::atomic<int>& answered) {
    const char* queries[] = {"SHOW INFO\n", "WHY true\n", "SHOW BLOCKERS\n"};
    for (int i = 0; busy.load(); ++i) {
        const std::string reply = round_trip(socket_path, queries[i % 3]);
        if (reply.find("\"status\"") != std::string::npos) ++answered;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// Claim files appear whole: written aside, then moved into the folder.
void drop_claims(const std::atomic<bool>& busy, const std::string& claims_dir, const std::string& staging,
                 std::atomic<int>& dropped) {
    // The counter in each name keeps names unique, so a rename never replaces a claim the daemon
    // has not yet taken.
    for (int i = 0; busy.load(); ++i) {
        const std::string name = "load-" + std::to_string(i) + ".claim.json";
        const std::string body = R"({"agent_id":"load","agent_session_id":"s","claim_type":"FILE_READ",)"
                                 R"("claimed_action":{"path":"/tmp/load-)" +
                                 std::to_string(i) + R"("}})";
        std::ofstream(staging + "/" + name) << body;
        std::error_code ec;
        // The error_code form keeps a failed move from throwing inside the thread; only moves that
        // succeed are counted.
        fs::rename(staging + "/" + name, claims_dir + "/" + name, ec);
        if (!ec) ++dropped;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

using ContentKey = std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>;  // ends, start

// Keys each edge by source, destination and start (tuple elements 1 to 3). Ids are left out
// because the log replay and the snapshot may number the same edge differently. A multimap keeps
// edges that share this content.
std::multimap<ContentKey, EdgeView> by_content(const std::map<std::uint64_t, EdgeView>& edges) {
    std::multimap<ContentKey, EdgeView> out;
    for (const auto& [id, e] : edges) out.emplace(ContentKey{std::get<1>(e), std::get<2>(e), std::get<3>(e)}, e);
    return out;
}

}  // namespace

// Four process-churn threads, one query thread and one claim thread run against the started
// daemon. SIGTERM goes out once all three counts are reached, and a second SIGTERM follows once
// the shutdown line shows.
TEST(DaemonLoad, StopsInOrderWithinTheBoundKeepingEverySyncedEdge) {
    VelmordRunner runner;
    // Room past the bound, so an overrun shows as a late exit rather than a kill.
    runner.exit_wait = std::chrono::seconds(45);
    const std::string velmor = runner.home().file(".velmor");
    const std::string claims_dir = runner.home().file(".config/velmor/claims");
    const std::string staging = runner.home().file("staging");
    fs::create_directories(claims_dir);
    fs::create_directories(staging);

    std::atomic<bool> busy{true};
    std::atomic<int> ended{0}, answered{0}, dropped{0};
    std::vector<std::thread> load;
    // Set just before the first SIGTERM; the stop time is measured from here.
    std::chrono::steady_clock::time_point stop_sent;
    auto result = runner.run({}, [&](pid_t pid) {
        ASSERT_TRUE(wait_started(runner, pid)) << runner.output_so_far();
        for (int i = 0; i < 4; ++i) load.emplace_back(churn_processes, std::cref(busy), std::ref(ended));
        load.emplace_back(query_in_a_loop, std::cref(busy), velmor + "/velmor.sock", std::ref(answered));
        load.emplace_back(drop_claims, std::cref(busy), claims_dir, staging, std::ref(dropped));
        // EXPECT rather than ASSERT, so a slow machine still goes on to the stop and the shutdown
        // checks.
        EXPECT_TRUE(wait_until([&] { return ended >= 2000 && answered >= 30 && dropped >= 30; },
                               std::chrono::seconds(60)))
            << ended << " processes, " << answered << " answers, " << dropped << " claims";
        stop_sent = std::chrono::steady_clock::now();
        kill(pid, SIGTERM);
        // A second stop signal in the middle of the shutdown changes nothing.
        wait_until([&] { return contains(runner.output_so_far(), "Shutting down..."); });
        kill(pid, SIGTERM);
    });
    // Taken after run returns, so it spans the time from the first signal until the daemon exits.
    const auto took = std::chrono::steady_clock::now() - stop_sent;

    // Cleared only after the daemon has exited, so the load runs through the whole shutdown; later
    // queries on the closed socket just go uncounted.
    busy = false;
    for (auto& t : load) t.join();

    ASSERT_TRUE(result.exited) << result.out;
    EXPECT_EQ(result.status, 0) << result.out;
    EXPECT_LT(took, std::chrono::seconds(30));
    std::string missing;
    EXPECT_TRUE(in_order(result.out,
                         {"[Daemon] Received signal 15, shutting down...", "[Daemon] Shutting down...",
                          "[Daemon] Stopping collector...", "[Daemon] Stopping graph builder...",
                          "[Daemon] Stopping web server...", "[Daemon] Stopping IPC server...",
                          "[Daemon] Stopping pruner...", "[Daemon] Stopping agent ingestion...",
                          "[Daemon] Flushing WAL...", "[Daemon] Saving activity store...",
                          "[Daemon] Shutdown complete."},
                         &missing))
        << "missing " << missing << " in\n" << result.out;
    // The second search starts one past the first match, so a second "Received signal" line means
    // the repeated SIGTERM was handled again.
    EXPECT_EQ(result.out.find("Received signal", result.out.find("Received signal") + 1), std::string::npos);
    EXPECT_FALSE(contains(result.out, "Final snapshot write failed."));
    EXPECT_TRUE(fs::exists(velmor + "/activity.json"));

    // Every edge the log synced is in the final snapshot, as the log left it.
    const auto logged = logged_edges(velmor);

    // With an empty log, the comparison below would pass without checking anything.
    EXPECT_FALSE(logged.empty());
    const auto saved = by_content(snapshot_edges(velmor + "/velmor.snapshot"));
    std::size_t absent = 0;
    for (const auto& [key, edge] : by_content(logged)) {
        // Among the snapshot edges with the same ends and start, a match also needs the same end
        // time (element 4) and occurrence count (element 5).
        auto [from, to] = saved.equal_range(key);
        bool found = false;
        // Ids are left out: only the content must match.
        for (auto it = from; it != to && !found; ++it)
            found = std::get<4>(it->second) == std::get<4>(edge) && std::get<5>(it->second) == std::get<5>(edge);
        // Every absent edge is counted, but only the first five are reported, so a large loss does
        // not flood the output.
        if (!found && ++absent <= 5)
            ADD_FAILURE() << "logged edge " << std::get<0>(edge) << " (" << std::get<1>(edge) << " -> "
                          << std::get<2>(edge) << ") missing or different in the snapshot";
    }
    // The message gives the total number of logged edges, to show how large the loss was.
    EXPECT_EQ(absent, 0u) << "of " << logged.size() << " logged edges";
}
