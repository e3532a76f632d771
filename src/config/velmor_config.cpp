// Reading the configuration: the key table behind set(), the key=value file with its
// sections, the VELMOR_* environment and the start-up log of effective values.
#include "config/velmor_config.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <unordered_map>

#include "config/value_parse.h"
#include "logging/logging.h"
#include "util/file_io.h"
#include "util/json_escape.h"

namespace velmor {

// The switch names all four enumerators; a value cast from any other integer falls through to
// "UNKNOWN".
const char* privacy_mode_to_string(PrivacyMode mode) {
    switch (mode) {
        case PrivacyMode::MINIMAL: return "MINIMAL";
        case PrivacyMode::STANDARD: return "STANDARD";
        case PrivacyMode::FULL: return "FULL";
        case PrivacyMode::PAUSED: return "PAUSED";
    }
    return "UNKNOWN";
}

namespace {

// Value rules by field type. A value that does not convert leaves the field as it was.
void assign(std::string& field, const std::string& value) { field = value; }
// Only the exact texts "true" and "1" give true; any other value, including "yes", "TRUE" or an
// empty string, sets false rather than leaving the field unchanged.
void assign(bool& field, const std::string& value) { field = value == "true" || value == "1"; }
void assign(std::uint64_t& field, const std::string& value) {
    // A value that does not convert, such as "-5" or "abc", leaves the field unchanged.
    if (auto v = config::parse_u64(value)) field = *v;
}
// Narrower unsigned fields keep the low bits of the 64-bit number (web_port=70000 is 4464).
void assign(std::uint32_t& field, const std::string& value) {
    if (auto v = config::parse_u64(value)) field = static_cast<std::uint32_t>(*v);
}
void assign(std::uint16_t& field, const std::string& value) {
    if (auto v = config::parse_u64(value)) field = static_cast<std::uint16_t>(*v);
}
// A value outside the int32 range, such as 3000000000, does not convert and leaves the field
// unchanged.
void assign(std::int32_t& field, const std::string& value) {
    if (auto v = config::parse_i32(value)) field = *v;
}
void assign(float& field, const std::string& value) {
    if (auto v = config::parse_float(value)) field = *v;
}

using Setter = void (*)(VelmorConfig&, const std::string&);

// Instantiated once per member pointer; the assign overload is chosen from the member's type, so
// each key's parsing rule follows its field's declared type.
template <auto Member>
void set_field(VelmorConfig& c, const std::string& value) { assign(c.*Member, value); }

template <auto Member>
void set_privacy(VelmorConfig& c, const std::string& value) { assign(c.privacy.*Member, value); }

// Only the lowercase names are recognised; any other text, including "MINIMAL", leaves the mode as
// it was.
void set_privacy_mode(VelmorConfig& c, const std::string& value) {
    if (value == "minimal") c.privacy.mode = PrivacyMode::MINIMAL;
    else if (value == "standard") c.privacy.mode = PrivacyMode::STANDARD;
    else if (value == "full") c.privacy.mode = PrivacyMode::FULL;
    else if (value == "paused") c.privacy.mode = PrivacyMode::PAUSED;
}

// Replaces the whole list: entries are split at commas, trimmed of spaces and tabs, and empty ones
// are dropped, so " a, ,b, " becomes {"a", "b"} and an empty value clears the list. Duplicates are
// kept.
void set_excluded_apps(VelmorConfig& c, const std::string& value) {
    auto& apps = c.privacy.excluded_apps;
    apps.clear();
    std::size_t start = 0;
    // The loop also runs when start equals the size, so the segment after the last comma is
    // processed; start then passes the size and the loop ends.
    while (start <= value.size()) {
        std::size_t comma = value.find(',', start);
        if (comma == std::string::npos) comma = value.size();
        std::size_t b = start, e = comma;
        while (b < e && (value[b] == ' ' || value[b] == '\t')) ++b;
        while (e > b && (value[e - 1] == ' ' || value[e - 1] == '\t')) --e;
        if (e > b) apps.emplace_back(value, b, e - b);
        start = comma + 1;
    }
}

// Stringizes the field name, so every plain key is spelled exactly like its member.
#define VELMOR_KEY(name) {#name, &set_field<&VelmorConfig::name>}
#define VELMOR_PRIVACY_KEY(key, member) {key, &set_privacy<&PrivacyConfig::member>}

// The 107 keys. Fields that no key reaches are deliberately absent.
const std::unordered_map<std::string_view, Setter>& key_table() {
    // Built once on the first call and shared afterwards; its string_view keys refer to string
    // literals, so they stay valid for the life of the program.
    static const std::unordered_map<std::string_view, Setter> table = {
        VELMOR_KEY(socket_path), VELMOR_KEY(ttl_seconds), VELMOR_KEY(prune_interval),
        VELMOR_KEY(batch_size), VELMOR_KEY(bpf_obj_dir), VELMOR_KEY(ring_buf_sz),
        VELMOR_KEY(thread_pool_size), VELMOR_KEY(wal_path), VELMOR_KEY(force_simulation),
        VELMOR_KEY(collector_backend),

        VELMOR_KEY(darwin_proc_poll_interval_ms), VELMOR_KEY(darwin_fd_sampling),
        VELMOR_KEY(darwin_fd_poll_interval_ms), VELMOR_KEY(darwin_fd_max_pids),
        VELMOR_KEY(darwin_app_focus), VELMOR_KEY(darwin_app_focus_interval_ms),
        VELMOR_KEY(darwin_fsevents), VELMOR_KEY(darwin_fsevents_paths),
        VELMOR_KEY(darwin_fsevents_debounce_ms), VELMOR_KEY(git_local_enabled),
        VELMOR_KEY(macos_app_focus_connector_enabled), VELMOR_KEY(calendar_connector_enabled),

        VELMOR_KEY(instance_lock_path), VELMOR_KEY(activity_path),
        VELMOR_KEY(windows_proc_poll_interval_ms),

        VELMOR_KEY(web_enabled), VELMOR_KEY(web_bind), VELMOR_KEY(web_port), VELMOR_KEY(web_root),
        VELMOR_KEY(web_pool_workers), VELMOR_KEY(web_max_concurrent),
        VELMOR_KEY(web_query_timeout_ms), VELMOR_KEY(ipc_query_timeout_ms),
        VELMOR_KEY(web_keep_alive),

        VELMOR_KEY(log_level), VELMOR_KEY(log_to_file), VELMOR_KEY(log_file_path),
        VELMOR_KEY(log_json_format),

        VELMOR_KEY(snapshot_path), VELMOR_KEY(decay_interval_seconds), VELMOR_KEY(decay_factor),
        VELMOR_KEY(compress_interval_seconds), VELMOR_KEY(min_importance_threshold),

        VELMOR_KEY(attention_window_seconds), VELMOR_KEY(attention_alert_threshold),
        VELMOR_KEY(attention_weight_rarity), VELMOR_KEY(attention_weight_confidence),
        VELMOR_KEY(attention_weight_rate), VELMOR_KEY(attention_weight_recency),

        VELMOR_KEY(inference_min_confidence), VELMOR_KEY(pattern_min_occurrences),
        VELMOR_KEY(pattern_window_seconds), VELMOR_KEY(contention_threshold),
        VELMOR_KEY(similarity_threshold), VELMOR_KEY(memory_path), VELMOR_KEY(reasoning_timeout_ms),
        VELMOR_KEY(learning_rate), VELMOR_KEY(learning_path),
        VELMOR_KEY(storage_promotion_interval_seconds), VELMOR_KEY(warm_storage_path),
        VELMOR_KEY(archive_storage_path), VELMOR_KEY(summarized_storage_path),

        VELMOR_KEY(api_token), VELMOR_KEY(auth_localhost_bypass), VELMOR_KEY(cors_origin),
        VELMOR_KEY(wal_max_mb), VELMOR_KEY(wal_checkpoint_interval),
        VELMOR_KEY(agent_ingestion_enabled), VELMOR_KEY(claim_attribution_window_ms),
        VELMOR_KEY(agent_claims_dir), VELMOR_KEY(agent_allowlist), VELMOR_KEY(ipc_auth_required),
        VELMOR_KEY(ipc_secret), VELMOR_KEY(pipe_path),

        VELMOR_KEY(intelligence_enabled), VELMOR_KEY(confidence_decay_rate_per_hour),
        VELMOR_KEY(confidence_minimum), VELMOR_KEY(confidence_reinforcement_boost),
        VELMOR_KEY(confidence_decay_window_hours), VELMOR_KEY(orchestrator_cycle_interval_ms),

        VELMOR_KEY(velmor_mode), VELMOR_KEY(quiet_on_battery), VELMOR_KEY(quiet_battery_threshold),
        VELMOR_KEY(quiet_on_idle_minutes), VELMOR_KEY(quiet_on_lid_close),
        VELMOR_KEY(max_pids_fd_sample), VELMOR_KEY(max_pids_fd_sample_quiet),
        VELMOR_KEY(wal_flush_interval_quiet_ms), VELMOR_KEY(intelligence_schedule_ms),

        {"privacy_mode", &set_privacy_mode},
        {"privacy_excluded_apps", &set_excluded_apps},
        VELMOR_PRIVACY_KEY("privacy_retention_days", retention_days),
        VELMOR_PRIVACY_KEY("privacy_max_file_edits", max_file_edits),
        VELMOR_PRIVACY_KEY("privacy_redact_paths", redact_file_paths),
        VELMOR_PRIVACY_KEY("privacy_email", email),
        VELMOR_PRIVACY_KEY("privacy_calendar", calendar),
        VELMOR_PRIVACY_KEY("privacy_browser", browser),
        VELMOR_PRIVACY_KEY("privacy_document", document),
        VELMOR_PRIVACY_KEY("privacy_communication", communication),
        VELMOR_PRIVACY_KEY("privacy_app_focus", app_focus),
        VELMOR_PRIVACY_KEY("privacy_file_activity", file_activity),
        VELMOR_PRIVACY_KEY("privacy_process_names", process_names),
        VELMOR_PRIVACY_KEY("privacy_fd_links", fd_links),
        VELMOR_PRIVACY_KEY("privacy_window_titles", window_titles),
        VELMOR_PRIVACY_KEY("privacy_url_content", url_content),
        VELMOR_PRIVACY_KEY("privacy_message_content", message_content),
        VELMOR_PRIVACY_KEY("privacy_consent", consent_given),
    };
    return table;
}

#undef VELMOR_KEY
#undef VELMOR_PRIVACY_KEY

// Short keys that a section stands in for; section and key match case-sensitively.
std::string_view section_key(std::string_view section, std::string_view key) {
    struct Alias { std::string_view section, short_key, full_key; };
    static constexpr Alias aliases[] = {
        {"darwin", "proc_poll_interval_ms", "darwin_proc_poll_interval_ms"},
        {"darwin", "fd_sampling", "darwin_fd_sampling"},
        {"darwin", "fd_poll_interval_ms", "darwin_fd_poll_interval_ms"},
        {"darwin", "fd_max_pids", "darwin_fd_max_pids"},
        {"darwin", "app_focus", "darwin_app_focus"},
        {"darwin", "app_focus_interval_ms", "darwin_app_focus_interval_ms"},
        {"darwin", "fsevents", "darwin_fsevents"},
        {"darwin", "fsevents_paths", "darwin_fsevents_paths"},
        {"darwin", "fsevents_debounce_ms", "darwin_fsevents_debounce_ms"},
        {"darwin", "git_local", "git_local_enabled"},
        {"windows", "proc_poll_interval_ms", "windows_proc_poll_interval_ms"},
        {"connectors", "macos_app_focus", "macos_app_focus_connector_enabled"},
        {"connectors", "calendar", "calendar_connector_enabled"},
        {"intelligence", "enabled", "intelligence_enabled"},
    };
    // Linear search over the alias table; a key with no matching alias, including a full key
    // inside a section or any key outside one, is returned unchanged, so [darwin] fd_sampling and
    // darwin_fd_sampling reach the same field.
    for (const auto& a : aliases) {
        if (a.section == section && a.short_key == key) return a.full_key;
    }
    // The returned view may refer to the caller's key, so it must be copied before that string
    // goes away, as read_file does.
    return key;
}

// Accepts "1", "true" and "yes" exactly; every other text, including "TRUE", is false.
bool env_bool(const char* value) {
    std::string_view v = value;
    return v == "1" || v == "true" || v == "yes";
}

template <typename T>
std::string number_text(T value) {
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    return ec == std::errc() ? std::string(buf, end) : std::string();
}

// Six digits after the point, as printf's %f would show it, but never localized.
std::string float_text(float value) {
    char buf[128];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 6);
    return ec == std::errc() ? std::string(buf, end) : std::string("nan");
}

const char* bool_text(bool value) { return value ? "true" : "false"; }

}  // namespace

