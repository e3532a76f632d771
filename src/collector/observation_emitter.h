// The gate between the live watchers and the collector queue: it applies the
// privacy pause and the application exclusions, normalizes, stamps the grade
// and the producing source, and enqueues.
#pragma once

#include <string>

#include "collector/collector_event.h"
#include "collector/evidence_grade.h"
#include "collector/raw_event.h"
#include "util/thread_safe_queue.h"

namespace velmor {

struct VelmorObservation {
    velmor_event event;
    std::string source;
    EvidenceGrade grade = EvidenceGrade::L3;
};

class ObservationEmitter {
public:
    // proc_root is where live process names are looked up.
    explicit ObservationEmitter(ThreadSafeQueue<VelmorEvent>& queue, std::string proc_root = "/proc")
        : queue_(queue), proc_root_(std::move(proc_root)) {}

    // A null source is recorded as "unknown".
    void emit(const velmor_event& event, const char* source, EvidenceGrade grade);

    // Dropped while privacy is paused, and when either resolved process name is
    // excluded; otherwise normalized (names hidden as the mode asks), stamped
    // and enqueued. Nothing is reported either way.
    void emit(const VelmorObservation& observation);

private:
    ThreadSafeQueue<VelmorEvent>& queue_;
    std::string proc_root_;
};

}  // namespace velmor
