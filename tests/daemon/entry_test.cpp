#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <sstream>

#include "child_process.h"
#include "config/velmor_config.h"
#include "daemon/command_line.h"

namespace fs = std::filesystem;
using velmor::testing::catches_signal;
using velmor::testing::ChildResult;
using velmor::testing::VelmordRunner;
using velmor::testing::wait_until;

namespace {

const char* const kBannerRows[] = {
    "] [INFO] ========================================",
    "] [INFO]    Velmor Causal Observability Daemon   ",
    "] [INFO] ========================================",
};

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Checks the three banner lines open the output and returns what follows them.
std::string after_banner(const std::string& out) {
    std::size_t pos = 0;
    for (const char* row : kBannerRows) {
        std::size_t end = out.find('\n', pos);
        if (end == std::string::npos) {
            ADD_FAILURE() << "banner missing in: " << out;
            return "";
        }
        std::string line = out.substr(pos, end - pos);
        EXPECT_TRUE(line.size() >= std::strlen(row) && line.ends_with(row)) << line;
        pos = end + 1;
    }
    return out.substr(pos);
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Sends the signals once the daemon's handlers are in place.
std::function<void(pid_t)> send_when_ready(std::vector<int> signals) {
    return [signals](pid_t pid) {
        ASSERT_TRUE(wait_until([&] { return catches_signal(pid, SIGTERM); })) << "handlers never installed";
        for (int s : signals) kill(pid, s);
    };
}

}  // namespace

// Commands that answer print that answer alone on standard output, so it can be
// redirected into a file as it is (`--generate-config > velmor.conf`).
TEST(Entry, VersionHelpAndSampleAreTheWholeOutput) {
    VelmordRunner runner;

    ChildResult version = runner.run({"--bogus", "-x", "--version", "--help"});
    ASSERT_TRUE(version.exited);
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "velmord version 1.0.0\n");
    EXPECT_EQ(version.err, "");

    for (const std::vector<std::string>& args : {std::vector<std::string>{"-h"}, {"--help", "--version"}}) {
        ChildResult help = runner.run(args, {}, "./velmord-as-typed");
        ASSERT_TRUE(help.exited);
        EXPECT_EQ(help.status, 0);
        EXPECT_EQ(help.err, velmor::daemon::help_text("./velmord-as-typed"));
        EXPECT_EQ(help.out, "");
    }

    ChildResult sample = runner.run({"--generate-config", "--version"});
    ASSERT_TRUE(sample.exited);
    EXPECT_EQ(sample.status, 0);
    EXPECT_FALSE(velmor::VelmorConfig::sample_config().empty());
    EXPECT_EQ(sample.out, velmor::VelmorConfig::sample_config());
    EXPECT_EQ(sample.err, "");
    // Nothing else starts: no private folder is made.
    EXPECT_FALSE(fs::exists(runner.home().path() / ".velmor"));

    // What was generated is a configuration the daemon accepts as it stands.
    runner.cwd().write("velmor.conf", sample.out);
    ChildResult valid = runner.run({"--validate-config", "velmor.conf"});
    ASSERT_TRUE(valid.exited);
    EXPECT_EQ(valid.status, 0) << valid.err;
    EXPECT_EQ(valid.out, "Configuration file is valid: velmor.conf\n");
}

