// The activity journal's records; see activity_store.h. One mutex guards them,
// held over each change and each query; a change's save takes it again to
// build the text, and the file is written without it (journal_file.cpp). The
// privacy manager is only ever asked after the journal's mutex (journal lock,
// then privacy lock), never the other way.
#include "activity/activity_store.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>

#include "activity/keyed_hash.h"
#include "activity/store_detail.h"
#include "privacy/privacy_manager.h"
#include "util/paths.h"

namespace velmor::activity {

using store_detail::keep_newest;
using store_detail::kOpenId;
using store_detail::minus_floor;

// The session cap is the file limit divided by the smallest size a session can take in the file; a
// limit smaller than one such session gives a cap of zero.
ActivityStore::ActivityStore(std::string path, const util::Clock& clock, std::uint64_t max_file_bytes)
    : path_(std::move(path)),
      clock_(clock),
      max_file_bytes_(max_file_bytes),
      max_loaded_sessions_(static_cast<std::size_t>(max_file_bytes / journal_layout::kSmallestSessionBytes)) {}

ActivityStore::~ActivityStore() { report_drops(true); }

// Reads the system clock, not the injected clock_, so a test with a fake clock sees real time here
// but fake time in current_ms.
std::uint64_t ActivityStore::now_ms() { return util::SystemClock::instance().now_ns() / 1'000'000ULL; }

std::uint64_t ActivityStore::current_ms() const { return clock_.now_ns() / 1'000'000ULL; }

// Tries the lock first and counts itself in waiting_ only when it has to block, so waiting_ is the
// number of threads blocked at that moment; relaxed ordering is enough for a plain count.
std::unique_lock<std::mutex> ActivityStore::lock() const {
    std::unique_lock lk(mutex_, std::try_to_lock);
    if (!lk.owns_lock()) {
        waiting_.fetch_add(1, std::memory_order_relaxed);
        lk.lock();
        waiting_.fetch_sub(1, std::memory_order_relaxed);
    }
    return lk;
}

// ---------------------------------------------------------------- trimming

void ActivityStore::trim_old_sessions(std::uint64_t cutoff_ms) {
    const std::uint64_t now = current_ms();
    // A session still open in the list (end 0) is measured by now, so it never falls before a
    // cutoff taken back from now.
    sessions_.erase_if([&](const AppSession& s) { return (s.end_ms != 0 ? s.end_ms : now) < cutoff_ms; });
}

void ActivityStore::trim_old_edits_unlocked(std::uint64_t cutoff_ms) {
    // Bumped on every trim, whether or not anything was removed.
    ++edit_list_changes_;
    std::erase_if(edits_, [&](const FileEdit& e) { return e.touched_ms < cutoff_ms; });
    // After the age cut the list is also capped at kMaxFileEdits, keeping the latest touches.
    keep_newest(edits_, kMaxFileEdits, [](const FileEdit& e) { return e.touched_ms; });
}

void ActivityStore::trim_old_claims_unlocked(std::uint64_t cutoff_ms) {
    std::erase_if(claims_, [&](const AgentClaimRecord& c) { return c.reported_at_ms < cutoff_ms; });
    keep_newest(claims_, kMaxClaims, [](const AgentClaimRecord& c) { return c.reported_at_ms; });
}

void ActivityStore::trim_all_unlocked() {
    const std::uint64_t cutoff = minus_floor(current_ms(), kRetentionMs);
    trim_old_sessions(cutoff);
    trim_old_edits_unlocked(cutoff);
    trim_old_claims_unlocked(cutoff);
}

// The flag lets most calls skip the scan; only close_open_session_unlocked with end 0 sets it.
void ActivityStore::close_orphaned_open_sessions_unlocked(std::uint64_t time_ms) {
    if (!list_may_hold_open_) return;
    list_may_hold_open_ = false;
    const auto& list = sessions_.sessions();
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (list[i].end_ms != 0) continue;
        AppSession s = list[i];
        // The end is always after the start: start 500 and time 400 give end 501.
        s.end_ms = s.start_ms < time_ms ? time_ms : s.start_ms + 1;
        // An entry with no id or the open-session placeholder id gets a unique id built from its
        // start.
        if (s.id.empty() || s.id == kOpenId) s.id = sessions_.unique_id("sess-" + std::to_string(s.start_ms));
        sessions_.replace(i, std::move(s));
    }
}

