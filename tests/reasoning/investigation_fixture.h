// An investigation engine over a small graph with real attention, reasoning,
// inference, belief and world-model engines and fake machine providers.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "event_bus/event_bus.h"
#include "graph/graph_fixture.h"
#include "intelligence/knowledge/belief_engine.h"
#include "intelligence/knowledge/world_model.h"
#include "logging/logging.h"
#include "perception/attention_engine.h"
#include "perception/inference_engine.h"
#include "reasoning/investigation_engine.h"
#include "reasoning/reasoning_engine.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace velmor::intelligence::test {

using velmor::testing::kT0;

// Nanoseconds since the system clock's epoch, as an unsigned 64-bit count, for tests that need a
// wall-clock time rather than the rig's clock.
inline std::uint64_t wall_now_ns() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

// Holds every caller of wait() until open() is called.
class Gate {
public:
    // Counts the caller and notifies before blocking, so that a thread in wait_for_waiters sees
    // the new count; one condition variable serves both kinds of waiter, hence notify_all.
    void wait() {
        std::unique_lock lk(m_);
        ++waiting_;
        cv_.notify_all();
        cv_.wait(lk, [this] { return open_; });
    }
    // Nothing closes the gate again, so every later wait() returns at once.
    void open() {
        std::lock_guard lk(m_);
        open_ = true;
        cv_.notify_all();
    }
    // Returns true once at least n calls have entered wait(), or false after 15 seconds; callers
    // already let through still count, since waiting_ is never lowered.
    bool wait_for_waiters(int n) {
        std::unique_lock lk(m_);
        return cv_.wait_for(lk, std::chrono::seconds(15), [&] { return waiting_ >= n; });
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    int waiting_ = 0;
    bool open_ = false;
};

using velmor::testing::LogCapture;

// A three-entity graph with two BLOCKS edges, python over chrome and bash over python, so bash
// reaches chrome only through python.
struct InvestigationRig : velmor::testing::GraphFixture {
    InvestigationRig() {
        chrome = entity(1, "chrome");
        python = entity(2, "python");
        bash = entity(3, "bash");
        add(python, chrome, EdgeType::BLOCKS, 1, kT0, 0.8f);
        add(bash, python, EdgeType::BLOCKS, 2, kT0, 0.5f);
        // The fetch is counted before the gate and before any throw, so a fetch that is held or
        // that fails is still counted; the list is returned by value, so each call gets its own
        // copy of processes as it stands then.
        engine.process_list_provider = [this] {
            ++process_fetches;
            if (Gate* gate = process_gate.load()) gate->wait();
            if (throw_from_provider.load()) throw std::runtime_error("provider failed");
            return processes;
        };
        // A fixed summary on every call; only the number of calls varies.
        engine.system_summary_provider = [this] {
            ++summary_fetches;
            return SystemSummary{80.0, true, 0, 0};
        };
    }

    event_bus::EventBus bus;
    attention::AttentionEngine attention{bus, clock};
    reasoning::ReasoningEngine reasoning{*graph, bus, clock};
    inference::InferenceEngine inference{*graph, bus, clock};
    BeliefEngine beliefs{bus, *graph, clock};
    WorldModel world{bus, *graph, clock};
    // Two entries whose names differ only in case, plus one whose figures are all zero.
    std::vector<ProcessStats> processes = {
        {"Chrome", 10, 1.5, 100.0}, {"chrome", 11, 2.0, 50.0}, {"python", 12, 0.0, 2048.0}, {"Finder", 13, 0.0, 0.0}};
    std::atomic<int> process_fetches{0};
    std::atomic<int> summary_fetches{0};
    // Atomic so a test thread can set or clear the gate while the provider reads it on another
    // thread; null means no wait.
    std::atomic<Gate*> process_gate{nullptr};
    std::atomic<bool> throw_from_provider{false};
    // Set by the constructor from entity(); they stay 0 until then.
    std::uint64_t chrome = 0, python = 0, bash = 0;
    // Last, so it goes first: the engines it holds outlive it.
    InvestigationEngine engine{bus, *graph, attention, reasoning, inference, beliefs, world};
};

}  // namespace velmor::intelligence::test
