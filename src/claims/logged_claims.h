// Claims read back from the log at start-up. The snapshot holds only the graph,
// so the claim frames of every generation still on disk are read, before and
// after the snapshot's position alike; the log writer copies the listed claims
// to the end of each generation before moving it aside, so together the
// generations hold every listed claim.
#pragma once

#include <cstddef>
#include <string>

#include "wal/claim_sink.h"

namespace velmor {

// Hands the claim of every intact claim frame in the log at `log_path` and in
// the generations beside it (".pre-snapshot", ".1") to `sink`, oldest
// generation first and in frame order within one. The same claim may come more
// than once (the copies made before a generation was moved aside); the sink
// keeps one. Files that are missing, links or no log are passed over. Returns
// how many claims were handed on.
std::size_t restore_logged_claims(const std::string& log_path, wal::ClaimSink& sink);

}  // namespace velmor
