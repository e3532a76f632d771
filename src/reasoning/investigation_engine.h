// Answers a free-text question about the machine with a report: ranked
// hypotheses with evidence, the root-cause analysis of the first entity the
// question names, a plain-language answer and next steps. Runs on the caller's
// thread (INVESTIGATE, ASK) or on a worker thread of its own (the pipeline's
// background investigations).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "graph/graph_mutex.h"
#include "logging/log_throttle.h"
#include "query/collaborators.h"
#include "reasoning/hypothesis.h"
#include "reasoning/investigation_answer.h"
#include "reasoning/investigation_records.h"
#include "reasoning/investigation_report.h"

namespace velmor {
class TemporalGraph;
class TemporalDeltaTracker;
class ExplanationEngine;
namespace event_bus { class EventBus; }
namespace attention { class AttentionEngine; }
namespace inference { class InferenceEngine; }
namespace reasoning { class ReasoningEngine; }
}  // namespace velmor

namespace velmor::intelligence {

class BeliefEngine;
class WorldModel;

class InvestigationEngine : public query::Investigator {
public:
    // Completed reports kept besides every running one; the oldest completed leave first.
    static constexpr std::size_t kMaxCompletedReports = 256;
    // Background investigations running at once; a start beyond is refused.
    static constexpr std::uint64_t kMaxBackgroundWorkers = 4;
    // How long one graph read waits for the lock before the step goes on without
    // it (no entities named, counts of 0): a query thread never waits without a bound.
    static constexpr std::chrono::milliseconds kGraphLockWait{5000};

    InvestigationEngine(event_bus::EventBus& event_bus, TemporalGraph& graph,
                        attention::AttentionEngine& attention_engine, reasoning::ReasoningEngine& reasoning_engine,
                        inference::InferenceEngine& inference_engine, BeliefEngine& belief_engine,
                        WorldModel& world_model);
    ~InvestigationEngine() override;
    InvestigationEngine(const InvestigationEngine&) = delete;
    InvestigationEngine& operator=(const InvestigationEngine&) = delete;

    void start();
    // Waits for the background workers and joins them; their results are
    // neither stored again nor announced.
    void stop();

    // Runs on a new worker thread; the id at once, or 0 (nothing stored) when
    // kMaxBackgroundWorkers are already running.
    std::uint64_t start_investigation(const std::string& question);
    // Runs on the calling thread, whether or not the engine was started.
    InvestigationReport investigate(const std::string& question) override;

    std::optional<InvestigationReport> get_investigation(std::uint64_t id) const;
    // Every stored report whose completed_at_ns is 0.
    std::vector<InvestigationReport> get_active_investigations() const;
    // Removes a running report; its worker stores it again when it finishes.
    bool cancel_investigation(std::uint64_t id);
    void test_hypothesis(std::uint64_t investigation_id, std::uint64_t hypothesis_id);
    std::size_t stored_report_count() const;
    // Forgets every stored report (the data wipe); an investigation under way
    // still answers its caller but is not stored when it finishes. Ids keep rising.
    void clear_reports();
    std::uint64_t active_background_count() const { return active_investigations.load(); }
    std::size_t worker_entry_count() const;

    void run_investigation(InvestigationReport& report);

    // ---- Question and entities ----
    // Graph entities named exactly by one of the query keywords the question
    // contains, ascending and distinct.
    std::vector<std::uint64_t> extract_entity_ids_from_query(const std::string& question) const;
    // The graph's name (empty for a "pid_" placeholder), else the world model's, else empty.
    std::string resolve_entity_name(std::uint64_t entity_id) const;

    // ---- Hypotheses and evidence ----
    // The machine's figures one investigation reads: one process-list fetch,
    // the graph's entity and open-blocking counts under one shared lock, and
    // one power reading.
    AnswerInputs gather_inputs() const;
    std::vector<Hypothesis> generate_hypotheses(const std::string& question);
    std::vector<Hypothesis> generate_hypotheses(const std::string& question, const AnswerInputs& inputs);
    std::string generate_hypothesis_description(const Hypothesis& hypothesis) const;
    // Fetches the process list itself; run_investigation shares one fetch instead.
    void collect_evidence(Hypothesis& hypothesis);
    void collect_evidence(Hypothesis& hypothesis, const std::vector<ProcessStats>* processes);
    static void rank_hypotheses(std::vector<Hypothesis>& hypotheses);
    std::vector<std::string> suggest_next_steps(const std::vector<Hypothesis>& hypotheses) const;
    std::vector<std::string> suggest_next_steps(std::uint64_t blocking_total) const;
    static double estimate_hypothesis_uncertainty(const Hypothesis& hypothesis);
    void refine_hypotheses_with_beliefs(std::vector<Hypothesis>& hypotheses) const;

    static std::string generate_detailed_explanation(const InvestigationReport& report);

    // Read directly by the pipeline orchestrator.
    std::atomic<bool> running{false};

    // Installed by the daemon before start and never changed afterwards.
    std::function<AppStats(const std::string&)> app_stats_provider;
    std::function<std::vector<ProcessStats>()> process_list_provider;
    std::function<SystemSummary()> system_summary_provider;
    TemporalDeltaTracker* delta_tracker = nullptr;
    ExplanationEngine* explanation_engine = nullptr;
    std::chrono::milliseconds graph_lock_wait = kGraphLockWait;

private:
    struct WorkerEntry {
        std::thread thread;
        std::atomic<bool> done{false};
    };

    InvestigationReport new_report(const std::string& question);  // caller holds investigations_lock
    // Stores a report; a completed one may push the oldest completed out.
    void store_locked(const InvestigationReport& report);
    void worker_body(std::uint64_t id, WorkerEntry& entry);
    // Open BLOCKS edges and graph entities, under one shared lock.
    std::pair<std::uint64_t, std::uint64_t> graph_counts() const;
    // The graph's shared lock, or a lock that owns nothing once graph_lock_wait has passed.
    std::shared_lock<GraphMutex> read_graph() const;

    event_bus::EventBus& event_bus_;
    TemporalGraph& graph_;
    attention::AttentionEngine& attention_engine_;
    reasoning::ReasoningEngine& reasoning_engine_;
    inference::InferenceEngine& inference_engine_;  // kept, never used
    BeliefEngine& belief_engine_;
    WorldModel& world_model_;

    mutable std::shared_mutex investigations_lock;
    std::unordered_map<std::uint64_t, InvestigationReport> investigations;
    std::deque<std::uint64_t> completed_order_;  // ids of stored completed reports, oldest first
    std::uint64_t next_investigation_id = 1;
    // Raised by clear_reports: a report begun under an older value is not stored.
    std::uint64_t reports_generation_ = 0;

    mutable std::mutex workers_mutex;
    std::list<WorkerEntry> workers;
    std::atomic<std::uint64_t> active_investigations{0};
    std::condition_variable workers_idle;
    LogThrottle refused_start_log_;
    mutable LogThrottle graph_wait_log_;
};

}  // namespace velmor::intelligence