TEST(Entry, ValidateConfigOutcomes) {
    VelmordRunner runner;
    const std::string good = runner.cwd().write("good.conf", "ttl_seconds=600\nlog_level=DEBUG\n");
    const std::string bad = runner.cwd().write("bad.conf", "log_level=LOUD\n");
    const std::string folder = runner.cwd().file("folder.conf");
    fs::create_directories(folder);

    struct Case {
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        int status;
        std::string out;  // the whole of standard output
        std::string err;  // how standard error ends (log lines of findings may come first)
    };
    const Case cases[] = {
        {{"--validate-config", good}, {}, 0, "Configuration file is valid: " + good + "\n", ""},
        {{"--validate-config", "good.conf"}, {}, 0, "Configuration file is valid: good.conf\n", ""},
        {{"--validate-config", bad}, {}, 1, "", "Error: Configuration validation failed\n"},
        // The environment is applied before judging.
        {{"--validate-config", good}, {{"VELMOR_LOG_LEVEL", "NOISY"}}, 1, "", "Error: Configuration validation failed\n"},
        {{"--validate-config", bad}, {{"VELMOR_LOG_LEVEL", "WARN"}}, 0, "Configuration file is valid: " + bad + "\n", ""},
        {{"--validate-config", "missing.conf"}, {}, 1, "", "Error: Could not load config file: missing.conf\n"},
        {{"--validate-config", folder}, {}, 1, "", "Error: Could not load config file: " + folder + "\n"},
        {{"--validate-config", "--help"}, {}, 1, "", "Error: Could not load config file: --help\n"},
        {{"--validate-config"}, {}, 1, "", "Error: --validate-config requires a file path\n"},
        {{"-s", "--validate-config"}, {}, 1, "", "Error: --validate-config requires a file path\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        // One runner for all cases: its working folder holds the files, so relative names resolve.
        for (const auto& [k, v] : c.env) runner.env[k] = v;
        ChildResult r = runner.run(c.args);
        for (const auto& kv : c.env) runner.env.erase(kv.first);
        ASSERT_TRUE(r.exited);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_TRUE(r.err.ends_with(c.err)) << r.err;
        if (c.args.size() == 2 && c.args[1] == bad && c.status == 1) {
            // validate() logs its own findings before the summary, on standard error.
            EXPECT_TRUE(contains(r.err, "[ERROR] [Config] log_level must be DEBUG, INFO, WARN, or ERROR")) << r.err;
        }
    }
    // Validation alone creates no files: paths are not resolved, no token is made.
    EXPECT_FALSE(fs::exists(runner.home().path() / ".velmor"));
}

TEST(Entry, RunsUntilAStopSignalAndShutsDownInOrder) {
    for (int stop : {SIGTERM, SIGINT}) {
        VelmordRunner runner;
        // SIGHUP, SIGUSR1 and SIGPIPE only set flags or are ignored; the stop signal ends the run.
        ChildResult r = runner.run({}, send_when_ready({SIGHUP, SIGUSR1, SIGPIPE, stop}));
        ASSERT_TRUE(r.exited) << "killed by a signal: " << r.out;
        EXPECT_EQ(r.status, 0);

        const std::string out = after_banner(r.out);
        const std::string expected[] = {
            "[INFO] [Daemon] No config file found at 'velmor.conf', using defaults.",
            "[INFO] [Config] socket_path: " + runner.home().path().string() + "/.velmor/velmor.sock",
            "[INFO] [Daemon] Received signal " + std::to_string(stop) + ", shutting down...",
            "[INFO] [Daemon] Shutting down...",
            "[INFO] [Daemon] Shutdown complete.",
        };
        std::size_t pos = 0;
        for (const auto& line : expected) {
            std::size_t at = out.find(line, pos);
            ASSERT_NE(at, std::string::npos) << "missing or out of order: " << line << "\n" << out;
            pos = at + line.size();
        }
        EXPECT_TRUE(fs::is_directory(runner.home().path() / ".velmor"));
    }
}

TEST(Entry, InvalidConfigurationEndsStartUpWithStatusOne) {
    VelmordRunner runner;
    runner.cwd().write("velmor.conf", "velmor_mode=sleepy\n");
    ChildResult r = runner.run({});
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.out, "[INFO] [Daemon] Loaded config from: velmor.conf")) << r.out;
    EXPECT_TRUE(contains(r.out, "[ERROR] [Daemon] Configuration validation failed. Please check your config file and "
                                "environment variables.\n")) << r.out;
    EXPECT_FALSE(contains(r.out, "Shutdown complete.")) << r.out;
}

// A configuration that is a device, a FIFO or too large is refused at once:
// the run ends as for an invalid one instead of hanging or growing without bound.
TEST(Entry, SpecialOrOversizedConfigurationEndsStartUp) {
    VelmordRunner runner;
    const std::string fifo = runner.cwd().file("fifo.conf");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string big = runner.cwd().write("big.conf", std::string(2 << 20, '#'));
    for (const std::string& path : {std::string("/dev/zero"), fifo, big}) {
        SCOPED_TRACE(path);
        ChildResult r = runner.run({"-c", path});
        ASSERT_TRUE(r.exited);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(contains(r.out, "[ERROR] [Config] Refusing configuration file " + path)) << r.out;
        EXPECT_TRUE(contains(r.out, "[ERROR] [Daemon] Configuration validation failed.")) << r.out;
        r = runner.run({"--validate-config", path});
        ASSERT_TRUE(r.exited);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(r.err.ends_with("Error: Could not load config file: " + path + "\n")) << r.err;
    }
}

