// The first five phases of a cycle: perception, reasoning, decision, learning
// and coordination. Each reports what it saw into the health tables; a step
// runs only when the collaborators it names are registered.

#include <string>

#include "intelligence/knowledge/belief_engine.h"
#include "intelligence/knowledge/world_model.h"
#include "intelligence/orchestration/intelligence_orchestrator.h"
#include "intelligence/orchestration/meta_learning_engine.h"
#include "logging/logging.h"
#include "perception/context_service.h"
#include "perception/working_memory.h"
#include "reasoning/belief_decay_system.h"
#include "reasoning/belief_model.h"
#include "reasoning/investigation_engine.h"
#include "reasoning/learning_engine.h"
#include "reasoning/pattern_engine.h"
#include "util/fixed_number.h"

namespace velmor::intelligence {

// Prefixed: the library builds in unity batches, where these share a scope
// with other files' helpers.
namespace {
constexpr const char* kPhasesComponent = "IntelligenceOrchestrator";
constexpr const char* kOrchReasoningDone = "Reasoning phase completed";
}  // namespace

// Copies the context service's frontmost application into working memory as a focused window keyed
// by its pid, with first-seen and last-active both set to the last activity time. The metrics
// snapshot is taken before mutex_ is held and then moved in, so readers of last_metrics_ see
// either the old snapshot or the whole new one. `start` is the cycle's start time, which each
// record_op call uses.
void IntelligenceOrchestrator::execute_perception_phase(const Collaborators& c, std::uint64_t start) {
    if (c.context_service != nullptr && c.working_memory != nullptr) {
        const context::UserActivity activity = c.context_service->get_context().user_activity;
        perception::ActiveWindow window;
        window.window_id = activity.frontmost_pid;
        window.app_name = activity.frontmost_app;
        window.first_seen = activity.last_activity;
        window.last_active = activity.last_activity;
        window.is_focused = true;
        c.working_memory->add_or_update_window(window);
        update_engine_health("WorkingMemory", true, "Perception phase completed");
    }
    // Cleanup runs whenever working memory is registered, even when no context service is.
    if (c.working_memory != nullptr) c.working_memory->cleanup_old_items();

    // Reading /proc takes milliseconds; the getters must not wait for it.
    SystemMetrics metrics = metrics_source_();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        last_metrics_ = std::move(metrics);
        has_metrics_ = true;
    }

    // WorkingMemory is timed every cycle, even with no working memory registered; ContextService
    // is timed only when present.
    record_op("WorkingMemory", start);
    if (c.context_service != nullptr) record_op("ContextService", start);
}

// Integration needs both collaborators. Each one is still timed on its own below, so a pattern
// engine without a belief model is timed but neither integrated nor marked healthy.
void IntelligenceOrchestrator::execute_reasoning_phase(const Collaborators& c, std::uint64_t start) {
    if (c.pattern_engine != nullptr && c.belief_model != nullptr) {
        // The 0.7 is the confidence threshold handed to the pattern engine. Only what it returns
        // for that threshold reaches the belief model.
        c.belief_model->integrate_patterns(c.pattern_engine->get_high_confidence_patterns(0.7f));
        update_engine_health("PatternEngine", true, kOrchReasoningDone);
        update_engine_health("BeliefModel", true, kOrchReasoningDone);
    }
    if (c.decay_system != nullptr) {
        c.decay_system->apply_decay();
        update_engine_health("BeliefDecaySystem", true, kOrchReasoningDone);
    }
    if (c.inference_engine != nullptr) {
        // The inference engine is not called here. It only gets a wall-clock freshness stamp and a
        // healthy mark.
        diagnostics_.update_freshness("InferenceEngine", clock_.now_ns());
        update_engine_health("InferenceEngine", true, "Inference active");
    }
    if (c.pattern_engine != nullptr) record_op("PatternEngine", start);
    if (c.belief_model != nullptr) record_op("BeliefModel", start);
    if (c.decay_system != nullptr) record_op("BeliefDecaySystem", start);
}

void IntelligenceOrchestrator::execute_decision_phase(const Collaborators& c, std::uint64_t start) {
    // Health is reported only while the engine's running flag is set, but the engine is timed
    // whenever it is registered.
    if (c.investigation_engine != nullptr && c.investigation_engine->running.load()) {
        update_engine_health("InvestigationEngine",
                             true,
                             "Active investigations: " +
                                 std::to_string(c.investigation_engine->get_active_investigations().size()));
    }
    if (c.world_model != nullptr) {
        update_engine_health("WorldModel", true,
                             "Entities: " + std::to_string(c.world_model->get_entity_count()) +
                                 ", Relationships: " + std::to_string(c.world_model->get_relationship_count()));
    }
    if (c.belief_engine != nullptr) {
        // Counted in place rather than by copying every strong belief, history and all, each cycle.
        std::size_t strong = 0;
        // Confidences of 0.65, 0.7 and 0.9 give strong = 2, because the comparison is at or above
        // 0.7.
        c.belief_engine->for_each_belief([&](const Belief& b) { strong += b.confidence >= 0.7 ? 1 : 0; });
        update_engine_health("BeliefEngine", true, "High-confidence beliefs: " + std::to_string(strong));
    }
    if (c.investigation_engine != nullptr) record_op("InvestigationEngine", start);
    if (c.world_model != nullptr) record_op("WorldModel", start);
    if (c.belief_engine != nullptr) record_op("BeliefEngine", start);
}

