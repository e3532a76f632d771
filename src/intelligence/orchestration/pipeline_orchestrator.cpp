#include "intelligence/orchestration/pipeline_orchestrator.h"

#include <cstring>

#include "event_bus/event.h"
#include "event_bus/event_bus.h"
#include "intelligence/knowledge/belief_engine.h"
#include "logging/logging.h"
#include "reasoning/investigation_engine.h"
#include "util/json_escape.h"

namespace velmor::intelligence {

namespace {

constexpr const char* kPipelineComponent = "PipelineOrchestrator";
// Past this many remembered questions the expired ones are forgotten, so the
// table stays as small as the questions of the last five minutes.
constexpr std::size_t kAskedSweepSize = 1024;

}  // namespace

PipelineOrchestrator::PipelineOrchestrator(event_bus::EventBus& bus, TemporalGraph& graph, WorldModel& world_model,
                                           BeliefEngine& belief_engine, InvestigationEngine& investigation_engine,
                                           attention::AttentionEngine& attention_engine, const util::Clock& clock)
    : bus_(bus),
      graph_(graph),
      world_model_(world_model),
      belief_engine_(belief_engine),
      investigation_engine_(investigation_engine),
      attention_engine_(attention_engine),
      clock_(clock) {}

PipelineOrchestrator::~PipelineOrchestrator() { stop(); }

void PipelineOrchestrator::start() {
    bool expected = false;
    if (!running_.compare_exchange_strong(expected, true)) return;
    Logger::log(LogLevel::INFO, kPipelineComponent, "Starting pipeline orchestration");
    belief_update_ = bus_.subscribe_all([this](const event_bus::Event& event) { on_belief_updated(event); },
                                        "PipelineOrchestrator_BeliefUpdate");
}

void PipelineOrchestrator::stop() {
    bool expected = true;
    if (!running_.compare_exchange_strong(expected, false)) return;
    Logger::log(LogLevel::INFO, kPipelineComponent, "Stopping pipeline orchestration");
    belief_update_.reset();
}

void PipelineOrchestrator::on_belief_updated(const event_bus::Event& event) {
    if (!running_.load()) return;
    const char* type = event.get_type_name();
    if (type != nullptr && std::strcmp(type, "BeliefUpdatedEvent") == 0) trigger_investigation_if_needed(0.9);
}

void PipelineOrchestrator::trigger_investigation_if_needed(double min_confidence) {
    if (!investigation_engine_.running.load()) return;
    const std::optional<Belief> found = belief_engine_.strongest_belief(min_confidence);
    if (!found) return;
    const Belief& strongest = *found;
    const std::string question = strongest.subject + " " + strongest.predicate + " " + strongest.object;
    // An empty subject is contained in every question: nothing starts while
    // any investigation runs.
    for (const InvestigationReport& active : investigation_engine_.get_active_investigations()) {
        if (active.query.find(strongest.subject) != std::string::npos) return;
    }
    const std::uint64_t now = clock_.now_ns();
    if (asked_recently(question, now)) return;
    // A start refused at the worker limit is not remembered: the next belief
    // update may try again.
    if (investigation_engine_.start_investigation(question) == 0) return;
    remember_asked(question, now);
    Logger::log(LogLevel::INFO, kPipelineComponent,
                "Triggered investigation for high-confidence belief: " + util::log_safe(question));
}

bool PipelineOrchestrator::asked_recently(const std::string& question, std::uint64_t now) {
    std::lock_guard<std::mutex> lock(asked_mutex_);
    auto it = last_asked_ns_.find(question);
    // A clock set back counts as recent rather than as a wrapped difference.
    return it != last_asked_ns_.end() && (now < it->second || now - it->second < kRepeatAfterNs);
}

void PipelineOrchestrator::remember_asked(const std::string& question, std::uint64_t now) {
    std::lock_guard<std::mutex> lock(asked_mutex_);
    if (last_asked_ns_.size() >= kAskedSweepSize) {
        std::erase_if(last_asked_ns_, [now](const auto& entry) {
            return now >= entry.second && now - entry.second >= kRepeatAfterNs;
        });
    }
    last_asked_ns_[question] = now;
}

}  // namespace velmor::intelligence
