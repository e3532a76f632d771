// The daemon's life after the command line: configuration and logging, signal
// handlers, the supervision loop and the shutdown. Each start-up phase is its own
// step so later phases slot in between without reshaping the others.
#pragma once

#include <iosfwd>
#include <memory>
#include <string>

#include "config/velmor_config.h"
#include "daemon/command_line.h"

namespace velmor {
class TemporalGraph;
class IpcServer;
namespace query {
class QueryEngine;
}
}  // namespace velmor

namespace velmor::daemon {

// A relative path is taken against the configuration file's folder ("." when it
// has none) and made absolute and weakly canonical; empty and absolute paths are
// returned unchanged.
std::string resolve_path_relative_config(const std::string& config_path, const std::string& path);

// The validation-only mode: load, apply the environment, validate. Writes the
// outcome line to out (valid) or err (not) and returns the exit status.
int validate_config_file(const std::string& path, std::ostream& out, std::ostream& err);

// Switches the logger to the configuration's level, format and file.
void apply_logging(const VelmorConfig& config);

class Daemon {
public:
    // config holds the defaults plus what the command line wrote into it.
    Daemon(VelmorConfig config, CommandLine command_line);
    ~Daemon();

    // Runs every phase in order and returns the process exit status.
    int run();

private:
    // Loads, completes and validates the configuration; false ends start-up with 1.
    bool load_configuration();
    void configure_logging();
    // Builds the long-lived components and their front ends, in dependency order.
    void build_components();
    void start_services();
    // Runs until a stop signal, including one that arrived before the loop began.
    void supervise();
    int shut_down();

    VelmorConfig config_;
    CommandLine command_line_;
    // Kept for the whole run: a reload re-reads this file.
    std::string config_path_;

    // Destroyed in reverse order: the socket's server before the engine it
    // queries, the engine before the graph.
    std::unique_ptr<TemporalGraph> graph_;
    std::unique_ptr<query::QueryEngine> query_engine_;
    std::unique_ptr<IpcServer> ipc_server_;
};

}  // namespace velmor::daemon
