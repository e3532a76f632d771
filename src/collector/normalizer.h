// Turns a raw collector record into the normalized event of the collector queue:
// edge type and flags from the kind, wall-clock time through one calibrated
// offset, process names from the OS, and the privacy renaming of names.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "collector/collector_event.h"
#include "collector/raw_event.h"
#include "config/privacy_config.h"
#include "util/clock.h"

namespace velmor {

class Normalizer {
public:
    // Wall-clock ns minus monotonic ns at the last calibration; 0 before the
    // first, so an uncalibrated normalized time equals the monotonic time.
    static inline std::atomic<std::int64_t> clock_offset_ns{0};

    // Reads the monotonic clock, then the wall clock, and stores the difference.
    // Safe on any thread.
    static void calibrate(const util::Clock& clock = util::SystemClock::instance());

    // Never fails. Names come from "<proc_root>/<pid>/comm" when the process is
    // live, else from the record, else "pid_<pid>".
    static VelmorEvent normalize(const velmor_event& raw, const std::string& proc_root = "/proc");

    // normalize in two halves, for callers that must look at the resolved
    // names before the privacy mode hides them: everything but the renaming,
    // then the renaming for a given mode.
    static VelmorEvent normalize_resolved(const velmor_event& raw, const std::string& proc_root = "/proc");
    // The same with the live names from `live_name` (empty: not live).
    static VelmorEvent normalize_resolved(const velmor_event& raw,
                                          const std::function<std::string(std::uint32_t)>& live_name);
    static void apply_privacy_names(VelmorEvent& event, PrivacyMode mode);

    // The live short name, else the record's name field (read up to its first
    // NUL, never beyond its 16 bytes), else "pid_" followed by the pid.
    static std::string get_process_name_by_pid(std::uint32_t pid, const char (&name_field)[16],
                                               const std::string& proc_root = "/proc");
    // The record's name field, else "pid_" followed by the pid: the name of a
    // process that is not live.
    static std::string recorded_name(std::uint32_t pid, const char (&name_field)[16]);
};

}  // namespace velmor
