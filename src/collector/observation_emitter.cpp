// Privacy gate and enqueue for live observations.

#include "collector/observation_emitter.h"

#include "collector/normalizer.h"
#include "privacy/privacy_manager.h"

namespace velmor {

void ObservationEmitter::emit(const velmor_event& event, const char* source, EvidenceGrade grade) {
    emit(VelmorObservation{event, source ? source : "unknown", grade});
}

void ObservationEmitter::emit(const VelmorObservation& observation) {
    PrivacyManager& privacy = PrivacyManager::get_instance();
    if (privacy.is_paused()) return;
    VelmorEvent event = Normalizer::normalize_resolved(observation.event, proc_root_);
    // Exclusion looks at the real names: once the minimal mode has renamed them
    // to "app_N" no excluded application could be recognised any more.
    if (privacy.is_app_excluded(event.process_name) || privacy.is_app_excluded(event.target_name)) return;
    Normalizer::apply_privacy_names(event, privacy.mode());
    event.grade = observation.grade;
    event.source = observation.source;
    queue_.enqueue(std::move(event));
}

}  // namespace velmor
