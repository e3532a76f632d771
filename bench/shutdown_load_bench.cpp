// Seconds from SIGTERM to the exit of the real daemon under load: live
// collection of short processes the benchmark starts and ends, queries on the
// socket and claim files in the drop folder, against the 30 s shutdown bound.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "daemon/child_process.h"
#include "daemon/process_churn.h"

namespace {

namespace fs = std::filesystem;
using velmor::testing::VelmordRunner;
using velmor::testing::churn_processes;
using velmor::testing::wait_until;

// One request, the reply read until the daemon closes the connection.
bool ask(const std::string& socket_path, const std::string& request) {
    // Returns false at once when no socket can be made.
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket_path.c_str(), sizeof(addr.sun_path) - 1);
    // The request counts as sent only when one write takes all of it.
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
              write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size());
    char buf[4096];
    ssize_t got = 0;
    std::size_t total = 0;
    while (ok && (got = read(fd, buf, sizeof buf)) > 0) total += static_cast<std::size_t>(got);
    close(fd);
    // True only when the request went out and at least one byte came back.
    return ok && total > 0;
}

// Runs until busy clears, rotating three requests with a 2 ms pause; only requests that got a
// reply are counted.
void query_in_a_loop(const std::atomic<bool>& busy, const std::string& socket_path, std::atomic<int>& answered) {
    const char* queries[] = {"SHOW INFO\n", "WHY true\n", "SHOW BLOCKERS\n"};
    for (int i = 0; busy.load(); ++i) {
        if (ask(socket_path, queries[i % 3])) ++answered;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

void drop_claims(const std::atomic<bool>& busy, const std::string& claims_dir, const std::string& staging) {
    for (int i = 0; busy.load(); ++i) {
        // A new name for each claim, so no file is overwritten.
        const std::string name = "load-" + std::to_string(i) + ".claim.json";
        // The temporary stream is flushed and closed at the end of this statement, so the claim is
        // complete before the rename moves it where the daemon looks.
        std::ofstream(staging + "/" + name) << R"({"agent_id":"load","agent_session_id":"s","claim_type":"FILE_READ",)"
                                            << R"("claimed_action":{"path":"/tmp/load"}})";
        std::error_code ec;
        // The error_code overload keeps a failed rename from throwing out of the load thread; the
        // failure is ignored.
        fs::rename(staging + "/" + name, claims_dir + "/" + name, ec);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Each iteration: a fresh daemon, load until `processes` short processes have
// ended, then SIGTERM; the time measured ends when the daemon has been reaped
// (polled every 10 ms).
void BM_ShutdownUnderLoad(benchmark::State& state) {
    // How many short processes must have ended before SIGTERM is sent.
    const int processes = static_cast<int>(state.range(0));
    double worst = 0;
    int exits_ok = 0;
    for (auto _ : state) {
        VelmordRunner runner;
        // Set past the 30 s bound being measured against.
        runner.exit_wait = std::chrono::seconds(60);
        const std::string claims_dir = runner.home().file(".config/velmor/claims");
        const std::string staging = runner.home().file("staging");
        fs::create_directories(claims_dir);
        fs::create_directories(staging);
        // One stop flag for every load thread, and counters the threads update concurrently.
        std::atomic<bool> busy{true};
        std::atomic<int> ended{0}, answered{0};
        std::vector<std::thread> load;
        std::chrono::steady_clock::time_point stop_sent;
        auto result = runner.run({}, [&](pid_t pid) {
            // SIGTERM is sent only after the daemon catches it and has logged its start; before
            // its handler is in place, the default action would end the process and the
            // measurement would time nothing.
            wait_until([&] {
                return velmor::testing::catches_signal(pid, SIGTERM) &&
                       runner.output_so_far().find("All services started.") != std::string::npos;
            }, std::chrono::seconds(30));
            // Four threads churn short processes, all adding to the same ended counter.
            for (int i = 0; i < 4; ++i) load.emplace_back(churn_processes, std::cref(busy), std::ref(ended));
            load.emplace_back(query_in_a_loop, std::cref(busy), runner.home().file(".velmor/velmor.sock"),
                              std::ref(answered));
            load.emplace_back(drop_claims, std::cref(busy), claims_dir, staging);
            // Load runs until enough processes have ended, or for at most 120 s.
            wait_until([&] { return ended >= processes; }, std::chrono::seconds(120));
            // Taken just before kill, so the span holds the shutdown alone.
            stop_sent = std::chrono::steady_clock::now();
            kill(pid, SIGTERM);
        });
        // Read as soon as run returns, before the load threads are joined, so joining them is not
        // counted.
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - stop_sent).count();
        // The load is stopped only after the daemon has gone, so it keeps running throughout the
        // shutdown.
        busy = false;
        for (auto& t : load) t.join();
        state.SetIterationTime(seconds);
        worst = std::max(worst, seconds);
        // An exit counts as clean only when the daemon returned status 0.
        if (result.exited && result.status == 0) ++exits_ok;
    }
    state.counters["worst_s"] = worst;
    state.counters["bound_s"] = 30;
    state.counters["clean_exits"] = exits_ok;
    // Counts the all-digit entries under /proc, one per process, as a figure of how busy the
    // machine was when the runs ended.
    int machine_processes = 0;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos) ++machine_processes;
    }
    state.counters["machine_processes"] = machine_processes;
}

BENCHMARK(BM_ShutdownUnderLoad)->Arg(2000)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
