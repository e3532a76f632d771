// Bounded wait for a condition another thread or process brings about. One
// definition for every test program: two inline ones of the same name would
// be a clash once their files share a program.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace velmor::testing {

// A condition that is costly to ask (a request that starts a process) takes a
// longer step, so the asking does not load the machine it waits on.
inline bool wait_until(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(15),
                       std::chrono::milliseconds step = std::chrono::milliseconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(step);
    }
    return condition();
}

}  // namespace velmor::testing
