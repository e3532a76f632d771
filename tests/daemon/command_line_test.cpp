/*
 * Checks how the daemon's command line is read, using a table of argument lists, and checks the
 * usage text byte for byte. For each list, the test compares the four fields the parser sets: the
 * action, the config path, the simulation flag and the path given to --validate-config. The help
 * test passes a program name and expects it in the usage line and in every example line.
 */
#include "daemon/command_line.h"

#include <gtest/gtest.h>

using velmor::daemon::CommandLine;
using velmor::daemon::help_text;
using velmor::daemon::parse_command_line;
using Action = CommandLine::Action;

// Each case is parsed on its own. The first case's empty list yields the defaults, and the lists
// begin directly with options, so they hold no program name.
TEST(ParseCommandLine, Table) {
    struct Case {
        std::vector<std::string> args;
        Action action;
        std::string config_path;
        // Set by -s or --simulate only. "-S" and unknown words such as "verify" leave it false.
        bool simulate;
        // Keeps the last value given to --validate-config. The value stays even when a later
        // --help decides the action, as in the case that yields HELP with "x".
        std::string validate_path;
    };
    // The first exiting option in the list wins: {"--help","--version"} gives HELP, while
    // {"-v","-h"} gives VERSION. A repeated --validate-config keeps its last value, so "a" then
    // "b" leaves "b".
    const Case cases[] = {
        {{}, Action::RUN, "velmor.conf", false, ""},
        {{"-c", "/etc/velmor/velmor.conf"}, Action::RUN, "/etc/velmor/velmor.conf", false, ""},
        {{"--config", "a.conf", "-s"}, Action::RUN, "a.conf", true, ""},
        // A trailing -c is ignored; the value of -c is consumed whatever it looks like.
        {{"-c"}, Action::RUN, "velmor.conf", false, ""},
        {{"-c", "--help"}, Action::RUN, "--help", false, ""},
        {{"--simulate"}, Action::RUN, "velmor.conf", true, ""},
        // Unknown arguments, prefixes and "=value" forms are ignored.
        {{"verify", "--bogus", "--config=x", "-cx", "--helpme", "-S"}, Action::RUN, "velmor.conf", false, ""},
        {{"-s", "verify"}, Action::RUN, "velmor.conf", true, ""},
        // Validation runs after every argument has been examined.
        {{"--validate-config", "my.conf", "-c", "other.conf"}, Action::VALIDATE_CONFIG, "other.conf", false, "my.conf"},
        {{"--validate-config", "--help"}, Action::VALIDATE_CONFIG, "velmor.conf", false, "--help"},
        {{"--validate-config", "a", "--validate-config", "b"}, Action::VALIDATE_CONFIG, "velmor.conf", false, "b"},
        {{"--validate-config"}, Action::MISSING_VALIDATE_PATH, "velmor.conf", false, ""},
        // Options that exit do so where they stand.
        {{"--validate-config", "x", "--help"}, Action::HELP, "velmor.conf", false, "x"},
        {{"--help", "--version"}, Action::HELP, "velmor.conf", false, ""},
        {{"-v", "-h"}, Action::VERSION, "velmor.conf", false, ""},
        {{"--version"}, Action::VERSION, "velmor.conf", false, ""},
        {{"-h"}, Action::HELP, "velmor.conf", false, ""},
        {{"--generate-config", "--validate-config"}, Action::GENERATE_CONFIG, "velmor.conf", false, ""},
        {{"--help", "--validate-config"}, Action::HELP, "velmor.conf", false, ""},
    };
    for (const auto& c : cases) {
        // Prints the argument list with any failure, so a mismatch names its case.
        SCOPED_TRACE(::testing::PrintToString(c.args));
        CommandLine cl = parse_command_line(c.args);
        EXPECT_EQ(cl.action, c.action);
        EXPECT_EQ(cl.config_path, c.config_path);
        EXPECT_EQ(cl.simulate, c.simulate);
        EXPECT_EQ(cl.validate_path, c.validate_path);
    }
}

// Any change to the text fails this test, including a change to one space of padding.
TEST(HelpText, ExactBytesWithProgramName) {
    const std::string expected =
        "Usage: ./vd [options]\n"
        "\n"
        "Options:\n"
        "  -c, --config <path>       Config file path (default: velmor.conf)\n"
        "  -s, --simulate            Force simulation mode (even on Linux with eBPF)\n"
        "  --validate-config <path>  Validate config file and exit\n"
        "  --generate-config         Generate a sample config file to stdout\n"
        "  verify [--wal <path>] [--config <path>]\n"
        "                        Verify WAL integrity and print audit report\n"
        "  -h, --help                Show this help message\n"
        "  -v, --version             Show version information\n"
        "\n"
        "Environment Variables:\n"
        "  VELMOR_SOCKET          Override socket_path\n"
        "  VELMOR_API_TOKEN       Override api_token\n"
        "  VELMOR_IPC_SECRET      Override ipc_secret\n"
        "  VELMOR_TTL             Override ttl_seconds\n"
        "  VELMOR_WAL             Override wal_path\n"
        "  VELMOR_SIMULATE        Enable simulation mode\n"
        "  VELMOR_LOG_LEVEL       Override log_level (DEBUG, INFO, WARN, ERROR)\n"
        "  VELMOR_LOG_FILE        Override log_file_path\n"
        "  VELMOR_LOG_JSON        Enable JSON log format\n"
        "\n"
        "Examples:\n"
        "  ./vd                           Start with default config\n"
        "  ./vd -c /etc/velmor/velmor.conf  Start with custom config\n"
        "  ./vd -s                        Start in simulation mode\n"
        "  ./vd --validate-config my.conf Validate config file\n"
        "  ./vd --generate-config          Generate sample config\n";
    // The whole string is compared, so the final newline counts too.
    EXPECT_EQ(help_text("./vd"), expected);
}
