/*
 * Runs one root-cause analysis either on the caller's thread or on a worker thread that is bounded
 * by timeout_ms and by a fixed count of concurrent slots. The dependency analyzer walks back from
 * the target, the influence tracker's current scores are attached to that walk, and the root-cause
 * analyzer ranks the result. AnalysisLimits carries both the wait allowed for the graph's lock and
 * a stop check that the analyzers are handed. A full set of slots, a missed deadline or a caught
 * AnalysisTimedOut each yield a result with only timed_out set.
 */
#include "reasoning/reasoning_engine.h"

#include <exception>
#include <thread>
#include <utility>

#include "logging/logging.h"

namespace velmor::reasoning {

ReasoningEngine::ReasoningEngine(TemporalGraph& graph, event_bus::EventBus& bus, const util::Clock& clock)
    : graph_(graph),
      bus_(bus),
      clock_(clock),
      dependency_analyzer_(std::make_unique<DependencyAnalyzer>(graph)),
      influence_tracker_(std::make_unique<InfluenceTracker>(bus, clock)),
      root_cause_analyzer_(std::make_unique<RootCauseAnalyzer>(graph)) {}

// Stops first, then frees the analyzers in the reverse of their construction order.
ReasoningEngine::~ReasoningEngine() {
    stop();
    root_cause_analyzer_.reset();
    influence_tracker_.reset();
    dependency_analyzer_.reset();
}

void ReasoningEngine::start() {
    // exchange makes repeated starts log once; analyze() never consults running, so analyses run
    // whether or not the engine is started.
    if (!running.exchange(true)) Logger::log(LogLevel::INFO, "ReasoningEngine", "Started");
}

void ReasoningEngine::stop() {
    if (running.exchange(false)) Logger::log(LogLevel::INFO, "ReasoningEngine", "Stopped");
}

std::size_t ReasoningEngine::active_analyses() const {
    std::lock_guard lock(slots_mutex_);
    return active_;
}

bool ReasoningEngine::acquire_slot(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(slots_mutex_);
    // The predicate form rechecks after spurious wake-ups and, at the deadline, returns the
    // predicate's value, so false means every slot is still taken.
    if (!slots_cv_.wait_until(lock, deadline, [this] { return active_ < kMaxConcurrentAnalyses; })) return false;
    ++active_;
    return true;
}

void ReasoningEngine::release_slot() {
    {
        std::lock_guard lock(slots_mutex_);
        --active_;
    }
    // Notified after the mutex is released so the woken waiter can take it at once; one freed slot
    // needs only one waiter woken.
    slots_cv_.notify_one();
}

ReasoningResult ReasoningEngine::run_analysis(std::uint64_t entity_id, bool graph_locked, std::uint64_t window_secs,
                                              std::uint64_t now_ns, const AnalysisLimits& limits) {
    DependencyGraph deps =
        dependency_analyzer_->analyze_dependencies(entity_id, kMaxDepth, graph_locked, window_secs, now_ns, limits);
    // Influence scores go into deps before ranking so find_root_causes can add them to the walk's
    // weights.
    deps.influence_scores = influence_tracker_->get_influence_scores();
    ReasoningResult result;
    result.root_causes = root_cause_analyzer_->find_root_causes(entity_id, deps, graph_locked, limits);
    // Copied before deps is moved into the result on the next line.
    result.influence_scores = deps.influence_scores;
    result.dependency_graph = std::move(deps);
    return result;
}

ReasoningResult ReasoningEngine::analyze(std::uint64_t entity_id, bool graph_locked, std::uint64_t window_secs,
                                         std::uint64_t now_ns) {
    // Read once, so a change made during this analysis applies only to later ones.
    const std::uint64_t timeout = timeout_ms.load();
    ReasoningResult timed_out;
    timed_out.timed_out = true;

    // Inline path: no slot and no thread; the graph's lock is waited for up to kInlineLockWaitMs,
    // and the stop check only calls the observer and never asks to stop.
    if (timeout == 0) {
        AnalysisLimits limits;
        limits.lock_wait = std::chrono::milliseconds(kInlineLockWaitMs);
        if (step_observer) limits.should_stop = [this] { step_observer(); return false; };
        try {
            return run_analysis(entity_id, graph_locked, window_secs, now_ns, limits);
        } catch (const AnalysisTimedOut&) {
            return timed_out;
        }
    }

    // Measured on steady_clock, not clock_, so the time-out follows real time whatever clock the
    // engine was given.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
    // Bounded threads: a call that finds every slot taken waits within its own
    // time-out and otherwise answers timed out without starting a worker.
    if (!acquire_slot(deadline)) return timed_out;

    // Held through shared_ptr by both the caller and the worker, so it lives as long as either
    // needs it; done and result are guarded by m, while abandoned is atomic because the stop check
    // reads it without m.
    struct Shared {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        ReasoningResult result;
        std::exception_ptr error;
        std::atomic<bool> abandoned{false};
    };
    auto shared = std::make_shared<Shared>();
    AnalysisLimits limits;
    limits.lock_wait = std::chrono::milliseconds(timeout);
    // Stops once the caller has given up or the deadline has passed.
    limits.should_stop = [this, shared, deadline] {
        if (step_observer) step_observer();
        return shared->abandoned.load() || std::chrono::steady_clock::now() > deadline;
    };

    std::thread worker;
    try {
        // The worker gets its own copy of limits and catches every exception, handing it over
        // instead of letting it leave the thread, which would call std::terminate.
        worker = std::thread([this, shared, limits, entity_id, graph_locked, window_secs, now_ns] {
            ReasoningResult r;
            std::exception_ptr error;
            try {
                r = run_analysis(entity_id, graph_locked, window_secs, now_ns, limits);
            } catch (...) {
                error = std::current_exception();
            }
            std::lock_guard lock(shared->m);
            shared->result = std::move(r);
            shared->error = error;
            shared->done = true;
            shared->cv.notify_all();
        });
    } catch (...) {
        // Thread creation failed, so the slot taken above is given back before rethrowing;
        // otherwise it would stay counted.
        release_slot();
        throw;
    }

    bool in_time = false;
    {
        std::unique_lock lock(shared->m);
        in_time = shared->cv.wait_until(lock, deadline, [&] { return shared->done; });
    }
    // Lets the stop check end the worker early; the join below then waits for it.
    if (!in_time) shared->abandoned.store(true);
    // The call always outlives its worker: a caller holding the graph's lock keeps
    // covering the worker's reads, and no thread is left behind.
    worker.join();
    release_slot();

    // A worker that finished after the deadline is still discarded.
    if (!in_time) return timed_out;
    if (shared->error) {
        // A time-out thrown by an analyzer becomes a timed-out result; any other exception reaches
        // the caller.
        try {
            std::rethrow_exception(shared->error);
        } catch (const AnalysisTimedOut&) {
            return timed_out;
        }
    }
    return std::move(shared->result);
}

ReasoningEngine::Completed ReasoningEngine::analyze_root_cause_deferred(std::uint64_t entity_id, bool graph_locked,
                                                                        std::uint64_t window_secs) {
    // One reading of clock_ serves both the analysis window and the event's timestamp.
    const std::uint64_t now_ns = clock_.now_ns();
    Completed out;
    out.result = analyze(entity_id, graph_locked, window_secs, now_ns);
    out.event = std::make_unique<ReasoningCompleteEvent>(entity_id, out.result, now_ns);
    return out;
}

void ReasoningEngine::publish(std::unique_ptr<ReasoningCompleteEvent> event) {
    // A null event is ignored.
    if (event) bus_.publish(std::move(event));
}

ReasoningResult ReasoningEngine::analyze_root_cause(std::uint64_t entity_id, bool graph_locked,
                                                    std::uint64_t window_secs) {
    Completed done = analyze_root_cause_deferred(entity_id, graph_locked, window_secs);
    publish(std::move(done.event));
    return std::move(done.result);
}

}  // namespace velmor::reasoning
