// The outcome of reading the write-ahead log back: what was applied and every
// integrity problem found. Made at start-up and by `verify`; the query engine
// keeps a copy for its integrity warnings.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velmor::wal {

struct IntegrityBreak {
    std::uint64_t seq = 0;  // frame concerned; 0 when none is
    std::string kind;       // "truncation", "hash_mismatch" or "hmac_failure"
    std::string message;
};

// Numbers the writer issued but could not write (a full or failing disk), seen
// as a jump in the series between two frames of one file. Not a break: the
// chain runs on from the last frame written, and the checkpoint after the
// jump seals it.
struct DroppedStretch {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
};

struct ReplayResult {
    std::uint64_t entries_applied = 0;  // "ADD" records applied
    bool ok = true;
    std::vector<IntegrityBreak> breaks;
    // Breaks found beyond the replay's listing limit (ReplayOptions): counted,
    // not kept, so a log of many small damaged frames costs no memory per frame.
    std::uint64_t breaks_not_listed = 0;
    std::uint64_t last_checkpoint_seq = 0;  // last checkpoint whose seal verified
    // Text records that did not parse whole and were therefore left out rather
    // than applied with guessed values.
    std::uint64_t records_skipped = 0;
    // Data frames at the end of the log that no checkpoint seals yet, fewer than
    // a checkpoint's worth (more would be a break): what a crash leaves.
    std::uint64_t unsealed_tail = 0;
    // The files in which the breaks were found, in reading order.
    std::vector<std::string> broken_files;
    // Stretches of dropped numbers, in reading order; past the listing limit
    // only counted.
    std::vector<DroppedStretch> dropped;
    std::uint64_t dropped_not_listed = 0;

    std::uint64_t break_count() const { return breaks.size() + breaks_not_listed; }
};

}  // namespace velmor::wal
