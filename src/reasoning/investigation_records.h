// What the daemon hands the investigation engine about the machine right now:
// its process list, one application's figures and the power and graph summary.
// Plain values, filled by the daemon's providers (or by a test's fakes).
#pragma once

#include <cstdint>
#include <string>

namespace velmor::intelligence {

struct AppStats {
    bool found = false;
    double cpu_percent = 0.0;
    double memory_mb = 0.0;
    std::int32_t pid = 0;
};

struct ProcessStats {
    std::string name;
    std::int32_t pid = 0;
    double cpu_percent = 0.0;  // percent of one core's time
    double memory_mb = 0.0;    // resident memory
};

struct SystemSummary {
    double battery_percent = -1.0;  // -1 when unknown
    bool charging = false;
    std::uint64_t process_count = 0;
    std::uint64_t open_edge_count = 0;
};

// One application's totals over the processes sharing its lower-cased name.
struct AggregatedAppStats {
    std::string name;  // the first process's own spelling
    double cpu_percent = 0.0;
    double memory_mb = 0.0;
    std::int32_t process_count = 0;
};

}  // namespace velmor::intelligence
