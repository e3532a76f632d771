// Agent claims in, from two doors: the IPC socket (submit_claim, with the peer's
// identity checked) and the claims drop folder (watched with inotify and scanned
// after every slice). One worker grades each claim, upgrades file claims the
// activity journal saw happen, logs it, lists it, journals it, and marks edges
// that aged out without any claim.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "claims/agent_claim.h"
#include "claims/claim_files.h"
#include "claims/claim_settling.h"
#include "logging/log_throttle.h"
#include "util/clock.h"
#include "util/thread_safe_queue.h"
#include "wal/claim_sink.h"

namespace velmor {

class AgentCorroborator;
class TemporalGraph;
namespace wal {
class Wal;
}
namespace activity {
class ActivityStore;
}

class AgentIngestionService : public wal::ClaimSink {
public:
    static constexpr std::size_t kMaxListedClaims = 10000;  // the newest are kept
    static constexpr std::size_t kMaxQueuedClaims = 10000;
    static constexpr std::size_t kMaxClaimText = 4096;      // bytes per text field, whole UTF-8 characters

    AgentIngestionService(wal::Wal& log, TemporalGraph& graph, AgentCorroborator& corroborator,
                          const std::string& claims_dir, std::uint32_t attribution_window_ms, bool enabled,
                          std::vector<std::string> allowlist,
                          const util::Clock& clock = util::SystemClock::instance());
    ~AgentIngestionService() override;
    AgentIngestionService(const AgentIngestionService&) = delete;
    AgentIngestionService& operator=(const AgentIngestionService&) = delete;

    void start();
    // Processes every claim already accepted (their agents were told "ok"), then
    // stops both threads.
    void stop();

    // The socket door. The claim id, or empty with `error` set to the rejection.
    std::string submit_claim(AgentClaim claim, const AgentPeerIdentity& peer, std::string& error);
    // From the log replay: listed and journaled, not graded or logged again.
    // A claim already listed (the same logged record, read again from a copy
    // the log made of it) is passed over.
    void restore_claim(const AgentClaim& claim) override;
    // Copies of the listed claims, oldest first, passing all three filters
    // (empty text and 0 pass everything; the status name is matched exactly).
    std::vector<AgentClaim> query_claims(const std::string& session_filter, std::uint64_t since_ns,
                                         const std::string& status_filter) const;
    void clear_claims();
    // Drops the claims queued and not yet graded (data wipe); the worker's stop
    // mark stays queued.
    void clear_queued_claims();

    bool uid_check(std::uint32_t uid, std::string& error) const;
    bool attestation_check(const AgentPeerIdentity& peer, AgentClaim& claim, std::string& error) const;

    // The identity of the process at the other end of a connected Unix-domain
    // socket: uid and pid from the kernel, the executable from /proc. Unknown
    // parts stay at their "unknown" values.
    static AgentPeerIdentity peer_identity(int fd);
    // "~" alone or a leading "~/" becomes HOME; unchanged without HOME.
    static std::string expand_home(const std::string& text);
    static std::string generate_uuid_v4();
    // Cuts a text to at most max bytes without splitting a UTF-8 character.
    static void cut_text(std::string& text, std::size_t max = kMaxClaimText);

    // Set once the journal has loaded; may stay null.
    void set_journal(activity::ActivityStore* journal) { journal_.store(journal); }
    // Tests: a random source that fails.
    void set_uuid_source(std::function<std::string()> source) { uuid_source_ = std::move(source); }

    const std::string& claims_dir() const { return claims_dir_; }
    std::size_t queued_claims() const { return queued_.load(); }
    std::uint64_t processed_claims() const { return processed_.load(); }
    std::uint64_t scan_passes() const { return scans_.load(); }

private:
    struct Pending {
        AgentClaim claim;
        std::string file;  // the claim file's name in the folder; empty for socket claims
        bool shutdown = false;
        TakenFile taken;   // what `file` was when read: only that is deleted
    };

    // False when a claim from a file could not be logged: nothing of it is
    // kept, and its file stays for a later pass.
    bool process_claim(AgentClaim& claim, bool from_file);
    void warn_unlogged(bool from_file);
    bool is_listed_id(const std::string& claim_id) const;
    void stamp_unclaimed_edges();
    void worker_loop();
    void filedrop_loop();
    // from_scan: found by the periodic scan rather than a close notification,
    // so perhaps not yet written whole.
    void take_file(const std::string& name, bool from_scan);
    void finish_file(const std::string& name, const TakenFile& taken);
    void release_file(const std::string& name);
    bool prepare_folders();
    void list_claim(const AgentClaim& claim);
    void list_claim_locked(const AgentClaim& claim, std::size_t digest);  // caller holds claims_mutex_
    void journal_claim(const AgentClaim& claim);

    wal::Wal& log_;
    TemporalGraph& graph_;
    AgentCorroborator& corroborator_;
    const std::string claims_dir_;
    const std::uint32_t attribution_window_ms_;
    const bool enabled_;
    const std::uint32_t daemon_uid_;
    const std::vector<std::string> allowlist_;
    const util::Clock& clock_;
    std::atomic<activity::ActivityStore*> journal_{nullptr};
    std::function<std::string()> uuid_source_;

    ThreadSafeQueue<Pending> queue_;
    std::atomic<std::size_t> queued_{0};
    std::atomic<std::uint64_t> processed_{0};
    std::atomic<std::uint64_t> scans_{0};

    std::mutex lifecycle_mutex_;
    std::atomic<bool> running_{false};
    std::thread worker_;
    std::thread filedrop_;
    int wake_fd_ = -1;  // eventfd: stop() wakes the folder thread at once

    mutable std::mutex claims_mutex_;
    std::deque<AgentClaim> claims_;
    // What the listed claims are known by, kept with the list: the id as the
    // log keeps it (its first bytes), and a digest of the whole logged record.
    std::unordered_multiset<std::string> listed_ids_;
    std::unordered_multiset<std::size_t> listed_records_;

    // Worker only: claims the log could not take since the last warning.
    std::uint64_t unlogged_claims_ = 0;
    std::uint64_t unlogged_warned_ns_ = 0;
    bool unlogged_warned_ = false;

    // Claim files queued and not yet logged: they stay in the folder until then
    // and are not taken again. Only the folder thread adds, only the worker removes.
    std::mutex in_flight_mutex_;
    std::set<std::string> in_flight_;
    bool folder_warned_ = false;  // folder thread only
    ClaimSettling settling_;      // folder thread only
    // An entry left in the folder (another user's, or one that cannot be moved)
    // is named once an hour while it stays, not at every scan.
    static constexpr std::uint64_t kLeftWarnEveryNs = 3600ULL * 1'000'000'000ULL;
    KeyedLogThrottle left_warnings_{kLeftWarnEveryNs, &clock_};
};

}  // namespace velmor
