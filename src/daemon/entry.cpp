// Command-line dispatch of the velmord executable.

#include "daemon/entry.h"

#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "config/velmor_config.h"
#include "daemon/command_line.h"
#include "daemon/daemon.h"
#include "logging/logging.h"
#include "wal/verify.h"

namespace velmor::daemon {

namespace {

void print_banner() {
    const std::string rule(40, '=');
    Logger::info(rule);
    Logger::info("   Velmor Causal Observability Daemon   ");
    Logger::info(rule);
}

}  // namespace

int run(int argc, char** argv) {
    // Until the daemon itself runs, standard output carries only the answer a
    // command prints (so `--generate-config > velmor.conf` writes a clean file);
    // anything logged meanwhile goes to standard error.
    Logger::set_console(LogConsole::STDERR);

    // The log audit owns the whole command line.
    if (argc > 1 && argv[1] && std::string(argv[1]) == "verify") return wal::run_verify(argc, argv);

    const std::string program = argc > 0 && argv[0] ? argv[0] : "velmord";
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);

    VelmorConfig config;
    CommandLine command_line = parse_command_line(args);
    if (command_line.simulate) config.force_simulation = true;

    using Action = CommandLine::Action;
    switch (command_line.action) {
        case Action::HELP:
            std::cerr << help_text(program) << std::flush;
            return 0;
        case Action::VERSION:
            std::cout << "velmord version " << kVersion << '\n' << std::flush;
            return 0;
        case Action::GENERATE_CONFIG:
            std::cout << VelmorConfig::sample_config() << std::flush;
            return 0;
        case Action::MISSING_VALIDATE_PATH:
            std::cerr << "Error: --validate-config requires a file path" << '\n' << std::flush;
            return 1;
        case Action::VALIDATE_CONFIG:
            return validate_config_file(command_line.validate_path, std::cout, std::cerr);
        case Action::RUN:
            break;
    }

    Logger::set_console(LogConsole::STDOUT);
    print_banner();

    Daemon daemon(std::move(config), std::move(command_line));
    return daemon.run();
}

}  // namespace velmor::daemon
