// The activity journal: which application was in front and when, which files
// were touched last, and a copy of every graded agent claim, persisted whole as
// activity.json. Collectors and claim ingestion write it; briefings, timelines,
// Recall, the web routes and claim corroboration read it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "activity/journal_layout.h"
#include "activity/journal_records.h"
#include "activity/session_list.h"
#include "logging/drop_tally.h"
#include "logging/log_throttle.h"
#include "util/clock.h"

namespace velmor::activity {

class ActivityStore {
public:
    static constexpr std::uint64_t kRetentionMs = 604'800'000;  // 7 days
    static constexpr std::size_t kMaxFileEdits = 500;
    static constexpr std::size_t kMaxClaims = 500;
    static constexpr std::uint64_t kTouchSaveIntervalMs = 5000;
    // Seven days of a busy machine's journal stays far below this. The writer
    // drops the oldest records rather than write a larger file, and the
    // loader reads none.
    static constexpr std::uint64_t kMaxFileBytes = 64ULL * 1024 * 1024;
    // No file a writer of the journal produced holds more sessions than its
    // smallest record fits into the cap; a file that does is not one to
    // trust, and would cost the load more memory than the journal is allowed.
    static constexpr std::size_t kMaxLoadedSessions = kMaxFileBytes / journal_layout::kSmallestSessionBytes;
    // Records an import merges under one hold of the mutex: a reader waits
    // for one batch, never for the whole import.
    static constexpr std::size_t kImportBatch = 1024;

    // max_file_bytes bounds what is written and read; tests give a small one.
    explicit ActivityStore(std::string path, const util::Clock& clock = util::SystemClock::instance(),
                           std::uint64_t max_file_bytes = kMaxFileBytes);
    // Reports the records dropped to fit the file that no WARN has counted yet.
    ~ActivityStore();
    ActivityStore(const ActivityStore&) = delete;
    ActivityStore& operator=(const ActivityStore&) = delete;

    static std::uint64_t now_ms();

    // Reads the file when it is there. A file that cannot be used (malformed,
    // a link, not a regular file, larger than the cap) is kept aside once as
    // "<path>.bad-<UTC>" with a WARN, one that could not be read for want of memory
    // likewise with an ERROR, and the journal starts empty; should that rename
    // fail, no save replaces the file. What would not fit the cap once written
    // back (ids and bundle ids added) loses its oldest records here, with a
    // WARN, so the next start reads what this one writes.
    void load();
    // Writes the file now. The text is built under the mutex; the write
    // happens after it is released, and never puts an older text over a newer.
    // True once the file holds what the journal held at the call (this write,
    // or a later one that holds it too); false, errno set, when it could not
    // be written: the records stay in memory for the next save.
    bool save();
    std::string export_json() const;
    // Logs the records dropped to fit the file that the throttled WARN held
    // back, once its window has passed, or at once when `now` (shutdown).
    void report_drops(bool now = false);

    // Times of 0 mean now.
    void record_app_focus(const std::string& app_name, const std::string& bundle_id, std::uint64_t time_ms = 0);
    void record_file_touch(const std::string& path, std::uint64_t time_ms = 0);
    void record_agent_claim(const AgentClaimRecord& record);
    // What an import made of a document's records. A record is kept when the
    // journal holds it once the import is written: the record it updated or
    // added, which no later record of the same document updated again, and
    // which the fit to the file's size left in place.
    enum class NotKept : std::uint8_t {
        refused,      // no application name or start (a session), no path or time (an edit)
        repeated,     // a later record of the document is the same record
        removed,      // a change made while the import ran removed it
        over_limit,   // dropped with the oldest records to fit the file's size limit
        unsaved,      // held in memory only: the file could not be written
    };
    struct NotKeptRecord {
        std::size_t index = 0;  // in the document's list
        NotKept reason = NotKept::refused;
        std::size_t same_as = 0;  // repeated: the later record it is
    };
    struct ImportedList {
        std::size_t kept = 0;
        std::vector<NotKeptRecord> not_kept;  // in the list's order
    };
    struct ImportOutcome {
        ImportedList sessions;
        ImportedList edits;
        // The errno of a write that failed, 0 when the file holds the import:
        // a record is kept only once it is on disk, so after a failed write
        // every record the journal took is `unsaved`, none kept.
        int save_error = 0;
    };
    // Merges a document's sessions and edits kImportBatch records at a time,
    // then fits the journal to its size and writes it; what it took stays in
    // memory when the write fails, for the next save. A record updates the
    // one it is: for a session, the holder of its id when that has the same
    // application and start, else the journal's open session when it is that
    // one (which stays open), else the first with that application and start;
    // for an edit, the holder of its id when that has the same path, else the
    // first with that path. The record updated keeps its id, the later of the
    // two ends (an open one stays open) and the later touch, so an older copy
    // never rolls it back. Any other is added, under its own id when no
    // record holds it, else under a fresh one; no record is ever written over
    // by another. An open session older than the journal's is kept closed at
    // the open one's start.
    ImportOutcome import_records(const std::vector<AppSession>& sessions, const std::vector<FileEdit>& edits);
    // One record, as import_records: whether the journal kept it (on disk).
    bool import_session(const AppSession& session);
    bool import_file_edit(const FileEdit& edit);
    // The merge alone, memory only: the records the journal holds from them,
    // before any fit. A caller that merges thousands saves once afterwards.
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
    // The sessions sessions_since would copy, in its order, lent to `read`
    // under the mutex instead: a week of a busy machine is a hundred thousand
    // sessions, and the timeline reads each once. `read` must be short and
    // must not call back into the journal.
    void read_sessions_since(std::uint64_t since_ms,
                             const std::function<void(const std::vector<const AppSession*>&)>& read) const;
    std::vector<FileEdit> all_file_edits() const;
    std::vector<AgentClaimRecord> all_agent_claims() const;
    ActivityInventory inventory() const;
    // Whether a touch of the claimed file (same path, one path a "/"-suffix of
    // the other, or the same base name) lies within tolerance_ms of time_ms.
    bool has_matching_file_touch(const std::string& path, std::uint64_t time_ms, std::uint64_t tolerance_ms) const;

