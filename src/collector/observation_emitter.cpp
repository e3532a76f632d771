// Privacy gate and enqueue for live observations.

#include "collector/observation_emitter.h"

#include "collector/normalizer.h"
#include "platform/proc_name.h"
#include "privacy/privacy_manager.h"

namespace velmor {

void ObservationEmitter::emit(const velmor_event& event, const char* source, EvidenceGrade grade) {
    emit(VelmorObservation{event, source ? source : "unknown", grade});
}

void ObservationEmitter::emit(const VelmorObservation& observation) {
    PrivacyManager& privacy = PrivacyManager::get_instance();
    if (privacy.is_paused()) return;
    // A remembered name may belong to the process that had the pid before: a
    // spawned child's is read anew, and an exited process's is not kept for
    // whoever gets its pid next.
    const std::uint8_t kind = observation.event.kind;
    if (kind == static_cast<std::uint8_t>(RawEventKind::SPAWN)) forget_name(observation.event.target_pid);
    VelmorEvent event =
        Normalizer::normalize_resolved(observation.event, [this](std::uint32_t pid) { return live_name(pid); });
    if (kind == static_cast<std::uint8_t>(RawEventKind::EXIT)) forget_name(observation.event.pid);
    // Exclusion looks at the real names: once the minimal mode has renamed them
    // to "app_N" no excluded application could be recognised any more.
    if (privacy.is_app_excluded(event.process_name) || privacy.is_app_excluded(event.target_name)) return;
    Normalizer::apply_privacy_names(event, privacy.mode());
    event.grade = observation.grade;
    event.source = observation.source;
    queue_.enqueue(std::move(event));
}

void ObservationEmitter::forget_name(std::uint32_t pid) {
    std::lock_guard lock(names_mutex_);
    names_.erase(pid);
}

std::string ObservationEmitter::live_name(std::uint32_t pid) {
    const std::uint64_t now = clock_.monotonic_ns();
    std::lock_guard lock(names_mutex_);
    auto it = names_.find(pid);
    if (it != names_.end() && now - it->second.read_ns < kNameFreshNs) return it->second.name;
    // Stale entries go all at once when the table is full: it stays small, and
    // a pid seen again is simply read again.
    if (it == names_.end() && names_.size() >= kMaxRememberedNames) {
        names_.clear();
        it = names_.end();
    }
    std::string name = platform::proc_name(pid, proc_root_);
    if (it == names_.end()) it = names_.emplace(pid, RememberedName{}).first;
    it->second = RememberedName{name, now};
    return name;
}

}  // namespace velmor
