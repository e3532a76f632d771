// The perception engines in the real daemon: their start and shutdown lines,
// SHOW INFO and PATTERNS, alerts on the web event stream under the simulation
// script, the reload and the scheduler's passes, the attention history file,
// and inferred spawn edges and patterns from real processes.

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "daemon_fixture.h"
#include "ipc/ipc_fixture.h"
#include "live_processes.h"
#include "web_daemon.h"
#include "support/kept_copies.h"

namespace velmor::testing::daemon {
namespace intelligence_test {

using nlohmann::json;

// Nanoseconds since the epoch on the system clock, on the same scale as the stream's
// `timestamp_ns` stamps, which the tests compare against it.
std::uint64_t wall_ns() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

// Each call sends one newline-terminated command over the Unix socket in the runner's home and
// parses the one reply.
json ask(const VelmordRunner& runner, const std::string& text) {
    return parse_reply(round_trip(runner.home().file(".velmor/velmor.sock"), text + "\n"));
}

// A missing key yields `<absent>`, so a comparison fails and shows why instead of throwing. The
// values are read as strings, so counts come back as text such as `"0"`.
std::string info_value(const VelmordRunner& runner, const std::string& key) {
    const json reply = ask(runner, "SHOW INFO");
    const json& status = reply["daemon_status"];
    return status.contains(key) ? status[key].get<std::string>() : std::string("<absent>");
}

// Reads the event stream from one connection for as long as it lives,
// keeping every "data:" line; the stream paces its lines, so it is opened
// early and read throughout.
class StreamReader {
public:
    // The request is a raw HTTP GET over loopback, so the test sees every streamed line as sent.
    // If connect or send fails, no reader thread starts, `messages()` stays empty, and the
    // destructor only closes the socket. MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE in
    // the test.
    explicit StreamReader(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
        const std::string request = "GET /api/v1/stream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return;
        thread_ = std::thread([this] { read_loop(); });
    }
    // `done_` is set first; the reader sees it within its 100 ms poll timeout. The thread is
    // joined before the socket is closed, so the reader never touches a closed descriptor.
    ~StreamReader() {
        done_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) ::close(fd_);
    }

    // The whole buffer is re-parsed on every call. Carriage returns are stripped, and only `data:
    // ` lines whose rest is valid JSON are kept. HTTP headers, chunk-size lines and a line still
    // arriving are skipped, and a partial line is picked up once it is complete.
    std::vector<json> messages() const {
        std::lock_guard lock(mutex_);
        std::vector<json> out;
        std::istringstream lines(text_);
        std::string line;
        while (std::getline(lines, line)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.starts_with("data: ") && json::accept(line.substr(6))) out.push_back(json::parse(line.substr(6)));
        }
        return out;
    }

private:
    // The poll timeout lets the loop check `done_` even while the stream is quiet. A recv result
    // of 0 or less means the peer closed or failed, and the loop ends.
    void read_loop() {
        char buf[4096];
        while (!done_.load()) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) return;
            std::lock_guard lock(mutex_);
            text_.append(buf, static_cast<std::size_t>(n));
        }
    }

    // The socket descriptor stays -1 if socket() failed. The mutex guards `text_` between the
    // reader thread and `messages()`.
    int fd_ = -1;
    std::atomic<bool> done_{false};
    mutable std::mutex mutex_;
    std::string text_;
    std::thread thread_;
};

// The PATTERNS answer's count; -1 when the answer has another form.
long pattern_count(const VelmordRunner& runner) {
    // The reply must be an array of exactly one string carrying the prefix; anything else gives
    // -1. For example, `pattern_count=3` is cut after its 14-character prefix and yields 3.
    const json patterns = ask(runner, "PATTERNS")["patterns"];
    if (!patterns.is_array() || patterns.size() != 1) return -1;
    const std::string text = patterns[0].get<std::string>();
    if (!text.starts_with("pattern_count=")) return -1;
    return std::stol(text.substr(14));
}

// Only messages typed `high_attention` count as alerts. A message with no `type` falls back to the
// empty string and is not an alert.
bool is_alert(const json& m) { return m.value("type", "") == "high_attention"; }

