// Imports into the activity journal: a document's sessions and edits merged a
// batch at a time, then counted as the journal holds them once the import is
// written. Ids are times ("sess-<ms>", "file-<ms>"), so two machines' records
// can share one; an id therefore names a record only together with what makes
// it that record (its application and start, or its path), and a record whose
// id another holds is added beside it, never written over it.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "activity/activity_store.h"
#include "activity/keyed_hash.h"
#include "activity/store_detail.h"
#include "util/paths.h"

namespace velmor::activity {

using store_detail::kOpenId;

// A batch's lookups into the file edits: by id (unique in the journal), and
// by path (the first holder in list order, as a path may repeat). An update
// keeps an edit's id and path, and an edit added comes last, so neither entry
// of a record ever moves while the index is current.
struct ActivityStore::EditIndex {
    std::unordered_map<std::string, std::size_t, KeyedHash> by_id;
    std::unordered_map<std::string, std::size_t, KeyedHash> by_path;

    explicit EditIndex(const std::vector<FileEdit>& edits) {
        by_id.reserve(edits.size());
        by_path.reserve(edits.size());
        for (std::size_t i = 0; i < edits.size(); ++i) add(edits[i], i);
    }
    std::size_t holder(const std::string& id) const {
        const auto it = by_id.find(id);
        return it == by_id.end() ? SessionList::npos : it->second;
    }
    std::size_t first_with_path(const std::string& path) const {
        const auto it = by_path.find(path);
        return it == by_path.end() ? SessionList::npos : it->second;
    }
    void add(const FileEdit& e, std::size_t at) {
        by_id.try_emplace(e.id, at);
        by_path.try_emplace(e.path, at);
    }
};

// One import under way: the document's records, and which of them the merge
// took (the others were refused).
struct ActivityStore::ImportRun {
    const std::vector<AppSession>& sessions;
    const std::vector<FileEdit>& edits;
    std::vector<char> session_taken;
    std::vector<char> edit_taken;
    // Built once and kept up to date by the import itself; rebuilt only when
    // another change reached the list between two batches, so a large import
    // into a large list costs one pass over the list, not one per batch.
    std::unique_ptr<EditIndex> index;
    std::uint64_t indexed_changes = 0;
    // The next suffix to try for every base this import found taken: no more
    // bases than the document has records, so however many bases it cycles
    // over, each costs one search, not one per record.
    store_detail::SuffixHints session_suffixes;
    store_detail::SuffixHints edit_suffixes;
    // The latest end a closed copy gave the journal's open session: should a
    // later record of the document close that session, it ends no earlier,
    // as it would had the records come the other way round.
    std::string copy_app;
    std::uint64_t copy_start = 0;
    std::uint64_t copy_end = 0;

