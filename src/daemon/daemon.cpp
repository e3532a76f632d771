// Start-up phases, supervision loop and shutdown of the daemon.

#include "daemon/daemon.h"

#include <chrono>
#include <filesystem>
#include <ostream>
#include <thread>
#include <utility>

#include "daemon/signals.h"
#include "graph/temporal_graph.h"
#include "ipc/ipc_server.h"
#include "logging/logging.h"
#include "privacy/privacy_startup.h"
#include "query/query_engine.h"
#include "util/clock.h"

namespace velmor::daemon {

namespace {

constexpr const char* kComponent = "Daemon";
constexpr auto kSleepSlice = std::chrono::milliseconds(100);
constexpr int kSlicesPerTick = 10;

// One tick's wait: ten short sleeps, each only while running, so a stop signal
// is noticed within one slice.
void wait_one_tick() {
    for (int i = 0; i < kSlicesPerTick && keep_running.load(); ++i) std::this_thread::sleep_for(kSleepSlice);
}

}  // namespace

std::string resolve_path_relative_config(const std::string& config_path, const std::string& path) {
    namespace fs = std::filesystem;
    if (path.empty() || path.front() == '/') return path;
    fs::path base = fs::path(config_path).parent_path();
    if (base.empty()) base = ".";
    std::error_code ec;
    fs::path joined = fs::absolute(base / path, ec);
    if (ec) return (base / path).lexically_normal().string();
    fs::path canonical = fs::weakly_canonical(joined, ec);
    if (ec) return joined.lexically_normal().string();
    return canonical.string();
}

int validate_config_file(const std::string& path, std::ostream& out, std::ostream& err) {
    VelmorConfig config;
    if (!config.load_file(path)) {
        err << "Error: Could not load config file: " << path << '\n' << std::flush;
        return 1;
    }
    config.apply_env();
    if (!config.validate()) {
        err << "Error: Configuration validation failed" << '\n' << std::flush;
        return 1;
    }
    out << "Configuration file is valid: " << path << '\n' << std::flush;
    return 0;
}

void apply_logging(const VelmorConfig& config) {
    // Validation has already refused any level but these four.
    Logger::set_min_level(Logger::level_from_string(config.log_level));
    Logger::set_json_format(config.log_json_format);
    if (config.log_to_file) {
        Logger::set_log_file(config.log_file_path);
        Logger::enable_file_logging(true);
    }
}

Daemon::Daemon(VelmorConfig config, CommandLine command_line)
    : config_(std::move(config)), command_line_(std::move(command_line)) {}

Daemon::~Daemon() = default;

int Daemon::run() {
    if (!load_configuration()) return 1;
    configure_logging();

    // Start-up guards (privacy clamps, instance lock, clock calibration) run here,
    // before the signal handlers, so a stop signal during them keeps its default action.
    run_privacy_startup(config_);

    config_path_ = command_line_.config_path;
    install_signal_handlers();

    // A stop signal that arrives during wiring and start is honoured by
    // supervise() returning at once.
    build_components();
    start_services();

    supervise();
    return shut_down();
}

bool Daemon::load_configuration() {
    const std::string& path = command_line_.config_path;
    const VelmorConfig::FileStatus file = config_.read_file(path);
    if (file == VelmorConfig::FileStatus::REFUSED) {
        // A file that is there but refused (a FIFO, a device, too large) is not
        // "no file": running on defaults would ignore what the user pointed at.
        Logger::log(LogLevel::ERROR, kComponent,
                    "Configuration validation failed. Please check your config file and environment variables.");
        return false;
    }
    if (file == VelmorConfig::FileStatus::LOADED) {
        Logger::log(LogLevel::INFO, kComponent, "Loaded config from: " + path);
    } else {
        Logger::log(LogLevel::INFO, kComponent, "No config file found at '" + path + "', using defaults.");
    }
    config_.apply_env();
    config_.resolve_paths();
    config_.ensure_api_token();
    config_.ensure_ipc_secret();
    config_.web_root = resolve_path_relative_config(path, config_.web_root);
    // The command line outranks both the file and the environment.
    if (command_line_.simulate) config_.force_simulation = true;

    if (!config_.validate()) {
        Logger::log(LogLevel::ERROR, kComponent,
                    "Configuration validation failed. Please check your config file and environment variables.");
        return false;
    }
    return true;
}

void Daemon::configure_logging() {
    apply_logging(config_);
    config_.print();
}

void Daemon::build_components() {
    // The graph and its query engine: built here until their own start-up
    // steps (snapshot, log replay) take them over; nothing is restored yet.
    graph_ = std::make_unique<TemporalGraph>(config_.decay_interval_seconds, config_.decay_factor);
    graph_->restoring = false;
    query_engine_ = std::make_unique<query::QueryEngine>(*graph_);
    query_engine_->start_time_ns = util::SystemClock::instance().monotonic_ns();

    ipc_server_ = std::make_unique<IpcServer>(*query_engine_, config_.socket_path, config_.thread_pool_size,
                                              graph_.get(), nullptr, nullptr, nullptr);
    ipc_server_->set_query_timeout_ms(config_.ipc_query_timeout_ms);
    ipc_server_->set_ipc_secret(config_.ipc_secret);
    ipc_server_->set_auth_required(config_.ipc_auth_required);
}

void Daemon::start_services() { ipc_server_->start(); }

void Daemon::supervise() {
    while (keep_running.load()) {
        wait_one_tick();
        // Per-tick duties (event count, reload and snapshot requests, health
        // checks) go here.
    }
}

int Daemon::shut_down() {
    Logger::log(LogLevel::INFO, kComponent,
                "Received signal " + std::to_string(last_signal.load()) + ", shutting down...");
    Logger::log(LogLevel::INFO, kComponent, "Shutting down...");
    if (ipc_server_) {
        Logger::log(LogLevel::INFO, kComponent, "Stopping IPC server...");
        ipc_server_->stop();
    }
    Logger::log(LogLevel::INFO, kComponent, "Shutdown complete.");
    return 0;
}

}  // namespace velmor::daemon
