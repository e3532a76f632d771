// The agent ingestion service; see agent_ingestion_service.h. The claim list,
// the queue and the journal are each locked on their own, one after another;
// the graph's lock is taken only to mark unclaimed edges, after the corroborator
// has let go of its own.
#include "claims/agent_ingestion_service.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <limits>
#include <mutex>
#include <string_view>

#include "activity/activity_store.h"
#include "claims/agent_corroborator.h"
#include "claims/claim_files.h"
#include "claims/uuid.h"
#include "graph/temporal_graph.h"
#include "logging/logging.h"
#include "platform/peer_credentials.h"
#include "privacy/privacy_manager.h"
#include "util/atomic_write.h"
#include "util/json_escape.h"
#include "util/process_path.h"
#include "wal/wal.h"
#include "wal/wal_format.h"

namespace velmor {

namespace {

constexpr const char* kComponent = "AgentIngest";
constexpr std::uint64_t kNsPerMs = 1'000'000ULL;

bool claims_allowed() { return PrivacyManager::get_instance().should_collect_agent_claims(); }

// How the log keeps a claim id: its first bytes only.
std::string logged_id(const std::string& claim_id) { return claim_id.substr(0, wal::kClaimIdBytes); }

// Two claims with the same logged record are one claim read twice.
std::size_t record_digest(const AgentClaim& claim) {
    const std::vector<std::uint8_t> record = wal::encode_claim_record(claim);
    return std::hash<std::string_view>{}(
        std::string_view(reinterpret_cast<const char*>(record.data()), record.size()));
}

template <class Set, class Key>
void erase_one(Set& set, const Key& key) {
    auto it = set.find(key);
    if (it != set.end()) set.erase(it);
}

void cut_claim_texts(AgentClaim& c) {
    for (std::string* s : {&c.claim_id, &c.agent_id, &c.agent_session_id, &c.claimed_action.path,
                           &c.claimed_action.inode, &c.claimed_action.argv, &c.claimed_action.address}) {
        AgentIngestionService::cut_text(*s);
    }
}

}  // namespace

AgentIngestionService::AgentIngestionService(wal::Wal& log, TemporalGraph& graph, AgentCorroborator& corroborator,
                                             const std::string& claims_dir, std::uint32_t attribution_window_ms,
                                             bool enabled, std::vector<std::string> allowlist,
                                             const util::Clock& clock)
    : log_(log),
      graph_(graph),
      corroborator_(corroborator),
      claims_dir_(expand_home(claims_dir)),
      attribution_window_ms_(attribution_window_ms),
      enabled_(enabled),
      daemon_uid_(static_cast<std::uint32_t>(::getuid())),
      allowlist_(std::move(allowlist)),
      clock_(clock) {}

AgentIngestionService::~AgentIngestionService() { stop(); }

// ---------------------------------------------------------------- helpers

std::string AgentIngestionService::expand_home(const std::string& text) {
    const char* home = std::getenv("HOME");
    if (home == nullptr) return text;
    if (text == "~") return home;
    if (text.rfind("~/", 0) == 0) return std::string(home) + text.substr(1);
    return text;
}

std::string AgentIngestionService::generate_uuid_v4() { return velmor::generate_uuid_v4(); }

void AgentIngestionService::cut_text(std::string& text, std::size_t max) {
    if (text.size() <= max) return;
    std::size_t n = max;
    // Back off over continuation bytes so no character is split.
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    text.resize(n);
}

AgentPeerIdentity AgentIngestionService::peer_identity(int fd) {
    AgentPeerIdentity peer;
    if (auto cred = platform::peer_credentials(fd)) {
        peer.uid = static_cast<std::uint32_t>(cred->uid);
        peer.pid = static_cast<std::int32_t>(cred->pid);
    }
    if (peer.pid > 0) {
        if (auto exe = util::process_exe_path(peer.pid)) peer.exe_path = *exe;
    }
    return peer;
}

// ---------------------------------------------------------------- socket door

bool AgentIngestionService::uid_check(std::uint32_t uid, std::string& error) const {
    if (uid == daemon_uid_) return true;
    error = "claim rejected: UID mismatch";
    return false;
}

bool AgentIngestionService::attestation_check(const AgentPeerIdentity& peer, AgentClaim& claim,
                                              std::string& error) const {
    if (peer.pid > 0) {
        const auto peer_pid = static_cast<std::uint32_t>(peer.pid);
        if (claim.claimed_action.pid == 0) {
            claim.claimed_action.pid = peer_pid;
        } else if (claim.claimed_action.pid != peer_pid) {
            error = "claim rejected: pid does not match peer";
            return false;
        }
    }
    if (allowlist_.empty()) {
        error =
            "claim rejected: no agent_allowlist configured (socket claims are fail-closed; set "
            "agent_allowlist=<exe-path,...> in velmor.conf or drop a .claim.json into the claims directory)";
        return false;
    }
    std::string exe = peer.exe_path;
    if (exe.empty()) {
        auto resolved = util::process_exe_path(peer.pid);
        if (!resolved || resolved->empty()) {
            error = "claim rejected: cannot resolve peer executable";
            return false;
        }
        exe = *resolved;
    }
    if (!util::exe_matches_allowlist(exe, allowlist_)) {
        error = "claim rejected: peer executable not allowlisted";
        return false;
    }
    return true;
}

std::string AgentIngestionService::submit_claim(AgentClaim claim, const AgentPeerIdentity& peer, std::string& error) {
    if (!enabled_) {
        error = "claim rejected: agent ingestion disabled";
        return {};
    }
    if (!claims_allowed()) {
        error = "claim rejected: agent claims off in privacy settings";
        return {};
    }
    if (!uid_check(peer.uid, error)) return {};
    if (!attestation_check(peer, claim, error)) return {};
    cut_claim_texts(claim);
    if (claim.claim_id.empty()) {
        claim.claim_id = uuid_source_ ? uuid_source_() : generate_uuid_v4();
        if (claim.claim_id.empty()) {
            // A guessable stand-in id would let claims be confused; refuse instead.
            error = "claim rejected: cannot draw a claim id";
            return {};
        }
    }
    if (claim.reported_at_ns == 0) claim.reported_at_ns = clock_.now_ns();
    if (claim.window_ms == 0) claim.window_ms = claim_type_window_ms(claim.claim_type);
    if (queued_.fetch_add(1) >= kMaxQueuedClaims) {
        queued_.fetch_sub(1);
        error = "claim rejected: claim queue full";
        return {};
    }
    corroborator_.claims_seen = true;
    std::string id = claim.claim_id;
    queue_.enqueue(Pending{std::move(claim), {}, false, {}});
    return id;
}

// ---------------------------------------------------------------- lifecycle

bool AgentIngestionService::prepare_folders() {
    const ClaimFolders made = make_claim_folders(claims_dir_);
    // A link in the place of "failed" is said once an hour, by the same
    // throttle as each file it then keeps in the claims folder.
    if (made == ClaimFolders::FAILED_IS_LINK) warn_failed_link(claims_dir_, &left_warnings_);
    const bool missing = made == ClaimFolders::MISSING;
    if (missing && !folder_warned_) {
        Logger::log(LogLevel::WARN, kComponent,
                    "Cannot create the claims folder " + util::log_safe(claims_dir_) +
                        " or its \"failed\" folder; claim files wait until it can be made");
    }
    folder_warned_ = missing;
    return made == ClaimFolders::READY;
}

void AgentIngestionService::start() {
    std::lock_guard lk(lifecycle_mutex_);
    if (running_.load()) return;
    folder_warned_ = false;
    prepare_folders();
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    running_ = true;
    worker_ = std::thread([this] { worker_loop(); });
    filedrop_ = std::thread([this] { filedrop_loop(); });
}

void AgentIngestionService::stop() {
    std::lock_guard lk(lifecycle_mutex_);
    if (!running_.exchange(false)) return;
    if (wake_fd_ >= 0) {
        const std::uint64_t one = 1;
        (void)!::write(wake_fd_, &one, sizeof one);
    }
    // The folder thread first, so nothing is queued behind the shutdown mark;
    // the worker then processes every claim accepted before it.
    if (filedrop_.joinable()) filedrop_.join();
    queue_.enqueue(Pending{{}, {}, true, {}});
    if (worker_.joinable()) worker_.join();
    if (wake_fd_ >= 0) ::close(wake_fd_);
    wake_fd_ = -1;
}

// ---------------------------------------------------------------- worker

void AgentIngestionService::worker_loop() {
    for (;;) {
        Pending p;
        if (!queue_.dequeue(p)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        // The mark is out of band, so no claim id an agent chooses can stop the worker.
        if (p.shutdown) break;
        queued_.fetch_sub(1);
        // Once stopping, a claim read from a file is left for the next start: its
        // file stays in the folder until the claim is logged, so nothing is lost,
        // and a backlog of them (a log sync each) cannot hold up the shutdown.
        // Claims accepted on the socket have no other copy and are processed.
        if (!running_.load() && !p.file.empty()) {
            release_file(p.file);
            continue;
        }
        const bool from_file = !p.file.empty();
        // A file whose claim is listed already was logged before a crash
        // stopped its deletion: it is deleted now, not graded a second time.
        if (from_file && is_listed_id(p.claim.claim_id)) {
            finish_file(p.file, p.taken);
            continue;
        }
        if (!process_claim(p.claim, from_file)) {
            release_file(p.file);
            continue;
        }
        if (from_file) {
            util::write_step("claim logged");
            finish_file(p.file, p.taken);
        }
        processed_.fetch_add(1);
    }
}

bool AgentIngestionService::process_claim(AgentClaim& claim, bool from_file) {
    if (!claims_allowed()) {
        Logger::log(LogLevel::INFO, kComponent, "Dropping claim (agent claims disabled): " + util::log_safe(claim.claim_id));
        return true;
    }
    corroborator_.corroborate(claim);
    activity::ActivityStore* journal = journal_.load();
    if (journal != nullptr && claim.status == ClaimStatus::REPORTED && !claim.claimed_action.path.empty()) {
        const std::uint64_t window = std::max<std::uint64_t>(claim.window_ms, 5000);
        if (journal->has_matching_file_touch(claim.claimed_action.path, claim.reported_at_ns / kNsPerMs, window)) {
            claim.status = ClaimStatus::CORROBORATED;
            claim.match_confidence = std::max(claim.match_confidence, 0.6f);
        }
    }
    if (!log_.log_agent_claim(claim)) {
        warn_unlogged(from_file);
        // A socket claim has no other copy and its agent was answered: it is
        // kept in memory at least. A file claim keeps its file instead.
        if (from_file) {
            stamp_unclaimed_edges();
            return false;
        }
    }
    list_claim(claim);
    journal_claim(claim);
    stamp_unclaimed_edges();
    return true;
}

void AgentIngestionService::warn_unlogged(bool from_file) {
    ++unlogged_claims_;
    const std::uint64_t now = clock_.monotonic_ns();
    constexpr std::uint64_t kWarnEveryNs = 60ULL * 1000000000ULL;
    if (unlogged_warned_ && now - unlogged_warned_ns_ < kWarnEveryNs) return;
    Logger::log(LogLevel::WARN, kComponent,
                "The log could not store " + std::to_string(unlogged_claims_) + " claim(s)" +
                    (unlogged_warned_ ? " in the last minute" : "") +
                    (from_file ? "; claim files stay in the claims folder and are taken again until it can"
                               : "; socket claims are kept in memory only"));
    unlogged_claims_ = 0;
    unlogged_warned_ = true;
    unlogged_warned_ns_ = now;
}

bool AgentIngestionService::is_listed_id(const std::string& claim_id) const {
    std::lock_guard lk(claims_mutex_);
    return listed_ids_.count(logged_id(claim_id)) != 0;
}

void AgentIngestionService::list_claim(const AgentClaim& claim) {
    const std::size_t digest = record_digest(claim);
    std::lock_guard lk(claims_mutex_);
    list_claim_locked(claim, digest);
}

void AgentIngestionService::list_claim_locked(const AgentClaim& claim, std::size_t digest) {
    claims_.push_back(claim);
    listed_ids_.insert(logged_id(claim.claim_id));
    listed_records_.insert(digest);
    while (claims_.size() > kMaxListedClaims) {
        erase_one(listed_ids_, logged_id(claims_.front().claim_id));
        erase_one(listed_records_, record_digest(claims_.front()));
        claims_.pop_front();
    }
}

void AgentIngestionService::journal_claim(const AgentClaim& claim) {
    activity::ActivityStore* journal = journal_.load();
    if (journal == nullptr) return;
    activity::AgentClaimRecord r;
    r.id = claim.claim_id;
    r.agent_id = claim.agent_id;
    r.agent_session_id = claim.agent_session_id;
    r.claim_type = claim_type_str(claim.claim_type);
    r.path = claim.claimed_action.path;
    r.grade = claim_status_str(claim.status);
    r.outcome = claimed_outcome_str(claim.claimed_outcome);
    r.reported_at_ms = claim.reported_at_ns / kNsPerMs;
    journal->record_agent_claim(r);
}

void AgentIngestionService::stamp_unclaimed_edges() {
    const std::vector<std::uint64_t> ids = corroborator_.drain_unclaimed_events();
    if (ids.empty()) return;
    std::unique_lock lk(graph_.mutex);
    for (std::uint64_t id : ids) {
        auto it = graph_.edges.find(id);
        if (it != graph_.edges.end()) it->second.unclaimed = true;
    }
}

void AgentIngestionService::restore_claim(const AgentClaim& logged) {
    // Held to the bounds of a claim taken today, whatever the log holds: a
    // crafted log of claims with texts of 64 KiB would otherwise make ten
    // thousand of them cost gigabytes.
    AgentClaim claim = logged;
    cut_claim_texts(claim);
    const std::size_t digest = record_digest(claim);
    {
        std::lock_guard lk(claims_mutex_);
        if (listed_records_.count(digest) != 0) return;
        list_claim_locked(claim, digest);
    }
    journal_claim(claim);
}

std::vector<AgentClaim> AgentIngestionService::query_claims(const std::string& session_filter, std::uint64_t since_ns,
                                                            const std::string& status_filter) const {
    std::lock_guard lk(claims_mutex_);
    std::vector<AgentClaim> out;
    for (const AgentClaim& c : claims_) {
        if (!session_filter.empty() && c.agent_session_id != session_filter) continue;
        if (since_ns != 0 && c.reported_at_ns < since_ns) continue;
        if (!status_filter.empty() && status_filter != claim_status_str(c.status)) continue;
        out.push_back(c);
    }
    return out;
}

void AgentIngestionService::clear_claims() {
    std::lock_guard lk(claims_mutex_);
    claims_.clear();
    listed_ids_.clear();
    listed_records_.clear();
}

void AgentIngestionService::clear_queued_claims() {
    std::vector<Pending> taken;
    queue_.drain(taken, std::numeric_limits<std::size_t>::max());
    std::size_t dropped = 0;
    for (Pending& p : taken) {
        if (p.shutdown) {
            queue_.enqueue(std::move(p));
            continue;
        }
        ++dropped;
        // Its file went with the drop folder; forgetting the name lets a file
        // of that name dropped later be taken.
        if (!p.file.empty()) {
            std::lock_guard lk(in_flight_mutex_);
            in_flight_.erase(p.file);
        }
    }
    queued_.fetch_sub(dropped);
}

// ---------------------------------------------------------------- file door

void AgentIngestionService::take_file(const std::string& name, bool from_scan) {
    {
        std::lock_guard lk(in_flight_mutex_);
        if (in_flight_.count(name) != 0) return;  // queued already; deleted once logged
    }
    if (queued_.load() >= kMaxQueuedClaims) return;  // left for a later pass
    TakenFile taken;
    ClaimFileOptions options;
    options.delete_file = false;
    options.taken = &taken;
    options.left_warnings = &left_warnings_;
    options.wall_ns = clock_.now_ns();
    if (from_scan) {
        // The close notification of a writer that is still filling the file
        // comes later and is judged then; a file left unfinished is judged by
        // the scan once it has not changed for a while. File times are the
        // file system's, so they are held against its clock.
        options.settled = [this, &name](std::int64_t mtime_ns) {
            timespec now{};
            ::clock_gettime(CLOCK_REALTIME, &now);
            return settling_.settled(name, mtime_ns,
                                     static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec);
        };
    }
    const ClaimFileResult result = take_claim_file(
        claims_dir_, name, daemon_uid_,
        [&](AgentClaim&& claim) {
            cut_claim_texts(claim);
            {
                std::lock_guard lk(in_flight_mutex_);
                in_flight_.insert(name);
            }
            queued_.fetch_add(1);
            queue_.enqueue(Pending{std::move(claim), name, false, taken});
        },
        options);
    if (result != ClaimFileResult::LEFT) settling_.forget(name);
}

void AgentIngestionService::finish_file(const std::string& name, const TakenFile& taken) {
    // Another file renamed over the name since the claim was read stays: once
    // the name is released, the next scan takes it.
    (void)delete_taken_claim_file(claims_dir_, name, taken);
    release_file(name);
}

void AgentIngestionService::release_file(const std::string& name) {
    std::lock_guard lk(in_flight_mutex_);
    in_flight_.erase(name);
}

void AgentIngestionService::filedrop_loop() {
    int in_fd = -1;
    int wd = -1;
    alignas(inotify_event) char buf[16384];
    while (running_.load()) {
        if (wd < 0 && prepare_folders()) {
            if (in_fd < 0) in_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
            if (in_fd >= 0) wd = ::inotify_add_watch(in_fd, claims_dir_.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO);
        }
        pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {wd >= 0 ? in_fd : -1, POLLIN, 0}};
        ::poll(fds, 2, 1000);
        if (!running_.load()) break;
        if (fds[1].revents & POLLIN) {
            for (;;) {
                const ssize_t n = ::read(in_fd, buf, sizeof buf);
                if (n <= 0) break;
                for (char* p = buf; p < buf + n;) {
                    auto* ev = reinterpret_cast<inotify_event*>(p);
                    p += sizeof(inotify_event) + ev->len;
                    if (ev->mask & IN_IGNORED) wd = -1;  // the folder went away: watch again once it is back
                    // An overflow loses nothing: the scan below finds every file.
                    if (ev->len == 0 || (ev->mask & IN_Q_OVERFLOW)) continue;
                    const std::string name(ev->name);
                    if (is_claim_file_name(name) && running_.load()) take_file(name, false);
                }
            }
        }
        // A stop ends a pass early: a full folder is read file by file, and what
        // is left is read again at the next start.
        std::vector<std::string> held;
        std::vector<std::string> names = scan_claim_files(claims_dir_, &held);
        // A file a stop left half-deleted goes back under its name, to be taken
        // (and deleted, its claim being listed) like any other; one being
        // finished now is the worker's.
        for (std::string& name : put_back_held_claim_files(claims_dir_, held, daemon_uid_, [this](const std::string& n) {
                 std::lock_guard lk(in_flight_mutex_);
                 return in_flight_.count(n) != 0;
             }))
            names.push_back(std::move(name));
        bool whole_pass = true;
        for (const std::string& name : names) {
            if (!running_.load()) {
                whole_pass = false;
                break;
            }
            take_file(name, true);
        }
        // Entries that went are forgotten, so the first-seen times stay bounded
        // by what the folder holds.
        if (whole_pass) settling_.keep_only(names);
        scans_.fetch_add(1);
    }
    if (in_fd >= 0) ::close(in_fd);
}

}  // namespace velmor
