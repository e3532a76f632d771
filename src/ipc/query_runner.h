// Runner threads for text queries. A query runs on a runner, never on the pool
// worker that waits for it, so the worker can tell a late query by its time
// limit; the worker still waits for the runner to finish before it answers.
// Runners are kept and reused (one per worker busy with a query at most),
// since starting a thread per query costs more than the query itself.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velmor::ipc {

class QueryRunners {
public:
    QueryRunners();
    ~QueryRunners();  // joins every runner
    QueryRunners(const QueryRunners&) = delete;
    QueryRunners& operator=(const QueryRunners&) = delete;

    struct Outcome {
        bool in_time = false;
        std::string reply;  // the job's result, or the text of what it threw
        bool threw = false;
    };

    // Runs job on a runner and waits for it; in_time tells whether it ended
    // within limit. Returns only after the job has ended. Throws
    // std::system_error when no runner thread can be started.
    Outcome run(const std::function<std::string()>& job, std::chrono::milliseconds limit);

    // Joins every idle runner; runners still busy are joined by the destructor.
    void shutdown();

private:
    class Runner;
    std::unique_ptr<Runner> acquire();
    void release(std::unique_ptr<Runner> runner);

    std::mutex mutex_;
    std::vector<std::unique_ptr<Runner>> idle_;
};

}  // namespace velmor::ipc
