// The seal of the graph snapshot: an HMAC-SHA256 under the log key over the
// whole snapshot file (header and log position included), kept beside it in
// "<snapshot>.seal", so start-up trusts a snapshot only when the daemon wrote it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "wal/wal_format.h"

namespace velmor::wal {

std::string snapshot_seal_path(const std::string& snapshot_path);

// Writes the seal of `file` (0600, synced, renamed into place). False on any
// file error; the old seal then stays.
bool write_snapshot_seal(const std::string& snapshot_path, const Key& key, const std::string& file);

enum class SealCheck { MATCHES, MISSING, MISMATCH };

SealCheck check_snapshot_seal(const std::string& snapshot_path, const Key& key, const std::string& file);
// The same for a seal computed piece by piece (SealHasher).
SealCheck check_snapshot_seal(const std::string& snapshot_path, const Hash& computed);

// The seal of a file given piece by piece, so that checking one never needs
// the whole file in memory. Equal to the seal write_snapshot_seal writes.
class SealHasher {
public:
    explicit SealHasher(const Key& key);
    ~SealHasher();
    SealHasher(const SealHasher&) = delete;
    SealHasher& operator=(const SealHasher&) = delete;
    void update(const std::uint8_t* data, std::size_t size);
    Hash finish();

private:
    struct State;
    State* state_;
};

// Moves a snapshot that is not loaded, and its seal when there is one, to
// "<snapshot><kind><UTC>" (never replacing a file): kept as evidence, out of
// the way of the next snapshot. `kind` is ".untrusted-" for a file that is
// well formed but not the daemon's, ".bad-" for one that cannot be read as a
// snapshot. The newest 16 copies of each kind are kept, an older one removed
// with its seal and a WARN. Returns the new name, "" when it failed.
std::string keep_snapshot_aside(const std::string& snapshot_path, std::uint64_t wall_ns,
                                const char* kind = ".untrusted-");

}  // namespace velmor::wal