void ActivityStore::close_open_session_unlocked(std::uint64_t end_ms) {
    // Pushed with end_ms as given; an end of 0 leaves an open entry in the list, hence the flag.
    sessions_.push_back({sessions_.unique_id("sess-" + std::to_string(open_start_)), open_name_, open_bundle_,
                         open_start_, end_ms});
    if (end_ms == 0) list_may_hold_open_ = true;
}

// ---------------------------------------------------------------- recorders

// Each change is made under one hold of the mutex and saved by save() after
// it: the text save() builds holds this change and any made since.

void ActivityStore::record_app_focus(const std::string& app_name, const std::string& bundle_id, std::uint64_t time_ms) {
    // Privacy is checked before taking the journal lock, which keeps the journal-then-privacy
    // order.
    if (app_name.empty()) return;
    {
        const auto& pm = PrivacyManager::get_instance();
        if (pm.is_app_excluded(app_name) || !pm.should_collect_app_focus()) return;
    }
    {
        auto lk = lock();
        if (time_ms == 0) time_ms = current_ms();
        // In minimal mode every application is stored as "app", so switching between applications
        // is treated as refocusing the same one and extends one session.
        const std::string name = PrivacyManager::get_instance().is_minimal() ? "app" : app_name;
        close_orphaned_open_sessions_unlocked(time_ms);
        // Refocusing the application already open keeps its session instead of starting a new one.
        if (has_open() && name == open_name_) return;
        if (has_open() && open_start_ != 0) close_open_session_unlocked(time_ms);
        open_name_ = name;
        open_bundle_ = bundle_id;
        open_start_ = time_ms;
        trim_all_unlocked();
    }
    // Called after the lock is released, because save takes the lock again.
    save();
}

void ActivityStore::record_file_touch(const std::string& raw_path, std::uint64_t time_ms) {
    if (raw_path.empty()) return;
    const auto& pm = PrivacyManager::get_instance();
    if (pm.is_paused() || pm.is_minimal() || !pm.should_collect_file_paths()) return;
    // Redacted before locking; only the redacted path is stored and compared.
    const std::string path = pm.redact_path(raw_path);
    {
        auto lk = lock();
        if (time_ms == 0) time_ms = current_ms();
        const std::string base = util::base_name(path);
        if (base.empty()) return;
        auto known = std::find_if(edits_.begin(), edits_.end(), [&](const FileEdit& e) { return e.path == path; });
        // A path already known only gets its time and basename updated; the list does not grow, so
        // no trim is needed.
        if (known != edits_.end()) {
            known->touched_ms = time_ms;
            known->basename = base;
        } else {
            // Two paths first touched in one millisecond get two ids.
            std::string id = edit_suffixes_.free_id("file-" + std::to_string(time_ms), [&](const std::string& id) {
                return std::any_of(edits_.begin(), edits_.end(), [&](const FileEdit& e) { return e.id == id; });
            });
            edits_.push_back({std::move(id), path, base, time_ms});
            trim_all_unlocked();
        }
        // Saves at most once per kTouchSaveIntervalMs of touch time; a touch inside the interval,
        // or one stamped before the last saved touch, waits for a later save.
        if (time_ms < last_touch_save_ms_ + kTouchSaveIntervalMs) return;
        last_touch_save_ms_ = time_ms;
    }
    save();
}

