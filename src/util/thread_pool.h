// A fixed set of worker threads taking tasks from one queue. The IPC and HTTP
// servers submit one task per accepted connection; a task's result, or the
// exception it threw, reaches the submitter through the returned future.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace velmor {

class ThreadPool {
public:
    // Starts n workers at once. When a thread cannot be created, the workers
    // already started are stopped and joined and the system error is rethrown.
    explicit ThreadPool(std::size_t n);
    // Runs shutdown(): every task queued before returns has run.
    ~ThreadPool();

    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;
    ThreadPool(ThreadPool&&) = delete;
    ThreadPool& operator=(ThreadPool&&) = delete;

    // Throws std::runtime_error "submit on stopped ThreadPool" once stopped;
    // nothing is queued then.
    template <typename F, typename... Args>
    auto submit(F&& f, Args&&... args)
        -> std::future<std::invoke_result_t<std::decay_t<F>, std::decay_t<Args>...>> {
        using Result = std::invoke_result_t<std::decay_t<F>, std::decay_t<Args>...>;
        auto task = std::make_shared<std::packaged_task<Result()>>(
            [fn = std::forward<F>(f), ... bound = std::forward<Args>(args)]() mutable -> Result {
                return std::invoke(std::move(fn), std::move(bound)...);
            });
        std::future<Result> result = task->get_future();
        {
            std::lock_guard lock(queue_mutex);
            if (stop) throw std::runtime_error("submit on stopped ThreadPool");
            tasks.emplace_back([task] { (*task)(); });
        }
        condition.notify_one();
        return result;
    }

    // The stop steps the destructor runs, for an owner that must stop the pool
    // earlier: set the stop flag, wake every worker and join them once the
    // queue is empty. Later calls find the workers joined.
    void shutdown();

private:
    void worker_loop();

    std::vector<std::thread> workers;
    std::deque<std::function<void()>> tasks;
    std::mutex queue_mutex;
    std::condition_variable condition;
    bool stop = false;
    // Two owners' shutdowns must not join the same thread at once.
    std::mutex join_mutex;
};

}  // namespace velmor
