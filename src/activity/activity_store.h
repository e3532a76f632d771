// The activity journal: which application was in front and when, which files
// were touched last, and a copy of every graded agent claim, persisted whole as
// activity.json. Collectors and claim ingestion write it; briefings, timelines,
// Recall, the web routes and claim corroboration read it.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "logging/log_throttle.h"

#include "util/clock.h"

namespace velmor::activity {

struct AppSession {
    std::string id;  // "sess-" + start; the open session shows as "sess-active"
    std::string app_name;
    std::string bundle_id;
    std::uint64_t start_ms = 0;
    std::uint64_t end_ms = 0;  // 0 while open
    bool operator==(const AppSession&) const = default;
};

struct FileEdit {
    std::string id;  // "file-" + time of the first touch
    std::string path;  // redacted
    std::string basename;
    std::uint64_t touched_ms = 0;
    bool operator==(const FileEdit&) const = default;
};

struct AgentClaimRecord {
    std::string id;
    std::string agent_id;
    std::string agent_session_id;
    std::string claim_type;
    std::string path;
    std::string grade;    // "REPORTED", "CORROBORATED" or "CONTRADICTED"
    std::string outcome;  // "SUCCESS", "FAILURE" or "UNKNOWN"
    std::uint64_t reported_at_ms = 0;
    bool operator==(const AgentClaimRecord&) const = default;
};

struct ActivityInventory {
    std::uint64_t session_count = 0;  // closed sessions, plus the open one
    std::uint64_t file_edit_count = 0;
    std::uint64_t agent_claim_count = 0;
    bool active = false;
    std::string store_path;
    std::vector<std::string> files;
};

class ActivityStore {
public:
    static constexpr std::uint64_t kRetentionMs = 604'800'000;  // 7 days
    static constexpr std::size_t kMaxFileEdits = 500;
    static constexpr std::size_t kMaxClaims = 500;
    static constexpr std::uint64_t kTouchSaveIntervalMs = 5000;
    // Seven days of a busy machine's journal stays far below this.
    static constexpr std::uint64_t kMaxFileBytes = 64ULL * 1024 * 1024;
    // A session as the journal writes it takes over 80 bytes, so no file of
    // ours holds more; a file that does is not one to trust, and would cost
    // the load more memory than the journal is allowed.
    static constexpr std::size_t kMaxLoadedSessions = kMaxFileBytes / 80;

    explicit ActivityStore(std::string path, const util::Clock& clock = util::SystemClock::instance());
    ActivityStore(const ActivityStore&) = delete;
    ActivityStore& operator=(const ActivityStore&) = delete;

    static std::uint64_t now_ms();

    // Reads the file when it is there. A file that cannot be used (malformed,
    // a link, not a regular file, larger than kMaxFileBytes) is kept aside once
    // as "<path>.bad" with a WARN and the journal starts empty; should that
    // rename fail, no save replaces the file.
    void load();
    void save();
    std::string export_json() const;

    // Times of 0 mean now.
    void record_app_focus(const std::string& app_name, const std::string& bundle_id, std::uint64_t time_ms = 0);
    void record_file_touch(const std::string& path, std::uint64_t time_ms = 0);
    void record_agent_claim(const AgentClaimRecord& record);
    // Whether the record was taken; the file is written when it was.
    bool import_session(const AppSession& session);
    bool import_file_edit(const FileEdit& edit);
    // The records taken. Memory only, the caller saves: a batch of thousands
    // writes the journal once instead of once per record.
    std::size_t import_sessions(const std::vector<AppSession>& sessions);
    std::size_t import_file_edits(const std::vector<FileEdit>& edits);
    void clear_all();  // memory only; the caller saves

    // Queries: copies, newest first where a time orders them.
    std::vector<AppSession> sessions_since(std::uint64_t since_ms) const;
    std::vector<AppSession> focus_summary_since(std::uint64_t since_ms, std::size_t limit) const;
    std::vector<FileEdit> file_edits_since(std::uint64_t since_ms, std::size_t limit) const;
    std::vector<FileEdit> recent_files_since(std::uint64_t since_ms, std::size_t limit) const;
    std::vector<AgentClaimRecord> agent_claims_since(std::uint64_t since_ms, std::size_t limit) const;
    std::vector<AppSession> all_sessions() const;
    std::vector<FileEdit> all_file_edits() const;
    std::vector<AgentClaimRecord> all_agent_claims() const;
    ActivityInventory inventory() const;
    // Whether a touch of the claimed file (same path, one path a "/"-suffix of
    // the other, or the same base name) lies within tolerance_ms of time_ms.
    bool has_matching_file_touch(const std::string& path, std::uint64_t time_ms, std::uint64_t tolerance_ms) const;

    const std::string& path() const { return path_; }

private:
    std::uint64_t current_ms() const;
    void save_unlocked();
    void set_aside(const std::string& problem);
    std::string export_json_unlocked() const;
    // Seven days against now for all three lists, 500 for edits and claims.
    void trim_all_unlocked();
    void trim_old_sessions(std::uint64_t cutoff_ms);
    void trim_old_claims_unlocked(std::uint64_t cutoff_ms);
    void trim_old_edits_unlocked(std::uint64_t cutoff_ms);
    void close_orphaned_open_sessions_unlocked(std::uint64_t time_ms);
    bool import_session_unlocked(const AppSession& session);
    bool import_file_edit_unlocked(const FileEdit& edit);
    void rehydrate_open_sessions_unlocked();
    std::vector<AppSession> sessions_since_unlocked(std::uint64_t since_ms) const;
    bool has_open() const { return !open_name_.empty(); }

    const std::string path_;
    const util::Clock& clock_;
    mutable std::mutex mutex_;
    std::vector<AppSession> sessions_;
    std::vector<FileEdit> edits_;
    std::vector<AgentClaimRecord> claims_;
    std::string open_name_;
    std::string open_bundle_;
    std::uint64_t open_start_ = 0;
    std::uint64_t last_touch_save_ms_ = 0;
    bool aside_pending_ = false;  // an unusable file is still at path_
    // A full or read-only disk fails every save; one line a minute says so.
    LogThrottle write_failure_log_;
};

}  // namespace velmor::activity
