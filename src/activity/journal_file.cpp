// The journal's file: the text built under the journal's mutex, fitted to the
// size cap the loader reads, and written after the mutex is released under a
// mutex of the file's own, in the order the texts were built; and the load.
#include <cerrno>
#include <cstring>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <new>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string_view>
#include <unordered_set>

#include "activity/activity_store.h"
#include "activity/keyed_hash.h"
#include "activity/store_detail.h"
#include "logging/logging.h"
#include "util/atomic_write.h"
#include "util/file_io.h"
#include "util/guarded_json.h"
#include "util/json_escape.h"

namespace velmor::activity {

using store_detail::kOpenId;

namespace {

// One WARN for every record dropped since the last: the sum over a run's
// lines is what the fit dropped.
void log_drops(const std::string& path, std::uint64_t cap, const DropTally::Counts& dropped) {
    Logger::log(LogLevel::WARN, "ActivityStore",
                "Journal " + util::log_safe(path) + " would be larger than " + util::describe_size(cap) +
                    ": dropped the " + std::to_string(DropTally::sum(dropped)) + " oldest records (" +
                    std::to_string(dropped[0]) + " sessions, " + std::to_string(dropped[1]) + " file edits, " +
                    std::to_string(dropped[2]) + " agent claims)");
}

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

// Whether each member the journal writes has, where present, the type it is
// written with: a text, or a whole number of at least 0 (the parser keeps
// every such literal as unsigned), and no member it does not write. A record
// read otherwise is taken as its fields read, but is not the record that was
// stored.
bool members_as_written(const nlohmann::json& o, std::initializer_list<const char*> texts,
                        std::initializer_list<const char*> numbers) {
    for (const char* key : texts) {
        const auto it = o.find(key);
        if (it != o.end() && !it->is_string()) return false;
    }
    std::size_t known = 0;
    for (const char* key : numbers) {
        const auto it = o.find(key);
        if (it != o.end() && !it->is_number_unsigned()) return false;
    }
    // A member the journal does not write would be lost writing it back.
    for (const auto& list : {texts, numbers})
        for (const char* key : list) known += o.contains(key) ? 1 : 0;
    return known == o.size();
}

// The journal nests three levels; a deeper document would only cost memory
// and stack to parse, so it is judged malformed before parsing.
constexpr int kMaxNesting = 64;

// A file of sessions names each in an "app_name" member, and an edit in a
// "basename" one; counting them bounds how many the load keeps, so each list
// is allocated once rather than grown, which at a million records would
// briefly hold it one and a half times. The count is only a size hint: a
// name escaped differently is still read.
std::size_t count_members(const std::string& text, std::string_view key) {
    const std::boyer_moore_horspool_searcher search(key.begin(), key.end());
    std::size_t n = 0;
    for (auto it = text.begin();;) {
        it = std::search(it, text.end(), search);
        if (it == text.end()) return n;
        ++n;
        it += static_cast<std::ptrdiff_t>(key.size());
    }
}

// Puts v[order[k]] at k for every k, in place: each cycle of the permutation
// is walked once, so nothing beyond the order itself is allocated.
void gather_in_place(std::vector<AppSession>& v, std::vector<std::uint32_t>& order) {
    for (std::size_t k = 0; k < order.size(); ++k) {
        if (order[k] == k) continue;
        AppSession held = std::move(v[k]);
        std::size_t j = k;
        for (;;) {
            const std::size_t from = order[j];
            order[j] = static_cast<std::uint32_t>(j);
            if (from == k) {
                v[j] = std::move(held);
                break;
            }
            v[j] = std::move(v[from]);
            j = from;
        }
    }
}

}  // namespace

std::string ActivityStore::export_json() const {
    auto lk = lock();
    return export_json_unlocked();
}

std::uint64_t ActivityStore::written_bytes_unlocked() const {
    auto list = [](std::uint64_t records, std::uint64_t bytes) { return bytes + (records > 0 ? records - 1 : 0); };
    std::uint64_t sessions = sessions_.written_bytes();
    if (has_open()) {
        sessions += journal_layout::open_session_bytes(open_name_, open_bundle_, open_start_) +
                    (sessions_.empty() ? 0 : 1);
    }
    std::uint64_t edits = 0;
    for (const auto& e : edits_) edits += journal_layout::edit_bytes(e);
    std::uint64_t claims = 0;
    for (const auto& c : claims_) claims += journal_layout::claim_bytes(c);
    return journal_layout::kFrameBytes + sessions + list(edits_.size(), edits) + list(claims_.size(), claims);
}

std::string ActivityStore::export_json_unlocked(std::string room) const {
    journal_layout::TextWriter out(written_bytes_unlocked(), std::move(room));
    out.raw(journal_layout::kSessionsHead);
    bool first = true;
    for (const auto& s : sessions_.sessions()) {
        if (!first) out.raw(",");
        first = false;
        out.session(s);
    }
    if (has_open()) {
        if (!first) out.raw(",");
        out.open_session(open_name_, open_bundle_, open_start_);
    }
    out.raw(journal_layout::kEditsHead);
    first = true;
    for (const auto& e : edits_) {
        if (!first) out.raw(",");
        first = false;
        out.edit(e);
    }
    out.raw(journal_layout::kClaimsHead);
    first = true;
    for (const auto& c : claims_) {
        if (!first) out.raw(",");
        first = false;
        out.claim(c);
    }
    out.raw(journal_layout::kTail);
    return out.finish();
}

void ActivityStore::fit_to_cap_unlocked() {
    const std::uint64_t total = written_bytes_unlocked();
    if (total <= max_file_bytes_) return;
    // Every record with its own time, oldest first: a closed session's end, the
    // open session after all of them, an edit's latest touch, a claim's report.
    enum List : std::uint8_t { kSessions, kEdits, kClaims, kOpen };
    struct Record {
        std::uint64_t time;
        std::uint32_t position;
        List list;
        bool operator>(const Record& o) const {
            if (time != o.time) return time > o.time;
            if (list != o.list) return list > o.list;
            return position > o.position;
        }
    };
    const auto& closed = sessions_.sessions();
    std::vector<Record> records;
    records.reserve(closed.size() + edits_.size() + claims_.size() + 1);
    for (std::size_t i = 0; i < closed.size(); ++i)
        records.push_back({closed[i].end_ms, static_cast<std::uint32_t>(i), kSessions});
    for (std::size_t i = 0; i < edits_.size(); ++i)
        records.push_back({edits_[i].touched_ms, static_cast<std::uint32_t>(i), kEdits});
    for (std::size_t i = 0; i < claims_.size(); ++i)
        records.push_back({claims_[i].reported_at_ms, static_cast<std::uint32_t>(i), kClaims});
    if (has_open()) records.push_back({UINT64_MAX, 0, kOpen});
    // A heap: only as many records are ordered as are dropped.
    std::make_heap(records.begin(), records.end(), std::greater<>());

    // Each list's records and their bytes, to follow the total exactly (a
    // list's commas are one fewer than its records).
    std::uint64_t count[3] = {closed.size() + (has_open() ? 1 : 0), edits_.size(), claims_.size()};
    std::uint64_t comma_free = total;
    for (const std::uint64_t n : count) comma_free -= n > 0 ? n - 1 : 0;
    std::vector<bool> drop_session(closed.size()), drop_edit(edits_.size()), drop_claim(claims_.size());
    bool drop_open = false;
    std::uint64_t dropped[3] = {0, 0, 0};
    auto written = [&] {
        std::uint64_t t = comma_free;
        for (const std::uint64_t n : count) t += n > 0 ? n - 1 : 0;
        return t;
    };
    while (written() > max_file_bytes_ && !records.empty()) {
        std::pop_heap(records.begin(), records.end(), std::greater<>());
        const Record r = records.back();
        records.pop_back();
        std::uint64_t bytes = 0;
        int list = 0;
        switch (r.list) {
            case kSessions:
                bytes = journal_layout::session_bytes(closed[r.position]);
                drop_session[r.position] = true;
                break;
            case kOpen:
                bytes = journal_layout::open_session_bytes(open_name_, open_bundle_, open_start_);
                drop_open = true;
                break;
            case kEdits:
                bytes = journal_layout::edit_bytes(edits_[r.position]);
                drop_edit[r.position] = true;
                list = 1;
                break;
            case kClaims:
                bytes = journal_layout::claim_bytes(claims_[r.position]);
                drop_claim[r.position] = true;
                list = 2;
                break;
        }
        comma_free -= bytes;
        --count[list];
        ++dropped[list];
    }
    records = std::vector<Record>();

    // erase_if asks about each session once, in list order.
    std::size_t at = 0;
    sessions_.erase_if([&](const AppSession&) { return drop_session[at++]; });
    if (drop_open) {
        open_name_.clear();
        open_bundle_.clear();
        open_start_ = 0;
    }
    at = 0;
    std::erase_if(edits_, [&](const FileEdit&) { return drop_edit[at++]; });
    ++edit_list_changes_;
    at = 0;
    std::erase_if(claims_, [&](const AgentClaimRecord&) { return drop_claim[at++]; });

    if (const auto due = fit_drops_.add({dropped[0], dropped[1], dropped[2]}, clock_.monotonic_ns()))
        log_drops(path_, max_file_bytes_, *due);
}

void ActivityStore::report_drops(bool now) {
    if (const auto due = fit_drops_.due(clock_.monotonic_ns(), now)) log_drops(path_, max_file_bytes_, *due);
}

bool ActivityStore::save() {
    PendingSave pending;
    std::string room = room_for_text();
    {
        auto lk = lock();
        pending = save_unlocked(std::move(room));
    }
    const bool written = write_out(std::move(pending));
    const int error = errno;
    report_drops();
    errno = error;
    return written;
}

std::string ActivityStore::room_for_text() const {
    std::uint64_t bytes = 0;
    {
        auto lk = lock();
        bytes = written_bytes_unlocked();
    }
    // resize, unlike reserve, touches every page. Should the journal grow
    // before the text is built, the writer makes more room itself.
    std::string room;
    room.resize(static_cast<std::size_t>(bytes));
    return room;
}

ActivityStore::PendingSave ActivityStore::save_unlocked(std::string room) {
    // Within the cap, the file meets the loader's other bounds too: it nests
    // three levels, holds no more sessions than the cap has room for, and is
    // read one record at a time, none of which can cost more than the cap.
    fit_to_cap_unlocked();
    PendingSave pending;
    pending.text = export_json_unlocked(std::move(room));
    // The lengths the fit counted are the writer's own; should they ever
    // disagree, no file the loader would refuse is written over a good one.
    if (pending.text.size() > max_file_bytes_) {
        Logger::log(LogLevel::ERROR, "ActivityStore",
                    "Journal not written to " + util::log_safe(path_) + ": its text came to " +
                        std::to_string(pending.text.size()) + " bytes, over " + util::describe_size(max_file_bytes_));
        return PendingSave{{}, 0, EFBIG};
    }
    pending.generation = ++built_generation_;
    return pending;
}

bool ActivityStore::write_out(PendingSave&& pending) {
    if (pending.generation == 0) {
        errno = pending.error;
        return pending.error == 0;
    }
    std::lock_guard wl(write_mutex_);
    // A text built later is on disk already, and holds all this one does.
    if (pending.generation <= written_generation_) return true;
    // The user's journal is never replaced unseen: it is kept aside in the
    // same step as the new text takes its place (a kill between the two
    // leaves one of them in place), and while it cannot be, nothing is
    // written over it.
    util::KeepReplaced keep{path_ + ".bad-", "ActivityStore", clock_.now_ns()};
    util::AtomicWriteOptions options;
    options.keep_replaced = aside_pending_ ? &keep : nullptr;
    if (util::atomic_write_bytes(path_, pending.text.data(), pending.text.size(), options)) {
        ::chmod(path_.c_str(), 0600);
        written_generation_ = pending.generation;
        if (aside_pending_ && !keep.kept.empty())
            Logger::log(LogLevel::INFO, "ActivityStore",
                        "Journal " + util::log_safe(path_) + " kept as " + util::log_safe(keep.kept) +
                            " as the save replaced it");
        aside_pending_ = false;
        return true;
    }
    if (keep.error != 0) {
        write_failure_log_.log(LogLevel::WARN, "ActivityStore",
                               "Journal " + util::log_safe(path_) + " could not be kept aside (" +
                                   std::strerror(keep.error) + "); nothing is written over it");
        errno = keep.error;
        return false;
    }
    const int err = errno;
    write_failure_log_.log(LogLevel::WARN, "ActivityStore",
                           "Cannot write " + util::log_safe(path_) + ": " +
                               (err != 0 ? std::strerror(err) : "write failed"));
    errno = err;
    return false;
}

void ActivityStore::set_aside(const std::string& problem) {
    std::lock_guard wl(write_mutex_);
    aside_pending_ = !util::keep_aside(path_, "ActivityStore", problem);
}

void ActivityStore::set_aside_unread(const std::string& problem) {
    std::lock_guard wl(write_mutex_);
    std::string kept;
    const bool aside = util::move_aside(path_, "ActivityStore", kept);
    const int error = errno;
    Logger::log(LogLevel::ERROR, "ActivityStore",
                problem + (!aside        ? std::string("; could not keep it aside (") + std::strerror(error) + ")"
                           : kept.empty() ? std::string("; it is gone already")
                                          : "; kept as " + util::log_safe(kept)));
    aside_pending_ = !aside;
}

void ActivityStore::keep_aside_at_next_save(std::uint64_t not_as_written) {
    std::lock_guard wl(write_mutex_);
    aside_pending_ = true;
    if (not_as_written == 0) return;  // the fit said what it dropped
    Logger::log(LogLevel::WARN, "ActivityStore",
                "Journal " + util::log_safe(path_) + " held " + std::to_string(not_as_written) +
                    " records that could not be taken as they were written; the file is kept aside as " +
                    util::log_safe(path_ + ".bad-") + "<UTC> by the save that replaces it");
}

void ActivityStore::load() {
    // Any allocation that fails on the way, the file's own read included,
    // leaves the journal empty and the file kept aside, as any unreadable one.
    try {
        std::string text;
        const util::GuardedRead read = util::read_guarded(path_, max_file_bytes_, text);
        if (read.status == util::ReadStatus::MISSING) return;
        if (read.status == util::ReadStatus::REFUSED) {
            set_aside("Journal " + util::log_safe(path_) + " " + read.refusal +
                      ", not read \xE2\x80\x94 starting empty");
            return;
        }
        // Read record by record into lists of our own, which become the
        // journal only once the whole text has parsed: a fault anywhere
        // leaves it empty.
        std::vector<AppSession> sessions;
        sessions.reserve(std::min(count_members(text, "\"app_name\""), max_loaded_sessions_));
        std::vector<FileEdit> edits;
        std::vector<AgentClaimRecord> claims;
        const std::size_t max_edits = static_cast<std::size_t>(max_file_bytes_ / journal_layout::smallest_edit_bytes());
        edits.reserve(std::min(count_members(text, "\"basename\""), max_edits));
        const std::size_t max_claims = static_cast<std::size_t>(max_file_bytes_ / journal_layout::smallest_claim_bytes());
        // Records the file held that the journal could not take as they were
        // written: dropped for want of their key field, or read with members of
        // another type. The file then goes aside before a save replaces it, so
        // its bytes are never lost.
        std::uint64_t not_as_written = 0;
        // Every record the daemon wrote comes back, old or past the counts the
        // running journal keeps: the next change trims them as it would have.
        auto take = [&](std::string_view list, nlohmann::json&& o) {
            if (!o.is_object()) {
                ++not_as_written;
                return;
            }
            if (list == "app_sessions") {
                if (!members_as_written(o, {"id", "app_name", "bundle_id"}, {"start_ms", "end_ms"})) ++not_as_written;
                AppSession s{str_field(o, "id"), str_field(o, "app_name"), str_field(o, "bundle_id"),
                             num_field(o, "start_ms"), num_field(o, "end_ms")};
                if (s.app_name.empty()) {
                    ++not_as_written;
                    return;
                }
                if (sessions.size() == max_loaded_sessions_)
                    throw std::runtime_error("more sessions than a journal holds");
                sessions.push_back(std::move(s));
            } else if (list == "file_edits") {
                if (!members_as_written(o, {"id", "path", "basename"}, {"touched_ms"})) ++not_as_written;
                FileEdit e{str_field(o, "id"), str_field(o, "path"), str_field(o, "basename"),
                           num_field(o, "touched_ms")};
                if (e.basename.empty()) {
                    ++not_as_written;
                    return;
                }
                if (edits.size() == max_edits) throw std::runtime_error("more file edits than a journal holds");
                edits.push_back(std::move(e));
            } else if (list == "agent_claims") {
                if (!members_as_written(o, {"id", "agent_id", "agent_session_id", "claim_type", "path", "grade", "outcome"},
                                        {"reported_at_ms"}))
                    ++not_as_written;
                AgentClaimRecord c{str_field(o, "id"),         str_field(o, "agent_id"),
                                   str_field(o, "agent_session_id"), str_field(o, "claim_type"),
                                   str_field(o, "path"),       str_field(o, "grade"),
                                   str_field(o, "outcome"),    num_field(o, "reported_at_ms")};
                if (c.agent_id.empty() || c.reported_at_ms == 0) {
                    ++not_as_written;
                    return;
                }
                if (c.id.empty()) c.id = "claim-" + std::to_string(c.reported_at_ms);
                if (c.grade.empty()) c.grade = "REPORTED";
                if (claims.size() == max_claims) throw std::runtime_error("more agent claims than a journal holds");
                claims.push_back(std::move(c));
            }
        };
        // Too deep, too costly to build, too many sessions or not JSON: all
        // leave the journal empty. Running out of memory is not the file's
        // fault, and is told apart below.
        bool whole = false;
        try {
            const nlohmann::json rest = util::parse_json_records(text, kMaxNesting, 2, take);
            whole = rest.is_object();
            // A list that is no list held records none of which could be read.
            for (const char* list : {"app_sessions", "file_edits", "agent_claims"}) {
                const auto it = whole ? rest.find(list) : rest.end();
                if (whole && it != rest.end() && !it->is_array()) ++not_as_written;
            }
        } catch (const std::bad_alloc&) {
            throw;
        } catch (const std::length_error&) {
            throw;
        } catch (const std::exception&) {
        }
        if (!whole) {
            set_aside("Malformed journal at " + util::log_safe(path_) + " \xE2\x80\x94 starting empty");
            return;
        }
        // Assigning an empty string would keep the buffer.
        std::string().swap(text);

        std::size_t dropped_to_fit = 0;
        auto lk = lock();
        try {
            open_name_.clear();
            open_bundle_.clear();
            open_start_ = 0;
            rehydrate_open_sessions_unlocked(sessions);
            // The hint may have counted sessions past the retention, never read.
            if (sessions.capacity() / 2 > sessions.size()) sessions.shrink_to_fit();
            sessions_.assign(std::move(sessions));
            edits_ = std::move(edits);
            ++edit_list_changes_;
            claims_ = std::move(claims);
            list_may_hold_open_ = false;
            make_edit_ids_unique_unlocked();
            // What the next save writes must fit what the next start reads.
            const std::size_t before = sessions_.size() + edits_.size() + claims_.size();
            fit_to_cap_unlocked();
            dropped_to_fit = before - (sessions_.size() + edits_.size() + claims_.size());
        } catch (...) {
            sessions_.clear();
            edits_ = {};
            ++edit_list_changes_;
            claims_ = {};
            open_name_.clear();
            open_bundle_.clear();
            open_start_ = 0;
            throw;
        }
        std::string line = "Loaded " + std::to_string(sessions_.size()) + " sessions, " +
                           std::to_string(edits_.size()) + " file edits, " + std::to_string(claims_.size()) +
                           " agent claims";
        if (has_open()) line += " (active: " + util::log_safe(open_name_) + ")";
        lk.unlock();
        Logger::log(LogLevel::INFO, "ActivityStore", line);
        if (not_as_written != 0 || dropped_to_fit != 0) keep_aside_at_next_save(not_as_written);
    } catch (const std::bad_alloc& e) {
        set_aside_unread("Journal " + util::log_safe(path_) + " could not be read for want of memory (" +
                         util::log_safe(e.what()) + ") \xE2\x80\x94 starting empty");
    } catch (const std::length_error& e) {
        set_aside_unread("Journal " + util::log_safe(path_) + " could not be read for want of memory (" +
                         util::log_safe(e.what()) + ") \xE2\x80\x94 starting empty");
    }
}

void ActivityStore::rehydrate_open_sessions_unlocked(std::vector<AppSession>& sessions) {
    // The closed ones stay in their order; the open ones follow, oldest
    // first. Rearranged in place: a file of a million open sessions must not
    // cost a second copy of them.
    std::vector<std::uint32_t> order;
    std::vector<std::uint32_t> open;
    order.reserve(sessions.size());
    for (std::size_t i = 0; i < sessions.size(); ++i)
        (sessions[i].end_ms != 0 ? order : open).push_back(static_cast<std::uint32_t>(i));
    if (open.empty()) return;
    std::stable_sort(open.begin(), open.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return sessions[a].start_ms < sessions[b].start_ms; });
    const std::size_t closed = order.size();
    order.insert(order.end(), open.begin(), open.end());
    open = std::vector<std::uint32_t>();
    gather_in_place(sessions, order);
    order = std::vector<std::uint32_t>();
    for (std::size_t i = closed; i + 1 < sessions.size(); ++i) {
        AppSession& s = sessions[i];
        const std::uint64_t next = sessions[i + 1].start_ms;
        s.end_ms = next > s.start_ms ? next : s.start_ms + 1;
        if (s.id.empty() || s.id == kOpenId) s.id = "sess-" + std::to_string(s.start_ms);
    }
    AppSession& last = sessions.back();
    open_name_ = std::move(last.app_name);
    open_bundle_ = std::move(last.bundle_id);
    open_start_ = last.start_ms;
    sessions.pop_back();
}

void ActivityStore::make_edit_ids_unique_unlocked() {
    // As for sessions: the first holder of an id keeps it, and ids to
    // replace come after every id the file gave.
    // Views of the ids in the list, which neither moves nor changes an id a
    // view was taken of while this runs: half the memory of copies, at a
    // million edits.
    std::unordered_set<std::string_view, KeyedHash> ids;
    ids.reserve(edits_.size());
    std::vector<std::size_t> renamed;
    for (std::size_t i = 0; i < edits_.size(); ++i) {
        if (edits_[i].id.empty() || !ids.insert(edits_[i].id).second) renamed.push_back(i);
    }
    store_detail::SuffixHints hints;
    for (const std::size_t i : renamed) {
        FileEdit& e = edits_[i];
        e.id = hints.free_id(e.id.empty() ? "file-" + std::to_string(e.touched_ms) : e.id,
                             [&](const std::string& id) { return ids.count(id) != 0; });
        ids.insert(e.id);
    }
}

}  // namespace velmor::activity
