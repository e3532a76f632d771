// The daemon's life after the command line: configuration and logging, the
// start-up guards (privacy clamps, instance lock, clock), the wiring and start of
// every component with crash recovery, the supervision loop and the ordered,
// bounded shutdown.
#pragma once

#include <atomic>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>

#include "config/velmor_config.h"
#include "daemon/command_line.h"
#include "daemon/mode_rules.h"
#include "daemon/shutdown_watchdog.h"
#include "logging/log_throttle.h"
#include "util/instance_lock.h"

namespace velmor {
class TemporalGraph;
class AgentCorroborator;
class AgentIngestionService;
class Collector;
class GraphBuilder;
class Pruner;
class AdaptiveSampler;
class IdleMonitor;
class PowerMonitor;
class SystemSignalsCollector;
class ProactiveAlerts;
class IpcServer;
class TemporalDeltaTracker;
class ExplanationEngine;
struct VelmorEvent;
template <class T>
class ThreadSafeQueue;
namespace wal {
class Wal;
struct ReplayResult;
}
namespace query {
class QueryEngine;
}
namespace activity {
class ActivityStore;
}
namespace briefing {
class StoreJournal;
}
namespace web {
class WebHandler;
class Server;
}
namespace identity {
class LocalIdentity;
}
namespace storage {
class StorageEngine;
}
}  // namespace velmor

namespace velmor::daemon {

class PowerMonitorReader;
class SignalsCollectorReader;
class OrchestratorMetricsReader;
class IntelligenceStack;
class DataWipe;

// A relative path is taken against the configuration file's folder ("." when it
// has none) and made absolute and weakly canonical; empty and absolute paths are
// returned unchanged.
std::string resolve_path_relative_config(const std::string& config_path, const std::string& path);

// The validation-only mode: load, apply the environment, validate. Writes the
// outcome line to out (valid) or err (not) and returns the exit status.
int validate_config_file(const std::string& path, std::ostream& out, std::ostream& err);

// Switches the logger to the configuration's level, format and file.
void apply_logging(const VelmorConfig& config);

// Seconds from the stop signal within which the shutdown must end.
inline constexpr int kShutdownBoundSeconds = 30;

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
    // Builds and starts every component; non-zero is the exit status of a failed start.
    int start_components();
    void recover_graph();
    void report_integrity_breaks(const wal::ReplayResult& result);
    // Stops what has started, in the shutdown's order; saves only when asked.
    void stop_components(bool with_saves);
    // Runs until a stop signal, including one that arrived before the loop began.
    void supervise();
    void reload_configuration();
    int shut_down();
    // bounded: the graph's own time budget; lifted where no writer runs.
    bool write_snapshot() const;
    void step(const char* name);
    // The wipe's coordinator over every store that holds what was collected.
    void build_data_wipe();

    VelmorConfig config_;
    CommandLine command_line_;
    // Kept for the whole run: a reload re-reads this file.
    std::string config_path_;

    // The shutdown step under way, named by the watchdog when the bound passes.
    std::atomic<const char*> current_step_{"start"};
    // Armed at shutdown; declared before every component so it outlives them all.
    std::unique_ptr<ShutdownWatchdog> watchdog_;
    // Declared before the components so it is released after every one is gone.
    daemon_util::InstanceLock lock_;
    ModeSettings mode_settings_;

    std::unique_ptr<TemporalGraph> graph_;
    std::unique_ptr<wal::Wal> wal_;
    std::unique_ptr<AgentCorroborator> corroborator_;
    std::unique_ptr<AgentIngestionService> ingestion_;
    std::unique_ptr<query::QueryEngine> query_engine_;
    std::unique_ptr<ThreadSafeQueue<VelmorEvent>> queue_;
    std::unique_ptr<activity::ActivityStore> activity_;
    std::unique_ptr<briefing::StoreJournal> journal_;  // the query engine's view of activity_
    std::unique_ptr<identity::LocalIdentity> identity_;
    std::unique_ptr<Collector> collector_;
    std::unique_ptr<GraphBuilder> builder_;
    std::unique_ptr<Pruner> pruner_;
    std::unique_ptr<storage::StorageEngine> storage_;
    std::unique_ptr<AdaptiveSampler> sampler_;
    std::unique_ptr<IdleMonitor> idle_;
    // Declared before the signal collector so it outlives that collector's thread, which checks it.
    std::unique_ptr<ProactiveAlerts> alerts_;
    std::unique_ptr<PowerMonitor> power_;
    std::unique_ptr<SystemSignalsCollector> signals_;
    std::unique_ptr<PowerMonitorReader> power_reader_;
    std::unique_ptr<SignalsCollectorReader> signals_reader_;
    std::unique_ptr<OrchestratorMetricsReader> metrics_reader_;
    std::unique_ptr<ModeRules> rules_;
    // What changed lately, fed by the loop with intelligence on; the web
    // health door reads it.
    std::unique_ptr<TemporalDeltaTracker> delta_tracker_;
    std::unique_ptr<ExplanationEngine> explanations_;
    // Only with intelligence_enabled. After the rules and the sampler, so its
    // subscription and scheduler go before what they call.
    std::unique_ptr<IntelligenceStack> intelligence_;
    std::unique_ptr<IpcServer> ipc_server_;
    // Held by each snapshot write, so a data wipe can wait for one and hold the next off.
    mutable std::mutex snapshot_mutex_;
    // Built with the web handler, whose wipe route calls it; later stores join
    // with add_participant.
    std::unique_ptr<DataWipe> data_wipe_;
    std::unique_ptr<web::WebHandler> web_handler_;
    std::unique_ptr<web::Server> web_server_;
    // A failing disk fails every periodic snapshot; one line a minute says so.
    mutable LogThrottle snapshot_failure_log_;
};

}  // namespace velmor::daemon