void ActivityStore::record_agent_claim(const AgentClaimRecord& record) {
    if (record.agent_id.empty() || record.reported_at_ms == 0) return;
    {
        auto lk = lock();
        AgentClaimRecord copy = record;
        // Without an id, two claims with the same report time get the same id, and the later one
        // replaces the earlier below.
        if (copy.id.empty()) copy.id = "claim-" + std::to_string(copy.reported_at_ms);
        if (copy.grade.empty()) copy.grade = "REPORTED";
        auto known = std::find_if(claims_.begin(), claims_.end(), [&](const AgentClaimRecord& c) { return c.id == copy.id; });
        if (known != claims_.end()) {
            *known = std::move(copy);
        } else {
            claims_.push_back(std::move(copy));
            trim_all_unlocked();
        }
    }
    save();
}

void ActivityStore::clear_all() {
    auto lk = lock();
    sessions_.clear();
    edits_.clear();
    ++edit_list_changes_;
    claims_.clear();
    open_name_.clear();
    open_bundle_.clear();
    open_start_ = 0;
    list_may_hold_open_ = false;
}

// ---------------------------------------------------------------- queries

std::vector<const AppSession*> ActivityStore::sessions_since_unlocked(std::uint64_t since_ms,
                                                                     AppSession& open) const {
    const std::uint64_t now = current_ms();
    // Ordered by position: sorting the sessions themselves would move three
    // texts a step.
    std::vector<const AppSession*> out;
    out.reserve(sessions_.sessions().size() + 1);
    for (const AppSession& s : sessions_.sessions()) {
        // A listed session counts if it ends at or after since_ms; an open one counts as ending
        // now.
        if ((s.end_ms != 0 ? s.end_ms : now) >= since_ms) out.push_back(&s);
    }
    // Newest start first; the stable sort keeps list order among sessions with the same start.
    std::stable_sort(out.begin(), out.end(),
                     [](const AppSession* a, const AppSession* b) { return a->start_ms > b->start_ms; });
    // The current session is judged by its start, unlike listed sessions, which are judged by
    // their end.
    if (has_open() && open_start_ >= since_ms) {
        // The current session is written into the caller's buffer, so the pointers stay valid only
        // while that buffer lives and the lock is held.
        open = {std::string(kOpenId), open_name_, open_bundle_, open_start_, 0};
        // Listed last of those that start when it does, as the list it follows.
        const auto at = std::partition_point(out.begin(), out.end(),
                                             [&](const AppSession* s) { return s->start_ms >= open_start_; });
        // Inserted at the first session that starts before it, which is after every session
        // starting at the same time.
        out.insert(at, &open);
    }
    return out;
}

std::vector<AppSession> ActivityStore::sessions_since(std::uint64_t since_ms) const {
    auto lk = lock();
    AppSession open;
    const auto sessions = sessions_since_unlocked(since_ms, open);
    std::vector<AppSession> out;
    out.reserve(sessions.size());
    // Copies are made while the lock is still held, since the pointers point into the store's
    // lists.
    for (const AppSession* s : sessions) out.push_back(*s);
    return out;
}

void ActivityStore::read_sessions_since(std::uint64_t since_ms,
                                        const std::function<void(const std::vector<const AppSession*>&)>& read) const {
    auto lk = lock();
    AppSession open;
    // The callback runs with the journal lock held; calling any other method of this store from it
    // would try to lock the same std::mutex again.
    read(sessions_since_unlocked(since_ms, open));
}

std::vector<AppSession> ActivityStore::all_sessions() const { return sessions_since(0); }

