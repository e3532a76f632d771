// The pipe-link sampler's pass. The process table is scanned once per pass
// (parents and start times come from that scan), each selected pid's
// descriptors are read through one open /proc/PID folder whose start time must
// match the scan, and a known link is retired only on evidence that it ended:
// one of its pids is gone, or was examined and no longer holds the pipe.

#include "collector/fd_link_sampler.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <unordered_set>

#include "logging/logging.h"
#include "platform/pipe_ends.h"
#include "platform/proc_dir.h"

namespace velmor {

namespace {

// Adds a pid once, in first-come order; zero and negative pids are dropped.
void append_unique(std::vector<int>& out, std::unordered_set<int>& taken, int pid) {
    if (pid <= 0 || !taken.insert(pid).second) return;
    out.push_back(pid);
}

}  // namespace

// Builds on the sink constructor, then installs a sink that forwards to an emitter this sampler
// owns. The lambda holds the emitter's raw pointer, which emitter_ keeps alive.
DarwinFdLinkSampler::DarwinFdLinkSampler(ThreadSafeQueue<VelmorEvent>& queue, std::uint32_t poll_interval_ms,
                                         std::uint32_t max_pids, std::string proc_root, const util::Clock& clock)
    : DarwinFdLinkSampler(RecordSink{}, poll_interval_ms, max_pids, proc_root, clock) {
    emitter_ = std::make_unique<ObservationEmitter>(queue, proc_root_);
    sink_ = [emitter = emitter_.get()](const velmor_event& record, const char* source, EvidenceGrade grade) {
        emitter->emit(record, source, grade);
    };
}

// A max_pids of 0 stands for 200 pids per pass. Records go to whatever sink is given, and an empty
// sink drops them.
DarwinFdLinkSampler::DarwinFdLinkSampler(RecordSink sink, std::uint32_t poll_interval_ms, std::uint32_t max_pids,
                                         std::string proc_root, const util::Clock& clock)
    : sink_(std::move(sink)),
      proc_root_(std::move(proc_root)),
      clock_(&clock),
      poll_interval_ms_(poll_interval_ms),
      max_pids_(max_pids == 0 ? 200 : max_pids) {}

DarwinFdLinkSampler::~DarwinFdLinkSampler() { stop(); }

bool DarwinFdLinkSampler::start() {
    // exchange makes a second start() a no-op that still reports success, with no second thread.
    if (running_.exchange(true)) return true;
    thread_ = std::thread([this] { run_loop(); });
    Logger::log(LogLevel::INFO, "DarwinFdLinkSampler",
                "Started (poll_interval_ms=" + std::to_string(poll_interval_ms_.load()) + ")");
    return true;
}

void DarwinFdLinkSampler::stop() {
    {
        std::lock_guard lock(wait_mutex_);
        // Clearing the flag under wait_mutex_ keeps run_loop from missing it between testing
        // running_ and starting its wait. A second stop() returns here.
        if (!running_.exchange(false)) return;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(links_mutex_);
    // Forgetting the links after the join means a later start() reports every still-open pipe as a
    // new FEED.
    known_links_.clear();
}

void DarwinFdLinkSampler::set_poll_interval_ms(std::uint32_t ms) {
    poll_interval_ms_.store(ms);
    wake_.notify_all();
}

void DarwinFdLinkSampler::wake_reschedule() { wake_.notify_all(); }

void DarwinFdLinkSampler::set_priority_providers(std::function<int()> focused_pid,
                                                 std::function<std::vector<int>()> hot_pids) {
    // The providers are copied out under this lock at each pass and called outside it.
    std::lock_guard lock(provider_mutex_);
    focused_pid_ = std::move(focused_pid);
    hot_pids_ = std::move(hot_pids);
}

std::set<DarwinFdLinkSampler::Link> DarwinFdLinkSampler::known_links() const {
    std::lock_guard lock(links_mutex_);
    return known_links_;
}

void DarwinFdLinkSampler::run_loop() {
    while (running_.load()) {
        std::uint32_t interval = poll_interval_ms_.load();
        // An interval of 0 suspends sampling: the sampled count reads 0, and the loop rechecks
        // every second.
        if (interval != 0) {
            poll_once();
        } else {
            last_sampled_count_.store(0);
        }
        if (!running_.load()) break;
        // A notification alone does not end the wait: a new interval or limit
        // applies from the next pass.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(interval != 0 ? interval : 1000);
        std::unique_lock lock(wait_mutex_);
        // Only the deadline or a cleared running_ ends the wait; both spurious and ordinary
        // wake-ups go back to waiting.
        while (running_.load() && wake_.wait_until(lock, deadline) != std::cv_status::timeout) {
        }
    }
}

std::vector<int> DarwinFdLinkSampler::select_pids_to_sample(const FdPidSelectorInput& input) {
    std::vector<int> out;
    // A non-positive limit selects nothing, not even the focused pid.
    if (input.max_count <= 0) return out;
    std::unordered_set<int> taken;
    auto limit = static_cast<std::size_t>(input.max_count);
    // Precedence runs from the focused pid and its children, to hot pids, to listing order; the
    // last two apply only while below the limit. With a limit of 3 and a focused pid with three
    // children, four pids are taken and no hot pid is.
    if (input.focused > 0) {
        append_unique(out, taken, input.focused);
        // The focused application's children are taken whatever the limit.
        if (input.parent_of) {
            for (int pid : input.all_pids) {
                if (input.parent_of(pid) == input.focused) append_unique(out, taken, pid);
            }
        }
    }
    for (int pid : input.hot) {
        if (out.size() >= limit) break;
        append_unique(out, taken, pid);
    }
    for (int pid : input.all_pids) {
        if (out.size() >= limit) break;
        append_unique(out, taken, pid);
    }
    return out;
}

void DarwinFdLinkSampler::choose_direction(int a, int b, const std::function<int(int)>& parent_of, int& from,
                                           int& to) {
    int parent_of_b = parent_of ? parent_of(b) : 0;
    int parent_of_a = parent_of ? parent_of(a) : 0;
    // A parent sharing a pipe with its child is reported parent to child. Otherwise the lower pid
    // is the source, so pids 7 and 3 with no parental tie give 3 to 7 in either argument order.
    if (parent_of_b == a) {
        from = a;
        to = b;
    } else if (parent_of_a == b) {
        from = b;
        to = a;
    } else {
        from = std::min(a, b);
        to = std::max(a, b);
    }
}

std::set<DarwinFdLinkSampler::Link> DarwinFdLinkSampler::pair_links(const std::vector<PipeEndpoint>& ends,
                                                                    const std::function<int(int)>& parent_of) {
    std::unordered_map<std::uint64_t, std::vector<int>> holders;
    holders.reserve(ends.size());
    // Maps every pipe handle to the pids holding it, so an end's peer can be looked up.
    for (const auto& e : ends) holders[e.handle].push_back(e.pid);
    std::set<Link> links;
    for (const auto& e : ends) {
        // Ends with no peer handle (0) cannot be paired.
        if (e.peer_handle == 0) continue;
        auto it = holders.find(e.peer_handle);
        if (it == holders.end()) continue;
        for (int other : it->second) {
            // A pid holding both ends of a pipe is not linked to itself.
            if (other == e.pid) continue;
            int from = 0, to = 0;
            choose_direction(e.pid, other, parent_of, from, to);
            // Both ends of one pipe produce the same link, because the id is the smaller of the
            // two handles and the direction does not depend on argument order; the set keeps one
            // copy.
            links.insert({static_cast<std::uint32_t>(from), static_cast<std::uint32_t>(to),
                          std::min(e.handle, e.peer_handle)});
            // Only the first other holder is linked for each end.
            break;
        }
    }
    return links;
}

bool DarwinFdLinkSampler::collect_pipe_endpoints(int pid, std::vector<PipeEndpoint>& out) const {
    auto proc = platform::ProcDir::open(proc_root_, pid);
    // False when the pid's folder cannot be opened or its descriptors cannot be read. Ends found
    // are appended to out, after what it already held.
    if (!proc) return false;
    std::vector<platform::PipeEnd> ends;
    if (!platform::collect_pipe_ends(*proc, ends)) return false;
    for (const auto& e : ends) out.push_back({pid, e.handle, e.peer_handle});
    return true;
}

void DarwinFdLinkSampler::emit(RawEventKind kind, const Link& link) {
    velmor_event record;
    // Zeroing first leaves every field this sampler does not set at 0.
    std::memset(&record, 0, sizeof record);
    record.timestamp_ns = clock_->monotonic_ns();
    record.pid = link.from;
    record.target_pid = link.to;
    // The inode field carries the pipe id.
    record.inode = link.pipe_id;
    record.kind = static_cast<std::uint8_t>(kind);
    if (sink_) sink_(record, "darwin-fd", EvidenceGrade::L2);
}

void DarwinFdLinkSampler::poll_once() {
    auto listed = platform::scan_processes(proc_root_);
    // An empty listing ends the pass before the link set is touched, so such a pass retires no
    // link.
    if (listed.empty()) return;

    struct Listed {
        int parent;
        std::uint64_t start;
    };
    std::unordered_map<int, Listed> by_pid;
    by_pid.reserve(listed.size());
    FdPidSelectorInput input;
    input.all_pids.reserve(listed.size());
    for (const auto& e : listed) {
        input.all_pids.push_back(e.pid);
        by_pid.emplace(e.pid, Listed{e.parent_pid, e.start_ticks});
    }
    // Parents come from this pass's one scan, so selection and pairing agree.
    auto parent_of = [&by_pid](int pid) {
        auto it = by_pid.find(pid);
        return it == by_pid.end() ? 0 : it->second.parent;
    };
    input.parent_of = parent_of;
    // Clamped to 2^30 so the cast to int cannot turn a large limit negative.
    input.max_count = static_cast<int>(std::min<std::uint32_t>(max_pids_.load(), 1u << 30));
    std::function<int()> focused_provider;
    std::function<std::vector<int>()> hot_provider;
    {
        // Copied under the lock and called outside it, so a slow provider does not hold
        // provider_mutex_.
        std::lock_guard lock(provider_mutex_);
        focused_provider = focused_pid_;
        hot_provider = hot_pids_;
    }
    input.focused = focused_provider ? focused_provider() : 0;
    if (hot_provider) input.hot = hot_provider();

    std::vector<int> selected = select_pids_to_sample(input);
    last_sampled_count_.store(static_cast<std::uint32_t>(selected.size()));

    std::vector<PipeEndpoint> ends;
    ends.reserve(256);
    // Pipe ids each examined pid holds, for the retirement rule below.
    std::unordered_map<int, std::unordered_set<std::uint64_t>> held;
    // One handle on the proc root serves every pid this pass. If it cannot be opened, no pid is
    // examined and held stays empty, so links end only through the rules that need no examination.
    int root_fd = ::open(proc_root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::vector<platform::PipeEnd> pid_ends;
    for (int pid : selected) {
        if (root_fd < 0) break;
        auto listed_it = by_pid.find(pid);
        // A focused or hot pid that the scan did not list is skipped.
        if (listed_it == by_pid.end()) continue;
        auto proc = platform::ProcDir::open_at(root_fd, pid);
        if (!proc) continue;
        // The pid was reused since the scan: its parent is not the one we know.
        auto stat = proc->stat();
        if (!stat || stat->start_ticks != listed_it->second.start) continue;
        pid_ends.clear();
        // A pid whose descriptors cannot be read gets no entry in held, so its links are kept
        // rather than retired.
        if (!platform::collect_pipe_ends(*proc, pid_ends)) continue;
        // The entry is made even for a pid without pipes, marking it as examined so its old links
        // can end.
        auto& ids = held[pid];
        for (const auto& e : pid_ends) {
            ends.push_back({pid, e.handle, e.peer_handle});
            // The same smaller-handle id that pair_links gives the link.
            ids.insert(std::min(e.handle, e.peer_handle));
        }
    }
    if (root_fd >= 0) ::close(root_fd);

    std::set<Link> found = pair_links(ends, parent_of);

    // The lock is held through the emits and the final swap, so known_links() never sees a
    // half-updated set.
    std::lock_guard lock(links_mutex_);
    for (const auto& link : found) {
        // Links new since the last pass are reported once as FEED.
        if (!known_links_.contains(link)) emit(RawEventKind::FEED, link);
    }
    // A link missing from a partial sample may still exist: it ends only when
    // one of its pids is gone, or was examined and holds no end of the pipe. A
    // pass that selects nothing retires every link.
    auto ended = [&](const Link& link) {
        if (selected.empty()) return true;
        for (std::uint32_t p : {link.from, link.to}) {
            int pid = static_cast<int>(p);
            if (!by_pid.contains(pid)) return true;
            auto it = held.find(pid);
            if (it != held.end() && !it->second.contains(link.pipe_id)) return true;
        }
        return false;
    };
    // The next set holds this pass's links plus the old ones with no evidence of ending; each old
    // link that did end is reported once as UNFEED and then forgotten.
    std::set<Link> next = found;
    for (const auto& link : known_links_) {
        if (found.contains(link)) continue;
        if (ended(link)) {
            emit(RawEventKind::UNFEED, link);
        } else {
            next.insert(link);
        }
    }
    known_links_ = std::move(next);
}

}  // namespace velmor