    ImportRun(const std::vector<AppSession>& s, const std::vector<FileEdit>& e)
        : sessions(s), edits(e), session_taken(s.size()), edit_taken(e.size()) {}
};

namespace {

// After a batch, the threads that queued for the mutex while it ran get it
// before the next batch does (bounded, so a stream of readers cannot stall
// the import).
void let_waiting_in(const std::atomic<int>& waiting) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(5);
    while (waiting.load(std::memory_order_relaxed) > 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::yield();
}

using NotKept = ActivityStore::NotKept;
using NotKeptRecord = ActivityStore::NotKeptRecord;
using ImportedList = ActivityStore::ImportedList;

// Where each record of a list ended up, given `held` (a view of the id of
// the journal record that holds it now, empty when none does): two records
// held by one journal record are one record, which the later of them made
// what it is. The views are of the journal's own ids, so one record's view
// always has the same address; they stay valid while the journal does not
// change.
template <class Held>
void account(const std::vector<char>& taken, Held held, std::vector<std::string_view>& holders, ImportedList& out) {
    const std::size_t count = taken.size();
    holders.assign(count, std::string_view());
    std::vector<std::pair<const char*, std::size_t>> by_holder;
    by_holder.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        if (!taken[i]) {
            out.not_kept.push_back({i, NotKept::refused, 0});
            continue;
        }
        holders[i] = held(i);
        if (holders[i].empty()) {
            out.not_kept.push_back({i, NotKept::removed, 0});
            continue;
        }
        by_holder.emplace_back(holders[i].data(), i);
    }
    std::sort(by_holder.begin(), by_holder.end());
    // Within a run of one holder, the last record is the one kept.
    for (std::size_t k = 0; k < by_holder.size();) {
        std::size_t end = k + 1;
        while (end < by_holder.size() && by_holder[end].first == by_holder[k].first) ++end;
        const std::size_t last = by_holder[end - 1].second;
        for (; k + 1 < end; ++k) {
            out.not_kept.push_back({by_holder[k].second, NotKept::repeated, last});
            holders[by_holder[k].second] = std::string_view();
        }
        k = end;
    }
}

// The views made copies of their own, for a change of the journal to come.
void own(std::vector<std::string_view>& views, std::vector<std::string>& owned) {
    owned.assign(views.begin(), views.end());
    for (std::size_t i = 0; i < views.size(); ++i) views[i] = owned[i];
}

bool by_index(const NotKeptRecord& a, const NotKeptRecord& b) { return a.index < b.index; }

// The records counted, and, when the fit may have dropped some (`still_held`
// given), the ones it did.
template <class StillHeld>
void account_fit(const std::vector<std::string_view>& holders, const StillHeld* still_held, ImportedList& out) {
    for (std::size_t i = 0; i < holders.size(); ++i) {
        if (holders[i].empty()) continue;
        if (still_held == nullptr || (*still_held)(holders[i])) {
            ++out.kept;
        } else {
            out.not_kept.push_back({i, NotKept::over_limit, 0});
        }
    }
    std::sort(out.not_kept.begin(), out.not_kept.end(), by_index);
}

// After a write that failed, the records counted as kept are in memory only:
// each is named as such, and none is counted.
void account_unsaved(std::size_t given, ImportedList& out) {
    if (out.kept == 0) return;
    std::vector<char> named(given, 0);
    for (const NotKeptRecord& n : out.not_kept) named[n.index] = 1;
    for (std::size_t i = 0; i < given; ++i) {
        if (!named[i]) out.not_kept.push_back({i, NotKept::unsaved, 0});
    }
    out.kept = 0;
    std::sort(out.not_kept.begin(), out.not_kept.end(), by_index);
}

}  // namespace

bool ActivityStore::import_session(const AppSession& session) {
    return import_records({session}, {}).sessions.kept == 1;
}

bool ActivityStore::import_file_edit(const FileEdit& edit) { return import_records({}, {edit}).edits.kept == 1; }

ActivityStore::ImportOutcome ActivityStore::import_records(const std::vector<AppSession>& sessions,
                                                           const std::vector<FileEdit>& edits) {
    ImportRun run(sessions, edits);
    return run_import(run, true);
}

std::size_t ActivityStore::import_sessions(const std::vector<AppSession>& sessions) {
    static const std::vector<FileEdit> kNoEdits;
    ImportRun run(sessions, kNoEdits);
    return run_import(run, false).sessions.kept;
}

std::size_t ActivityStore::import_file_edits(const std::vector<FileEdit>& edits) {
    static const std::vector<AppSession> kNoSessions;
    ImportRun run(kNoSessions, edits);
    return run_import(run, false).edits.kept;
}

ActivityStore::ImportOutcome ActivityStore::run_import(ImportRun& run, bool write) {
    merge(run);
    const auto any = [](const std::vector<char>& taken) {
        return std::find(taken.begin(), taken.end(), 1) != taken.end();
    };
    // A document of refused records changes nothing, so nothing is written.
    write = write && (any(run.session_taken) || any(run.edit_taken));
    std::string room = write ? room_for_text() : std::string();
    ImportOutcome out;
    PendingSave pending;
    {
        auto lk = lock();
        // Counted in the same hold of the mutex as the fit and the text it
        // leads to: what the reply counts is what the file holds.
        std::vector<std::string_view> session_holders, edit_holders;
        account(run.session_taken, [&](std::size_t i) { return session_holder_unlocked(run.sessions[i]); },
                session_holders, out.sessions);
        if (!run.edits.empty()) {
            const EditIndex& index = current_index_unlocked(run);
            account(run.edit_taken, [&](std::size_t i) { return edit_holder_unlocked(run.edits[i], index); },
                    edit_holders, out.edits);
        }
        const bool may_drop = write && written_bytes_unlocked() > max_file_bytes_;
        std::vector<std::string> owned_sessions, owned_edits;
        if (may_drop) {
            own(session_holders, owned_sessions);
            own(edit_holders, owned_edits);
        }
        if (write) pending = save_unlocked(std::move(room));
        const auto session_held = [&](std::string_view id) {
            return id == kOpenId ? has_open() : sessions_.has_id(std::string(id));
        };
        account_fit(session_holders, may_drop ? &session_held : nullptr, out.sessions);
        std::unordered_set<std::string_view, KeyedHash> edit_ids;
        if (may_drop) {
            edit_ids.reserve(edits_.size());
            for (const FileEdit& e : edits_) edit_ids.insert(e.id);
        }
        const auto edit_held = [&](std::string_view id) { return edit_ids.count(id) != 0; };
        account_fit(edit_holders, may_drop ? &edit_held : nullptr, out.edits);
    }
    if (!write_out(std::move(pending))) {
        out.save_error = errno != 0 ? errno : EIO;
        account_unsaved(run.sessions.size(), out.sessions);
        account_unsaved(run.edits.size(), out.edits);
    }
    if (write) report_drops();
    return out;
}

