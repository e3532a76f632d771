// Dispatch, the budgeted shared lock, the common tail and the state commands
// (SHOW INFO, SET MODE, SNAPSHOT). WHY/TRACE live in why_search.cpp, the other
// commands in query_commands.cpp.
#include "query/query_engine.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <thread>

#include "query/metrics_collector.h"

namespace velmor::query {

// The default sleep_for really sleeps; tests replace it to move a manual clock instead.
QueryEngine::QueryEngine(TemporalGraph& graph, const util::Clock& clock)
    : graph(graph), sleep_for([](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }), clock_(clock) {}

// Power state and capabilities are guarded by status_mutex_ and handed out as copies, so readers
// never see a half-written value.
void QueryEngine::set_power_state(const PowerState& state) {
    std::lock_guard lock(status_mutex_);
    power_state_ = state;
}

PowerState QueryEngine::power_state() const {
    std::lock_guard lock(status_mutex_);
    return power_state_;
}

void QueryEngine::set_collector_capabilities(const std::string& text) {
    std::lock_guard lock(status_mutex_);
    collector_capabilities_ = text;
}

std::string QueryEngine::collector_capabilities() const {
    std::lock_guard lock(status_mutex_);
    return collector_capabilities_;
}

// Elapsed time on the monotonic clock in whole milliseconds, rounded down, and 0 when the clock is
// not ahead of t0.
std::uint64_t QueryEngine::elapsed_ms(std::uint64_t t0_ns) const {
    const std::uint64_t now = clock_.monotonic_ns();
    return now > t0_ns ? (now - t0_ns) / 1'000'000ULL : 0;
}

// A free slot is taken without waiting. Otherwise the wait is bounded by the budget left: with
// budget 500 and 120 ms spent, it waits up to 380 ms. A negative budget counts as 0, so no wait
// happens. An empty slot leaves success false.
ReaderSlot QueryEngine::take_reader_slot(std::uint64_t t0_ns, int budget_ms, QueryResult& result) {
    if (reader_slots_.try_acquire()) return ReaderSlot(reader_slots_);
    // What is left of the request's budget, waited for in real time: readers
    // give slots back within one query's hold, and waking on the release
    // beats polling.
    const std::uint64_t budget_ns = static_cast<std::uint64_t>(budget_ms < 0 ? 0 : budget_ms) * 1'000'000ULL;
    const std::uint64_t spent = elapsed_ms(t0_ns) * 1'000'000ULL;
    if (spent < budget_ns && reader_slots_.acquire_for(std::chrono::nanoseconds(budget_ns - spent)))
        return ReaderSlot(reader_slots_);
    result.message = "Graph busy — try again";
    return {};
}

// Polls try_lock every kLockRetrySleep. Two limits end the loop: the budget measured from t0 and a
// deadline measured from entry, so whichever runs out first wins.
QueryEngine::SharedLock QueryEngine::acquire_shared(std::uint64_t t0_ns, int budget_ms, QueryResult& result) {
    SharedLock lock(graph.mutex, std::defer_lock);
    const auto over_budget = [&] { return static_cast<std::int64_t>(elapsed_ms(t0_ns)) > budget_ms; };
    const std::int64_t deadline =
        static_cast<std::int64_t>(clock_.monotonic_ns()) + static_cast<std::int64_t>(budget_ms) * 1'000'000LL;
    // A budget of zero or less makes the request busy before any try.
    bool busy = static_cast<std::int64_t>(clock_.monotonic_ns()) >= deadline;
    while (!busy) {
        if (over_budget()) {
            busy = true;
            break;
        }
        if (lock.try_lock()) break;
        sleep_for(kLockRetrySleep);
        if (!(static_cast<std::int64_t>(clock_.monotonic_ns()) < deadline)) busy = true;
    }
    if (busy) {
        result.message = "Graph busy — try again";
        return SharedLock(graph.mutex, std::defer_lock);
    }
    // A lock obtained only after the budget ran out is given back at once, so the caller sees no
    // lock and a timeout rather than a busy message.
    if (over_budget()) {
        lock.unlock();
        result.message = "Query timed out";
    }
    return lock;
}

// With no budget left it fails without trying. Otherwise it blocks up to the remaining
// milliseconds, and on failure held.lock stays unlocked.
bool QueryEngine::retake_shared(const HeldGraph& held) {
    const std::int64_t left_ms =
        static_cast<std::int64_t>(held.budget_ms) - static_cast<std::int64_t>(elapsed_ms(held.t0_ns));
    if (left_ms > 0 && held.lock.try_lock_for(std::chrono::milliseconds(left_ms))) return true;
    held.result.message = "Graph busy — try again";
    return false;
}

// Keeps each break whose sequence has a known time inside [low, high] and drops the rest; high 0
// means no upper bound. A break whose sequence has no known time is always kept. With low 100 and
// high 0, a break at 50 is dropped and one at 150 kept.
std::string QueryEngine::integrity_warning(std::uint64_t low, std::uint64_t high) const {
    std::string kept;
    for (const wal::IntegrityBreak& b : replay_summary.breaks) {
        auto it = wal_seq_time.find(b.seq);
        if (it != wal_seq_time.end()) {
            const std::uint64_t t = it->second;
            if (t < low || (high != 0 && t > high)) continue;
        }
        kept += "[seq=" + std::to_string(b.seq) + " kind=" + b.kind + " detail=" + b.message + "] ";
    }
    return kept.empty() ? std::string() : "WAL integrity breaks in queried range: " + kept;
}

void QueryEngine::common_tail(const ParsedQuery& query, std::uint64_t t0_ns, QueryResult& result) {
    if (!replay_summary.breaks.empty()) {
        std::uint64_t low = 0;
        // AGENT ACTIVITY bounds its range by since_ns first; the other commands use start_ns first
        // and fall back to since_ns.
        if (query.kind == QueryKind::AGENT_ACTIVITY) {
            low = query.since_ns != 0 ? query.since_ns : query.start_ns;
        } else {
            low = query.start_ns != 0 ? query.start_ns : query.since_ns;
        }
        result.integrity_warning = integrity_warning(low, query.end_ns);
    }
    const std::uint64_t now = clock_.monotonic_ns();
    const std::uint64_t elapsed_us = now > t0_ns ? (now - t0_ns) / 1000 : 0;
    MetricsCollector& metrics = MetricsCollector::instance();
    metrics.record_query(result.command, elapsed_us, result.success);
    // The open-edge index holds exactly the open edges: no scan of the edge map.
    metrics.update_graph_metrics(graph.entities.size(), graph.edges.size(), graph.open_edge_start.size());
}

// INTERACTIVE requests always get the web budget, and NORMAL requests get it only for SHOW INFO
// and REPLAY. All other requests, such as a NORMAL WHY, use the IPC budget (5000 ms by default).
QueryResult QueryEngine::execute(const ParsedQuery& query, QueryPriority priority) {
    const std::uint64_t t0 = clock_.monotonic_ns();
    int budget = ipc_budget_ms.load();
    if (priority == QueryPriority::INTERACTIVE ||
        (priority == QueryPriority::NORMAL &&
         (query.kind == QueryKind::SHOW_INFO || query.kind == QueryKind::REPLAY))) {
        budget = web_budget_ms.load();
    }

    QueryResult result;
    result.root_cause.confidence_updated_ns = clock_.now_ns();
    result.command = query_kind_name(query.kind);
    if ((query.kind == QueryKind::WHY || query.kind == QueryKind::TRACE) && on_user_activity) on_user_activity();

    // These commands take no reader slot or graph lock and return before common_tail, so no query
    // metrics are recorded for them.
    switch (query.kind) {
        case QueryKind::INVESTIGATE: investigate(query, result); return result;
        case QueryKind::ASK: ask(query, result); return result;
        case QueryKind::SET_MODE: set_mode(query, result); return result;
        case QueryKind::SHOW_INFO: show_info(result); return result;
        case QueryKind::SNAPSHOT: snapshot(result); return result;
        default: break;
    }

    // The slot is taken before the lock. If either cannot be had within the budget, the result
    // returns with its busy or timeout message and success false.
    const ReaderSlot slot = take_reader_slot(t0, budget, result);
    if (!slot) return result;
    SharedLock lock = acquire_shared(t0, budget, result);
    if (!lock.owns_lock()) return result;

    // Work that must not run under the graph's lock: the reasoning event (its
    // subscribers may take the graph) and the learning engine's file and bus work.
    std::unique_ptr<reasoning::ReasoningCompleteEvent> pending_event;
    std::unique_ptr<FeedbackRecord> pending_feedback;

    switch (query.kind) {
        case QueryKind::WHY:
        case QueryKind::TRACE:
            // A false return from why_body means no tail, and its lock may already be empty.
            if (!why_body(query, priority, t0, budget, lock, result, pending_event)) return result;
            break;
        case QueryKind::SHOW_BLOCKERS: show_blockers(result); break;
        case QueryKind::AGENT_ACTIVITY: agent_activity(query, result); break;
        case QueryKind::PATTERNS: patterns(result); break;
        case QueryKind::FEEDBACK:
        case QueryKind::FEEDBACK_RECOMMENDATION: pending_feedback = feedback(query, result); break;
        // Every kind not named above, REPLAY among them, goes to replay.
        default:
            if (!replay(query, result)) return result;
            break;
    }

    // The tail reads graph sizes, so it runs before the unlock; publishing and feedback submission
    // follow only after the lock is released.
    common_tail(query, t0, result);
    lock.unlock();
    if (pending_event && reasoning_engine != nullptr) reasoning_engine->publish(std::move(pending_event));
    if (pending_feedback && learning_engine != nullptr && !learning_engine->add_feedback(*pending_feedback)) {
        // The weights changed, but "feedback recorded" would say they are kept.
        const int error = errno;
        result.success = false;
        result.message = "feedback not saved: the learning weights file could not be written (" +
                         std::string(error != 0 ? std::strerror(error) : "no reason given") + ")";
    }
    return result;
}

namespace {

// to_chars formats the same way under any locale; 2.345 becomes "2.3", and a failed conversion
// yields "0.0".
std::string fixed_one_decimal(double value) {
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), value, std::chars_format::fixed, 1);
    return ec == std::errc() ? std::string(buf, end) : std::string("0.0");
}

}  // namespace