// Strips spaces, tabs, CR and LF from both ends, so CRLF line endings leave no stray carriage
// return; an all-blank string becomes empty.
void VelmorConfig::trim(std::string& text) {
    constexpr const char* blanks = " \t\r\n";
    std::size_t b = text.find_first_not_of(blanks);
    if (b == std::string::npos) {
        text.clear();
        return;
    }
    std::size_t e = text.find_last_not_of(blanks);
    text = text.substr(b, e - b + 1);
}

// A key not in the table is ignored without a message, so a misspelled key changes nothing.
void VelmorConfig::set(const std::string& key, const std::string& value) {
    const auto& table = key_table();
    auto it = table.find(key);
    if (it != table.end()) it->second(*this, value);
}

// Both a refused file and an unopened one give false; callers that need to tell them apart use
// read_file.
bool VelmorConfig::load_file(const std::string& path) { return read_file(path) == FileStatus::LOADED; }

VelmorConfig::FileStatus VelmorConfig::read_file(const std::string& path) {
    auto refuse = [&path](const std::string& why) {
        Logger::log(LogLevel::ERROR, "Config", "Refusing configuration file " + util::log_safe(path) + ": " + why);
        return FileStatus::REFUSED;
    };
    // Without blocking: a FIFO with no writer must not hold the daemon up.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    // ENXIO, as opening a socket path gives, is refused as not a regular file; any other open
    // error, such as a missing file, is NOT_OPENED.
    if (fd < 0) return errno == ENXIO ? refuse("it is not a regular file") : FileStatus::NOT_OPENED;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        return FileStatus::NOT_OPENED;
    }
    if (S_ISDIR(st.st_mode)) {
        // A folder opens on Linux but yields no bytes; it is no configuration file.
        ::close(fd);
        return FileStatus::NOT_OPENED;
    }
    // Other non-regular kinds, such as a FIFO that the nonblocking open let through, are refused.
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return refuse("it is not a regular file");
    }
    // This first check uses the size that fstat reports; the read below catches a file that grows
    // after this point.
    if (static_cast<std::uint64_t>(st.st_size) > kMaxConfigFileBytes) {
        ::close(fd);
        return refuse("it is larger than 1 MiB");
    }
    // One byte more than its size: a file that grew since fstat is read on,
    // up to one byte past the cap, so growing past it is still caught.
    std::string text(static_cast<std::size_t>(st.st_size) + 1, '\0');
    ssize_t got = util::read_up_to(fd, text.data(), text.size());
    // A full buffer means the file holds more bytes than fstat reported. Example: st_size 100
    // gives a 101-byte buffer; reading all 101 bytes triggers a second read into a buffer grown to
    // the cap plus one. When st_size already equals the cap, the condition fails and the next
    // check refuses the file.
    if (got == static_cast<ssize_t>(text.size()) && text.size() <= kMaxConfigFileBytes) {
        text.resize(kMaxConfigFileBytes + 1);
        const ssize_t more = util::read_up_to(fd, text.data() + got, text.size() - static_cast<std::size_t>(got));
        got = more < 0 ? -1 : got + more;
    }
    ::close(fd);
    if (got < 0) return FileStatus::NOT_OPENED;
    if (static_cast<std::size_t>(got) > kMaxConfigFileBytes) return refuse("it is larger than 1 MiB");
    text.resize(static_cast<std::size_t>(got));

    std::string section;
    std::size_t start = 0;
    // Each line is split at LF; a last line without one is still handled.
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        // Everything after a '#' is dropped wherever it appears, so a value cannot contain '#'.
        if (auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
        trim(line);
        if (line.empty()) continue;
        // A trimmed line in brackets sets the section for the following lines; "[]" resets it to
        // empty, where no alias applies.
        if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
            section = line.substr(1, line.size() - 2);
            trim(section);
            continue;
        }
        // Lines without '=' are skipped; only the first '=' splits, so the value may itself
        // contain '='.
        auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string key = line.substr(0, eq);
        std::string value = line.substr(eq + 1);
        trim(key);
        // An empty value is still passed on: a text field becomes empty, a bool becomes false and
        // a number field stays as it was.
        trim(value);
        set(std::string(section_key(section, key)), value);
    }
    // Reported as loaded even when no line matched a key.
    return FileStatus::LOADED;
}

