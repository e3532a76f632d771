// Root-cause analysis of one graph entity: the dependency walk, the influence
// scores and the ranking, run on a worker thread bounded by a time-out, with one
// ReasoningCompleteEvent published per analysis.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "event_bus/event_bus.h"
#include "graph/temporal_graph.h"
#include "reasoning/dependency_analyzer.h"
#include "reasoning/influence_tracker.h"
#include "reasoning/reasoning_events.h"
#include "reasoning/reasoning_result.h"
#include "reasoning/root_cause_analyzer.h"
#include "util/clock.h"

namespace velmor::reasoning {

class ReasoningEngine {
public:
    // Analyses on worker threads at once: the default number of query threads.
    static constexpr std::size_t kMaxConcurrentAnalyses = 16;
    static constexpr std::uint32_t kMaxDepth = 5;
    // How long an analysis without a time-out waits for the graph's lock.
    static constexpr std::uint64_t kInlineLockWaitMs = 5000;

    ReasoningEngine(TemporalGraph& graph, event_bus::EventBus& bus,
                    const util::Clock& clock = util::SystemClock::instance());
    ~ReasoningEngine();
    ReasoningEngine(const ReasoningEngine&) = delete;
    ReasoningEngine& operator=(const ReasoningEngine&) = delete;

    void start();
    void stop();
    bool is_running() const { return running.load(); }

    // One analysis; publishes its event before returning. A caller holding the
    // graph's lock should use analyze_root_cause_deferred instead, so that no
    // subscriber runs under that lock.
    ReasoningResult analyze_root_cause(std::uint64_t entity_id, bool graph_locked, std::uint64_t window_secs);

    struct Completed {
        ReasoningResult result;
        std::unique_ptr<ReasoningCompleteEvent> event;  // null when the analysis threw
    };
    // The same analysis; the event is handed back for publish() once the caller
    // has released the graph's lock.
    Completed analyze_root_cause_deferred(std::uint64_t entity_id, bool graph_locked, std::uint64_t window_secs);
    void publish(std::unique_ptr<ReasoningCompleteEvent> event);

    // Analyses currently holding a worker slot.
    std::size_t active_analyses() const;

    DependencyAnalyzer& dependency_analyzer() { return *dependency_analyzer_; }
    InfluenceTracker& influence_tracker() { return *influence_tracker_; }
    RootCauseAnalyzer& root_cause_analyzer() { return *root_cause_analyzer_; }

    // Milliseconds; 0 runs the analysis on the caller's thread. Read once at the
    // start of each analysis.
    std::atomic<std::uint64_t> timeout_ms{2000};
    std::atomic<bool> running{false};
    // Called on the analysing thread before each walk step (tests slow an
    // analysis down with it). Set before analyses run.
    std::function<void()> step_observer;

private:
    ReasoningResult run_analysis(std::uint64_t entity_id, bool graph_locked, std::uint64_t window_secs,
                                 std::uint64_t now_ns, const AnalysisLimits& limits);
    ReasoningResult analyze(std::uint64_t entity_id, bool graph_locked, std::uint64_t window_secs,
                            std::uint64_t now_ns);
    bool acquire_slot(std::chrono::steady_clock::time_point deadline);
    void release_slot();

    TemporalGraph& graph_;
    event_bus::EventBus& bus_;
    const util::Clock& clock_;
    std::unique_ptr<DependencyAnalyzer> dependency_analyzer_;
    std::unique_ptr<InfluenceTracker> influence_tracker_;
    std::unique_ptr<RootCauseAnalyzer> root_cause_analyzer_;

    mutable std::mutex slots_mutex_;
    std::condition_variable slots_cv_;
    std::size_t active_ = 0;
};

}  // namespace velmor::reasoning