void ActivityStore::merge(ImportRun& run) {
    const std::size_t sessions = run.sessions.size(), edits = run.edits.size();
    std::size_t s = 0, e = 0;
    while (s < sessions || e < edits) {
        {
            std::lock_guard lk(mutex_);
            const std::size_t s_to = std::min(sessions, s + kImportBatch);
            const std::size_t e_to = std::min(edits, e + (kImportBatch - (s_to - s)));
            for (; s < s_to; ++s) run.session_taken[s] = import_session_unlocked(run.sessions[s], run) ? 1 : 0;
            if (e < e_to) {
                current_index_unlocked(run);
                for (; e < e_to; ++e) run.edit_taken[e] = import_file_edit_unlocked(run.edits[e], run) ? 1 : 0;
                // Another import's index of the list is out of date now.
                run.indexed_changes = ++edit_list_changes_;
            }
        }
        if (s < sessions || e < edits) let_waiting_in(waiting_);
    }
}

// The record the merge made of it: the holder of its own id when that is
// still what it is, else the first with its application and start (or path),
// which is the one the merge updated or the one it added.
ActivityStore::EditIndex& ActivityStore::current_index_unlocked(ImportRun& run) {
    if (!run.index || run.indexed_changes != edit_list_changes_) {
        run.index.reset();
        run.index = std::make_unique<EditIndex>(edits_);
        run.indexed_changes = edit_list_changes_;
    }
    return *run.index;
}

std::string_view ActivityStore::session_holder_unlocked(const AppSession& s) const {
    const auto is_open = [&] { return has_open() && open_name_ == s.app_name && open_start_ == s.start_ms; };
    if (!s.id.empty() && s.id != kOpenId) {
        if (const std::size_t at = sessions_.find_id(s.id); at != SessionList::npos) {
            const AppSession& held = sessions_.sessions()[at];
            if (held.app_name == s.app_name && held.start_ms == s.start_ms) return held.id;
        }
    }
    if (is_open()) return kOpenId;
    const std::size_t at = sessions_.find_app_start(s.app_name, s.start_ms);
    return at == SessionList::npos ? std::string_view() : std::string_view(sessions_.sessions()[at].id);
}

std::string_view ActivityStore::edit_holder_unlocked(const FileEdit& e, const EditIndex& index) const {
    if (!e.id.empty()) {
        if (const std::size_t at = index.holder(e.id); at != SessionList::npos && edits_[at].path == e.path)
            return edits_[at].id;
    }
    const std::size_t at = index.first_with_path(e.path);
    return at == SessionList::npos ? std::string_view() : std::string_view(edits_[at].id);
}

