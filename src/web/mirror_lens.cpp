#include "web/mirror_lens.h"

namespace velmor::web {

void MirrorLens::set_evidence_narrator(intelligence::EvidenceNarrator* narrator) {
    std::lock_guard lock(mutex_);
    sources_.narrator = narrator;
}

void MirrorLens::set_knowledge_store(intelligence::KnowledgeStore* store) {
    std::lock_guard lock(mutex_);
    sources_.store = store;
}

void MirrorLens::set_identity_model(intelligence::IdentityModel* model) {
    std::lock_guard lock(mutex_);
    sources_.identity = model;
}

void MirrorLens::set_uncertainty_manager(intelligence::UncertaintyManager* manager) {
    std::lock_guard lock(mutex_);
    sources_.uncertainty = manager;
}

void MirrorLens::set_causal_forecaster(intelligence::CausalForecaster* forecaster) {
    std::lock_guard lock(mutex_);
    sources_.forecaster = forecaster;
}

void MirrorLens::set_decision_engine(intelligence::DecisionReplayEngine* engine) {
    std::lock_guard lock(mutex_);
    sources_.decisions = engine;
}

void MirrorLens::set_decision_coach(intelligence::DecisionCoach* coach) {
    std::lock_guard lock(mutex_);
    sources_.coach = coach;
}

void MirrorLens::set_meta_learning(intelligence::MetaLearningEngine* engine) {
    std::lock_guard lock(mutex_);
    sources_.meta_learning = engine;
}

void MirrorLens::set_memory_layer(memory::MemoryLayer* layer) {
    std::lock_guard lock(mutex_);
    sources_.memory_layer = layer;
}

MirrorLens::Sources MirrorLens::sources() const {
    std::lock_guard lock(mutex_);
    return sources_;
}

}  // namespace velmor::web