    const std::string& path() const { return path_; }
    std::uint64_t max_file_bytes() const { return max_file_bytes_; }

private:
    // A text to write, and its place in the order the texts were built in.
    struct PendingSave {
        std::string text;
        std::uint64_t generation = 0;  // 0: nothing to write
        int error = 0;                 // why no text could be built (generation 0)
    };

    std::uint64_t current_ms() const;
    // Takes the mutex; a thread that has to wait says so, so that an import
    // between two batches lets it in first.
    std::unique_lock<std::mutex> lock() const;
    // Fits the journal to the cap and builds its text, in `room` when given
    // (see room_for_text); write_out writes it once the mutex is released.
    PendingSave save_unlocked(std::string room = {});
    // Memory for the text as the journal stands, made ready outside the
    // mutex: touching tens of megabytes of fresh pages can take longer than
    // writing the text into them, and readers would wait for it.
    std::string room_for_text() const;
    // Whether the file holds the text (or a later one); false, errno set, when not.
    bool write_out(PendingSave&& pending);
    void set_aside(const std::string& problem);
    void set_aside_unread(const std::string& problem);
    std::string export_json_unlocked(std::string room = {}) const;
    std::uint64_t written_bytes_unlocked() const;
    // Drops the oldest records until the file fits max_file_bytes_; one WARN
    // a minute tells how many went.
    void fit_to_cap_unlocked();
    // A file the load could not take whole stays where it is until the next
    // save, which first keeps it as "<path>.bad-<UTC>".
    void keep_aside_at_next_save(std::uint64_t not_as_written);
    // Seven days against now for all three lists, 500 for edits and claims.
    void trim_all_unlocked();
    void trim_old_sessions(std::uint64_t cutoff_ms);
    void trim_old_claims_unlocked(std::uint64_t cutoff_ms);
    void trim_old_edits_unlocked(std::uint64_t cutoff_ms);
    void close_orphaned_open_sessions_unlocked(std::uint64_t time_ms);
    void close_open_session_unlocked(std::uint64_t end_ms);
    struct EditIndex;
    struct ImportRun;
    // One record merged: false when refused.
    bool import_session_unlocked(const AppSession& session, ImportRun& run);
    bool import_file_edit_unlocked(const FileEdit& edit, ImportRun& run);
    // Merges the run batch by batch, each under one hold of the mutex.
    void merge(ImportRun& run);
    // The run's index of the file edits, rebuilt when another change reached
    // the list since the run last used it.
    EditIndex& current_index_unlocked(ImportRun& run);
    // Merges, then counts what the journal holds; `write` fits it and writes
    // it, and then counts only what reached the file.
    ImportOutcome run_import(ImportRun& run, bool write);
    // The id of the record that holds an imported one now, empty when none
    // does: the holder of its own id when that is still the same record, else
    // the first with its application and start (a session) or path (an edit).
    // The view is of the journal's own id, valid while the journal does not change.
    std::string_view session_holder_unlocked(const AppSession& session) const;
    std::string_view edit_holder_unlocked(const FileEdit& edit, const EditIndex& index) const;
    void rehydrate_open_sessions_unlocked(std::vector<AppSession>& sessions);
    void make_edit_ids_unique_unlocked();
    // The sessions since a time, newest first; `open` holds the open session
    // when it is one of them.
    std::vector<const AppSession*> sessions_since_unlocked(std::uint64_t since_ms, AppSession& open) const;
    bool has_open() const { return !open_name_.empty(); }

    const std::string path_;
    const util::Clock& clock_;
    const std::uint64_t max_file_bytes_;
    const std::size_t max_loaded_sessions_;
    mutable std::mutex mutex_;
    mutable std::atomic<int> waiting_{0};
    SessionList sessions_;  // closed ones
    std::vector<FileEdit> edits_;
    store_detail::SuffixHints edit_suffixes_{SessionList::kMaxSuffixHints};
    // Counts the changes to edits_ made other than by the import under way,
    // which keeps its own index of the list only while nothing else did.
    std::uint64_t edit_list_changes_ = 0;
    std::vector<AgentClaimRecord> claims_;
    std::string open_name_;
    std::string open_bundle_;
    std::uint64_t open_start_ = 0;
    std::uint64_t last_touch_save_ms_ = 0;
    // Only a focus report at time 0 can add a closed session that is still
    // open; until one does, there is nothing to close.
    bool list_may_hold_open_ = false;
    std::uint64_t built_generation_ = 0;
    DropTally fit_drops_;  // sessions, file edits, agent claims

    // The file's side, in the order texts reach it: held while one is written.
    std::mutex write_mutex_;
    std::uint64_t written_generation_ = 0;
    bool aside_pending_ = false;  // an unusable file is still at path_
    // A full or read-only disk fails every save; one line a minute says so.
    LogThrottle write_failure_log_;
};

}  // namespace velmor::activity