void IntelligenceOrchestrator::execute_learning_phase(const Collaborators& c, std::uint64_t start) {
    // Taken once at entry, so the calibration event carries the phase's start time rather than the
    // moment it is recorded.
    const std::uint64_t phase_wall_ns = clock_.now_ns();
    if (c.learning_engine != nullptr) {
        // The feedback records added since the last phase advance the check's
        // counter; a reset of the engine starts the count again from its size.
        const std::uint64_t count = c.learning_engine->get_feedback_count();
        // The first call only sets the baseline. With a baseline of 40 and a count of 47, 7 is
        // added. A count at or below the baseline adds nothing and becomes the new baseline.
        if (feedback_seen_ && count > last_feedback_count_) {
            const std::uint64_t added = count - last_feedback_count_;
            const std::uint64_t sum = feedback_since_check_ + added;
            // Clamped so the running total stays within UINT32_MAX instead of wrapping.
            feedback_since_check_ = sum > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(sum);
        }
        last_feedback_count_ = count;
        feedback_seen_ = true;

        const float error = c.learning_engine->get_calibration_error();
        // Fires once at least 10 records have accumulated, for example 4 and then 7 gives 11. The
        // count then restarts from zero whether or not an event was recorded.
        if (feedback_since_check_ > 9) {
            const std::string e = util::fixed_number(error, 6);
            // The log line appears only for an error above 0.1. The meta-learning event is
            // recorded for any error.
            if (error > 0.1f) Logger::log(LogLevel::INFO, kPhasesComponent, "Confidence calibration triggered: error=" + e);
            if (c.meta_learning != nullptr) {
                MetaLearningEvent event;
                event.event_type = "learning_calibration";
                event.description =
                    "Processed " + std::to_string(feedback_since_check_) + " feedback items, calibration error: " + e;
                // An error above 0.1 gives a negative effect, so it does not add to the learning
                // rate. Any smaller error gives +0.05, which does.
                event.effect = error > 0.1f ? -0.1 : 0.05;
                event.timestamp_ns = phase_wall_ns;
                event.context = "learning_phase_calibration_check";
                c.meta_learning->record_event(event);
            }
            feedback_since_check_ = 0;
        }
        update_engine_health("LearningEngine", true,
                             "Feedback count: " + std::to_string(count) +
                                 ", Calibration error: " + util::fixed_number(error, 6));
    }
    // Coherence becomes the BeliefModel confidence whether or not a learning engine is registered.
    if (c.belief_model != nullptr)
        diagnostics_.update_confidence("BeliefModel", c.belief_model->calculate_belief_coherence());
    // LearningEngine is timed every cycle, registered or not.
    record_op("LearningEngine", start);
    if (c.memory_engine != nullptr) record_op("MemoryEngine", start);
}

void IntelligenceOrchestrator::execute_coordination_phase(const Collaborators& c, std::uint64_t start) {
    const std::uint64_t now_ns = clock_.now_ns();
    if (c.storage_engine != nullptr) {
        diagnostics_.update_freshness("StorageEngine", now_ns);
        update_engine_health("StorageEngine", true, "Storage active");
    }
    if (c.attention_engine != nullptr) {
        diagnostics_.update_freshness("AttentionEngine", now_ns);
        update_engine_health("AttentionEngine", true, "Attention active");
    }
    if (c.belief_model != nullptr) {
        const float coherence = c.belief_model->calculate_belief_coherence();
        // Coherence is carried from stage 1 to stage 3 under an id built from the current cycle
        // count. The result, not the raw coherence, becomes the orchestrator's own confidence.
        const float propagated = confidence_propagator.propagate_confidence(
            coherence, core::ConfidenceStage::STAGE_1, core::ConfidenceStage::STAGE_3,
            "orchestrator_cycle_" + std::to_string(total_cycles_.load()), "Cross-engine coordination");
        diagnostics_.update_confidence("IntelligenceOrchestrator", propagated);
    }
    // Read after this phase's freshness and confidence updates, so they count toward it. A score
    // below 0.5 logs a warning on every cycle that it persists.
    const float score = diagnostics_.get_system_health_score();
    if (score < 0.5f)
        Logger::log(LogLevel::WARN, kPhasesComponent, "System health score low: " + util::fixed_number(score, 6));
    if (c.storage_engine != nullptr) record_op("StorageEngine", start);
    if (c.attention_engine != nullptr) record_op("AttentionEngine", start);
}

}  // namespace velmor::intelligence
