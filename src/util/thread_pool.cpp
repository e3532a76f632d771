// Worker loop and stop steps of the fixed-size thread pool.
#include "util/thread_pool.h"

namespace velmor {

ThreadPool::ThreadPool(std::size_t n) {
    workers.reserve(n);
    try {
        for (std::size_t i = 0; i < n; ++i) workers.emplace_back([this] { worker_loop(); });
    } catch (...) {
        shutdown();
        throw;
    }
}

ThreadPool::~ThreadPool() { shutdown(); }

void ThreadPool::shutdown() {
    {
        std::lock_guard lock(queue_mutex);
        stop = true;
    }
    condition.notify_all();
    std::lock_guard join_lock(join_mutex);
    for (auto& worker : workers) {
        if (worker.joinable()) worker.join();
    }
}

void ThreadPool::worker_loop() {
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(queue_mutex);
            condition.wait(lock, [this] { return stop || !tasks.empty(); });
            // Only a stop with nothing left to run ends a worker.
            if (tasks.empty()) return;
            task = std::move(tasks.front());
            tasks.pop_front();
        }
        task();
    }
}

}  // namespace velmor
