// Bounded wait for a condition another thread or process brings about. One
// definition for every test program: two inline ones of the same name would
// be a clash once their files share a program.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace velmor::testing {

inline bool wait_until(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return condition();
}

}  // namespace velmor::testing
