// The process-wide privacy manager: the one place every observation path asks
// what it may collect, keep and show. It keeps its own copy of the privacy
// settings record under one lock; every answer is taken from that copy. The
// record is seeded from the configuration and overlaid with privacy.json.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "config/privacy_config.h"
#include "logging/drop_tally.h"
#include "privacy/wipe_files.h"
#include "util/clock.h"

namespace velmor {

class PrivacyManager {
public:
    // Exact names (case as written); filled before any thread starts.
    static const std::unordered_set<std::string> DEFAULT_PRIVATE_APPS;
    static const std::unordered_set<std::string> DEFAULT_SEMI_PRIVATE_APPS;

    // A settings file larger than this is not read.
    static constexpr std::size_t kMaxSettingsBytes = 1 << 20;

    // Created on first use with the default settings (standard mode); lives
    // until process exit.
    static PrivacyManager& get_instance();

    PrivacyManager(const PrivacyManager&) = delete;
    PrivacyManager& operator=(const PrivacyManager&) = delete;

    // Replaces the whole record.
    void configure(const PrivacyConfig& config);
    // A copy, never a reference into the record.
    PrivacyConfig config() const;

    PrivacyMode mode() const;
    // Any number is kept, also one outside the four modes (it then matches none).
    void set_mode(PrivacyMode mode);

    bool is_paused() const;
    bool is_minimal() const;
    bool is_standard() const;
    bool is_full() const;

    bool should_collect_app_focus() const;
    bool should_collect_file_paths() const;
    bool should_collect_agent_claims() const;
    bool should_collect_process_details() const;
    bool should_collect_window_titles() const;
    bool should_collect_content() const;

    bool has_consent() const;
    // Consent given now (whole seconds of the clock's wall time), onboarding done.
    void grant_consent(const util::Clock& clock = util::SystemClock::instance());
    // Consent withdrawn and collection paused; the time and onboarding flag stay.
    void revoke_consent();

    // Writes the record as indented JSON (0600, in an owner-only folder), never
    // larger than load reads: compact when the indented text would be, and
    // without the oldest excluded applications, then categories, when even
    // that is (one WARN an hour with how many went). When the file at path was
    // found unusable by load, its old bytes are first kept beside it as
    // "<path>.bad-<UTC>". False, with an ERROR line and errno saying why, on
    // failure; the record stays as it is in memory for the next save.
    bool save(const std::string& path);
    // Saves to settings_path(); false (nothing written, errno ENOENT) when it
    // is empty.
    bool save();
    // Saves again when the last save failed (a full disk), so settings in
    // effect since reach the file once it can be written; true when nothing
    // waits to be saved.
    bool save_if_unsaved();
    // Logs the names dropped to fit the file that the hourly WARN held back,
    // once its hour has passed, or at once when `now` (shutdown).
    void report_drops(bool now = false);
    // Overlays the members present in the file on the record. False when the
    // file cannot be read or parsed, or cannot be held in memory (nothing
    // changed); ill-typed members are skipped with a WARN. Remembers path as
    // the settings path. Never throws.
    bool load(const std::string& path);
    // Where saves go: the path last given to load, else HOME + "/.velmor/privacy.json",
    // else empty.
    std::string settings_path() const;
    // Logs the mode ("Runtime mode: NAME", component "Privacy") and saves to
    // settings_path().
    void apply_privacy_runtime();

    // Whether nothing about the application may be observed. Allocates nothing.
    bool is_app_excluded(std::string_view name) const;
    // Explicit category, else the default tables' answer (never DEFAULT).
    AppCategory get_app_category(const std::string& name) const;
    void set_app_category(const std::string& name, AppCategory category);
    void clear_app_category(const std::string& name);
    // Remove every explicit category / excluded name not in keep (exact match);
    // return how many were removed.
    std::size_t prune_app_categories(const std::unordered_set<std::string>& keep);
    std::size_t prune_excluded_apps(const std::unordered_set<std::string>& keep);
    // "~" for HOME itself, "~/rest" for a path under HOME; anything else, and
    // everything while redaction is off or HOME is unset or empty, unchanged.
    // Pure text: the file system is not consulted.
    std::string redact_path(const std::string& path) const;

    // ---- wipes ----
    // Removes every data file and folder of the daemon: the fixed names under
    // HOME and each store's configured path in `configured` (see
    // complete_wipe_targets). "~/.velmor/wipe.pending" is written (synced)
    // before anything is removed; it is removed last, once everything went,
    // unless `keep_marker` (the caller still has in-memory state to clear and
    // removes it then). Goes on past failures and returns the paths it could
    // not remove (a marker that could not be written among them); with
    // failures the marker stays. Nothing happens without HOME. Two wipes never
    // overlap: a second waits; the settings lock is not held meanwhile, so
    // collection queries do not wait for the file work.
    std::vector<std::string> wipe_all_data(const privacy::WipeTargets& configured = {}, bool keep_marker = false);
    // Removes the fixed files under HOME older than the retention period.
    // Nothing calls it: retention is not enforced on its own.
    void wipe_old_data();

private:
    PrivacyManager() = default;

    bool save_locked(const std::string& path);
    bool load_locked(const std::string& path);
    std::string settings_path_locked() const;

    // Held for the whole of every operation, so each answer comes from one
    // consistent record. Callers may hold their own locks: this one is always
    // taken last.
    mutable std::mutex mutex_;
    // Serialises wipes; taken before mutex_, never while holding it.
    std::mutex wipe_mutex_;
    PrivacyConfig config_;
    // The path load was last given; saves go there so a changed setting is
    // read back at the next start.
    std::string loaded_path_;
    // A settings file that load could not use whole; kept as "<path>.bad-<UTC>"
    // before the first save replaces it.
    std::string unusable_path_;
    // Where the last save failed, until a save there succeeds.
    std::string unsaved_path_;
    // Trimming to fit repeats at every save while names keep being added.
    DropTally trim_drops_{3600ULL * 1'000'000'000ULL};
};

}  // namespace velmor
