// The engine object: the report store, the two ways of running an
// investigation, the background workers and start/stop.
#include "reasoning/investigation_engine.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <system_error>

#include "event_bus/event_bus.h"
#include "graph/temporal_graph.h"
#include "logging/logging.h"
#include "reasoning/reasoning_engine.h"
#include "util/json_escape.h"

namespace velmor::intelligence {

namespace {

// The component tag on every log line this engine writes.
constexpr const char* kComponent = "InvestigationEngine";

// Uses microsecond resolution scaled to nanoseconds, so every *_ns value is a multiple of 1000. It
// is the wall clock, which can step backwards.
std::uint64_t wall_clock_ns() {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    return static_cast<std::uint64_t>(us.count()) * 1000;
}

}  // namespace

InvestigationEngine::InvestigationEngine(event_bus::EventBus& event_bus, TemporalGraph& graph,
                                         attention::AttentionEngine& attention_engine,
                                         reasoning::ReasoningEngine& reasoning_engine,
                                         inference::InferenceEngine& inference_engine, BeliefEngine& belief_engine,
                                         WorldModel& world_model)
    : event_bus_(event_bus),
      graph_(graph),
      attention_engine_(attention_engine),
      reasoning_engine_(reasoning_engine),
      inference_engine_(inference_engine),
      belief_engine_(belief_engine),
      world_model_(world_model) {}

// stop() returns at once if the engine was never started or is already stopped, so the destructor
// waits and joins on its own. This covers workers that start_investigation launched while not
// running.
InvestigationEngine::~InvestigationEngine() {
    stop();
    // A worker started after an earlier stop is still in the list.
    std::list<WorkerEntry> left;
    {
        std::unique_lock lk(workers_mutex);
        // Waits until every worker has given back its slot before taking the list.
        workers_idle.wait(lk, [this] { return active_investigations.load() == 0; });
        left.swap(workers);
    }
    for (WorkerEntry& entry : left) {
        if (entry.thread.joinable()) entry.thread.join();
    }
}

// The exchange makes a repeated start a no-op; only the false-to-true change logs.
void InvestigationEngine::start() {
    bool expected = false;
    if (!running.compare_exchange_strong(expected, true)) return;
    Logger::log(LogLevel::INFO, kComponent, "Starting...");
    Logger::log(LogLevel::INFO, kComponent, "Started successfully");
}

void InvestigationEngine::stop() {
    bool expected = true;
    // Only the caller that moves running from true to false does the shutdown work.
    if (!running.compare_exchange_strong(expected, false)) return;
    Logger::log(LogLevel::INFO, kComponent, "Stopping...");
    std::list<WorkerEntry> taken;
    {
        std::unique_lock lk(workers_mutex);
        workers_idle.wait(lk, [this] { return active_investigations.load() == 0; });
        // Swaps the entries out so that joining happens without holding workers_mutex.
        taken.swap(workers);
    }
    // A worker may still be in its last steps, which take workers_mutex: join
    // only after releasing it.
    for (WorkerEntry& entry : taken) {
        if (entry.thread.joinable()) entry.thread.join();
    }
    Logger::log(LogLevel::INFO, kComponent, "Stopped");
}

// Ids come from a counter that clear_reports never resets; the provenance shares the report's id
// and start time.
InvestigationReport InvestigationEngine::new_report(const std::string& question) {
    InvestigationReport report;
    report.id = next_investigation_id++;
    report.query = question;
    report.started_at_ns = wall_clock_ns();
    report.provenance.id = report.id;
    report.provenance.source = ProvenanceSource::INVESTIGATION_ENGINE;
    report.provenance.timestamp_ns = report.started_at_ns;
    return report;
}

// insert_or_assign lets a finished report replace its running entry under the same id. Running
// reports (completed_at_ns 0) never enter completed_order_ and are never evicted. Example: the
// 257th completed id pushes out the oldest one.
void InvestigationEngine::store_locked(const InvestigationReport& report) {
    investigations.insert_or_assign(report.id, report);
    if (report.completed_at_ns == 0) return;
    completed_order_.push_back(report.id);
    while (completed_order_.size() > kMaxCompletedReports) {
        const std::uint64_t oldest = completed_order_.front();
        completed_order_.pop_front();
        auto it = investigations.find(oldest);
        // The oldest id may already be gone (cancelled or failed), and find guards against that.
        if (it != investigations.end() && it->second.completed_at_ns != 0) investigations.erase(it);
    }
}

// Runs on the caller's thread without taking a worker slot. The generation is read before the run,
// so a clear_reports during the run stops it from being stored; the report is still returned.
InvestigationReport InvestigationEngine::investigate(const std::string& question) {
    InvestigationReport report;
    std::uint64_t generation = 0;
    {
        std::unique_lock lk(investigations_lock);
        report = new_report(question);
        generation = reports_generation_;
    }
    run_investigation(report);
    std::unique_lock lk(investigations_lock);
    if (generation == reports_generation_) store_locked(report);
    return report;
}

std::uint64_t InvestigationEngine::start_investigation(const std::string& question) {
    // Claim a worker slot first, so a refused start stores nothing.
    std::uint64_t active = active_investigations.load();
    do {
        if (active >= kMaxBackgroundWorkers) {
            refused_start_log_.log(LogLevel::WARN, kComponent,
                                   "Background investigation refused: " + std::to_string(kMaxBackgroundWorkers) +
                                       " already running (question of " + std::to_string(question.size()) + " bytes)");
            // 0 is never a real id, because ids start at 1.
            return 0;
        }
    } while (!active_investigations.compare_exchange_weak(active, active + 1));

    std::uint64_t id = 0;
    {
        std::unique_lock lk(investigations_lock);
        InvestigationReport report = new_report(question);
        id = report.id;
        // Stored as running (completed_at_ns 0), so get_active_investigations sees it before its
        // worker begins.
        store_locked(report);
    }
    // The entry joins the list in the same hold of workers_mutex in which its
    // thread starts, so a racing stop either finds it or waits for it.
    std::unique_lock lk(workers_mutex);
    // std::list keeps this entry's address stable while other entries are added or erased, so the
    // thread can hold a reference to it.
    WorkerEntry& entry = workers.emplace_back();
    try {
        // The worker only looks at the list under workers_mutex, which this thread holds until it
        // returns, so entry.thread is assigned before the worker reaches the list.
        entry.thread = std::thread([this, id, &entry] { worker_body(id, entry); });
    } catch (...) {
        workers.pop_back();
        lk.unlock();
        {
            // A report no thread will ever finish would stay "active" for good.
            std::unique_lock ilk(investigations_lock);
            investigations.erase(id);
        }
        // If this was the last slot, wakes anyone waiting in stop or in the destructor.
        if (active_investigations.fetch_sub(1) == 1) workers_idle.notify_all();
        throw;
    }
    return id;
}

// When the engine is not running, the work is skipped, but the slot is still given back and the
// list is still tidied.
void InvestigationEngine::worker_body(std::uint64_t id, WorkerEntry& entry) {
    if (running.load()) {
        std::optional<InvestigationReport> copy;
        std::uint64_t generation = 0;
        {
            std::unique_lock lk(investigations_lock);
            auto it = investigations.find(id);
            // Copies the report under the lock and runs on the copy without it; a report cancelled
            // before this point is never run.
            if (it != investigations.end()) copy = it->second;
            generation = reports_generation_;
        }
        if (copy) {
            try {
                run_investigation(*copy);
                // A report begun before a wipe is neither kept nor announced:
                // its listeners would record it again.
                bool current = false;
                if (running.load()) {
                    std::unique_lock lk(investigations_lock);
                    current = generation == reports_generation_;
                    if (current) store_locked(*copy);
                }
                // Publishes outside investigations_lock, and only when the report was stored and
                // the engine is still running.
                if (current && running.load()) {
                    event_bus_.publish(std::make_unique<InvestigationCompleteEvent>(*copy));
                }
            } catch (const std::exception& e) {
                Logger::log(LogLevel::WARN, kComponent,
                            "Investigation " + std::to_string(id) + " failed: " + util::log_safe(e.what()));
                std::unique_lock lk(investigations_lock);
                // Removes the running report so that a failed run does not stay listed as active.
                investigations.erase(id);
            } catch (...) {
                Logger::log(LogLevel::WARN, kComponent, "Investigation " + std::to_string(id) + " failed");
                std::unique_lock lk(investigations_lock);
                investigations.erase(id);
            }
        }
    }
    // Gives back the slot before tidying; the wakeup is sent only after workers_mutex is released.
    const bool idle = active_investigations.fetch_sub(1) == 1;
    {
        std::lock_guard lk(workers_mutex);
        for (auto it = workers.begin(); it != workers.end();) {
            // Joins only other entries marked done, whose threads have nothing left to do after
            // setting the flag. A thread cannot join itself, so its own entry is removed later by
            // another worker, by stop, or by the destructor.
            if (&*it != &entry && it->done.load(std::memory_order_acquire) && it->thread.joinable()) {
                it->thread.join();
                it = workers.erase(it);
            } else {
                ++it;
            }
        }
    }
    if (idle) workers_idle.notify_all();
    entry.done.store(true, std::memory_order_release);
}

// Returns a copy taken under the shared lock.
std::optional<InvestigationReport> InvestigationEngine::get_investigation(std::uint64_t id) const {
    std::shared_lock lk(investigations_lock);
    auto it = investigations.find(id);
    if (it == investigations.end()) return std::nullopt;
    return it->second;
}

std::vector<InvestigationReport> InvestigationEngine::get_active_investigations() const {
    std::shared_lock lk(investigations_lock);
    std::vector<InvestigationReport> out;
    for (const auto& [id, report] : investigations) {
        if (report.completed_at_ns == 0) out.push_back(report);
    }
    return out;
}

// Refuses completed reports; only running ones can be removed.
bool InvestigationEngine::cancel_investigation(std::uint64_t id) {
    std::unique_lock lk(investigations_lock);
    auto it = investigations.find(id);
    if (it == investigations.end() || it->second.completed_at_ns != 0) return false;
    investigations.erase(it);
    return true;
}

// Only logs; the report is never changed.
void InvestigationEngine::test_hypothesis(std::uint64_t investigation_id, std::uint64_t hypothesis_id) {
    std::unique_lock lk(investigations_lock);
    auto it = investigations.find(investigation_id);
    if (it == investigations.end()) {
        Logger::log(LogLevel::WARN, kComponent,
                    "Cannot test hypothesis for non-existent investigation " + std::to_string(investigation_id));
        return;
    }
    const auto& hs = it->second.hypotheses;
    const bool known = std::any_of(hs.begin(), hs.end(), [&](const Hypothesis& h) { return h.id == hypothesis_id; });
    if (known) {
        Logger::log(LogLevel::INFO, kComponent,
                    "Hypothesis " + std::to_string(hypothesis_id) +
                        " test requested but test infrastructure not implemented yet");
    } else {
        Logger::log(LogLevel::WARN, kComponent,
                    "Hypothesis " + std::to_string(hypothesis_id) + " not found in investigation " +
                        std::to_string(investigation_id));
    }
}

// Raising the generation keeps every investigation already under way from storing its result.
void InvestigationEngine::clear_reports() {
    std::unique_lock lk(investigations_lock);
    investigations.clear();
    completed_order_.clear();
    ++reports_generation_;
}

std::size_t InvestigationEngine::stored_report_count() const {
    std::shared_lock lk(investigations_lock);
    return investigations.size();
}

std::size_t InvestigationEngine::worker_entry_count() const {
    std::lock_guard lk(workers_mutex);
    return workers.size();
}

// The returned lock may own nothing, so callers must check owns_lock(); the warning is throttled.
std::shared_lock<GraphMutex> InvestigationEngine::read_graph() const {
    std::shared_lock<GraphMutex> lk(graph_.mutex, std::defer_lock);
    if (!lk.try_lock_for(graph_lock_wait)) {
        graph_wait_log_.log(LogLevel::WARN, kComponent,
                            "Graph busy for " + std::to_string(graph_lock_wait.count()) +
                                " ms: investigation step went on without it");
    }
    return lk;
}

// Returns {blocking, entities}, both 0 when the lock could not be had.
std::pair<std::uint64_t, std::uint64_t> InvestigationEngine::graph_counts() const {
    const std::shared_lock<GraphMutex> lk = read_graph();
    if (!lk.owns_lock()) return {0, 0};
    return {graph_.open_edge_count(EdgeType::BLOCKS), graph_.entities.size()};
}

// Each provider is called at most once. A missing provider leaves the defaults: an empty list, and
// battery at -1 with no charging.
AnswerInputs InvestigationEngine::gather_inputs() const {
    AnswerInputs in;
    if (process_list_provider) in.processes = process_list_provider();
    const auto [blocking, entities] = graph_counts();
    in.blocking_total = blocking;
    in.process_total = entities;
    if (system_summary_provider) {
        const SystemSummary s = system_summary_provider();
        in.battery_percent = s.battery_percent;
        in.charging = s.charging;
    }
    in.delta_tracker = delta_tracker;
    in.explanation_engine = explanation_engine;
    return in;
}

// The order of steps matters: root cause, one gathering of the figures, hypotheses, shared entity
// ids, evidence, ranking, best hypothesis, next steps, and then the answer's lines added as
// evidence to the best hypothesis.
void InvestigationEngine::run_investigation(InvestigationReport& report) {
    // The question is the user's own text: the log gets its size, never its words.
    Logger::log(LogLevel::INFO, kComponent,
                "Starting investigation " + std::to_string(report.id) + " (question of " +
                    std::to_string(report.query.size()) + " bytes)");

    const std::vector<std::uint64_t> ids = extract_entity_ids_from_query(report.query);
    // Only the first id is analysed, which is the lowest since the ids are ascending.
    if (!ids.empty()) report.reasoning_result = reasoning_engine_.analyze_root_cause(ids.front(), false, 0);

    // Read once and shared by the hypotheses, the evidence and the answer.
    const AnswerInputs inputs = gather_inputs();
    report.hypotheses = generate_hypotheses(report.query, inputs);

    std::vector<std::uint64_t> entity_ids = ids;
    // Merges the question's ids with the root causes into a sorted, distinct list. Example: [3, 7]
    // with roots [7, 9] gives [3, 7, 9].
    const std::vector<std::uint64_t>& roots = report.reasoning_result.root_causes;
    if (!roots.empty()) {
        entity_ids.insert(entity_ids.end(), roots.begin(), roots.end());
        std::sort(entity_ids.begin(), entity_ids.end());
        entity_ids.erase(std::unique(entity_ids.begin(), entity_ids.end()), entity_ids.end());
    }
    for (Hypothesis& h : report.hypotheses) {
        h.entity_ids = entity_ids;
        h.description = generate_hypothesis_description(h);
    }
    // A null pointer means there is no provider, which is distinct from a provider returning an
    // empty list.
    const std::vector<ProcessStats>* processes = process_list_provider ? &inputs.processes : nullptr;
    for (Hypothesis& h : report.hypotheses) collect_evidence(h, processes);
    rank_hypotheses(report.hypotheses);
    // best_hypothesis is a copy, so the evidence added below goes to it and not to hypotheses[0].
    if (!report.hypotheses.empty()) report.best_hypothesis = report.hypotheses.front();
    report.recommended_next_steps = suggest_next_steps(inputs.blocking_total);

    std::vector<std::string> lines;
    report.answer = generate_answer(report.query, inputs, &lines);
    Hypothesis& best = report.best_hypothesis;
    for (const std::string& line : lines) {
        if (line.empty()) continue;
        EvidenceEntry e;
        // Evidence ids continue after the existing ones: with 2 present, the new lines get 3, 4,
        // and so on.
        e.id = best.supporting_evidence.size() + 1;
        e.description = line;
        e.relevance = 1.0;
        // Uses the best hypothesis's confidence when it is positive, and 0.7 otherwise.
        e.confidence = best.confidence > 0.0f ? static_cast<double>(best.confidence) : 0.7;
        best.supporting_evidence.push_back(std::move(e));
    }
    const bool any_line = std::any_of(lines.begin(), lines.end(), [](const std::string& l) { return !l.empty(); });
    // Confidence is raised to 0.7 only when the answer produced at least one evidence line.
    if (best.confidence <= 0.0f && any_line) best.confidence = 0.7f;

    report.completed_at_ns = wall_clock_ns();
    // Guards against the wall clock stepping backwards, then divides by 1,000,000 to turn
    // nanoseconds into milliseconds.
    const std::uint64_t took_ms =
        report.completed_at_ns > report.started_at_ns ? (report.completed_at_ns - report.started_at_ns) / 1000000 : 0;
    Logger::log(LogLevel::INFO, kComponent,
                "Investigation " + std::to_string(report.id) + " complete in " + std::to_string(took_ms) + " ms");
}

}  // namespace velmor::intelligence