TEST(Entry, CommandLineConfigPathAndSimulationOutrankFileAndEnvironment) {
    VelmordRunner runner;
    const std::string conf = runner.cwd().write("conf/custom.conf", "force_simulation=false\nweb_root=site\n");
    runner.env["VELMOR_SIMULATE"] = "false";

    ChildResult r = runner.run({"-c", conf, "-s"}, send_when_ready({SIGTERM}));
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(contains(r.out, "[INFO] [Daemon] Loaded config from: " + conf)) << r.out;
    EXPECT_TRUE(contains(r.out, "[INFO] [Config] force_simulation: true\n")) << r.out;
    const std::string web = fs::canonical(runner.cwd().path()).string() + "/conf/site";
    EXPECT_TRUE(contains(r.out, "web_root: " + web + "\n")) << r.out;

    // A trailing -c is ignored and the default file is looked for.
    ChildResult dflt = runner.run({"-c"}, send_when_ready({SIGTERM}));
    ASSERT_TRUE(dflt.exited);
    EXPECT_EQ(dflt.status, 0);
    EXPECT_TRUE(contains(dflt.out, "No config file found at 'velmor.conf', using defaults.")) << dflt.out;
}

TEST(Entry, LoggingFollowsTheConfiguration) {
    VelmordRunner runner;
    const std::string log = runner.cwd().file("logs/velmord.log");
    fs::create_directories(runner.cwd().path() / "logs");
    runner.cwd().write("velmor.conf", "log_level=WARN\nlog_to_file=true\nlog_file_path=" + log + "\n");
    ChildResult quiet = runner.run({}, send_when_ready({SIGTERM}));
    ASSERT_TRUE(quiet.exited);
    EXPECT_EQ(quiet.status, 0);
    // Lines before the logging set-up still show; INFO lines after it do not.
    EXPECT_TRUE(contains(quiet.out, "Loaded config from: velmor.conf")) << quiet.out;
    EXPECT_FALSE(contains(quiet.out, "[Config] socket_path:")) << quiet.out;
    EXPECT_FALSE(contains(quiet.out, "Shutdown complete.")) << quiet.out;

    // The quiet run may have written WARN lines (the privacy consent warning).
    fs::remove(log);
    runner.cwd().write("velmor.conf", "log_json_format=true\nlog_to_file=true\nlog_file_path=" + log + "\n");
    ChildResult json = runner.run({}, send_when_ready({SIGTERM}));
    ASSERT_TRUE(json.exited);
    EXPECT_EQ(json.status, 0);
    const std::string file = velmor::testing::read_file(log);
    // Nothing from before the set-up reaches the file; what follows is JSON.
    EXPECT_FALSE(contains(file, "Velmor Causal Observability Daemon")) << file;
    EXPECT_FALSE(contains(file, "Loaded config from")) << file;
    EXPECT_TRUE(contains(file, "\"level\":\"INFO\",\"message\":\"[Daemon] Shutdown complete.\"}\n")) << file;
    for (const auto& line : lines_of(file)) EXPECT_TRUE(line.starts_with("{\"timestamp\":\"")) << line;
}

TEST(Entry, VerifyTakesOverTheCommandLineWithoutBanner) {
    VelmordRunner runner;
    const std::string missing = runner.cwd().file("absent.wal");
    ChildResult r = runner.run({"verify", "--wal", missing});
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 2);
    EXPECT_FALSE(contains(r.out, "Velmor Causal Observability Daemon"));
    EXPECT_FALSE(contains(r.err, "Velmor Causal Observability Daemon"));

    EXPECT_EQ(r.out, "");

    // A log line on the way (the refused configuration's ERROR) goes to
    // standard error with the message, never into the report's stream.
    ChildResult refused = runner.run({"verify", "--config", "/dev/zero"});
    ASSERT_TRUE(refused.exited);
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(refused.out, "");
    EXPECT_TRUE(contains(refused.err, "[ERROR] [Config] Refusing configuration file /dev/zero")) << refused.err;
    EXPECT_TRUE(contains(refused.err, "velmor verify: cannot read configuration file: /dev/zero\n")) << refused.err;

    // Only as the first argument: elsewhere it is an unknown argument.
    ChildResult later = runner.run({"--version", "verify"});
    ASSERT_TRUE(later.exited);
    EXPECT_EQ(later.status, 0);
    EXPECT_EQ(later.out, "velmord version 1.0.0\n");
}
