// Command-line parsing and the help text.

#include "daemon/command_line.h"

namespace velmor::daemon {

CommandLine parse_command_line(const std::vector<std::string>& args) {
    using Action = CommandLine::Action;
    CommandLine cl;
    // VALIDATE_CONFIG is chosen only after the loop, so a later --help, --version or
    // --generate-config still wins over an earlier --validate-config.
    bool validate_requested = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // False for the last argument: {"-c"} alone consumes nothing and leaves config_path at
        // "velmor.conf".
        const bool has_value = i + 1 < args.size();
        if (arg == "-c" || arg == "--config") {
            // Whatever follows is the path, even if it looks like an option.
            if (has_value) cl.config_path = args[++i];
        } else if (arg == "-s" || arg == "--simulate") {
            cl.simulate = true;
        } else if (arg == "--validate-config") {
            if (!has_value) {
                // {"--validate-config"} alone yields this action with validate_path empty.
                cl.action = Action::MISSING_VALIDATE_PATH;
                return cl;
            }
            // A repeated --validate-config keeps the last path it was given.
            cl.validate_path = args[++i];
            validate_requested = true;
        } else if (arg == "--generate-config") {
            // Later arguments are never read, so {"--generate-config", "-c", "x"} keeps the
            // default config_path.
            cl.action = Action::GENERATE_CONFIG;
            return cl;
        } else if (arg == "-h" || arg == "--help") {
            cl.action = Action::HELP;
            return cl;
        } else if (arg == "-v" || arg == "--version") {
            cl.action = Action::VERSION;
            return cl;
        }
    }
    // {"--validate-config", "a.conf", "-s"} gives VALIDATE_CONFIG with validate_path "a.conf" and
    // simulate also set.
    if (validate_requested) cl.action = Action::VALIDATE_CONFIG;
    return cl;
}

std::string help_text(const std::string& program) {
    const std::string& p = program;
    std::string text;
    // Every row, including an empty one, ends in a line feed, so row("") produces a blank line.
    auto row = [&text](const std::string& line) { text += line + "\n"; };
    row("Usage: " + p + " [options]");
    row("");
    row("Options:");
    row("  -c, --config <path>       Config file path (default: velmor.conf)");
    row("  -s, --simulate            Force simulation mode (even on Linux with eBPF)");
    row("  --validate-config <path>  Validate config file and exit");
    row("  --generate-config         Generate a sample config file to stdout");
    row("  verify [--wal <path>] [--config <path>]");
    row("                        Verify WAL integrity and print audit report");
    row("  -h, --help                Show this help message");
    row("  -v, --version             Show version information");
    row("");
    row("Environment Variables:");
    row("  VELMOR_SOCKET          Override socket_path");
    row("  VELMOR_API_TOKEN       Override api_token");
    row("  VELMOR_IPC_SECRET      Override ipc_secret");
    row("  VELMOR_TTL             Override ttl_seconds");
    row("  VELMOR_WAL             Override wal_path");
    row("  VELMOR_SIMULATE        Enable simulation mode");
    row("  VELMOR_LOG_LEVEL       Override log_level (DEBUG, INFO, WARN, ERROR)");
    row("  VELMOR_LOG_FILE        Override log_file_path");
    row("  VELMOR_LOG_JSON        Enable JSON log format");
    row("");
    row("Examples:");
    // Each example starts with the program name, so the column alignment shifts with that name's
    // length.
    row("  " + p + "                           Start with default config");
    row("  " + p + " -c /etc/velmor/velmor.conf  Start with custom config");
    row("  " + p + " -s                        Start in simulation mode");
    row("  " + p + " --validate-config my.conf Validate config file");
    row("  " + p + " --generate-config          Generate sample config");
    return text;
}

}  // namespace velmor::daemon
