// Reusable runner threads with a per-job time limit.

#include "ipc/query_runner.h"

#include <exception>

namespace velmor::ipc {

class QueryRunners::Runner {
public:
    Runner() : thread_([this] { loop(); }) {}
    ~Runner() {
        {
            std::lock_guard lock(mutex_);
            quit_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }

    Outcome run(const std::function<std::string()>& job, std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        job_ = &job;
        done_ = false;
        wake_.notify_all();
        Outcome out;
        out.in_time = finished_.wait_for(lock, limit, [this] { return done_; });
        // The job works on the caller's state: wait for its end in any case.
        finished_.wait(lock, [this] { return done_; });
        out.reply = std::move(reply_);
        out.threw = threw_;
        return out;
    }

private:
    void loop() {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return quit_ || job_ != nullptr; });
            if (job_ == nullptr) return;  // quit with no job left
            const std::function<std::string()>* job = job_;
            lock.unlock();
            std::string result;
            bool threw = false;
            try {
                result = (*job)();
            } catch (const std::exception& e) {
                result = e.what();
                threw = true;
            } catch (...) {
                result = "query failed";
                threw = true;
            }
            lock.lock();
            job_ = nullptr;
            reply_ = std::move(result);
            threw_ = threw;
            done_ = true;
            finished_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable finished_;
    const std::function<std::string()>* job_ = nullptr;
    std::string reply_;
    bool threw_ = false;
    bool done_ = false;
    bool quit_ = false;
    std::thread thread_;  // last: starts once the members above exist
};

QueryRunners::QueryRunners() = default;
QueryRunners::~QueryRunners() { shutdown(); }

void QueryRunners::shutdown() {
    std::vector<std::unique_ptr<Runner>> idle;
    {
        std::lock_guard lock(mutex_);
        idle.swap(idle_);
    }
    idle.clear();
}

std::unique_ptr<QueryRunners::Runner> QueryRunners::acquire() {
    {
        std::lock_guard lock(mutex_);
        if (!idle_.empty()) {
            auto runner = std::move(idle_.back());
            idle_.pop_back();
            return runner;
        }
    }
    return std::make_unique<Runner>();
}

void QueryRunners::release(std::unique_ptr<Runner> runner) {
    std::lock_guard lock(mutex_);
    idle_.push_back(std::move(runner));
}

QueryRunners::Outcome QueryRunners::run(const std::function<std::string()>& job, std::chrono::milliseconds limit) {
    std::unique_ptr<Runner> runner = acquire();
    Outcome out = runner->run(job, limit);
    release(std::move(runner));
    return out;
}

}  // namespace velmor::ipc
