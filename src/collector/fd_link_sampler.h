// Discovers which processes are joined by pipes and reports each link as a
// FEEDS relationship while it exists: each pass picks a bounded set of pids
// (focused application, its children, pids on open graph edges, then the rest),
// pairs the two ends of every pipe they hold and reports new links as feeds and
// vanished ones as unfeeds.
#pragma once

#include <atomic>
#include <compare>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "collector/collector_backend.h"
#include "collector/collector_event.h"
#include "collector/evidence_grade.h"
#include "collector/observation_emitter.h"
#include "collector/raw_event.h"
#include "util/clock.h"
#include "util/thread_safe_queue.h"

namespace velmor {

struct FdPidSelectorInput {
    std::vector<int> all_pids;            // every listed pid, process-table order
    int focused = 0;                      // focused application's pid, 0 when none
    std::vector<int> hot;                 // pids on open graph edges
    std::function<int(int)> parent_of;    // parent pid, 0 when unknown; may be empty
    int max_count = 0;                    // pid limit of the pass
};

class DarwinFdLinkSampler {
public:
    struct PipeEndpoint {
        int pid = 0;
        std::uint64_t handle = 0;       // this end
        std::uint64_t peer_handle = 0;  // the other end, 0 when none
    };

    // (from pid, to pid, pipe id), ordered by from, then to, then pipe id.
    struct Link {
        std::uint32_t from = 0;
        std::uint32_t to = 0;
        std::uint64_t pipe_id = 0;
        auto operator<=>(const Link&) const = default;
    };

    // Where records go: the observation gate in the daemon, a list in tests.
    using RecordSink = std::function<void(const velmor_event&, const char* source, EvidenceGrade grade)>;

    // Records go through an observation emitter of its own onto the collector
    // queue. A limit of 0 becomes 200.
    DarwinFdLinkSampler(ThreadSafeQueue<VelmorEvent>& queue, std::uint32_t poll_interval_ms, std::uint32_t max_pids,
                        std::string proc_root = "/proc", const util::Clock& clock = util::SystemClock::instance());
    // Records go to `sink` instead (benchmarks, tests of the pass).
    DarwinFdLinkSampler(RecordSink sink, std::uint32_t poll_interval_ms, std::uint32_t max_pids,
                        std::string proc_root = "/proc", const util::Clock& clock = util::SystemClock::instance());
    ~DarwinFdLinkSampler();
    DarwinFdLinkSampler(const DarwinFdLinkSampler&) = delete;
    DarwinFdLinkSampler& operator=(const DarwinFdLinkSampler&) = delete;

    bool start();
    // Joins the thread and forgets the known links without reporting them.
    void stop();
    bool running() const { return running_.load(); }

    void set_poll_interval_ms(std::uint32_t ms);
    std::uint32_t poll_interval_ms() const { return poll_interval_ms_.load(); }
    void wake_reschedule();
    void set_max_pids(std::uint32_t n) { max_pids_.store(n); }
    std::uint32_t max_pids() const { return max_pids_.load(); }
    std::uint32_t last_sampled_count() const { return last_sampled_count_.load(); }

    // Providers called on the sampler thread, outside the provider lock.
    void set_priority_context(FdSamplerPriorityContext context) {
        set_priority_providers(std::move(context.focused_pid), std::move(context.hot_pids));
    }
    void set_priority_providers(std::function<int()> focused_pid, std::function<std::vector<int>()> hot_pids);

    static std::vector<int> select_pids_to_sample(const FdPidSelectorInput& input);
    // Lower pid to higher, unless one is the other's parent: parent to child.
    static void choose_direction(int a, int b, const std::function<int(int)>& parent_of, int& from, int& to);
    // The links the ends form: each end with a peer pairs with the first other
    // pid holding that peer, so both ends of a pipe give the same triple.
    static std::set<Link> pair_links(const std::vector<PipeEndpoint>& ends, const std::function<int(int)>& parent_of);

    // Appends the pid's pipe ends; false when its descriptors cannot be read.
    bool collect_pipe_endpoints(int pid, std::vector<PipeEndpoint>& out) const;

    // One pass; called by the thread, and directly by tests.
    void poll_once();
    std::set<Link> known_links() const;

private:
    void run_loop();
    void emit(RawEventKind kind, const Link& link);

    std::unique_ptr<ObservationEmitter> emitter_;  // set when records go to the queue
    RecordSink sink_;
    std::string proc_root_;
    const util::Clock* clock_;
    std::atomic<std::uint32_t> poll_interval_ms_;
    std::atomic<std::uint32_t> max_pids_;
    std::atomic<std::uint32_t> last_sampled_count_{0};
    std::atomic<bool> running_{false};
    std::thread thread_;

    // Used by the pass only; the mutex lets tests and stop() read it safely.
    mutable std::mutex links_mutex_;
    std::set<Link> known_links_;

    std::mutex provider_mutex_;
    std::function<int()> focused_pid_;
    std::function<std::vector<int>()> hot_pids_;

    std::mutex wait_mutex_;
    std::condition_variable wake_;
};

}  // namespace velmor
