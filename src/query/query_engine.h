// Executes parsed queries against the temporal graph and the engines wired into
// it. No thread of its own: execute runs on its callers' threads, takes the
// graph's lock only shared and only by timed try-lock within a budget chosen by
// the request's priority, and always releases it before returning.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "briefing/activity_journal.h"
#include "event_bus/event_bus.h"
#include "graph/temporal_graph.h"
#include "modes/adaptive_sampler.h"
#include "query/collaborators.h"
#include "query/parsed_query.h"
#include "query/query_result.h"
#include "query/reader_slots.h"
#include "reasoning/reasoning_engine.h"
#include "util/clock.h"
#include "wal/replay_result.h"

namespace velmor::query {

enum class QueryPriority : std::int32_t { INTERACTIVE = 0, NORMAL = 1, BATCH = 2 };

class QueryEngine {
public:
    static constexpr float kScoreFloor = 0.01f;
    static constexpr std::size_t kMaxPathNodes = 50;
    static constexpr std::uint64_t kInteractivePathCap = 1000;
    static constexpr std::uint64_t kPathCap = 10000;
    static constexpr std::uint64_t kSlowQueryMs = 10;
    static constexpr std::chrono::milliseconds kLockRetrySleep{2};
    // Edges of one expansion read between two looks for a queued writer.
    static constexpr std::size_t kEdgesPerSlice = 256;

    explicit QueryEngine(TemporalGraph& graph, const util::Clock& clock = util::SystemClock::instance());
    QueryEngine(const QueryEngine&) = delete;
    QueryEngine& operator=(const QueryEngine&) = delete;

    QueryResult execute(const ParsedQuery& query, QueryPriority priority);
    // The WHY/TRACE search; the caller holds the graph's lock shared.
    CausalChain run_why_query(const Entity& target, std::uint64_t window_secs, QueryPriority priority) {
        return run_why_query(target, window_secs, priority, nullptr);
    }
    // The same, telling how many queued paths were popped (benchmarks, diagnostics).
    CausalChain run_why_query(const Entity& target, std::uint64_t window_secs, QueryPriority priority,
                              std::uint64_t* explored_out);

    // Rewritten by other threads while queries read them.
    void set_power_state(const PowerState& state);
    PowerState power_state() const;
    void set_collector_capabilities(const std::string& text);
    std::string collector_capabilities() const;

    // ---- Wired by the daemon's entry before the servers start; every pointer may stay null. ----
    TemporalGraph& graph;
    std::uint64_t start_time_ns = 0;  // monotonic
    const std::atomic<std::uint64_t>* events_processed = nullptr;
    std::string collector_mode = "simulation";
    std::string collector_backend = "unknown";
    const AttentionCounter* attention_engine = nullptr;
    const PatternCounter* inference_engine = nullptr;
    reasoning::ReasoningEngine* reasoning_engine = nullptr;
    FeedbackSink* learning_engine = nullptr;
    const EdgeTiers* storage_engine = nullptr;
    Investigator* investigation_engine = nullptr;
    std::string snapshot_path;
    std::string wal_path;
    wal::ReplayResult replay_summary;
    std::map<std::uint64_t, std::uint64_t> wal_seq_time;  // ADD record sequence → its start ns
    const ClaimQuery* agent_ingestion = nullptr;
    const briefing::ActivityJournal* activity_store = nullptr;
    SchedulerControl* intelligence_scheduler = nullptr;
    AdaptiveSampler* adaptive_sampler = nullptr;
    const event_bus::EventBus* event_bus = nullptr;  // its dropped-event count
    // The log position a snapshot taken now covers (Wal::snapshot_position);
    // empty when there is no log.
    std::function<std::uint64_t()> wal_position;
    // The daemon's one snapshot writer (sealed, its log position noted and the
    // log told); without it SNAPSHOT writes the graph's file itself.
    std::function<bool()> write_snapshot;
    // The log's frames lost and integrity breaks found since start (Wal's
    // counters); without them SHOW INFO reports the start-up replay's breaks.
    std::function<std::uint64_t()> wal_frames_dropped;
    std::function<std::uint64_t()> wal_integrity_breaks;
    std::function<void()> on_user_activity;
    std::function<unsigned()> fd_sample_count;
    std::atomic<int> web_budget_ms{500};
    std::atomic<int> ipc_budget_ms{5000};
    // How the lock loop waits between tries; tests move a manual clock with it.
    std::function<void(std::chrono::milliseconds)> sleep_for;

private:
    using SharedLock = std::shared_lock<GraphMutex>;

    // Empty lock with message set when the graph stayed busy or the budget ran out.
    SharedLock acquire_shared(std::uint64_t t0_ns, int budget_ms, QueryResult& result);
    // The caller's shared hold of the graph and the request's budget, for a
    // search that lets the graph go while it may and takes it back.
    struct HeldGraph {
        SharedLock& lock;
        std::uint64_t t0_ns;
        int budget_ms;
        QueryResult& result;
    };
    // Takes the released graph back shared, waiting (asleep, not polling) at
    // most what is left of the request's budget. False, message set, when it
    // could not be had back.
    bool retake_shared(const HeldGraph& held);
    // Lets a queued writer have the graph, then takes it back.
    bool step_aside_for_writer(const HeldGraph& held) {
        held.lock.unlock();
        return retake_shared(held);
    }
    // The search, stepping aside for queued writers and letting the graph go
    // while it scores a hub's candidates; when the graph cannot be had back
    // it ends at once, `held.lock` empty, without reading the graph again.
    CausalChain run_why_query(const Entity& target, std::uint64_t window_secs, QueryPriority priority,
                              std::uint64_t* explored_out, const HeldGraph* held);
    // A reader slot within the request's budget; empty, message set, when none freed in time.
    ReaderSlot take_reader_slot(std::uint64_t t0_ns, int budget_ms, QueryResult& result);
    void common_tail(const ParsedQuery& query, std::uint64_t t0_ns, QueryResult& result);
    std::string integrity_warning(std::uint64_t low, std::uint64_t high) const;
    std::uint64_t elapsed_ms(std::uint64_t t0_ns) const;

    // False when the target was not found, or the graph could not be had
    // again after stepping aside for a writer: no tail then. `lock` is the
    // caller's shared hold, which may be released and taken again within the
    // request's budget (t0_ns, budget_ms).
    bool why_body(const ParsedQuery& query, QueryPriority priority, std::uint64_t t0_ns, int budget_ms,
                  SharedLock& lock, QueryResult& result,
                  std::unique_ptr<reasoning::ReasoningCompleteEvent>& pending_event);
    void show_blockers(QueryResult& result);
    bool replay(const ParsedQuery& query, QueryResult& result);
    void agent_activity(const ParsedQuery& query, QueryResult& result);
    void patterns(QueryResult& result);
    std::unique_ptr<FeedbackRecord> feedback(const ParsedQuery& query, QueryResult& result);
    void investigate(const ParsedQuery& query, QueryResult& result);
    void ask(const ParsedQuery& query, QueryResult& result);
    void show_info(QueryResult& result);
    void snapshot(QueryResult& result);
    void set_mode(const ParsedQuery& query, QueryResult& result);
    void add_sampler_status(std::map<std::string, std::string>& status) const;

    const util::Clock& clock_;
    // Queries reading the graph at once; see reader_slots.h.
    ReaderSlots reader_slots_{ReaderSlots::processors()};
    mutable std::mutex status_mutex_;
    PowerState power_state_;
    std::string collector_capabilities_;
};

}  // namespace velmor::query
