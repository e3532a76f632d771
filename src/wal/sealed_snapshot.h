// The graph snapshot as the daemon writes every one: noting the log position it
// covers, with every frame before that position in the log on disk or known to
// be in no file, and sealed with the log key so that the snapshot and its seal
// agree whenever the write stops. Start-up trusts exactly such a snapshot.
#pragma once

#include <cstdint>
#include <string>

#include "graph/temporal_graph.h"

namespace velmor::wal {

class Wal;

struct SealedSnapshot {
    bool written = false;
    // The log position the file notes (when written).
    std::uint64_t position = 0;
    // Why it was not written, when the writer knows more than the file error.
    std::string why;
};

// Writes the snapshot at `path` and, once it is in place, tells the log what
// it covers. On failure the snapshot in place (and its seal) stays as it was.
SealedSnapshot write_sealed_snapshot(const TemporalGraph& graph, Wal& wal, const std::string& path,
                                     std::uint64_t budget_ns = TemporalGraph::kNoSnapshotBudget);

}  // namespace velmor::wal