bool ActivityStore::import_session_unlocked(const AppSession& session, ImportRun& run) {
    if (session.app_name.empty() || session.start_ms == 0) return false;
    // "sess-active" names the open session wherever it is listed; a record
    // given it is treated as one given no id.
    const bool own_id = !session.id.empty() && session.id != kOpenId;
    const auto base = [&] { return "sess-" + std::to_string(session.start_ms); };
    const auto is_open = [&] { return has_open() && open_name_ == session.app_name && open_start_ == session.start_ms; };
    if (session.end_ms == 0) {
        close_orphaned_open_sessions_unlocked(session.start_ms);
        if (is_open()) {
            open_bundle_ = session.bundle_id;
            return true;
        }
        // Closed since it was exported: the journal knows its end.
        if (const std::size_t at = sessions_.find_app_start(session.app_name, session.start_ms);
            at != SessionList::npos) {
            return true;
        }
        if (!has_open() || open_start_ < session.start_ms) {
            if (has_open() && open_start_ != 0) {
                const bool copied = run.copy_end != 0 && run.copy_app == open_name_ && run.copy_start == open_start_;
                close_open_session_unlocked(copied ? std::max(session.start_ms, run.copy_end) : session.start_ms);
            }
            open_name_ = session.app_name;
            open_bundle_ = session.bundle_id;
            open_start_ = session.start_ms;
            return true;
        }
        // Older than the journal's open session (or as old, another
        // application): it ended when that one began, as a focus change would
        // have closed it.
        AppSession closed = session;
        closed.end_ms = open_start_ > session.start_ms ? open_start_ : session.start_ms + 1;
        closed.id = sessions_.unique_id(own_id ? session.id : base(), run.session_suffixes);
        sessions_.push_back(std::move(closed));
        return true;
    }
    // The holder of the id is this record only when it began as this one did.
    std::size_t at = SessionList::npos;
    const std::size_t holder = own_id ? sessions_.find_id(session.id) : SessionList::npos;
    if (holder != SessionList::npos) {
        const AppSession& held = sessions_.sessions()[holder];
        if (held.app_name == session.app_name && held.start_ms == session.start_ms) at = holder;
    }
    if (at == SessionList::npos && is_open()) {
        // A closed copy of the session this machine still watches: the same
        // record, which stays open.
        open_bundle_ = session.bundle_id;
        if (run.copy_app != open_name_ || run.copy_start != open_start_) {
            run.copy_app = open_name_;
            run.copy_start = open_start_;
            run.copy_end = 0;
        }
        run.copy_end = std::max(run.copy_end, session.end_ms);
        return true;
    }
    if (at == SessionList::npos) at = sessions_.find_app_start(session.app_name, session.start_ms);
    if (at != SessionList::npos) {
        const AppSession& held = sessions_.sessions()[at];
        AppSession copy = session;
        copy.id = held.id;
        // An older copy never takes an end back; a session the journal still
        // holds open stays open.
        copy.end_ms = held.end_ms == 0 ? 0 : std::max(held.end_ms, session.end_ms);
        sessions_.replace(at, std::move(copy));
        return true;
    }
    AppSession copy = session;
    // Another record holds the id: it stays that record's.
    if (!own_id || holder != SessionList::npos)
        copy.id = sessions_.unique_id(own_id ? session.id : base(), run.session_suffixes, own_id);
    sessions_.push_back(std::move(copy), true);
    return true;
}

bool ActivityStore::import_file_edit_unlocked(const FileEdit& edit, ImportRun& run) {
    if (edit.path.empty() || edit.touched_ms == 0) return false;
    EditIndex& index = *run.index;
    FileEdit copy = edit;
    if (copy.basename.empty()) copy.basename = util::base_name(copy.path);
    const bool own_id = !copy.id.empty();
    // The holder of the id is this record only when it is of the same path.
    std::size_t at = SessionList::npos;
    const std::size_t holder = own_id ? index.holder(copy.id) : SessionList::npos;
    if (holder != SessionList::npos && edits_[holder].path == copy.path) at = holder;
    if (at == SessionList::npos) at = index.first_with_path(copy.path);
    if (at != SessionList::npos) {
        FileEdit& held = edits_[at];
        copy.id = held.id;
        copy.touched_ms = std::max(held.touched_ms, copy.touched_ms);
        // Its id and path stay, and with them its place in the index.
        held = std::move(copy);
        return true;
    }
    // Another record holds the id: it stays that record's.
    if (!own_id || holder != SessionList::npos) {
        const auto taken = [&](const std::string& candidate) { return index.by_id.count(candidate) != 0; };
        copy.id = run.edit_suffixes.free_id(own_id ? copy.id : "file-" + std::to_string(copy.touched_ms), taken, own_id);
    }
    at = edits_.size();
    edits_.push_back(std::move(copy));
    index.add(edits_[at], at);
    return true;
}

}  // namespace velmor::activity