// Each variable overrides its field only when it is set; texts are copied as given, so a log_level
// from the environment is checked only by findings.
void VelmorConfig::apply_env() {
    if (const char* v = std::getenv("VELMOR_SOCKET")) socket_path = v;
    if (const char* v = std::getenv("VELMOR_API_TOKEN")) api_token = v;
    if (const char* v = std::getenv("VELMOR_IPC_SECRET")) ipc_secret = v;
    if (const char* v = std::getenv("VELMOR_TTL")) {
        // A VELMOR_TTL that does not convert leaves ttl_seconds as it was.
        if (auto ttl = config::parse_u64(v)) ttl_seconds = *ttl;
    }
    if (const char* v = std::getenv("VELMOR_WAL")) wal_path = v;
    // A set VELMOR_SIMULATE with any text other than the env_bool spellings turns simulation off
    // rather than leaving the field as it was.
    if (const char* v = std::getenv("VELMOR_SIMULATE")) force_simulation = env_bool(v);
    if (const char* v = std::getenv("VELMOR_LOG_LEVEL")) log_level = v;
    if (const char* v = std::getenv("VELMOR_LOG_FILE")) log_file_path = v;
    if (const char* v = std::getenv("VELMOR_LOG_JSON")) log_json_format = env_bool(v);
    if (const char* v = std::getenv("VELMOR_CONSUMER_BUILD")) {
        std::string_view s = v;
        // This variable only disables: "0", "no", "false" or an empty value leave web_enabled as
        // the file set it.
        if (!s.empty() && s != "0" && s != "no" && s != "false") web_enabled = false;
    }
    // Read last so that it decides over VELMOR_CONSUMER_BUILD.
    if (const char* v = std::getenv("VELMOR_WEB_ENABLED")) web_enabled = env_bool(v);
}

