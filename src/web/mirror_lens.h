// Answers free-text questions about what the system believes, from the
// knowledge objects it is handed. For now it only holds those references: the
// daemon wires it at start-up and the web handler keeps it, so the questions
// and views can be answered from the same objects once they are built.
#pragma once

#include <mutex>

namespace velmor {
namespace memory { class MemoryLayer; }
namespace intelligence {
class EvidenceNarrator;
class KnowledgeStore;
class IdentityModel;
class UncertaintyManager;
class CausalForecaster;
class DecisionReplayEngine;
class DecisionCoach;
class MetaLearningEngine;
}  // namespace intelligence
}  // namespace velmor

namespace velmor::web {

class MirrorLens {
public:
    MirrorLens() = default;
    MirrorLens(const MirrorLens&) = delete;
    MirrorLens& operator=(const MirrorLens&) = delete;

    // Each stores a non-owning reference (null allowed) under the lens lock.
    void set_evidence_narrator(intelligence::EvidenceNarrator* narrator);
    void set_knowledge_store(intelligence::KnowledgeStore* store);
    void set_identity_model(intelligence::IdentityModel* model);
    void set_uncertainty_manager(intelligence::UncertaintyManager* manager);
    void set_causal_forecaster(intelligence::CausalForecaster* forecaster);
    void set_decision_engine(intelligence::DecisionReplayEngine* engine);
    void set_decision_coach(intelligence::DecisionCoach* coach);
    void set_meta_learning(intelligence::MetaLearningEngine* engine);
    void set_memory_layer(memory::MemoryLayer* layer);

    // What is wired, copied under the lock.
    struct Sources {
        intelligence::EvidenceNarrator* narrator = nullptr;
        intelligence::KnowledgeStore* store = nullptr;
        intelligence::IdentityModel* identity = nullptr;
        intelligence::UncertaintyManager* uncertainty = nullptr;
        intelligence::CausalForecaster* forecaster = nullptr;
        intelligence::DecisionReplayEngine* decisions = nullptr;
        intelligence::DecisionCoach* coach = nullptr;
        intelligence::MetaLearningEngine* meta_learning = nullptr;
        memory::MemoryLayer* memory_layer = nullptr;
    };
    Sources sources() const;

private:
    mutable std::mutex mutex_;
    Sources sources_;
};

}  // namespace velmor::web