// Fills status strings without a reader slot or the graph lock. events_per_sec is a whole-number
// average since start: 90000 events in 60 s gives "1500", and under one second of uptime gives
// "0".
void QueryEngine::show_info(QueryResult& result) {
    result.success = true;
    result.command = "SHOW_INFO";
    result.daemon_status.clear();
    auto& s = result.daemon_status;
    s["status"] = "running";
    s["mode"] = collector_mode;
    add_sampler_status(s);
    const PowerState power = power_state();
    s["battery_percent"] = std::to_string(power.battery_percent);
    s["is_charging"] = power.on_ac ? "true" : "false";
    if (intelligence_scheduler != nullptr) s["last_intelligence_run_ms"] = std::to_string(intelligence_scheduler->last_run_ms());
    if (fd_sample_count) s["fd_last_sampled_count"] = std::to_string(fd_sample_count());
    s["collector_backend"] = collector_backend;
    s["capabilities"] = collector_capabilities();
    if (attention_engine != nullptr) s["attention_entities"] = std::to_string(attention_engine->tracked_entity_count());
    if (inference_engine != nullptr) s["inferred_patterns"] = std::to_string(inference_engine->pattern_count());
    s["event_bus_dropped"] = std::to_string(event_bus != nullptr ? event_bus->get_dropped_count() : 0);
    const std::uint64_t mono = clock_.monotonic_ns();
    const std::uint64_t uptime = mono > start_time_ns ? (mono - start_time_ns) / 1'000'000'000ULL : 0;
    s["uptime_sec"] = std::to_string(uptime);
    const std::uint64_t processed = events_processed != nullptr ? events_processed->load() : 0;
    s["events_per_sec"] = uptime >= 1 ? std::to_string(processed / uptime) : "0";
    // The WAL size is reported in MiB; a missing path or a stat error reports 0.0.
    double wal_mb = 0.0;
    if (!wal_path.empty()) {
        std::error_code ec;
        const auto size = std::filesystem::file_size(wal_path, ec);
        if (!ec) wal_mb = static_cast<double>(size) / 1048576.0;
    }
    s["wal_size_mb"] = fixed_one_decimal(wal_mb);
    // The live WAL counters are used when wired; otherwise the start-up replay's break count is
    // reported and dropped frames show as 0.
    s["wal_integrity_breaks"] =
        std::to_string(wal_integrity_breaks ? wal_integrity_breaks() : replay_summary.breaks.size());
    s["wal_frames_dropped"] = std::to_string(wal_frames_dropped ? wal_frames_dropped() : 0);

    // One try only: a status request never waits for a busy graph.
    if (graph.mutex.try_lock_shared()) {
        const std::uint64_t entities = graph.entities.size();
        // Both averages divide the same indexed-edge-end total by the entity count using integer
        // division, so 35 ends over 10 entities gives 3 for each. A busy graph leaves graph_stats
        // empty.
        const std::uint64_t in_total = graph.indexed_edge_ends(), out_total = in_total;
        result.graph_stats = {
            {"entity_count", entities},
            {"edge_count", graph.edges.size()},
            {"active_edges", graph.open_edge_start.size()},
            {"avg_in_degree", entities == 0 ? 0 : in_total / entities},
            {"avg_out_degree", entities == 0 ? 0 : out_total / entities},
        };
        graph.mutex.unlock_shared();
    }
}

void QueryEngine::snapshot(QueryResult& result) {
    // Without a configured path the snapshot fails with a message and success stays false.
    if (snapshot_path.empty()) {
        result.message = "snapshot_path not configured";
        return;
    }
    // Through the daemon's writer the file is sealed like every other it
    // writes, so the next start trusts it; with the log's position noted,
    // start-up replays only the frames the snapshot does not already hold.
    // errno is cleared first: a writer that fails without setting it leaves
    // no stale reason behind.
    errno = 0;
    // The daemon's writer is preferred. Otherwise the graph writes its own file, noting the log
    // position when one is available.
    if (write_snapshot) result.success = write_snapshot();
    else result.success = wal_position ? graph.snapshot(snapshot_path, wal_position) : graph.snapshot(snapshot_path);
    result.snapshot_path = snapshot_path;
    if (!result.success) {
        // errno is captured immediately, so the reason appended is the one the writer left, and
        // none is appended when it left 0.
        const int error = errno;
        result.message = "Snapshot write failed";
        if (error != 0) result.message += std::string(": ") + std::strerror(error);
    }
}

}  // namespace velmor::query
