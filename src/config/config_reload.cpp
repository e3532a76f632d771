// Live reload: the keys that can change while the daemon runs are copied and
// handed on; the others are reported as needing a restart; a few are not compared.

#include <charconv>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "config/config_reload.h"
#include "config/velmor_config.h"
#include "logging/logging.h"

namespace velmor {

namespace {

constexpr std::uint64_t kNanosPerSecond = 1'000'000'000ULL;

// Converts seconds to nanoseconds and saturates instead of wrapping: the division test keeps the
// product within 64 bits, so 18446744073 seconds still multiplies exactly while 18446744074
// returns the largest uint64 value.
std::uint64_t seconds_to_ns(std::uint64_t seconds) {
    if (seconds > std::numeric_limits<std::uint64_t>::max() / kNanosPerSecond)
        return std::numeric_limits<std::uint64_t>::max();
    return seconds * kNanosPerSecond;
}

// Overloads that render the old and new value for the applied list; overload resolution picks by
// the field's type, and the template catches every type the three exact overloads do not match,
// such as the integer fields.
std::string text(const std::string& v) { return v; }
std::string text(bool v) { return v ? "true" : "false"; }
std::string text(float v) {
    // Six digits after the point, independent of the locale.
    char buf[64];
    // Fixed notation with precision 6 turns 0.5f into "0.500000" and 1e-7f into "0.000000", so a
    // change smaller than a millionth shows the same text on both sides of the arrow.
    auto r = std::to_chars(buf, buf + sizeof(buf), static_cast<double>(v), std::chars_format::fixed, 6);
    return std::string(buf, r.ptr);
}
template <class Int>
std::string text(Int v) {
    return std::to_string(v);
}

// Collects the two report groups while diff_and_apply walks the keys; entries keep the order in
// which they are pushed, which is the order of the checks below.
struct Lists {
    std::vector<std::string> applied;
    std::vector<std::string> restart;
};

// Copies a changed live key and notes it; true when it changed.
template <class T>
bool live(Lists& lists, const char* key, T& running, const T& next) {
    // Comparison uses the field type's ==, so a float key counts as changed only when the values
    // differ exactly; an equal key adds no line and leaves the running value untouched.
    if (running == next) return false;
    // The line is built before the assignment so the left side still shows the old value, e.g.
    // "ttl_seconds: 300 → 600".
    lists.applied.push_back(std::string(key) + ": " + text(running) + " → " + text(next));
    running = next;
    return true;
}

// Only reports a difference: the running field is left as it was, so the same key is listed again
// on every reload until the daemon restarts with the new value.
template <class T>
void restart(Lists& lists, const char* key, const T& running, const T& next) {
    if (!(running == next)) lists.restart.push_back(std::string(key) + " (requires restart)");
}

// Maps the textual mode onto a mode and a pinned flag: the three named modes are pinned, and any
// other text, such as "auto", yields OBSERVE with pinned false.
void mode_for(const std::string& velmor_mode, OperationalMode& mode, bool& pinned) {
    pinned = true;
    if (velmor_mode == "quiet") mode = OperationalMode::QUIET;
    else if (velmor_mode == "observe") mode = OperationalMode::OBSERVE;
    else if (velmor_mode == "investigate") mode = OperationalMode::INVESTIGATE;
    else {
        mode = OperationalMode::OBSERVE;
        pinned = false;
    }
}

}  // namespace

// Compares this running record with a freshly read one, copies each changed live key into this
// record, calls the matching target, and returns report lines for the caller to log. A target is
// called only when its key differs, and it receives the value already copied into this record.
std::vector<std::string> VelmorConfig::diff_and_apply(const VelmorConfig& next, ReloadTargets& targets) {
    Lists l;
    // The target takes nanoseconds, so the copied seconds go through the saturating conversion;
    // e.g. 300 becomes 300000000000.
    if (live(l, "ttl_seconds", ttl_seconds, next.ttl_seconds)) targets.set_ttl_ns(seconds_to_ns(ttl_seconds));
    if (live(l, "prune_interval", prune_interval, next.prune_interval)) targets.set_prune_interval(prune_interval);
    // batch_size is still copied and listed as applied, and is also reported for restart; because
    // the running value now matches, the next reload will not report it again, even though
    // GraphBuilder has not been restarted.
    if (live(l, "batch_size", batch_size, next.batch_size))
        l.restart.push_back("batch_size (requires restarting GraphBuilder to take effect)");
    // The level text is converted only after the copy; its accepted spellings are checked by
    // findings, not here.
    if (live(l, "log_level", log_level, next.log_level)) Logger::set_min_level(Logger::level_from_string(log_level));
    // Both live calls run unconditionally before the branch, so both keys are copied and reported
    // even when only one of them changed.
    const bool to_file_changed = live(l, "log_to_file", log_to_file, next.log_to_file);
    const bool file_changed = live(l, "log_file_path", log_file_path, next.log_file_path);
    if (to_file_changed || file_changed) {
        // Acts on the new combined state: the path is set before file logging is enabled so that
        // output goes to the new file; the disabling branch ignores the path.
        if (log_to_file) {
            Logger::set_log_file(log_file_path);
            Logger::enable_file_logging(true);
        } else {
            Logger::enable_file_logging(false);
        }
    }
    if (live(l, "log_json_format", log_json_format, next.log_json_format)) Logger::set_json_format(log_json_format);
    if (live(l, "velmor_mode", velmor_mode, next.velmor_mode)) {
        OperationalMode mode = OperationalMode::OBSERVE;
        bool pinned = false;
        mode_for(velmor_mode, mode, pinned);
        targets.set_mode(mode, pinned);
    }
    // No target call follows these keys, so a change reaches only this record and the applied
    // list.
    live(l, "quiet_on_battery", quiet_on_battery, next.quiet_on_battery);
    live(l, "quiet_battery_threshold", quiet_battery_threshold, next.quiet_battery_threshold);
    // Same pattern as batch_size: copied and listed as applied, then also reported as needing a
    // restart.
    if (live(l, "quiet_on_idle_minutes", quiet_on_idle_minutes, next.quiet_on_idle_minutes))
        l.restart.push_back("quiet_on_idle_minutes (requires restarting IdleMonitor to take effect)");
    live(l, "quiet_on_lid_close", quiet_on_lid_close, next.quiet_on_lid_close);
    if (live(l, "max_pids_fd_sample", max_pids_fd_sample, next.max_pids_fd_sample))
        targets.set_max_pids_observe(max_pids_fd_sample);
    if (live(l, "max_pids_fd_sample_quiet", max_pids_fd_sample_quiet, next.max_pids_fd_sample_quiet))
        targets.set_max_pids_quiet(max_pids_fd_sample_quiet);
    live(l, "wal_flush_interval_quiet_ms", wal_flush_interval_quiet_ms, next.wal_flush_interval_quiet_ms);
    if (live(l, "intelligence_schedule_ms", intelligence_schedule_ms, next.intelligence_schedule_ms))
        l.restart.push_back("intelligence_schedule_ms (requires restarting IntelligenceScheduler to take effect)");
    // The four weights are compared and sent as one group: if any differs, all four are copied and
    // a single line without values is reported, so the target never receives a mix of old and new
    // weights.
    if (attention_weight_rarity != next.attention_weight_rarity ||
        attention_weight_confidence != next.attention_weight_confidence ||
        attention_weight_rate != next.attention_weight_rate ||
        attention_weight_recency != next.attention_weight_recency) {
        l.applied.push_back("attention_weights updated");
        attention_weight_rarity = next.attention_weight_rarity;
        attention_weight_confidence = next.attention_weight_confidence;
        attention_weight_rate = next.attention_weight_rate;
        attention_weight_recency = next.attention_weight_recency;
        targets.set_attention_weights(attention_weight_rarity, attention_weight_confidence, attention_weight_rate,
                                      attention_weight_recency);
    }
    if (live(l, "attention_alert_threshold", attention_alert_threshold, next.attention_alert_threshold))
        targets.set_attention_alert_threshold(attention_alert_threshold);
    // Seconds are converted with the same saturating helper as ttl_seconds before reaching the
    // target.
    if (live(l, "attention_window_seconds", attention_window_seconds, next.attention_window_seconds))
        targets.set_attention_window_ns(seconds_to_ns(attention_window_seconds));
    live(l, "similarity_threshold", similarity_threshold, next.similarity_threshold);
    // The value is clamped to the uint32 range before narrowing, so 5000000000 ms is sent as
    // 4294967295 rather than as its low 32 bits.
    if (live(l, "reasoning_timeout_ms", reasoning_timeout_ms, next.reasoning_timeout_ms))
        targets.set_reasoning_timeout_ms(static_cast<std::uint32_t>(
            std::min<std::uint64_t>(reasoning_timeout_ms, std::numeric_limits<std::uint32_t>::max())));
    if (live(l, "inference_min_confidence", inference_min_confidence, next.inference_min_confidence))
        targets.set_inference_min_confidence(inference_min_confidence);
    // Clamped to the int64 maximum before the signed conversion, so a value above
    // 9223372036854775807 is sent as that maximum instead of turning negative.
    if (live(l, "storage_promotion_interval_seconds", storage_promotion_interval_seconds,
             next.storage_promotion_interval_seconds))
        targets.set_storage_promotion_interval(static_cast<std::int64_t>(std::min<std::uint64_t>(
            storage_promotion_interval_seconds, std::numeric_limits<std::int64_t>::max())));
    if (live(l, "compress_interval_seconds", compress_interval_seconds, next.compress_interval_seconds))
        targets.set_compress_interval(compress_interval_seconds);

// Stringizing the argument makes the reported key the member's own name; each key listed below is
// compared but never copied.
#define VELMOR_RESTART(key) restart(l, #key, key, next.key)
    VELMOR_RESTART(bpf_obj_dir);
    VELMOR_RESTART(ring_buf_sz);
    VELMOR_RESTART(socket_path);
    VELMOR_RESTART(thread_pool_size);
    VELMOR_RESTART(wal_path);
    VELMOR_RESTART(force_simulation);
    VELMOR_RESTART(min_importance_threshold);
    VELMOR_RESTART(web_enabled);
    VELMOR_RESTART(web_bind);
    VELMOR_RESTART(web_port);
    VELMOR_RESTART(web_root);
    VELMOR_RESTART(snapshot_path);
    VELMOR_RESTART(decay_interval_seconds);
    VELMOR_RESTART(decay_factor);
    VELMOR_RESTART(warm_storage_path);
    VELMOR_RESTART(archive_storage_path);
    VELMOR_RESTART(summarized_storage_path);
    VELMOR_RESTART(memory_path);
    VELMOR_RESTART(learning_path);
    VELMOR_RESTART(agent_claims_dir);
    VELMOR_RESTART(claim_attribution_window_ms);
    VELMOR_RESTART(agent_ingestion_enabled);
    VELMOR_RESTART(agent_allowlist);
    VELMOR_RESTART(ipc_auth_required);
    VELMOR_RESTART(ipc_secret);
    VELMOR_RESTART(pipe_path);
    VELMOR_RESTART(darwin_proc_poll_interval_ms);
    VELMOR_RESTART(darwin_fd_sampling);
    VELMOR_RESTART(darwin_fd_poll_interval_ms);
    VELMOR_RESTART(darwin_fd_max_pids);
    VELMOR_RESTART(darwin_app_focus);
    VELMOR_RESTART(darwin_app_focus_interval_ms);
    VELMOR_RESTART(darwin_fsevents);
    VELMOR_RESTART(darwin_fsevents_paths);
    VELMOR_RESTART(darwin_fsevents_debounce_ms);
    VELMOR_RESTART(git_local_enabled);
    VELMOR_RESTART(collector_backend);
    VELMOR_RESTART(instance_lock_path);
    VELMOR_RESTART(activity_path);
    VELMOR_RESTART(web_pool_workers);
    VELMOR_RESTART(web_max_concurrent);
    VELMOR_RESTART(web_query_timeout_ms);
    VELMOR_RESTART(ipc_query_timeout_ms);
    VELMOR_RESTART(web_keep_alive);
    VELMOR_RESTART(wal_checkpoint_interval);
    VELMOR_RESTART(wal_max_mb);
    VELMOR_RESTART(auth_localhost_bypass);
    VELMOR_RESTART(cors_origin);
    VELMOR_RESTART(learning_rate);
    VELMOR_RESTART(pattern_min_occurrences);
    VELMOR_RESTART(pattern_window_seconds);
    VELMOR_RESTART(contention_threshold);
#undef VELMOR_RESTART

    // Applied lines come first, then restart lines, including those pushed for live keys above; a
    // reload with no difference in any compared key yields exactly one line.
    std::vector<std::string> out;
    for (const auto& line : l.applied) out.push_back("Applied: " + line);
    for (const auto& line : l.restart) out.push_back("Ignored (requires restart): " + line);
    if (out.empty()) out.push_back("No configuration changes detected");
    return out;
}

}  // namespace velmor
