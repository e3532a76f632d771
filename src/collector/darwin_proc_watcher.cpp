// Process spawns and exits from the process list and pidfd exit notes.

#include "collector/darwin_proc_watcher.h"

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

#include "logging/logging.h"
#include "util/clock.h"

namespace velmor {

namespace {

constexpr const char* kComponent = "DarwinProcWatcher";
constexpr std::size_t kMaxNotesPerWait = 16;

void copy_name(char (&field)[16], const std::string& name) {
    std::size_t n = std::min<std::size_t>(name.size(), 15);
    std::memcpy(field, name.data(), n);
    field[n] = '\0';
}

}  // namespace

DarwinProcWatcher::DarwinProcWatcher(ThreadSafeQueue<VelmorEvent>& queue, std::uint32_t interval, Options options)
    : poll_interval_ms(interval),
      emitter_(queue, options.proc_root),
      table_(options.table ? options.table : std::make_shared<platform::ProcfsProcessTable>(options.proc_root)),
      notifier_(options.notifier ? options.notifier : std::make_shared<platform::PidfdExitNotifier>()),
      configured_budget_(options.watch_budget) {
    if (interval == 0) {
        Logger::log(LogLevel::WARN, kComponent,
                    "poll_interval_ms=0 would never wait; using " + std::to_string(kDefaultPollIntervalMs));
        poll_interval_ms.store(kDefaultPollIntervalMs);
    }
}

DarwinProcWatcher::~DarwinProcWatcher() { stop(); }

std::uint64_t DarwinProcWatcher::now_ns() { return util::SystemClock::instance().monotonic_ns(); }

bool DarwinProcWatcher::start() {
    if (running_.load()) return true;
    if (!notifier_->open()) {
        Logger::log(LogLevel::ERROR, kComponent, "kqueue() failed");
        return false;
    }
    seed_known_pids();
    running_.store(true);
    thread_ = std::thread([this] { run_loop(); });
    Logger::log(LogLevel::INFO, kComponent, "Started (poll_interval_ms=" + std::to_string(poll_interval_ms.load()) + ")");
    return true;
}

void DarwinProcWatcher::stop() {
    if (!running_.exchange(false)) return;
    notifier_->wake();
    if (thread_.joinable()) thread_.join();
    notifier_->close();
    std::lock_guard lock(state_mutex_);
    known_.clear();
    kernel_threads_.clear();
    diff_watched_ = 0;
}

void DarwinProcWatcher::seed_known_pids() {
    if (configured_budget_ > 0) {
        watch_budget_ = configured_budget_;
    } else {
        std::uint64_t soft = platform::raise_nofile_soft_limit();
        if (soft == 0) soft = 1024;
        std::uint64_t budget = soft > 2 * kDescriptorReserve ? soft - kDescriptorReserve : soft / 2;
        watch_budget_ = static_cast<std::size_t>(std::min<std::uint64_t>(budget, SIZE_MAX));
    }
    {
        std::lock_guard lock(state_mutex_);
        for (const auto& [pid, k] : known_) {
            if (k.by_exit_watch) notifier_->unwatch(pid);
        }
        known_.clear();
        kernel_threads_.clear();
        diff_watched_ = 0;
    }
    scan(true);
}

void DarwinProcWatcher::poll_new_processes() { scan(false); }

std::uint64_t DarwinProcWatcher::thread_cpu_ns() const {
    if (!running_.load()) return 0;
    clockid_t clock;
    // Const: the handle is only changed by start() and stop().
    if (::pthread_getcpuclockid(const_cast<std::thread&>(thread_).native_handle(), &clock) != 0) return 0;
    timespec ts{};
    if (::clock_gettime(clock, &ts) != 0) return 0;
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ULL + static_cast<std::uint64_t>(ts.tv_nsec);
}

std::size_t DarwinProcWatcher::known_count() const {
    std::lock_guard lock(state_mutex_);
    return known_.size();
}

std::size_t DarwinProcWatcher::diff_watched_count() const {
    std::lock_guard lock(state_mutex_);
    return diff_watched_;
}

void DarwinProcWatcher::run_loop() {
    using Clock = std::chrono::steady_clock;
    while (running_.load()) {
        poll_new_processes();
        std::uint32_t interval = poll_interval_ms.load();
        if (interval == 0) interval = kDefaultPollIntervalMs;
        // Exits are reported as their notes arrive, but they do not bring the
        // next scan forward: under heavy process churn that would list /proc
        // once per exit instead of once per interval.
        const auto deadline = Clock::now() + std::chrono::milliseconds(interval);
        while (running_.load()) {
            auto remaining =
                std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (remaining <= 0) break;
            std::vector<std::uint32_t> exited = notifier_->wait(static_cast<int>(remaining), kMaxNotesPerWait);
            if (exited.empty()) break;  // the interval is over, or stop() woke us
            handle_exits(exited);
        }
    }
}

void DarwinProcWatcher::handle_exits(const std::vector<std::uint32_t>& pids) {
    std::lock_guard lock(state_mutex_);
    for (std::uint32_t pid : pids) {
        auto it = known_.find(pid);
        // A note for a pid that is not followed through its exit watch is not ours.
        if (it == known_.end() || !it->second.by_exit_watch) continue;
        emit_exit(pid, it->second.name);
        known_.erase(it);
    }
}

void DarwinProcWatcher::scan(bool bootstrap) {
    std::vector<std::uint32_t> listed = table_->list_pids();
    if (listed.empty()) return;
    std::lock_guard lock(state_mutex_);
    ++pass_;

    std::vector<std::uint32_t> fresh;
    for (std::uint32_t pid : listed) {
        if (auto it = known_.find(pid); it != known_.end()) {
            it->second.seen_pass = pass_;
        } else if (auto kt = kernel_threads_.find(pid); kt != kernel_threads_.end()) {
            kt->second = pass_;
        } else {
            fresh.push_back(pid);
        }
    }

    // Only listed pids stay remembered. A process gone from the list has
    // exited (its note, if any, is dropped with its watch); one followed by
    // diffing has also exited when its start time changed, and the new holder
    // of its pid is then new, reported after the exit.
    std::vector<std::uint32_t> ended;
    for (auto& [pid, k] : known_) {
        bool gone = k.seen_pass != pass_;
        if (!gone && !k.by_exit_watch) {
            auto stat = table_->stat(pid);
            if (stat && stat->start_time == k.start_time) continue;
            if (stat) fresh.push_back(pid);  // reused: this process ends, the new holder is new
        } else if (!gone) {
            continue;
        }
        ended.push_back(pid);
    }
    std::sort(ended.begin(), ended.end());
    for (std::uint32_t pid : ended) {
        auto it = known_.find(pid);
        if (it->second.by_exit_watch) notifier_->unwatch(pid);
        else --diff_watched_;
        emit_exit(pid, it->second.name);
        known_.erase(it);
    }
    std::erase_if(kernel_threads_, [&](const auto& entry) { return entry.second != pass_; });

    std::vector<Candidate> admitted;
    for (std::uint32_t pid : fresh) {
        Candidate c;
        if (admit(pid, c)) admitted.push_back(std::move(c));
    }
    std::sort(admitted.begin(), admitted.end(), [](const Candidate& a, const Candidate& b) {
        if (a.start_time != b.start_time) return a.start_time > b.start_time;
        return a.pid > b.pid;
    });
    std::size_t planted = 0;
    for (const Candidate& c : admitted) {
        if (c.parent_pid <= 0) continue;
        if (bootstrap && planted >= kMaxBootstrapSpawns) break;
        emit_spawn(c.parent_pid, c.pid, c.name);
        ++planted;
    }
    if (bootstrap && planted > 0) {
        Logger::log(LogLevel::INFO, kComponent, "Bootstrapped " + std::to_string(planted) + " SPAWN edges into the graph");
    }
}

bool DarwinProcWatcher::admit(std::uint32_t pid, Candidate& out) {
    bool watched = false;
    if (notifier_->watch_count() < watch_budget_) {
        platform::WatchResult result = notifier_->watch(pid);
        if (result.outcome == platform::WatchOutcome::GONE) return false;
        if (result.outcome == platform::WatchOutcome::WATCHING) watched = true;
        else note_unavailable(pid, result.error);
    } else {
        note_unavailable(pid, 0);
    }

    // Read only now, with the process held: while its watch shows it running,
    // what was read is this process's and not a later holder's of the pid.
    auto stat = table_->stat(pid);
    auto drop = [&] {
        if (watched) notifier_->unwatch(pid);
        return false;
    };
    if (!stat) return drop();
    if (stat->is_kernel_thread()) {
        kernel_threads_[pid] = pass_;
        return drop();
    }
    std::string name = process_name(pid);
    if (watched && !notifier_->running(pid)) return drop();

    Known& k = known_[pid];
    k.by_exit_watch = watched;
    k.start_time = stat->start_time;
    k.seen_pass = pass_;
    k.name = name;
    if (!watched) ++diff_watched_;
    out = {pid, stat->parent_pid, stat->start_time, std::move(name)};
    return true;
}

void DarwinProcWatcher::note_unavailable(std::uint32_t pid, int error) {
    // Each kind of failure is reported once; the pids behind it are still
    // followed, by diffing listings.
    if (!warned_errors_.insert(error).second) return;
    if (error == 0) {
        Logger::log(LogLevel::WARN, kComponent,
                    "Exit watch budget of " + std::to_string(watch_budget_) +
                        " descriptors reached; following further processes by listing (first pid " +
                        std::to_string(pid) + ")");
    } else {
        Logger::log(LogLevel::WARN, kComponent,
                    "Exit watch unavailable for pid " + std::to_string(pid) + " (" + std::strerror(error) +
                        "); following it by listing");
    }
}

std::string DarwinProcWatcher::process_name(std::uint32_t pid) {
    std::string name = table_->name(pid);
    if (!name.empty()) return name;
    return "pid_" + std::to_string(pid);
}

void DarwinProcWatcher::emit_spawn(std::int32_t parent, std::uint32_t child, const std::string& child_name) {
    velmor_event raw;
    std::memset(&raw, 0, sizeof raw);
    raw.timestamp_ns = now_ns();
    raw.kind = static_cast<std::uint8_t>(RawEventKind::SPAWN);
    raw.pid = static_cast<std::uint32_t>(parent);
    raw.target_pid = child;
    // A parent already followed keeps the name read at its first sight; only
    // an unknown parent costs a read.
    auto known = known_.find(static_cast<std::uint32_t>(parent));
    copy_name(raw.comm, known != known_.end() ? known->second.name : process_name(static_cast<std::uint32_t>(parent)));
    copy_name(raw.target_comm, child_name);
    emitter_.emit(raw, "darwin", EvidenceGrade::L3);
}

void DarwinProcWatcher::emit_exit(std::uint32_t pid, const std::string& name) {
    velmor_event raw;
    std::memset(&raw, 0, sizeof raw);
    raw.timestamp_ns = now_ns();
    raw.kind = static_cast<std::uint8_t>(RawEventKind::EXIT);
    raw.pid = pid;
    copy_name(raw.comm, name);
    emitter_.emit(raw, "darwin", EvidenceGrade::L3);
}

}  // namespace velmor
