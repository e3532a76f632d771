#include "web/mirror_lens.h"

#include <mutex>

namespace velmor::web {

MirrorLens::MirrorLens() : MirrorLens(util::SystemClock::instance()) {}

MirrorLens::MirrorLens(const util::Clock& clock) : clock_(clock) {}

MirrorLens::~MirrorLens() = default;

void MirrorLens::set_evidence_narrator(intelligence::EvidenceNarrator* narrator) {
    std::unique_lock lock(mutex_);
    sources_.narrator = narrator;
}

void MirrorLens::set_knowledge_store(intelligence::KnowledgeStore* store) {
    std::unique_lock lock(mutex_);
    sources_.store = store;
}

void MirrorLens::set_identity_model(intelligence::IdentityModel* model) {
    std::unique_lock lock(mutex_);
    sources_.identity = model;
}

void MirrorLens::set_uncertainty_manager(intelligence::UncertaintyManager* manager) {
    std::unique_lock lock(mutex_);
    sources_.uncertainty = manager;
}

void MirrorLens::set_causal_forecaster(intelligence::CausalForecaster* forecaster) {
    std::unique_lock lock(mutex_);
    sources_.forecaster = forecaster;
}

void MirrorLens::set_decision_engine(intelligence::DecisionReplayEngine* engine) {
    std::unique_lock lock(mutex_);
    sources_.decisions = engine;
}

void MirrorLens::set_decision_coach(intelligence::DecisionCoach* coach) {
    std::unique_lock lock(mutex_);
    sources_.coach = coach;
}

void MirrorLens::set_meta_learning(intelligence::MetaLearningEngine* engine) {
    std::unique_lock lock(mutex_);
    sources_.meta_learning = engine;
}

void MirrorLens::set_memory_layer(memory::MemoryLayer* layer) {
    std::unique_lock lock(mutex_);
    sources_.memory_layer = layer;
}

MirrorLens::Sources MirrorLens::sources() const {
    std::shared_lock lock(mutex_);
    return sources_;
}

}  // namespace velmor::web
