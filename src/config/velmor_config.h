// The daemon's whole configuration as one plain value: a typed field per key, named
// like the key, filled from the key=value file and the VELMOR_* environment, then
// completed (paths, secrets) and judged before any component sees it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "config/privacy_config.h"
#include "logging/logging.h"

namespace velmor {

class ReloadTargets;

// One judgement of validate(): its level (WARN or ERROR) and its exact message.
struct ConfigFinding {
    LogLevel level;
    std::string message;
};

class VelmorConfig {
public:
    // IPC socket, graph retention, Linux collector, IPC workers, write-ahead log, collector choice
    std::string socket_path = "~/.velmor/velmor.sock";
    std::uint64_t ttl_seconds = 86400;
    std::uint64_t prune_interval = 60;
    std::uint64_t batch_size = 256;
    std::string bpf_obj_dir = "./bpf/obj";
    std::uint32_t ring_buf_sz = 4194304;
    std::uint32_t thread_pool_size = 4;
    std::string wal_path = "~/.velmor/velmor.wal";
    bool force_simulation = false;
    std::string collector_backend = "auto";

    // Darwin collectors and connectors
    std::uint32_t darwin_proc_poll_interval_ms = 1000;
    bool darwin_fd_sampling = true;
    std::uint32_t darwin_fd_poll_interval_ms = 3000;
    std::uint32_t darwin_fd_max_pids = 200;
    bool darwin_app_focus = true;
    std::uint32_t darwin_app_focus_interval_ms = 2000;
    bool darwin_fsevents = true;
    std::string darwin_fsevents_paths;  // comma-separated folders
    std::uint32_t darwin_fsevents_debounce_ms = 5000;
    bool git_local_enabled = false;
    bool macos_app_focus_connector_enabled = false;
    bool calendar_connector_enabled = false;

    // Daemon files and the Windows collector
    std::string instance_lock_path = "~/.velmor/velmord.lock";
    std::string activity_path = "~/.velmor/activity.json";
    std::uint32_t windows_proc_poll_interval_ms = 1000;

    // Web server
    bool web_enabled = true;
    std::string web_bind = "127.0.0.1";
    std::uint16_t web_port = 9477;
    std::string web_root = "./web";
    std::uint32_t web_pool_workers = 12;
    std::uint32_t web_max_concurrent = 48;
    std::uint32_t web_query_timeout_ms = 5000;
    std::uint32_t ipc_query_timeout_ms = 30000;
    bool web_keep_alive = true;

    // Logging
    std::string log_level = "INFO";
    bool log_to_file = false;
    std::string log_file_path = "~/.velmor/var/log/velmor.log";
    bool log_json_format = false;

    // Graph persistence and decay
    std::string snapshot_path = "~/.velmor/velmor.snapshot";
    std::uint64_t decay_interval_seconds = 60;
    float decay_factor = 0.01f;
    std::uint64_t compress_interval_seconds = 3600;
    float min_importance_threshold = 0.2f;

    // Attention engine and engine histories
    std::uint64_t attention_window_seconds = 300;
    float attention_alert_threshold = 0.8f;
    float attention_weight_rarity = 0.3f;
    float attention_weight_confidence = 0.4f;
    float attention_weight_rate = 0.2f;
    float attention_weight_recency = 0.1f;
    // The fields up to connector_communication are reached by no key.
    float attention_weight_novelty = 0.3f;
    float attention_weight_uncertainty = 0.25f;
    float attention_weight_importance = 0.25f;
    float attention_weight_time_sensitivity = 0.2f;
    std::uint64_t attention_processing_capacity = 10;
    std::uint64_t attention_backlog_threshold = 100;
    std::string attention_history_path = "~/.velmor/attention_history.json";
    std::string episode_history_path = "~/.velmor/episode_history.json";
    // Consent-gated copies of the privacy category switches, set at start-up.
    bool connector_email = true;
    bool connector_calendar = true;
    bool connector_browser = true;
    bool connector_document = true;
    bool connector_communication = true;

    // Inference, patterns, memory, reasoning, learning and storage
    float inference_min_confidence = 0.5f;
    std::uint32_t pattern_min_occurrences = 3;
    std::uint64_t pattern_window_seconds = 60;
    float contention_threshold = 0.7f;
    float similarity_threshold = 0.6f;
    std::string memory_path = "~/.velmor/memory.json";
    std::uint64_t reasoning_timeout_ms = 5000;
    float learning_rate = 0.01f;
    std::string learning_path = "~/.velmor/learning.json";
    std::uint64_t storage_promotion_interval_seconds = 3600;
    std::string warm_storage_path = "~/.velmor/warm";
    std::string archive_storage_path = "~/.velmor/archive";
    std::string summarized_storage_path = "~/.velmor/summary";

