// Judging a completed configuration: each check is independent, runs in a fixed
// order and yields a WARN or ERROR finding; any ERROR makes the record unusable.
#include "config/velmor_config.h"
#include "util/paths.h"

namespace velmor {

// Runs every check regardless of earlier results, so one field can yield several findings; for
// example ttl_seconds = 0 with prune_interval = 60 gives both the ttl_seconds error and the
// prune_interval warning.
std::vector<ConfigFinding> VelmorConfig::findings() const {
    std::vector<ConfigFinding> out;
    auto error = [&out](const char* message) { out.push_back({LogLevel::ERROR, message}); };
    auto warn = [&out](const char* message) { out.push_back({LogLevel::WARN, message}); };

    if (ttl_seconds == 0) error("ttl_seconds must be > 0");
    if (ttl_seconds > 86400) warn("ttl_seconds > 24 hours may cause excessive memory usage");
    if (prune_interval == 0) error("prune_interval must be > 0");
    if (prune_interval > ttl_seconds) warn("prune_interval > ttl_seconds may prune too aggressively");
    if (batch_size == 0) error("batch_size must be > 0");
    if (batch_size > 10000) warn("batch_size > 10000 may cause high latency");
    if (thread_pool_size == 0) error("thread_pool_size must be > 0");
    if (thread_pool_size > 64) warn("thread_pool_size > 64 may cause excessive thread overhead");
    if (ring_buf_sz < 1048576) warn("ring_buf_sz < 1MB may cause ring buffer overflows");
    if (socket_path.empty()) error("socket_path must not be empty");
    if (socket_path.size() > 255) error("socket_path too long (>255 chars)");
    if (wal_path.empty()) error("wal_path must not be empty");
    if (bpf_obj_dir.empty()) error("bpf_obj_dir must not be empty");
    if (web_port < 1024) warn("web_port < 1024 requires root privileges");
    if (web_bind.empty()) error("web_bind must not be empty");
    // An empty web_bind with web_enabled is reported twice, once as empty and once as not
    // loopback. Only the two literal spellings pass, so "localhost" is an error.
    if (web_enabled && web_bind != "127.0.0.1" && web_bind != "::1") {
        error("web_bind must be loopback (127.0.0.1 or ::1) when web_enabled");
    }
    if (util::is_shared_temp_path(socket_path)) {
        warn("socket_path under shared temp is insecure on multi-user hosts — use ~/.velmor/");
    }
    if (util::is_shared_temp_path(wal_path)) {
        warn("wal_path under shared temp may be world-readable — use ~/.velmor/");
    }
    // The comparison is case-sensitive: "debug" is an error.
    if (log_level != "DEBUG" && log_level != "INFO" && log_level != "WARN" && log_level != "ERROR") {
        error("log_level must be DEBUG, INFO, WARN, or ERROR");
    }
    if (log_to_file && log_file_path.empty()) error("log_file_path must be set when log_to_file is true");
    if (claim_attribution_window_ms == 0) error("claim_attribution_window_ms must be > 0");
    // Also case-sensitive; "auto" passes here, and on reload it becomes an unpinned OBSERVE.
    if (velmor_mode != "auto" && velmor_mode != "quiet" && velmor_mode != "observe" &&
        velmor_mode != "investigate") {
        error("velmor_mode must be one of: auto, quiet, observe, investigate");
    }
    // Both ends are inclusive: 1 and 99 pass, while 0 and 100 fail.
    if (quiet_battery_threshold < 1 || quiet_battery_threshold > 99) {
        error("quiet_battery_threshold must be between 1 and 99");
    }
    if (intelligence_schedule_ms < 1000) error("intelligence_schedule_ms must be >= 1000");
    return out;
}

// Logs each finding at its own level, warnings included, and keeps going after an error so that
// every problem is reported in one pass; the result is false if any finding is an ERROR.
bool VelmorConfig::validate() const {
    bool ok = true;
    for (const auto& f : findings()) {
        Logger::log(f.level, "Config", f.message);
        if (f.level == LogLevel::ERROR) ok = false;
    }
    return ok;
}

}  // namespace velmor
