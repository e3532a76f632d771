// Reading the log back: rebuilds the graph changes and agent claims it records
// and checks frame checksums, the hash chain and the checkpoint seals on the way.
// Used by the writer's start-up replay and by `verify`, which only reads.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "wal/claim_sink.h"
#include "wal/hmac_key_provider.h"
#include "wal/replay_result.h"

namespace velmor {
class TemporalGraph;
}

namespace velmor::wal {

// Called once per applied "ADD" record with (frame sequence, edge start ns).
using ReplayProgress = std::function<void(std::uint64_t, std::uint64_t)>;

struct ReplayOptions {
    ClaimSink* claims = nullptr;  // may be absent
    ReplayProgress progress;      // may be empty
    // Apply only frames whose sequence number is at least this: a snapshot that
    // noted position p already holds every frame before p. 0 applies all. When
    // it is set, the older generations beside the log (".pre-snapshot", ".1")
    // are read too for frames at or after it.
    std::uint64_t from_position = 0;
    // Data frames one checkpoint seals (the writer's interval); a longer
    // unsealed run is a break. 0 turns the rule off.
    std::uint32_t checkpoint_interval = 0;
    // A key exists, so a version-1 log (which cannot carry seals) is reported
    // as a break rather than trusted.
    bool version1_is_break = false;
    // Breaks kept in the result, in the order found; the rest are only
    // counted. 0 keeps them all (`verify`'s table lists every one).
    std::size_t max_breaks_listed = 0;
};

struct ReplayOutcome {
    ReplayResult result;
    // Sequence number after the last frame or record read (0 when none was).
    std::uint64_t next_seq = 0;
};

// Replays the log at `path` into `graph`, holding the graph's lock exclusively.
ReplayOutcome replay_log(const std::string& path, TemporalGraph& graph, IHmacKeyProvider& keys,
                         const ReplayOptions& options);

}  // namespace velmor::wal