    // Web authentication, write-ahead log limits, agent claims, IPC authentication, Windows pipe
    std::string api_token;  // secret: never logged
    bool auth_localhost_bypass = true;
    // Unset (empty): the daemon's own origin, http://127.0.0.1 on the port it
    // listens on; a value set in the file is used as set.
    std::string cors_origin;
    std::uint64_t wal_max_mb = 50;
    std::uint32_t wal_checkpoint_interval = 100;
    bool agent_ingestion_enabled = true;
    std::uint32_t claim_attribution_window_ms = 5000;
    std::string agent_claims_dir = "~/.config/velmor/claims/";
    std::string agent_allowlist;  // comma-separated executable paths
    bool ipc_auth_required = false;
    std::string ipc_secret;  // secret: never logged
    std::string pipe_path = R"(\\.\pipe\velmor)";

    // Intelligence pipeline
    bool intelligence_enabled = true;
    float confidence_decay_rate_per_hour = 0.05f;
    float confidence_minimum = 0.1f;
    float confidence_reinforcement_boost = 0.15f;
    std::uint64_t confidence_decay_window_hours = 24;
    std::uint64_t orchestrator_cycle_interval_ms = 10000;
    PrivacyConfig privacy;
    std::uint64_t knowledge_store_autosave_seconds = 300;  // no key
    std::string knowledge_store_path = "~/.velmor/knowledge_store.json";  // no key

    // Operational modes
    std::string velmor_mode = "auto";
    bool quiet_on_battery = true;
    std::int32_t quiet_battery_threshold = 20;
    std::int32_t quiet_on_idle_minutes = 10;
    bool quiet_on_lid_close = true;
    std::int32_t max_pids_fd_sample = 20;
    std::int32_t max_pids_fd_sample_quiet = 0;
    std::int32_t wal_flush_interval_quiet_ms = 5000;
    std::int32_t intelligence_schedule_ms = 30000;

    // Every field holds its built-in default.
    VelmorConfig() = default;

    VelmorConfig snapshot() const { return *this; }

    // Reads key=value lines into this record. False, with the record untouched, when
    // the file cannot be opened or is refused; true otherwise, even when no line set anything.
    bool load_file(const std::string& path);

    // The same reading, telling a file that is not there (or cannot be opened)
    // from one that is refused: not a regular file (a FIFO, a device, a folder)
    // or larger than kMaxConfigFileBytes. A refusal is logged at ERROR naming the
    // file; the daemon ends on it as on an invalid configuration.
    enum class FileStatus { LOADED, NOT_OPENED, REFUSED };
    static constexpr std::size_t kMaxConfigFileBytes = 1 << 20;
    FileStatus read_file(const std::string& path);

    // Sets one field from its text. Unknown keys and values that do not convert
    // change nothing and log nothing.
    void set(const std::string& key, const std::string& value);

    // Applies the VELMOR_* environment variables over whatever the file set.
    void apply_env();

    // Logs the effective values at INFO (component "Config"). Secrets are never shown.
    void print() const;

    // Expands "~" in the path fields and creates the daemon's private folders.
    void resolve_paths();

    // Fill an empty api_token (while web_enabled) / ipc_secret (while
    // ipc_auth_required) from its file under ~/.velmor/, or generate and store one.
    void ensure_api_token();
    void ensure_ipc_secret();

    // agent_allowlist split at commas, empty pieces dropped, "~" expanded, not trimmed.
    std::vector<std::string> parsed_agent_allowlist() const;

    // Every finding of validation, in check order, without logging anything.
    std::vector<ConfigFinding> findings() const;

    // Logs each finding (component "Config"); false when any has level ERROR.
    bool validate() const;

    // Live reload: compares this running record with a freshly loaded one, copies
    // the keys that may change while running (handing them to targets) and
    // returns the lines describing what was applied and what needs a restart.
    std::vector<std::string> diff_and_apply(const VelmorConfig& next, ReloadTargets& targets);

    // The commented sample configuration printed by --generate-config.
    static std::string sample_config();

    // Removes spaces, tabs, carriage returns and line feeds from both ends.
    static void trim(std::string& text);
};

}  // namespace velmor