// The alerts among the messages, and the first index at which an edge line
// stamped after `after_ns` appears (messages.size() when none has).
std::size_t first_edge_after(const std::vector<json>& messages, std::uint64_t after_ns) {
    // Any message carrying `timestamp_ns` counts as an edge line. For example, with stamps [t,
    // t+2] and after_ns = t+1, the function returns index 1.
    for (std::size_t i = 0; i < messages.size(); ++i) {
        const json& m = messages[i];
        if (m.contains("timestamp_ns") && m["timestamp_ns"].get<std::uint64_t>() > after_ns) return i;
    }
    return messages.size();
}

class SimulatedDaemon : public ::testing::Test {
protected:
    // The web server gets its own root holding one page and a free port. It is switched on through
    // the environment, and shutdowns are given 30 seconds.
    void SetUp() override {
        web_root_.write("index.html", "<html></html>\n");
        port_ = free_port();
        runner_.env["VELMOR_WEB_ENABLED"] = "true";
        runner_.exit_wait = std::chrono::seconds(30);
    }
    // Each call rewrites the whole `velmor.conf` in the runner's directory. The port and root
    // always come first, followed by the extra keys.
    void write_config(const std::string& extra) {
        runner_.cwd().write("velmor.conf", "web_port=" + std::to_string(port_) + "\nweb_root=" +
                                               web_root_.path().string() + "\n" + extra);
    }
    // This is the web door to the same commands the socket takes. HOME is the scratch directory,
    // and the body is single-quoted for the shell.
    std::string post_query(const std::string& body) {
        return command_output("HOME=" + scratch_.path().string() +
                              " curl -q -s --max-time 15 -X POST -H 'Content-Type: application/json' --data-binary '" +
                              body + "' http://127.0.0.1:" + std::to_string(port_) + "/api/v1/query");
    }

    VelmordRunner runner_;
    TempDir web_root_;
    TempDir scratch_;
    std::uint16_t port_ = 0;
};

