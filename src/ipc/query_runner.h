// The time limit of a text query. The query runs on the pool worker that
// serves its connection, and the worker answers only once it has ended: the
// limit decides which reply the client gets, never how long the query runs.
// Handing the query to a thread of its own and waiting for it bought nothing
// more (the worker waited for the end in any case) and cost two thread
// wake-ups per query, far more than a status query itself.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace velmor::ipc {

struct QueryOutcome {
    bool in_time = false;  // ended within the limit, on the steady clock
    std::string reply;     // the job's result, or the text of what it threw
    bool threw = false;
};

// Runs job to its end on the calling thread and tells whether it ended within limit.
QueryOutcome run_timed(const std::function<std::string()>& job, std::chrono::milliseconds limit);

}  // namespace velmor::ipc
