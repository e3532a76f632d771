// Judging a configuration (each finding's level and exact text) and the log of
// effective values written at start-up.
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "config/velmor_config.h"
#include "util/json_escape.h"
#include "env_guard.h"

namespace velmor {
namespace {

using testing::capture_log;
using testing::EnvGuard;

// Short names keep the expected (level, text) pairs in the table on one line.
constexpr LogLevel E = LogLevel::ERROR;
constexpr LogLevel W = LogLevel::WARN;

// Messages that appear in more than one case are named once, so every case matches the same exact
// text.
const char* const kTtlZero = "ttl_seconds must be > 0";
const char* const kTtlLong = "ttl_seconds > 24 hours may cause excessive memory usage";
const char* const kPruneZero = "prune_interval must be > 0";
const char* const kPruneAboveTtl = "prune_interval > ttl_seconds may prune too aggressively";
const char* const kBindLoopback = "web_bind must be loopback (127.0.0.1 or ::1) when web_enabled";
const char* const kBindEmpty = "web_bind must not be empty";
const char* const kPortLow = "web_port < 1024 requires root privileges";
const char* const kSocketTemp = "socket_path under shared temp is insecure on multi-user hosts — use ~/.velmor/";
const char* const kWalTemp = "wal_path under shared temp may be world-readable — use ~/.velmor/";
const char* const kBattery = "quiet_battery_threshold must be between 1 and 99";

// The home folder is set to a path outside the shared temp folders: with a home
// under /tmp the default socket and log paths would themselves be findings.
class ConfigValidation : public ::testing::Test {
protected:
    void SetUp() override { env.set("HOME", "/home/velmor-validation"); }
    // EnvGuard puts HOME back when the test ends.
    EnvGuard env;
};

using Expected = std::vector<std::pair<LogLevel, std::string>>;

// change is applied to a default config; findings is the exact ordered list the config must
// report, and empty means no findings.
struct ValidationCase {
    const char* name;
    std::function<void(VelmorConfig&)> change;
    Expected findings;
};

TEST_F(ConfigValidation, EachFindingWithItsLevelAndText) {
    // Limits are checked on both sides, with the default ttl of 86400. A prune of 86400 passes
    // because only a strictly larger prune warns. Socket lengths are "/" plus filler: 256 bytes
    // fails and 255 passes. A ring size of 1048575 is one byte below 1048576, and battery values 1
    // and 99 are the inclusive ends.
    const ValidationCase cases[] = {
        {"defaults", [](VelmorConfig&) {}, {}},
        {"ttl 0", [](VelmorConfig& c) { c.ttl_seconds = 0; }, {{E, kTtlZero}, {W, kPruneAboveTtl}}},
        {"ttl above a day", [](VelmorConfig& c) { c.ttl_seconds = 86401; }, {{W, kTtlLong}}},
        {"prune 0", [](VelmorConfig& c) { c.prune_interval = 0; }, {{E, kPruneZero}}},
        {"prune above ttl", [](VelmorConfig& c) { c.prune_interval = 86401; }, {{W, kPruneAboveTtl}}},
        {"prune equal to ttl", [](VelmorConfig& c) { c.prune_interval = 86400; }, {}},
        {"batch 0", [](VelmorConfig& c) { c.batch_size = 0; }, {{E, "batch_size must be > 0"}}},
        {"batch 10001", [](VelmorConfig& c) { c.batch_size = 10001; }, {{W, "batch_size > 10000 may cause high latency"}}},
        {"batch 10000", [](VelmorConfig& c) { c.batch_size = 10000; }, {}},
        {"pool 0", [](VelmorConfig& c) { c.thread_pool_size = 0; }, {{E, "thread_pool_size must be > 0"}}},
        {"pool 65", [](VelmorConfig& c) { c.thread_pool_size = 65; },
         {{W, "thread_pool_size > 64 may cause excessive thread overhead"}}},
        {"pool 64", [](VelmorConfig& c) { c.thread_pool_size = 64; }, {}},
        {"ring below 1MB", [](VelmorConfig& c) { c.ring_buf_sz = 1048575; },
         {{W, "ring_buf_sz < 1MB may cause ring buffer overflows"}}},
        {"ring 1MB", [](VelmorConfig& c) { c.ring_buf_sz = 1048576; }, {}},
        {"socket empty", [](VelmorConfig& c) { c.socket_path.clear(); }, {{E, "socket_path must not be empty"}}},
        {"socket 256 bytes", [](VelmorConfig& c) { c.socket_path = "/" + std::string(255, 's'); },
         {{E, "socket_path too long (>255 chars)"}}},
        {"socket 255 bytes", [](VelmorConfig& c) { c.socket_path = "/" + std::string(254, 's'); }, {}},
        {"wal empty", [](VelmorConfig& c) { c.wal_path.clear(); }, {{E, "wal_path must not be empty"}}},
        {"bpf empty", [](VelmorConfig& c) { c.bpf_obj_dir.clear(); }, {{E, "bpf_obj_dir must not be empty"}}},
        {"port 80", [](VelmorConfig& c) { c.web_port = 80; }, {{W, kPortLow}}},
        {"port 80 with web off", [](VelmorConfig& c) { c.web_port = 80; c.web_enabled = false; }, {{W, kPortLow}}},
        {"port 1024", [](VelmorConfig& c) { c.web_port = 1024; }, {}},
        {"bind empty", [](VelmorConfig& c) { c.web_bind.clear(); }, {{E, kBindEmpty}, {E, kBindLoopback}}},
        {"bind empty, web off", [](VelmorConfig& c) { c.web_bind.clear(); c.web_enabled = false; }, {{E, kBindEmpty}}},
        {"bind any address", [](VelmorConfig& c) { c.web_bind = "0.0.0.0"; }, {{E, kBindLoopback}}},
        {"bind any address, web off", [](VelmorConfig& c) { c.web_bind = "0.0.0.0"; c.web_enabled = false; }, {}},
        {"bind localhost name", [](VelmorConfig& c) { c.web_bind = "localhost"; }, {{E, kBindLoopback}}},
        {"bind ::1", [](VelmorConfig& c) { c.web_bind = "::1"; }, {}},
        {"socket in /tmp", [](VelmorConfig& c) { c.socket_path = "/tmp/velmor.sock"; }, {{W, kSocketTemp}}},
        {"wal in /var/tmp", [](VelmorConfig& c) { c.wal_path = "/var/tmp/v/velmor.wal"; }, {{W, kWalTemp}}},
        {"log level lower case", [](VelmorConfig& c) { c.log_level = "info"; },
         {{E, "log_level must be DEBUG, INFO, WARN, or ERROR"}}},
        {"log level WARN", [](VelmorConfig& c) { c.log_level = "WARN"; }, {}},
        {"log file missing", [](VelmorConfig& c) { c.log_to_file = true; c.log_file_path.clear(); },
         {{E, "log_file_path must be set when log_to_file is true"}}},
        {"log file empty but unused", [](VelmorConfig& c) { c.log_file_path.clear(); }, {}},
        {"claim window 0", [](VelmorConfig& c) { c.claim_attribution_window_ms = 0; },
         {{E, "claim_attribution_window_ms must be > 0"}}},
        {"mode capitalised", [](VelmorConfig& c) { c.velmor_mode = "Auto"; },
         {{E, "velmor_mode must be one of: auto, quiet, observe, investigate"}}},
        {"mode investigate", [](VelmorConfig& c) { c.velmor_mode = "investigate"; }, {}},
        {"battery 0", [](VelmorConfig& c) { c.quiet_battery_threshold = 0; }, {{E, kBattery}}},
        {"battery 100", [](VelmorConfig& c) { c.quiet_battery_threshold = 100; }, {{E, kBattery}}},
        {"battery -5", [](VelmorConfig& c) { c.quiet_battery_threshold = -5; }, {{E, kBattery}}},
        {"battery 1", [](VelmorConfig& c) { c.quiet_battery_threshold = 1; }, {}},
        {"battery 99", [](VelmorConfig& c) { c.quiet_battery_threshold = 99; }, {}},
        {"schedule 999", [](VelmorConfig& c) { c.intelligence_schedule_ms = 999; },
         {{E, "intelligence_schedule_ms must be >= 1000"}}},
        {"schedule 1000", [](VelmorConfig& c) { c.intelligence_schedule_ms = 1000; }, {}},
        {"findings keep check order",
         [](VelmorConfig& c) {
             // The fields are assigned in the reverse of the expected order, which shows that
             // findings follow the order of the checks, not the order of assignment.
             c.intelligence_schedule_ms = 0;
             c.web_port = 22;
             c.ttl_seconds = 90000;
         },
         {{W, kTtlLong}, {W, kPortLow}, {E, "intelligence_schedule_ms must be >= 1000"}}},
    };
    // Each case is checked twice: once through findings() and once through what validate() logs.
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        VelmorConfig c;
        tc.change(c);
        Expected got;
        for (const auto& f : c.findings()) got.emplace_back(f.level, f.message);
        EXPECT_EQ(got, tc.findings);

        // validate should fail only when at least one finding is an ERROR. For "port 80" the only
        // finding is a WARN, so validate is expected to return true.
        bool any_error = false;
        for (const auto& f : tc.findings) any_error |= f.first == E;
        bool result = true;
        std::string log = capture_log([&] { result = c.validate(); });
        EXPECT_EQ(result, !any_error);
        // One log line per finding, in order, with level and component.
        std::istringstream lines(log);
        std::string line;
        std::size_t i = 0;
        // Each line must end with "] [LEVEL] [Config] message". The text before it, such as the
        // timestamp, is not checked, so an ends-with comparison is used.
        while (std::getline(lines, line)) {
            // ASSERT stops the case at the first extra line, so findings[i] is never read past its
            // end.
            ASSERT_LT(i, tc.findings.size()) << line;
            std::string want = std::string("] [") + Logger::level_to_string(tc.findings[i].first) + "] [Config] " +
                               tc.findings[i].second;
            EXPECT_TRUE(line.size() >= want.size() && line.compare(line.size() - want.size(), want.size(), want) == 0)
                << line;
            ++i;
        }
        // Catches the opposite case, where the log has fewer lines than there are findings.
        EXPECT_EQ(i, tc.findings.size());
    }
}

// Setting both secrets shows that print never logs them. The expected lines also show that print
// reports paths unexpanded ("~" kept) because resolve_paths was not called.
TEST_F(ConfigValidation, PrintLogsEffectiveValuesButNoSecret) {
    VelmorConfig c;
    c.api_token = "TOKEN-MARKER-1234";
    c.ipc_secret = "SECRET-MARKER-5678";
    c.web_port = 8080;
    c.force_simulation = true;
    std::string log = capture_log([&] { c.print(); });
    EXPECT_EQ(log.find("TOKEN-MARKER"), std::string::npos);
    EXPECT_EQ(log.find("SECRET-MARKER"), std::string::npos);

    // The order and text are exact. decay_factor and the threshold are printed with six decimals.
    // The last line lists, in alphabetical order, the fields that need a daemon restart.
    const std::vector<std::string> expected = {
        "socket_path: ~/.velmor/velmor.sock",
        "ttl_seconds: 86400",
        "prune_interval: 60",
        "batch_size: 256",
        "bpf_obj_dir: ./bpf/obj",
        "ring_buf_sz: 4194304",
        "thread_pool_size: 4",
        "wal_path: ~/.velmor/velmor.wal",
        "force_simulation: true",
        "collector_backend: auto",
        "darwin_proc_poll_interval_ms: 1000",
        "windows_proc_poll_interval_ms: 1000",
        "web_enabled: true",
        "web_bind: 127.0.0.1",
        "web_port: 8080",
        "web_root: ./web",
        "snapshot_path: ~/.velmor/velmor.snapshot",
        "decay_interval_seconds: 60",
        "decay_factor: 0.010000",
        "min_importance_threshold: 0.200000",
        "inactive (require daemon restart): bpf_obj_dir, ring_buf_sz, socket_path, thread_pool_size, wal_path, "
        "web_bind, web_port, web_root",
    };
    std::vector<std::string> got;
    std::istringstream lines(log);
    std::string line;
    // Every line print writes must be an INFO line from the Config component; any other line fails
    // the ASSERT.
    const std::string prefix = "] [INFO] [Config] ";
    while (std::getline(lines, line)) {
        auto at = line.find(prefix);
        ASSERT_NE(at, std::string::npos) << line;
        got.push_back(line.substr(at + prefix.size()));
    }
    EXPECT_EQ(got, expected);
}

// Text values come from the file or the environment: a long one is cut as
// every other logged value is, and none can start a line of its own.
TEST_F(ConfigValidation, PrintCutsAndEscapesTextValues) {
    // 4000 bytes is longer than util::kLogValueMaxBytes, so the logged value is cut to that length
    // and followed by the mark that log_cut_mark builds from the original length.
    VelmorConfig c;
    c.web_root = std::string(4000, 'w');
    // An embedded newline followed by text shaped like a log header must come out as the two
    // characters backslash and n, keeping everything on the socket_path line.
    c.socket_path = "/tmp/s\n[2026-01-01] [ERROR] [Daemon] forged";
    const std::string log = capture_log([&] { c.print(); });
    EXPECT_NE(log.find("] [INFO] [Config] web_root: " + std::string(util::kLogValueMaxBytes, 'w') +
                       util::log_cut_mark(4000) + "\n"),
              std::string::npos)
        << log.substr(0, 2048);
    EXPECT_NE(log.find("socket_path: /tmp/s\\n[2026-01-01] [ERROR] [Daemon] forged\n"), std::string::npos);
    // No newline in the log may be followed by the embedded header text, which shows the value did
    // not start a line of its own.
    EXPECT_EQ(log.find("\n[2026-01-01]"), std::string::npos);
}

}  // namespace
}  // namespace velmor
