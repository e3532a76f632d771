// One row per configuration key: a text that gives the key a non-default value,
// and checks on the field it must reach. Shared by the file and sample tests.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "config/velmor_config.h"

namespace velmor::testing {

// One table row that ties a configuration key to the single field it must set; the tests that
// share the table can run the same rows through different ways of loading a configuration.
struct KeyCase {
    // For field rows this is the stringized field name. Privacy rows give it by hand, because
    // those keys carry a "privacy_" prefix and some differ from the member, as
    // "privacy_redact_paths" does for redact_file_paths and "privacy_consent" for consent_given.
    std::string key;
    // Some texts test parsing and not only reach. "tok=with=equals" passes only if signs after the
    // first '=' stay in the value. "Slack ,,\tSafari" passes only if entries are trimmed and empty
    // ones dropped. "-5" needs a signed field. Booleans appear as "1", "0", "true" and "false".
    std::string value;
    // (expected) is compared with ==, so a float row such as 0.02f holds only if the field is a
    // float and the text parses to exactly the float the literal denotes.
    std::function<bool(const VelmorConfig&)> has_value;  // the field holds what value sets
    // Only this one field is compared, so two configurations may differ elsewhere and still pass.
    std::function<bool(const VelmorConfig&, const VelmorConfig&)> same;  // the field is equal in both
};

// The key is the field's own name, so a row also proves the field is named like its key.
#define VELMOR_FIELD_CASE(field, text, expected)                                      \
    KeyCase {                                                                         \
        #field, text, [](const VelmorConfig& c) { return c.field == (expected); },    \
            [](const VelmorConfig& a, const VelmorConfig& b) { return a.field == b.field; } \
    }
// Like VELMOR_FIELD_CASE, but both checks read c.privacy.member, and the key string is given
// separately instead of being derived from the member name.
#define VELMOR_PRIVACY_CASE(key, member, text, expected)                                              \
    KeyCase {                                                                                        \
        key, text, [](const VelmorConfig& c) { return c.privacy.member == (expected); },             \
            [](const VelmorConfig& a, const VelmorConfig& b) { return a.privacy.member == b.privacy.member; } \
    }

// Builds the table once, in a function-local static whose initialization C++ runs once even under
// concurrent first calls. Because the function is inline, every translation unit shares that one
// vector, and callers get a const reference to it, never a copy.
inline const std::vector<KeyCase>& all_key_cases() {
    using S = std::string;
    // Rows keep their written order, so a test that reports a failing row by index finds the same
    // row each run. Texts such as "~/Documents,~/Projects", "DEBUG" and the raw pipe path expect
    // to come out unchanged. The key holds no home expansion, case change or backslash unescaping.
    static const std::vector<KeyCase> cases = {
        VELMOR_FIELD_CASE(socket_path, "/srv/v/s.sock", S("/srv/v/s.sock")),
        VELMOR_FIELD_CASE(ttl_seconds, "3600", 3600u),
        VELMOR_FIELD_CASE(prune_interval, "30", 30u),
        VELMOR_FIELD_CASE(batch_size, "512", 512u),
        VELMOR_FIELD_CASE(bpf_obj_dir, "/opt/bpf", S("/opt/bpf")),
        VELMOR_FIELD_CASE(ring_buf_sz, "2097152", 2097152u),
        VELMOR_FIELD_CASE(thread_pool_size, "8", 8u),
        VELMOR_FIELD_CASE(wal_path, "/srv/v/w.wal", S("/srv/v/w.wal")),
        VELMOR_FIELD_CASE(force_simulation, "1", true),
        VELMOR_FIELD_CASE(collector_backend, "simulation", S("simulation")),
        VELMOR_FIELD_CASE(darwin_proc_poll_interval_ms, "1500", 1500u),
        VELMOR_FIELD_CASE(darwin_fd_sampling, "false", false),
        VELMOR_FIELD_CASE(darwin_fd_poll_interval_ms, "3500", 3500u),
        VELMOR_FIELD_CASE(darwin_fd_max_pids, "50", 50u),
        VELMOR_FIELD_CASE(darwin_app_focus, "0", false),
        VELMOR_FIELD_CASE(darwin_app_focus_interval_ms, "2500", 2500u),
        VELMOR_FIELD_CASE(darwin_fsevents, "false", false),
        VELMOR_FIELD_CASE(darwin_fsevents_paths, "~/Documents,~/Projects", S("~/Documents,~/Projects")),
        VELMOR_FIELD_CASE(darwin_fsevents_debounce_ms, "7000", 7000u),
        VELMOR_FIELD_CASE(git_local_enabled, "true", true),
        VELMOR_FIELD_CASE(macos_app_focus_connector_enabled, "1", true),
        VELMOR_FIELD_CASE(calendar_connector_enabled, "true", true),
        VELMOR_FIELD_CASE(instance_lock_path, "/srv/v/lock", S("/srv/v/lock")),
        VELMOR_FIELD_CASE(activity_path, "/srv/v/activity.json", S("/srv/v/activity.json")),
        VELMOR_FIELD_CASE(windows_proc_poll_interval_ms, "2000", 2000u),
        VELMOR_FIELD_CASE(web_enabled, "false", false),
        VELMOR_FIELD_CASE(web_bind, "::1", S("::1")),
        VELMOR_FIELD_CASE(web_port, "8080", 8080u),
        VELMOR_FIELD_CASE(web_root, "/srv/web", S("/srv/web")),
        VELMOR_FIELD_CASE(web_pool_workers, "6", 6u),
        VELMOR_FIELD_CASE(web_max_concurrent, "24", 24u),
        VELMOR_FIELD_CASE(web_query_timeout_ms, "2500", 2500u),
        VELMOR_FIELD_CASE(ipc_query_timeout_ms, "15000", 15000u),
        VELMOR_FIELD_CASE(web_keep_alive, "false", false),
        VELMOR_FIELD_CASE(log_level, "DEBUG", S("DEBUG")),
        VELMOR_FIELD_CASE(log_to_file, "true", true),
        VELMOR_FIELD_CASE(log_file_path, "/srv/v/log.txt", S("/srv/v/log.txt")),
        VELMOR_FIELD_CASE(log_json_format, "1", true),
        VELMOR_FIELD_CASE(snapshot_path, "/srv/v/snap", S("/srv/v/snap")),
        VELMOR_FIELD_CASE(decay_interval_seconds, "120", 120u),
        VELMOR_FIELD_CASE(decay_factor, "0.02", 0.02f),
        VELMOR_FIELD_CASE(compress_interval_seconds, "7200", 7200u),
        VELMOR_FIELD_CASE(min_importance_threshold, "0.35", 0.35f),
        VELMOR_FIELD_CASE(attention_window_seconds, "600", 600u),
        VELMOR_FIELD_CASE(attention_alert_threshold, "0.85", 0.85f),
        VELMOR_FIELD_CASE(attention_weight_rarity, "0.31", 0.31f),
        VELMOR_FIELD_CASE(attention_weight_confidence, "0.41", 0.41f),
        VELMOR_FIELD_CASE(attention_weight_rate, "0.21", 0.21f),
        VELMOR_FIELD_CASE(attention_weight_recency, "0.11", 0.11f),
        VELMOR_FIELD_CASE(inference_min_confidence, "0.55", 0.55f),
        VELMOR_FIELD_CASE(pattern_min_occurrences, "5", 5u),
        VELMOR_FIELD_CASE(pattern_window_seconds, "90", 90u),
        VELMOR_FIELD_CASE(contention_threshold, "0.75", 0.75f),
        VELMOR_FIELD_CASE(similarity_threshold, "0.65", 0.65f),
        VELMOR_FIELD_CASE(memory_path, "/srv/v/memory.json", S("/srv/v/memory.json")),
        VELMOR_FIELD_CASE(reasoning_timeout_ms, "2500", 2500u),
        VELMOR_FIELD_CASE(learning_rate, "0.02", 0.02f),
        VELMOR_FIELD_CASE(learning_path, "/srv/v/learning.json", S("/srv/v/learning.json")),
        VELMOR_FIELD_CASE(storage_promotion_interval_seconds, "1800", 1800u),
        VELMOR_FIELD_CASE(warm_storage_path, "/srv/v/warm", S("/srv/v/warm")),
        VELMOR_FIELD_CASE(archive_storage_path, "/srv/v/archive", S("/srv/v/archive")),
        VELMOR_FIELD_CASE(summarized_storage_path, "/srv/v/summary", S("/srv/v/summary")),
        VELMOR_FIELD_CASE(api_token, "tok=with=equals", S("tok=with=equals")),
        VELMOR_FIELD_CASE(auth_localhost_bypass, "false", false),
        VELMOR_FIELD_CASE(cors_origin, "http://localhost:3000", S("http://localhost:3000")),
        VELMOR_FIELD_CASE(wal_max_mb, "100", 100u),
        VELMOR_FIELD_CASE(wal_checkpoint_interval, "50", 50u),
        VELMOR_FIELD_CASE(agent_ingestion_enabled, "false", false),
        VELMOR_FIELD_CASE(claim_attribution_window_ms, "2000", 2000u),
        VELMOR_FIELD_CASE(agent_claims_dir, "/srv/v/claims/", S("/srv/v/claims/")),
        VELMOR_FIELD_CASE(agent_allowlist, "/usr/bin/agent,/opt/x", S("/usr/bin/agent,/opt/x")),
        VELMOR_FIELD_CASE(ipc_auth_required, "true", true),
        VELMOR_FIELD_CASE(ipc_secret, "s3cr3t", S("s3cr3t")),
        VELMOR_FIELD_CASE(pipe_path, R"(\\.\pipe\other)", S(R"(\\.\pipe\other)")),
        VELMOR_FIELD_CASE(intelligence_enabled, "false", false),
        VELMOR_FIELD_CASE(confidence_decay_rate_per_hour, "0.07", 0.07f),
        VELMOR_FIELD_CASE(confidence_minimum, "0.2", 0.2f),
        VELMOR_FIELD_CASE(confidence_reinforcement_boost, "0.25", 0.25f),
        VELMOR_FIELD_CASE(confidence_decay_window_hours, "48", 48u),
        VELMOR_FIELD_CASE(orchestrator_cycle_interval_ms, "20000", 20000u),
        VELMOR_FIELD_CASE(velmor_mode, "investigate", S("investigate")),
        VELMOR_FIELD_CASE(quiet_on_battery, "false", false),
        VELMOR_FIELD_CASE(quiet_battery_threshold, "-5", -5),
        VELMOR_FIELD_CASE(quiet_on_idle_minutes, "15", 15),
        VELMOR_FIELD_CASE(quiet_on_lid_close, "false", false),
        VELMOR_FIELD_CASE(max_pids_fd_sample, "40", 40),
        VELMOR_FIELD_CASE(max_pids_fd_sample_quiet, "5", 5),
        VELMOR_FIELD_CASE(wal_flush_interval_quiet_ms, "10000", 10000),
        VELMOR_FIELD_CASE(intelligence_schedule_ms, "60000", 60000),
        VELMOR_PRIVACY_CASE("privacy_mode", mode, "paused", PrivacyMode::PAUSED),
        VELMOR_PRIVACY_CASE("privacy_excluded_apps", excluded_apps, "Slack ,,\tSafari",
                            (std::vector<std::string>{"Slack", "Safari"})),
        VELMOR_PRIVACY_CASE("privacy_retention_days", retention_days, "30", 30u),
        VELMOR_PRIVACY_CASE("privacy_max_file_edits", max_file_edits, "1000", 1000u),
        VELMOR_PRIVACY_CASE("privacy_redact_paths", redact_file_paths, "false", false),
        VELMOR_PRIVACY_CASE("privacy_email", email, "true", true),
        VELMOR_PRIVACY_CASE("privacy_calendar", calendar, "1", true),
        VELMOR_PRIVACY_CASE("privacy_browser", browser, "true", true),
        VELMOR_PRIVACY_CASE("privacy_document", document, "true", true),
        VELMOR_PRIVACY_CASE("privacy_communication", communication, "true", true),
        VELMOR_PRIVACY_CASE("privacy_app_focus", app_focus, "false", false),
        VELMOR_PRIVACY_CASE("privacy_file_activity", file_activity, "false", false),
        VELMOR_PRIVACY_CASE("privacy_process_names", process_names, "false", false),
        VELMOR_PRIVACY_CASE("privacy_fd_links", fd_links, "false", false),
        VELMOR_PRIVACY_CASE("privacy_window_titles", window_titles, "true", true),
        VELMOR_PRIVACY_CASE("privacy_url_content", url_content, "true", true),
        VELMOR_PRIVACY_CASE("privacy_message_content", message_content, "true", true),
        VELMOR_PRIVACY_CASE("privacy_consent", consent_given, "true", true),
    };
    // The same object on every call. Rows are const and their lambdas capture nothing, so calling
    // them from any test has no side effects.
    return cases;
}

#undef VELMOR_FIELD_CASE
#undef VELMOR_PRIVACY_CASE

}  // namespace velmor::testing