std::vector<AppSession> ActivityStore::focus_summary_since(std::uint64_t since_ms, std::size_t limit) const {
    auto lk = lock();
    const std::uint64_t now = current_ms();
    std::unordered_map<std::string, std::uint64_t, KeyedHash> totals;  // application names come from imports too
    std::vector<std::string> order;
    AppSession open;
    for (const AppSession* s : sessions_since_unlocked(since_ms, open)) {
        const std::uint64_t end = s->end_ms != 0 ? s->end_ms : now;
        // Sessions with zero or negative length add nothing and do not enter the order.
        if (s->start_ms >= end) continue;
        auto [it, inserted] = totals.try_emplace(s->app_name, 0);
        if (inserted) order.push_back(s->app_name);
        // Totals add up per name: "code" over 0–300 and 500–600 gives 400 ms.
        it->second += end - s->start_ms;
    }
    // Largest total first; ties keep first-seen order, which is newest start first.
    std::stable_sort(order.begin(), order.end(), [&](const std::string& a, const std::string& b) { return totals[a] > totals[b]; });
    std::vector<AppSession> out;
    for (const auto& name : order) {
        if (out.size() >= limit) break;
        // The total milliseconds go in the start_ms field, with an empty id and bundle and an end
        // of 0.
        out.push_back({"", name, "", totals[name], 0});
    }
    return out;
}

std::vector<FileEdit> ActivityStore::file_edits_since(std::uint64_t since_ms, std::size_t limit) const {
    auto lk = lock();
    std::vector<FileEdit> out;
    for (const auto& e : edits_)
        if (e.touched_ms >= since_ms) out.push_back(e);
    std::stable_sort(out.begin(), out.end(), [](const FileEdit& a, const FileEdit& b) { return a.touched_ms > b.touched_ms; });
    // Cut after sorting, so the newest are kept; a limit of 0 returns nothing.
    if (out.size() > limit) out.resize(limit);
    return out;
}

std::vector<FileEdit> ActivityStore::recent_files_since(std::uint64_t since_ms, std::size_t limit) const {
    return file_edits_since(since_ms, limit);
}

std::vector<AgentClaimRecord> ActivityStore::agent_claims_since(std::uint64_t since_ms, std::size_t limit) const {
    auto lk = lock();
    std::vector<AgentClaimRecord> out;
    for (const auto& c : claims_)
        if (c.reported_at_ms >= since_ms) out.push_back(c);
    std::stable_sort(out.begin(), out.end(),
                     [](const AgentClaimRecord& a, const AgentClaimRecord& b) { return a.reported_at_ms > b.reported_at_ms; });
    if (out.size() > limit) out.resize(limit);
    return out;
}

std::vector<FileEdit> ActivityStore::all_file_edits() const {
    auto lk = lock();
    return edits_;
}

std::vector<AgentClaimRecord> ActivityStore::all_agent_claims() const {
    auto lk = lock();
    return claims_;
}

ActivityInventory ActivityStore::inventory() const {
    auto lk = lock();
    ActivityInventory inv;
    // The current session counts as one more session.
    inv.session_count = sessions_.size() + (has_open() ? 1 : 0);
    inv.file_edit_count = edits_.size();
    inv.agent_claim_count = claims_.size();
    inv.active = has_open();
    inv.store_path = path_;
    inv.files = {path_};
    return inv;
}

bool ActivityStore::has_matching_file_touch(const std::string& path, std::uint64_t time_ms,
                                           std::uint64_t tolerance_ms) const {
    if (path.empty()) return false;
    auto lk = lock();
    const std::string base = util::base_name(path);
    const std::uint64_t from = minus_floor(time_ms, tolerance_ms);
    // The window runs from time_ms minus the tolerance to time_ms plus it, with the upper end held
    // at UINT64_MAX instead of wrapping.
    const std::uint64_t to = time_ms > UINT64_MAX - tolerance_ms ? UINT64_MAX : time_ms + tolerance_ms;
    for (const auto& e : edits_) {
        if (e.touched_ms < from || e.touched_ms > to) continue;
        // Stored "/home/u/a.txt" matches the query "u/a.txt" here, and matches "b/a.txt" too by
        // the basename rule below.
        if (e.path == path || e.path.ends_with("/" + path)) return true;
        if (!e.path.empty() && path.ends_with("/" + e.path)) return true;
        if (!base.empty() && base == e.basename) return true;
    }
    return false;
}

}  // namespace velmor::activity
