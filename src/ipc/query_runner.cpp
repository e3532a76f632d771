// Text queries run to their end under a time limit measured on the steady clock.

#include "ipc/query_runner.h"

#include <exception>

namespace velmor::ipc {

QueryOutcome run_timed(const std::function<std::string()>& job, std::chrono::milliseconds limit) {
    const auto started = std::chrono::steady_clock::now();
    QueryOutcome out;
    try {
        out.reply = job();
    } catch (const std::exception& e) {
        out.reply = e.what();
        out.threw = true;
    } catch (...) {
        out.reply = "query failed";
        out.threw = true;
    }
    out.in_time = std::chrono::steady_clock::now() - started <= limit;
    return out;
}

}  // namespace velmor::ipc
