// The activity journal; see activity_store.h. One mutex guards everything and is
// held over each whole operation, saving included; the privacy manager is only
// ever asked after it (journal lock, then privacy lock), never the other way.
#include "activity/activity_store.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

#include <algorithm>
#include <exception>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string_view>
#include <unordered_map>

#include "logging/logging.h"
#include "privacy/privacy_manager.h"
#include "util/atomic_write.h"
#include "util/file_io.h"
#include "util/guarded_json.h"
#include "util/json_escape.h"
#include "util/paths.h"

namespace velmor::activity {

namespace {

std::uint64_t minus_floor(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

std::string str_field(const nlohmann::json& o, const char* key) {
    auto it = o.find(key);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Whole, non-negative numbers only; anything else reads as 0.
std::uint64_t num_field(const nlohmann::json& o, const char* key) {
    auto it = o.find(key);
    if (it == o.end()) return 0;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_integer()) {
        const auto v = it->get<std::int64_t>();
        return v < 0 ? 0 : static_cast<std::uint64_t>(v);
    }
    return 0;
}

// The journal nests three levels; a deeper document would only cost memory
// and stack to parse, so it is judged malformed before parsing.
constexpr int kMaxNesting = 64;


template <class T, class Time>
void keep_newest(std::vector<T>& list, std::size_t max, Time time) {
    if (list.size() <= max) return;
    std::stable_sort(list.begin(), list.end(), [&](const T& a, const T& b) { return time(a) > time(b); });
    list.resize(max);
}

void append_session_json(std::string& out, const std::string& id, const std::string& name, const std::string& bundle,
                         std::uint64_t start, std::uint64_t end) {
    out += "{\"id\":\"" + util::json_escape(id) + "\",\"app_name\":\"" + util::json_escape(name) +
           "\",\"bundle_id\":\"" + util::json_escape(bundle) + "\",\"start_ms\":" + std::to_string(start) +
           ",\"end_ms\":" + std::to_string(end) + "}";
}

}  // namespace

ActivityStore::ActivityStore(std::string path, const util::Clock& clock) : path_(std::move(path)), clock_(clock) {}

std::uint64_t ActivityStore::now_ms() { return util::SystemClock::instance().now_ns() / 1'000'000ULL; }

std::uint64_t ActivityStore::current_ms() const { return clock_.now_ns() / 1'000'000ULL; }

// ---------------------------------------------------------------- file

std::string ActivityStore::export_json() const {
    std::lock_guard lk(mutex_);
    return export_json_unlocked();
}

std::string ActivityStore::export_json_unlocked() const {
    std::string out = "{\"app_sessions\":[";
    bool first = true;
    for (const auto& s : sessions_) {
        if (!first) out += ',';
        first = false;
        append_session_json(out, s.id, s.app_name, s.bundle_id, s.start_ms, s.end_ms);
    }
    if (has_open()) {
        if (!first) out += ',';
        append_session_json(out, "sess-active", open_name_, open_bundle_, open_start_, 0);
    }
    out += "],\"file_edits\":[";
    first = true;
    for (const auto& e : edits_) {
        if (!first) out += ',';
        first = false;
        out += "{\"id\":\"" + util::json_escape(e.id) + "\",\"path\":\"" + util::json_escape(e.path) +
               "\",\"basename\":\"" + util::json_escape(e.basename) + "\",\"touched_ms\":" +
               std::to_string(e.touched_ms) + "}";
    }
    out += "],\"agent_claims\":[";
    first = true;
    for (const auto& c : claims_) {
        if (!first) out += ',';
        first = false;
        out += "{\"id\":\"" + util::json_escape(c.id) + "\",\"agent_id\":\"" + util::json_escape(c.agent_id) +
               "\",\"agent_session_id\":\"" + util::json_escape(c.agent_session_id) + "\",\"claim_type\":\"" +
               util::json_escape(c.claim_type) + "\",\"path\":\"" + util::json_escape(c.path) + "\",\"grade\":\"" +
               util::json_escape(c.grade) + "\",\"outcome\":\"" + util::json_escape(c.outcome) +
               "\",\"reported_at_ms\":" + std::to_string(c.reported_at_ms) + "}";
    }
    out += "]}";
    return out;
}

void ActivityStore::save() {
    std::lock_guard lk(mutex_);
    save_unlocked();
}

void ActivityStore::set_aside(const std::string& problem) {
    std::lock_guard lk(mutex_);
    aside_pending_ = !util::keep_aside(path_, "ActivityStore", problem);
}

void ActivityStore::save_unlocked() {
    // The user's journal is never replaced unseen: while it could not be kept
    // aside, nothing is written over it.
    if (aside_pending_) {
        if (!util::move_aside(path_)) return;
        aside_pending_ = false;
    }
    if (util::atomic_write_json(path_, export_json_unlocked())) {
        ::chmod(path_.c_str(), 0600);
    } else {
        const int err = errno;
        write_failure_log_.log(LogLevel::WARN, "ActivityStore",
                               "Cannot write " + util::log_safe(path_) + ": " +
                                   (err != 0 ? std::strerror(err) : "write failed"));
    }
}

void ActivityStore::load() {
    std::string text;
    const util::GuardedRead read = util::read_guarded(path_, kMaxFileBytes, text);
    if (read.status == util::ReadStatus::MISSING) return;
    if (read.status == util::ReadStatus::REFUSED) {
        set_aside("Journal " + util::log_safe(path_) + " " + read.refusal + ", not read \xE2\x80\x94 starting empty");
        return;
    }
    // Read record by record into lists of our own, which become the journal
    // only once the whole text has parsed: a fault anywhere leaves it empty.
    std::vector<AppSession> sessions;
    std::vector<FileEdit> edits;
    std::vector<AgentClaimRecord> claims;
    const std::uint64_t cutoff = minus_floor(current_ms(), kRetentionMs);
    auto take = [&](std::string_view list, nlohmann::json&& o) {
        if (!o.is_object()) return;
        if (list == "app_sessions") {
            AppSession s{str_field(o, "id"), str_field(o, "app_name"), str_field(o, "bundle_id"),
                         num_field(o, "start_ms"), num_field(o, "end_ms")};
            // A closed session past the retention would be trimmed below.
            if (s.app_name.empty() || (s.end_ms != 0 && s.end_ms < cutoff)) return;
            if (sessions.size() == kMaxLoadedSessions) throw std::length_error("more sessions than a journal holds");
            sessions.push_back(std::move(s));
        } else if (list == "file_edits") {
            FileEdit e{str_field(o, "id"), str_field(o, "path"), str_field(o, "basename"), num_field(o, "touched_ms")};
            if (e.basename.empty()) return;
            edits.push_back(std::move(e));
            // Only the newest are kept in the end; trimming on the way keeps
            // the same ones, in the same order.
            if (edits.size() >= 2 * kMaxFileEdits)
                keep_newest(edits, kMaxFileEdits, [](const FileEdit& e) { return e.touched_ms; });
        } else if (list == "agent_claims") {
            AgentClaimRecord c{str_field(o, "id"),         str_field(o, "agent_id"), str_field(o, "agent_session_id"),
                               str_field(o, "claim_type"), str_field(o, "path"),     str_field(o, "grade"),
                               str_field(o, "outcome"),    num_field(o, "reported_at_ms")};
            if (c.agent_id.empty() || c.reported_at_ms == 0) return;
            if (c.id.empty()) c.id = "claim-" + std::to_string(c.reported_at_ms);
            if (c.grade.empty()) c.grade = "REPORTED";
            claims.push_back(std::move(c));
            if (claims.size() >= 2 * kMaxClaims)
                keep_newest(claims, kMaxClaims, [](const AgentClaimRecord& c) { return c.reported_at_ms; });
        }
    };
    // Too deep, too costly to build, too many sessions or not JSON: all leave
    // the journal empty.
    bool whole = false;
    try {
        whole = util::parse_json_records(text, kMaxNesting, 2, take).is_object();
    } catch (const std::exception&) {
    }
    if (!whole) {
        set_aside("Malformed journal at " + util::log_safe(path_) + " \xE2\x80\x94 starting empty");
        return;
    }
    text = std::string();
    std::lock_guard lk(mutex_);
    sessions_ = std::move(sessions);
    edits_ = std::move(edits);
    claims_ = std::move(claims);
    open_name_.clear();
    open_bundle_.clear();
    open_start_ = 0;

    rehydrate_open_sessions_unlocked();
    trim_all_unlocked();
    std::string line = "Loaded " + std::to_string(sessions_.size()) + " sessions, " + std::to_string(edits_.size()) +
                       " file edits, " + std::to_string(claims_.size()) + " agent claims";
    if (has_open()) line += " (active: " + util::log_safe(open_name_) + ")";
    Logger::log(LogLevel::INFO, "ActivityStore", line);
}

void ActivityStore::rehydrate_open_sessions_unlocked() {
    std::vector<AppSession> closed, open;
    for (auto& s : sessions_) (s.end_ms != 0 ? closed : open).push_back(std::move(s));
    std::stable_sort(open.begin(), open.end(), [](const AppSession& a, const AppSession& b) { return a.start_ms < b.start_ms; });
    for (std::size_t i = 0; i + 1 < open.size(); ++i) {
        AppSession s = open[i];
        const std::uint64_t next = open[i + 1].start_ms;
        s.end_ms = next > s.start_ms ? next : s.start_ms + 1;
        if (s.id.empty() || s.id == "sess-active") s.id = "sess-" + std::to_string(s.start_ms);
        closed.push_back(std::move(s));
    }
    sessions_ = std::move(closed);
    if (!open.empty()) {
        open_name_ = open.back().app_name;
        open_bundle_ = open.back().bundle_id;
        open_start_ = open.back().start_ms;
    }
}

// ---------------------------------------------------------------- trimming

void ActivityStore::trim_old_sessions(std::uint64_t cutoff_ms) {
    const std::uint64_t now = current_ms();
    std::erase_if(sessions_, [&](const AppSession& s) { return (s.end_ms != 0 ? s.end_ms : now) < cutoff_ms; });
}

void ActivityStore::trim_old_edits_unlocked(std::uint64_t cutoff_ms) {
    std::erase_if(edits_, [&](const FileEdit& e) { return e.touched_ms < cutoff_ms; });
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

void ActivityStore::close_orphaned_open_sessions_unlocked(std::uint64_t time_ms) {
    for (auto& s : sessions_) {
        if (s.end_ms != 0) continue;
        s.end_ms = s.start_ms < time_ms ? time_ms : s.start_ms + 1;
        if (s.id.empty() || s.id == "sess-active") s.id = "sess-" + std::to_string(s.start_ms);
    }
}

// ---------------------------------------------------------------- recorders

void ActivityStore::record_app_focus(const std::string& app_name, const std::string& bundle_id, std::uint64_t time_ms) {
    if (app_name.empty()) return;
    {
        const auto& pm = PrivacyManager::get_instance();
        if (pm.is_app_excluded(app_name) || !pm.should_collect_app_focus()) return;
    }
    std::lock_guard lk(mutex_);
    if (time_ms == 0) time_ms = current_ms();
    const std::string name = PrivacyManager::get_instance().is_minimal() ? "app" : app_name;
    close_orphaned_open_sessions_unlocked(time_ms);
    if (has_open() && name == open_name_) return;
    if (has_open() && open_start_ != 0) {
        sessions_.push_back({"sess-" + std::to_string(open_start_), open_name_, open_bundle_, open_start_, time_ms});
    }
    open_name_ = name;
    open_bundle_ = bundle_id;
    open_start_ = time_ms;
    trim_all_unlocked();
    save_unlocked();
}

void ActivityStore::record_file_touch(const std::string& raw_path, std::uint64_t time_ms) {
    if (raw_path.empty()) return;
    const auto& pm = PrivacyManager::get_instance();
    if (pm.is_paused() || pm.is_minimal() || !pm.should_collect_file_paths()) return;
    const std::string path = pm.redact_path(raw_path);
    std::lock_guard lk(mutex_);
    if (time_ms == 0) time_ms = current_ms();
    const std::string base = util::base_name(path);
    if (base.empty()) return;
    auto save_if_due = [&] {
        if (time_ms >= last_touch_save_ms_ + kTouchSaveIntervalMs) {
            last_touch_save_ms_ = time_ms;
            save_unlocked();
        }
    };
    for (auto& e : edits_) {
        if (e.path != path) continue;
        e.touched_ms = time_ms;
        e.basename = base;
        save_if_due();
        return;
    }
    edits_.push_back({"file-" + std::to_string(time_ms), path, base, time_ms});
    trim_all_unlocked();
    save_if_due();
}

void ActivityStore::record_agent_claim(const AgentClaimRecord& record) {
    if (record.agent_id.empty() || record.reported_at_ms == 0) return;
    std::lock_guard lk(mutex_);
    AgentClaimRecord copy = record;
    if (copy.id.empty()) copy.id = "claim-" + std::to_string(copy.reported_at_ms);
    if (copy.grade.empty()) copy.grade = "REPORTED";
    for (auto& c : claims_) {
        if (c.id != copy.id) continue;
        c = std::move(copy);
        save_unlocked();
        return;
    }
    claims_.push_back(std::move(copy));
    trim_all_unlocked();
    save_unlocked();
}

bool ActivityStore::import_session(const AppSession& session) {
    std::lock_guard lk(mutex_);
    if (!import_session_unlocked(session)) return false;
    save_unlocked();
    return true;
}

bool ActivityStore::import_file_edit(const FileEdit& edit) {
    std::lock_guard lk(mutex_);
    if (!import_file_edit_unlocked(edit)) return false;
    save_unlocked();
    return true;
}

std::size_t ActivityStore::import_sessions(const std::vector<AppSession>& sessions) {
    std::lock_guard lk(mutex_);
    std::size_t taken = 0;
    for (const AppSession& s : sessions) taken += import_session_unlocked(s) ? 1 : 0;
    return taken;
}

std::size_t ActivityStore::import_file_edits(const std::vector<FileEdit>& edits) {
    std::lock_guard lk(mutex_);
    std::size_t taken = 0;
    for (const FileEdit& e : edits) taken += import_file_edit_unlocked(e) ? 1 : 0;
    return taken;
}

bool ActivityStore::import_session_unlocked(const AppSession& session) {
    if (session.app_name.empty() || session.start_ms == 0) return false;
    if (session.end_ms != 0) {
        AppSession copy = session;
        if (copy.id.empty()) copy.id = "sess-" + std::to_string(copy.start_ms);
        auto it = std::find_if(sessions_.begin(), sessions_.end(), [&](const AppSession& s) {
            return s.end_ms != 0 && ((!session.id.empty() && s.id == session.id) ||
                                     (s.app_name == session.app_name && s.start_ms == session.start_ms));
        });
        if (it != sessions_.end())
            *it = std::move(copy);
        else
            sessions_.push_back(std::move(copy));
        return true;
    }
    close_orphaned_open_sessions_unlocked(session.start_ms);
    if (has_open() && open_start_ != 0 && open_start_ < session.start_ms) {
        sessions_.push_back(
            {"sess-" + std::to_string(open_start_), open_name_, open_bundle_, open_start_, session.start_ms});
    }
    if (!has_open() || session.start_ms >= open_start_) {
        open_name_ = session.app_name;
        open_bundle_ = session.bundle_id;
        open_start_ = session.start_ms;
    }
    return true;
}

bool ActivityStore::import_file_edit_unlocked(const FileEdit& edit) {
    if (edit.path.empty() || edit.touched_ms == 0) return false;
    FileEdit copy = edit;
    if (copy.basename.empty()) copy.basename = util::base_name(copy.path);
    if (copy.id.empty()) copy.id = "file-" + std::to_string(copy.touched_ms);
    auto it = std::find_if(edits_.begin(), edits_.end(), [&](const FileEdit& e) {
        return (!edit.id.empty() && e.id == edit.id) || e.path == edit.path;
    });
    if (it != edits_.end())
        *it = std::move(copy);
    else
        edits_.push_back(std::move(copy));
    return true;
}

void ActivityStore::clear_all() {
    std::lock_guard lk(mutex_);
    sessions_.clear();
    edits_.clear();
    claims_.clear();
    open_name_.clear();
    open_bundle_.clear();
    open_start_ = 0;
}

// ---------------------------------------------------------------- queries

std::vector<AppSession> ActivityStore::sessions_since_unlocked(std::uint64_t since_ms) const {
    const std::uint64_t now = current_ms();
    std::vector<AppSession> out;
    for (const auto& s : sessions_) {
        if ((s.end_ms != 0 ? s.end_ms : now) >= since_ms) out.push_back(s);
    }
    if (has_open() && open_start_ >= since_ms) out.push_back({"sess-active", open_name_, open_bundle_, open_start_, 0});
    std::stable_sort(out.begin(), out.end(), [](const AppSession& a, const AppSession& b) { return a.start_ms > b.start_ms; });
    return out;
}

std::vector<AppSession> ActivityStore::sessions_since(std::uint64_t since_ms) const {
    std::lock_guard lk(mutex_);
    return sessions_since_unlocked(since_ms);
}

std::vector<AppSession> ActivityStore::all_sessions() const { return sessions_since(0); }

std::vector<AppSession> ActivityStore::focus_summary_since(std::uint64_t since_ms, std::size_t limit) const {
    std::lock_guard lk(mutex_);
    const std::uint64_t now = current_ms();
    std::unordered_map<std::string, std::uint64_t> totals;
    std::vector<std::string> order;
    for (const auto& s : sessions_since_unlocked(since_ms)) {
        const std::uint64_t end = s.end_ms != 0 ? s.end_ms : now;
        if (s.start_ms >= end) continue;
        auto [it, inserted] = totals.try_emplace(s.app_name, 0);
        if (inserted) order.push_back(s.app_name);
        it->second += end - s.start_ms;
    }
    std::stable_sort(order.begin(), order.end(), [&](const std::string& a, const std::string& b) { return totals[a] > totals[b]; });
    std::vector<AppSession> out;
    for (const auto& name : order) {
        if (out.size() >= limit) break;
        out.push_back({"", name, "", totals[name], 0});
    }
    return out;
}

std::vector<FileEdit> ActivityStore::file_edits_since(std::uint64_t since_ms, std::size_t limit) const {
    std::lock_guard lk(mutex_);
    std::vector<FileEdit> out;
    for (const auto& e : edits_)
        if (e.touched_ms >= since_ms) out.push_back(e);
    std::stable_sort(out.begin(), out.end(), [](const FileEdit& a, const FileEdit& b) { return a.touched_ms > b.touched_ms; });
    if (out.size() > limit) out.resize(limit);
    return out;
}

std::vector<FileEdit> ActivityStore::recent_files_since(std::uint64_t since_ms, std::size_t limit) const {
    return file_edits_since(since_ms, limit);
}

std::vector<AgentClaimRecord> ActivityStore::agent_claims_since(std::uint64_t since_ms, std::size_t limit) const {
    std::lock_guard lk(mutex_);
    std::vector<AgentClaimRecord> out;
    for (const auto& c : claims_)
        if (c.reported_at_ms >= since_ms) out.push_back(c);
    std::stable_sort(out.begin(), out.end(),
                     [](const AgentClaimRecord& a, const AgentClaimRecord& b) { return a.reported_at_ms > b.reported_at_ms; });
    if (out.size() > limit) out.resize(limit);
    return out;
}

std::vector<FileEdit> ActivityStore::all_file_edits() const {
    std::lock_guard lk(mutex_);
    return edits_;
}

std::vector<AgentClaimRecord> ActivityStore::all_agent_claims() const {
    std::lock_guard lk(mutex_);
    return claims_;
}

ActivityInventory ActivityStore::inventory() const {
    std::lock_guard lk(mutex_);
    ActivityInventory inv;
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
    std::lock_guard lk(mutex_);
    const std::string base = util::base_name(path);
    const std::uint64_t from = minus_floor(time_ms, tolerance_ms);
    const std::uint64_t to = time_ms > UINT64_MAX - tolerance_ms ? UINT64_MAX : time_ms + tolerance_ms;
    for (const auto& e : edits_) {
        if (e.touched_ms < from || e.touched_ms > to) continue;
        if (e.path == path || e.path.ends_with("/" + path)) return true;
        if (!e.path.empty() && path.ends_with("/" + e.path)) return true;
        if (!base.empty() && base == e.basename) return true;
    }
    return false;
}

}  // namespace velmor::activity
