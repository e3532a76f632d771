// The normalized collector event that travels on the collector queue from the
// collector threads to the graph builder. It owns its texts and is moved, never
// shared.
#pragma once

#include <cstdint>
#include <string>

#include "collector/evidence_grade.h"
#include "graph/edge_type.h"

namespace velmor {

struct VelmorEvent {
    // An exit carries BLOCKS with is_exit; the end of a relation carries the
    // type of the relation it ends with is_close. At most one flag is set.
    EdgeType edge_type = EdgeType::BLOCKS;
    std::uint64_t timestamp_ns = 0;  // wall clock
    std::uint32_t pid = 0;
    std::uint32_t target_pid = 0;
    // Never empty once normalized: a name, "pid_<pid>", or "app_<pid>" under
    // the minimal and paused privacy modes.
    std::string process_name;
    std::string target_name;
    std::uint64_t address = 0;  // wait address of BLOCKS
    std::uint64_t inode = 0;    // inode or pipe id of FEEDS
    std::uint32_t dev_major = 0;  // device pair of CONTENDS
    std::uint32_t dev_minor = 0;
    bool is_exit = false;
    bool is_close = false;
    EvidenceGrade grade = EvidenceGrade::L3;
    // "darwin", "darwin-fd", "darwin-esf" or "simulation"; empty from normalize.
    std::string source;
};

}  // namespace velmor