void VelmorConfig::print() const {
    // Text values come from the file or the environment: cut and escaped as
    // every other outside value in a log line.
    auto line = [](const std::string& text) { Logger::log(LogLevel::INFO, "Config", text); };
    line("socket_path: " + util::log_safe(socket_path));
    // Numbers go through to_chars and floats through fixed notation, so the output does not depend
    // on the locale.
    line("ttl_seconds: " + number_text(ttl_seconds));
    line("prune_interval: " + number_text(prune_interval));
    line("batch_size: " + number_text(batch_size));
    line("bpf_obj_dir: " + util::log_safe(bpf_obj_dir));
    line("ring_buf_sz: " + number_text(ring_buf_sz));
    line("thread_pool_size: " + number_text(thread_pool_size));
    line("wal_path: " + util::log_safe(wal_path));
    line(std::string("force_simulation: ") + bool_text(force_simulation));
    line("collector_backend: " + util::log_safe(collector_backend));
    line("darwin_proc_poll_interval_ms: " + number_text(darwin_proc_poll_interval_ms));
    line("windows_proc_poll_interval_ms: " + number_text(windows_proc_poll_interval_ms));
    line(std::string("web_enabled: ") + bool_text(web_enabled));
    line("web_bind: " + util::log_safe(web_bind));
    line("web_port: " + number_text(web_port));
    line("web_root: " + util::log_safe(web_root));
    line("snapshot_path: " + util::log_safe(snapshot_path));
    line("decay_interval_seconds: " + number_text(decay_interval_seconds));
    line("decay_factor: " + float_text(decay_factor));
    line("min_importance_threshold: " + float_text(min_importance_threshold));
    // A fixed text: it lists these keys whether or not any of them changed.
    line("inactive (require daemon restart): bpf_obj_dir, ring_buf_sz, socket_path, thread_pool_size, "
         "wal_path, web_bind, web_port, web_root");
}

}  // namespace velmor
