// A fake process table and fake exit notes behind the watcher's platform
// interfaces. The fake notes let a test run the watcher's loop one pass at a
// time: step() releases the current wait and returns once the watcher has
// handled the notes, scanned, and entered its next wait.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>

#include "platform/exit_notifier.h"
#include "platform/process_table.h"

namespace velmor::testing {

// An unset parent_pid reads as 1, and an unset start_time as 0.
struct FakeProcEntry {
    std::int32_t parent_pid = 1;
    std::uint64_t start_time = 0;
    std::string name;
    bool kernel_thread = false;
};

// A pid-keyed map under one mutex, so tests can change it while the watcher scans from its own
// thread.
class FakeProcessTable final : public platform::ProcessTable {
public:
    void set(std::uint32_t pid, FakeProcEntry proc) {
        std::lock_guard lock(mutex_);
        procs_[pid] = std::move(proc);
    }
    void remove(std::uint32_t pid) {
        std::lock_guard lock(mutex_);
        procs_.erase(pid);
    }
    // While set, list_pids returns an empty list, the same as an empty table.
    void fail_listing(bool fail) {
        std::lock_guard lock(mutex_);
        fail_listing_ = fail;
    }
    // Runs inside stat(), to stage what happens while a pid is being described.
    void on_stat(std::function<void(std::uint32_t)> hook) {
        std::lock_guard lock(mutex_);
        on_stat_ = std::move(hook);
    }

    std::vector<std::uint32_t> list_pids() override {
        std::lock_guard lock(mutex_);
        std::vector<std::uint32_t> pids;
        if (fail_listing_) return pids;
        // std::map keeps keys ordered, so the pids come out in ascending order.
        for (const auto& [pid, proc] : procs_) pids.push_back(pid);
        return pids;
    }
    std::optional<platform::ProcStat> stat(std::uint32_t pid) override {
        // The hook is copied under the lock and run without it. That lets the hook call set() or
        // remove() on this table without deadlocking on the non-recursive mutex.
        std::function<void(std::uint32_t)> hook;
        {
            std::lock_guard lock(mutex_);
            hook = on_stat_;
        }
        if (hook) hook(pid);
        // The lookup happens after the hook, so a hook that calls remove(pid) makes this stat
        // return nullopt.
        std::lock_guard lock(mutex_);
        auto it = procs_.find(pid);
        if (it == procs_.end()) return std::nullopt;
        platform::ProcStat st;
        // Every fake process reports state 'S'. Only the kernel-thread flag varies.
        st.state = 'S';
        st.parent_pid = it->second.parent_pid;
        st.start_time = it->second.start_time;
        st.flags = it->second.kernel_thread ? platform::kProcFlagKernelThread : 0;
        return st;
    }
    std::string name(std::uint32_t pid) override {
        std::lock_guard lock(mutex_);
        auto it = procs_.find(pid);
        // An unknown pid gets an empty name.
        return it == procs_.end() ? std::string() : it->second.name;
    }

private:
    std::mutex mutex_;
    std::map<std::uint32_t, FakeProcEntry> procs_;
    bool fail_listing_ = false;
    std::function<void(std::uint32_t)> on_stat_;
};

class FakeExitNotifier final : public platform::ExitNotifier {
public:
    // What watch(pid) answers for a pid; WATCHING otherwise.
    void answer(std::uint32_t pid, platform::WatchResult result) {
        std::lock_guard lock(mutex_);
        // A scripted answer replaces the default WATCHING answer until clear_answer is called.
        answers_[pid] = result;
    }
    void clear_answer(std::uint32_t pid) {
        std::lock_guard lock(mutex_);
        answers_.erase(pid);
    }
    void fail_open(bool fail) { fail_open_ = fail; }
    // The watched process exits: running() turns false, and unless quiet a
    // note is queued for the next wait.
    void exit(std::uint32_t pid, bool note = true) {
        // The pid stays in watched_, so with note = false running() turns false but no wait
        // reports the exit.
        std::lock_guard lock(mutex_);
        exited_.insert(pid);
        if (note) notes_.push_back(pid);
    }
    // A note for any pid, watched or not.
    void note(std::uint32_t pid) {
        std::lock_guard lock(mutex_);
        notes_.push_back(pid);
    }
    bool watching(std::uint32_t pid) {
        std::lock_guard lock(mutex_);
        return watched_.count(pid) != 0;
    }
    bool is_open() {
        std::lock_guard lock(mutex_);
        return open_;
    }

