// The daemon's command line: what the arguments ask for, and the help text.
// Parsing is separate from acting so each outcome can be checked on its own.
#pragma once

#include <string>
#include <vector>

namespace velmor::daemon {

inline constexpr const char* kVersion = "1.0.0";

struct CommandLine {
    enum class Action {
        RUN,                    // start the daemon
        HELP,                   // -h / --help
        VERSION,                // -v / --version
        GENERATE_CONFIG,        // --generate-config
        VALIDATE_CONFIG,        // --validate-config <path>
        MISSING_VALIDATE_PATH,  // --validate-config as the last argument
    };
    Action action = Action::RUN;
    std::string config_path = "velmor.conf";
    bool simulate = false;
    std::string validate_path;
};

// Examines the arguments (without the program name) from left to right; an
// option that ends the process stops the examination where it stands. Unknown
// arguments are ignored.
CommandLine parse_command_line(const std::vector<std::string>& args);

// The usage text, one line-feed-terminated row per line, for the given program name.
std::string help_text(const std::string& program);

}  // namespace velmor::daemon