TEST_F(SimulatedDaemon, AlertsInInvestigateFollowTheThresholdAndThePassesEmptyTheScoresInObserve) {
    // The four attention weights sum to 1.0. A 2-second window with a 1-second schedule lets the
    // scheduler's passes empty the scores quickly once alerts stop.
    const std::string base = "attention_alert_threshold=0.78\nattention_weight_rarity=0.3\n"
                             "attention_weight_confidence=0.4\nattention_weight_rate=0.2\n"
                             "attention_weight_recency=0.1\nattention_window_seconds=2\n"
                             "intelligence_schedule_ms=1000\n";
    write_config(base);
    const std::string history = runner_.home().file(".velmor/attention_history.json");
    auto result = runner_.run({"-s"}, [&](pid_t pid) {
        ASSERT_TRUE(wait_started(runner_, pid)) << runner_.output_so_far();
        // The stream is opened right after the start and lives through the whole run, so no paced
        // line is missed.
        StreamReader stream(port_);
        const std::string started = runner_.output_so_far();
        std::string missing;
        EXPECT_TRUE(in_order(started,
                             {"[INFO] [AttentionEngine] No attention history at " + history + " yet, starting empty",
                              "[InferenceEngine] Started", "[AttentionEngine] Started",
                              "[Daemon] All services started."},
                             &missing))
            << "missing " << missing << " in\n" << started;

        // The keys on both doors, before and after a whole round of the script in observe.
        for (const std::string& body : {post_query(R"({"cmd":"SHOW_INFO"})"), ask(runner_, "SHOW INFO").dump()}) {
            // Both doors must give the same counts, as strings of `"0"`, before any round of the
            // script.
            ASSERT_TRUE(json::accept(body)) << body;
            const json status = json::parse(body)["daemon_status"];
            EXPECT_EQ(status.value("attention_entities", "<absent>"), "0") << body;
            EXPECT_EQ(status.value("inferred_patterns", "<absent>"), "0") << body;
            EXPECT_TRUE(status.contains("last_intelligence_run_ms")) << body;
            EXPECT_EQ(status.value("event_bus_dropped", "<absent>"), "0") << body;
        }
        EXPECT_EQ(ask(runner_, "PATTERNS")["patterns"], json::array({"pattern_count=0"}));
        // The wait ends once an edge is stamped more than 5 seconds after this point. The stream
        // keeps running, so a round of the script has passed in observe with no entity scored.
        const std::uint64_t observed_from = wall_ns();
        ASSERT_TRUE(wait_until(
            [&] {
                const auto m = stream.messages();
                return first_edge_after(m, observed_from + 5'000'000'000ULL) < m.size();
            },
            std::chrono::seconds(40)))
            << "no edge on the stream for a whole round";
        EXPECT_EQ(info_value(runner_, "attention_entities"), "0");

        // Investigate: pid 4821's feed alerts each round, nobody else does.
        ASSERT_EQ(ask(runner_, "SET MODE investigate").value("status", ""), "ok");
        // Each matching alert adds 1 through the bool-to-size conversion.
        auto alerts_for = [&](std::uint64_t pid) {
            std::size_t n = 0;
            for (const json& m : stream.messages()) n += is_alert(m) && m.value("entity_id", 0ULL) == pid;
            return n;
        };
        // At least two alerts for 4821 are required, so the alert is seen to repeat across rounds.
        ASSERT_TRUE(wait_until([&] { return alerts_for(4821) >= 2; }, std::chrono::seconds(60)))
            << runner_.output_so_far();
        // Every alert seen so far, from any entity, must belong to 4821 and score in [0.78, 0.85),
        // between the threshold and the next threshold set.
        for (const json& m : stream.messages()) {
            if (!is_alert(m)) continue;
            EXPECT_EQ(m.value("entity_id", 0ULL), 4821u) << m.dump();
            const double score = m.value("score", 0.0);
            EXPECT_GE(score, 0.78) << m.dump();
            EXPECT_LT(score, 0.85) << m.dump();
        }

        // A reload raising the threshold above the score ends the alerts.
        write_config(base + "attention_alert_threshold=0.95\n");
        // The time is taken before SIGHUP, so every edge stamped after `settled` comes at least
        // one second after the reload was sent.
        const std::uint64_t reloaded = wall_ns();
        ::kill(pid, SIGHUP);
        // The wait is for a settings line in the log, which marks that the SIGHUP was handled.
        ASSERT_TRUE(wait_until([&] { return contains(runner_.output_so_far(), "attention_alert_threshold: 0.780000"); }))
            << runner_.output_so_far();
        // Two rounds on; the stream's own edge stamps mark where the reload holds.
        const std::uint64_t settled = reloaded + 1'000'000'000ULL;
        // The wait is for an edge stamped 10 seconds past `settled`. Every message from the first
        // edge after `settled` onward must then be free of alerts.
        ASSERT_TRUE(wait_until(
            [&] {
                const auto m = stream.messages();
                return first_edge_after(m, settled + 10'000'000'000ULL) < m.size();
            },
            std::chrono::seconds(90)));
        const auto messages = stream.messages();
        for (std::size_t i = first_edge_after(messages, settled); i < messages.size(); ++i) {
            EXPECT_FALSE(is_alert(messages[i])) << "an alert after the reload: " << messages[i].dump();
        }

        // Observe: only the scheduler's passes can empty the scores now.
        ASSERT_EQ(ask(runner_, "SET MODE observe").value("status", ""), "ok");
        // In observe, the entity count must fall back to 0 within 15 seconds, driven by the
        // scheduler's passes alone.
        EXPECT_TRUE(wait_until([&] { return info_value(runner_, "attention_entities") == "0"; },
                               std::chrono::seconds(15)))
            << info_value(runner_, "attention_entities");
        EXPECT_EQ(info_value(runner_, "event_bus_dropped"), "0");
        ::kill(pid, SIGTERM);
    });
    ASSERT_TRUE(result.exited) << result.out;
    EXPECT_EQ(result.status, 0) << result.out;
    std::string missing;
    // The attention history is saved after the intelligence pipeline stops and before the WAL
    // flush.
    EXPECT_TRUE(in_order(result.out,
                         {"[Daemon] Stopping collector...", "[Daemon] Stopping agent ingestion...",
                          "[Daemon] Stopping intelligence pipeline...", "[Daemon] Saving attention history...",
                          "[AttentionEngine] Saved attention history to " + history, "[Daemon] Flushing WAL...",
                          "[Daemon] Shutdown complete."},
                         &missing))
        << "missing " << missing << " in\n" << result.out;
}

// A first start has no history: an ERROR naming the file, then "[]" written at
// shutdown with the owner's permissions only. With the key off nothing of the
// stack exists.
TEST(IntelligenceSwitch, HistoryFileAtFirstStartAndNothingWithTheKeyOff) {
    struct Case {
        const char* name;
        bool enabled;
    } cases[] = {{"on", true}, {"off", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VelmordRunner runner;
        // The config holds only the switch, so both cases differ in nothing else.
        runner.cwd().write("velmor.conf", std::string("intelligence_enabled=") + (c.enabled ? "true" : "false") + "\n");
        const std::string history = runner.home().file(".velmor/attention_history.json");
        json status;
        std::string patterns;
        auto result = runner.run({"-s"}, [&](pid_t pid) {
            ASSERT_TRUE(wait_started(runner, pid)) << runner.output_so_far();
            // The replies are captured before SIGTERM so they can be checked after the process has
            // exited.
            status = ask(runner, "SHOW INFO")["daemon_status"];
            patterns = ask(runner, "PATTERNS").dump();
            ::kill(pid, SIGTERM);
        });
        ASSERT_TRUE(result.exited) << result.out;
        EXPECT_EQ(result.status, 0) << result.out;
        // Each intelligence key appears in SHOW INFO exactly when the stack is enabled.
        for (const char* key : {"attention_entities", "inferred_patterns", "last_intelligence_run_ms"}) {
            EXPECT_EQ(status.contains(key), c.enabled) << key << " in " << status.dump();
        }
        EXPECT_EQ(contains(patterns, "pattern_count=0"), c.enabled) << patterns;
        for (const char* line : {"[InferenceEngine] Started", "[AttentionEngine] Started",
                                 "Stopping intelligence pipeline...", "Saving attention history..."}) {
            EXPECT_EQ(contains(result.out, line), c.enabled) << line;
        }
        EXPECT_EQ(contains(result.out, "No attention history at " + history + " yet, starting empty"), c.enabled);
        struct stat st{};
        // With the stack off, the history file must not exist after shutdown.
        if (!c.enabled) {
            EXPECT_NE(::stat(history.c_str(), &st), 0) << "a history file without the stack";
            continue;
        }
        // With the stack on, shutdown writes an empty array with mode 0600.
        ASSERT_EQ(::stat(history.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(read_file(history), "[]");
    }
}

// A history file the daemon cannot use never holds up its start, and a
// regular one is kept aside before the shutdown's save writes over it.
TEST(IntelligenceSwitch, AnUnusableHistoryFileNeitherBlocksTheStartNorIsLost) {
    struct Case {
        const char* name;
        std::function<void(const std::string& path)> make;
        const char* kept;  // what its one kept-aside copy holds afterwards; nullptr: no copy
    } cases[] = {
        {"fifo", [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, nullptr},
        {"malformed", [](const std::string& path) { std::ofstream(path) << "[{\"id\": 1,"; }, "[{\"id\": 1,"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VelmordRunner runner;
        const std::string history = runner.home().file(".velmor/attention_history.json");
        // The `.velmor` directory is created first so that `make` can place the unusable file
        // before the daemon starts.
        fs::create_directories(fs::path(history).parent_path());
        c.make(history);
        auto result = runner.run({"-s"}, [&](pid_t pid) {
            ASSERT_TRUE(wait_started(runner, pid)) << runner.output_so_far();
            ::kill(pid, SIGTERM);
        });
        ASSERT_TRUE(result.exited) << result.out;
        EXPECT_EQ(result.status, 0) << result.out;
        // Both cases must log an ERROR from the attention engine, finish the start, and then save
        // `[]` over the path. Only the malformed regular file leaves a kept copy, and its content
        // is checked through `only_copy`.
        EXPECT_TRUE(contains(result.out, "[ERROR] [AttentionEngine]")) << result.out;
        EXPECT_TRUE(contains(result.out, "Saved attention history to " + history)) << result.out;
        EXPECT_EQ(read_file(history), "[]");
        if (c.kept != nullptr) {
            EXPECT_EQ(read_file(velmor::testing::only_copy(history)), c.kept);
        }
    }
}

// Settings the configuration parses but the engines must not take: non-finite
// numbers are refused with a WARN, and the largest window neither wraps nor
// evicts every process on every event.
TEST(IntelligenceSwitch, NonFiniteSettingsAreRefusedAndTheLargestWindowKeepsScores) {
    VelmordRunner runner;
    // The window is the largest 64-bit value. A weight, the alert threshold and the inference
    // minimum are set to nan or inf.
    runner.cwd().write("velmor.conf",
                       "velmor_mode=investigate\nattention_window_seconds=18446744073709551615\n"
                       "attention_weight_rarity=nan\nattention_alert_threshold=inf\ninference_min_confidence=nan\n");
    std::string entities;
    auto result = runner.run({"-s"}, [&](pid_t pid) {
        ASSERT_TRUE(wait_started(runner, pid)) << runner.output_so_far();
        // The count must be all digits before `stoul` runs, so `<absent>` or an empty value fails
        // the check instead of throwing. The count must also be above zero, meaning scores survive
        // events under the largest window.
        auto tracked = [&] {
            entities = info_value(runner, "attention_entities");
            return !entities.empty() && entities.find_first_not_of("0123456789") == std::string::npos &&
                   std::stoul(entities) > 0;
        };
        EXPECT_TRUE(wait_until(tracked, std::chrono::seconds(20))) << entities;
        ::kill(pid, SIGTERM);
    });
    ASSERT_TRUE(result.exited) << result.out;
    EXPECT_EQ(result.status, 0) << result.out;
    // The warnings must appear, and no `inf` score may reach the output.
    for (const char* line : {"[WARN] [AttentionEngine] Refusing non-finite", "[WARN] [InferenceEngine] Ignoring non-finite"}) {
        EXPECT_TRUE(contains(result.out, line)) << line << " missing in\n" << result.out;
    }
    EXPECT_FALSE(contains(result.out, "\"score\":inf"));
}

struct InferredSpawns {
    std::size_t into_shell = 0;  // open SPAWNS edges, resource key 2, from the parent's entity to the shell's
    std::size_t inferred = 0;    // edges of resource key 2 and no end, of any kind
    std::string shell_edges;     // every edge at the shell, for the failure message
};

// Every edge touching the shell is recorded for the failure message before filtering. An entity id
// missing from the graph maps to pid 0. Only open SPAWNS edges with resource key 2 are counted;
// `into_shell` further requires the edge to run from `parent` to `shell`.
InferredSpawns inferred_in(const TemporalGraph& g, pid_t parent, pid_t shell) {
    InferredSpawns found;
    for (const auto& [id, e] : g.edges) {
        auto src = g.entities.find(e.src_id);
        auto dst = g.entities.find(e.dst_id);
        const auto pid_of = [&](auto it) { return it == g.entities.end() ? 0u : it->second.pid; };
        if (pid_of(src) == static_cast<std::uint32_t>(shell) || pid_of(dst) == static_cast<std::uint32_t>(shell)) {
            found.shell_edges += "\n  " + std::to_string(pid_of(src)) + " -> " + std::to_string(pid_of(dst)) +
                                 " type " + std::to_string(static_cast<int>(e.type)) + " key " +
                                 std::to_string(e.metadata) + " end " + std::to_string(e.end_ts);
        }
        if (e.metadata != 2 || e.end_ts != 0 || e.type != EdgeType::SPAWNS) continue;
        ++found.inferred;
        if (pid_of(src) == static_cast<std::uint32_t>(parent) && pid_of(dst) == static_cast<std::uint32_t>(shell))
            ++found.into_shell;
    }
    return found;
}

// The graph's own view (REPLAY over the last minute): the grade of the edges
// from parent to shell.
std::vector<std::string> grades_in_graph(const VelmordRunner& runner, pid_t parent, pid_t shell) {
    // The replay window runs from 60 seconds before now to 5 seconds after, in whole seconds. A
    // reply without `blockers` is read as an empty list.
    const std::uint64_t now_s = wall_ns() / 1'000'000'000ULL;
    const json reply = ask(runner, "REPLAY " + std::to_string(now_s - 60) + " " + std::to_string(now_s + 5));
    std::vector<std::string> grades;
    for (const json& b : reply.value("blockers", json::array())) {
        if (b.value("src_pid", 0) == parent && b.value("dst_pid", 0) == shell && b.value("edge", "") == "SPAWNS")
            grades.push_back(b.value("evidence_grade", ""));
    }
    return grades;
}

TEST(LiveIntelligence, InvestigateInfersSpawnsAndPipePatternsObserveInfersNothing) {
    for (const char* mode : {"investigate", "observe"}) {
        SCOPED_TRACE(mode);
        const bool investigate = std::string(mode) == "investigate";
        VelmordRunner runner;
        runner.exit_wait = std::chrono::seconds(30);
        runner.cwd().write("velmor.conf", std::string("velmor_mode=") + mode + "\n");
        const std::string snapshot = runner.home().file(".velmor/velmor.snapshot");
        // The daemon runs without `-s` here, unlike the tests above.
        auto result = runner.run({}, [&](pid_t pid) {
            ASSERT_TRUE(wait_started(runner, pid)) << runner.output_so_far();
            LiveProcesses processes;
            // The shell and the pipe writer are started by this test, so the test process itself
            // is the shell's parent.
            const pid_t shell = processes.shell_with_children();
            ASSERT_GT(shell, 0);
            ASSERT_GT(processes.writer_with_three_pipes(), 0);
            // Inferred spawns in a snapshot on request; their grade through REPLAY.
            auto snapshot_shows = [&](InferredSpawns& seen) {
                // Each try asks the daemon for a fresh snapshot and loads it into a new graph with
                // `restoring` cleared. It succeeds only once some inferred spawn runs from the
                // test process into the shell.
                if (ask(runner, "SNAPSHOT").value("status", "") != "ok") return false;
                TemporalGraph g(3600, 0.01f);
                if (!g.load_snapshot(snapshot)) return false;
                g.restoring = false;
                seen = inferred_in(g, ::getpid(), shell);
                return seen.into_shell > 0;
            };
            // The check passes when any parent-to-shell SPAWNS blocker in the replay carries grade
            // L1.
            auto inferred_grade = [&] {
                const auto grades = grades_in_graph(runner, ::getpid(), shell);
                return std::find(grades.begin(), grades.end(), "L1") != grades.end();
            };
            InferredSpawns seen;
            if (investigate) {
                EXPECT_TRUE(wait_until([&] { return snapshot_shows(seen); }, std::chrono::seconds(30)))
                    << "no inferred spawn into the shell " << shell << "; its edges:" << seen.shell_edges;
                EXPECT_TRUE(wait_until(inferred_grade));
                EXPECT_TRUE(wait_until([&] { return pattern_count(runner) >= 1; }, std::chrono::seconds(30)))
                    << ask(runner, "PATTERNS").dump();
                // SHOW INFO's `inferred_patterns` must equal the count from PATTERNS.
                EXPECT_EQ(info_value(runner, "inferred_patterns"), std::to_string(pattern_count(runner)));
            } else {
                // As long as investigate needs to show both: nothing may appear.
                EXPECT_FALSE(wait_until([&] { return snapshot_shows(seen) || seen.inferred > 0 || inferred_grade(); },
                                        std::chrono::seconds(8)))
                    << seen.inferred << " inferred edges in observe";
                // In observe, every check must stay false for the full 8 seconds, and the pattern
                // count must remain exactly 0.
                EXPECT_EQ(pattern_count(runner), 0);
            }
            // No event may have been dropped on the bus in either mode.
            EXPECT_EQ(info_value(runner, "event_bus_dropped"), "0");
            ::kill(pid, SIGTERM);
        });
        ASSERT_TRUE(result.exited) << result.out;
        EXPECT_EQ(result.status, 0) << result.out;
    }
}

}  // namespace intelligence_test
}  // namespace velmor::testing::daemon
