// The gate between the live watchers and the collector queue: it applies the
// privacy pause and the application exclusions, normalizes, stamps the grade
// and the producing source, and enqueues.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

#include "collector/collector_event.h"
#include "collector/evidence_grade.h"
#include "collector/raw_event.h"
#include "util/clock.h"
#include "util/thread_safe_queue.h"

namespace velmor {

struct VelmorObservation {
    velmor_event event;
    std::string source;
    EvidenceGrade grade = EvidenceGrade::L3;
};

class ObservationEmitter {
public:
    // A live name read this recently is used again without reading it anew.
    // Records that arrive in a burst have waited in the socket far longer than
    // this, so a read this old is as live as theirs; a pid that is born or
    // exits is read anew whatever its age (see emit).
    static constexpr std::uint64_t kNameFreshNs = 10'000'000;
    static constexpr std::size_t kMaxRememberedNames = 4096;

    // proc_root is where live process names are looked up; `clock` times how
    // long a looked-up name is used again.
    explicit ObservationEmitter(ThreadSafeQueue<VelmorEvent>& queue, std::string proc_root = "/proc",
                                const util::Clock& clock = util::SystemClock::instance())
        : queue_(queue), proc_root_(std::move(proc_root)), clock_(clock) {}

    // A null source is recorded as "unknown".
    void emit(const velmor_event& event, const char* source, EvidenceGrade grade);

    // Dropped while privacy is paused, and when either resolved process name is
    // excluded; otherwise normalized (names hidden as the mode asks), stamped
    // and enqueued. Nothing is reported either way.
    void emit(const VelmorObservation& observation);

private:
    // A burst of records names the same few processes thousands of times a
    // second; within kNameFreshNs the name read is as live as a new read,
    // and a read is a system call or three each (most of a burst's cost).
    std::string live_name(std::uint32_t pid);
    // The pid now names another process, or none: its remembered name is void.
    void forget_name(std::uint32_t pid);

    struct RememberedName {
        std::string name;  // empty: no live process had that pid
        std::uint64_t read_ns = 0;
    };

    ThreadSafeQueue<VelmorEvent>& queue_;
    std::string proc_root_;
    const util::Clock& clock_;
    std::mutex names_mutex_;
    std::unordered_map<std::uint32_t, RememberedName> names_;
};

}  // namespace velmor