    // waits_ counts every entry into wait(). This throws if the watcher has not entered wait() n
    // times within 10 s.
    void wait_for_waits(int n) {
        std::unique_lock lock(mutex_);
        if (!cv_.wait_for(lock, std::chrono::seconds(10), [&] { return waits_ >= n; }))
            throw std::runtime_error("watcher never reached its wait");
    }
    // Releases the current wait; returns when the watcher waits again.
    void step() {
        std::unique_lock lock(mutex_);
        // The watcher must enter wait() once more than it has so far before step returns.
        int target = waits_ + 1;
        released_ = true;
        cv_.notify_all();
        if (!cv_.wait_for(lock, std::chrono::seconds(10), [&] { return waits_ >= target; }))
            throw std::runtime_error("watcher never came back to its wait");
    }

    bool open() override {
        if (fail_open_) {
            // errno is set before returning false, so the caller sees EMFILE.
            errno = EMFILE;
            return false;
        }
        std::lock_guard lock(mutex_);
        open_ = true;
        return true;
    }
    void close() override {
        std::lock_guard lock(mutex_);
        // Only watched_ and open_ are reset. Exits, queued notes and scripted answers survive a
        // close.
        watched_.clear();
        open_ = false;
    }
    platform::WatchResult watch(std::uint32_t pid) override {
        std::lock_guard lock(mutex_);
        if (auto it = answers_.find(pid); it != answers_.end()) {
            // A scripted answer adds the pid to watched_ only when it says WATCHING, and unlike
            // the default path it leaves exited_ as it was.
            if (it->second.outcome == platform::WatchOutcome::WATCHING) watched_.insert(pid);
            return it->second;
        }
        watched_.insert(pid);
        exited_.erase(pid);  // a new process holds the pid now
        return {platform::WatchOutcome::WATCHING, 0};
    }
    bool running(std::uint32_t pid) override {
        std::lock_guard lock(mutex_);
        // A pid counts as running only if it is watched and has not exited.
        return watched_.count(pid) && !exited_.count(pid);
    }
    void unwatch(std::uint32_t pid) override {
        std::lock_guard lock(mutex_);
        watched_.erase(pid);
    }
    // The timeout is ignored. Each call counts itself, wakes step() and wait_for_waits(), then
    // blocks until a step or a wake. Both flags are cleared, so one release serves exactly one
    // wait. At most max_events notes come out, each also unwatched: with three notes and
    // max_events of 2, two are returned now and one on the next pass.
    std::vector<std::uint32_t> wait(int, std::size_t max_events) override {
        std::unique_lock lock(mutex_);
        ++waits_;
        cv_.notify_all();
        cv_.wait(lock, [&] { return released_ || woken_; });
        released_ = false;
        woken_ = false;
        std::vector<std::uint32_t> out;
        while (!notes_.empty() && out.size() < max_events) {
            out.push_back(notes_.front());
            watched_.erase(notes_.front());
            notes_.pop_front();
        }
        return out;
    }
    void wake() override {
        std::lock_guard lock(mutex_);
        woken_ = true;
        cv_.notify_all();
    }
    // const, which is why the mutex is mutable.
    std::size_t watch_count() const override {
        std::lock_guard lock(mutex_);
        return watched_.size();
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::map<std::uint32_t, platform::WatchResult> answers_;
    std::set<std::uint32_t> watched_;
    std::set<std::uint32_t> exited_;
    std::deque<std::uint32_t> notes_;
    bool fail_open_ = false;
    bool open_ = false;
    int waits_ = 0;
    bool released_ = false;
    bool woken_ = false;
};

}  // namespace velmor::testing
