// The seal of the graph snapshot: an HMAC-SHA256 under the log key over the
// whole snapshot file (header and log position included), kept beside it in
// "<snapshot>.seal", so start-up trusts a snapshot only when the daemon wrote it.
// The seal file holds one seal, or while a new snapshot replaces the old one
// two (the new one first): whenever a write stops, the snapshot in place
// matches one of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "wal/wal_format.h"

namespace velmor::wal {

std::string snapshot_seal_path(const std::string& snapshot_path);

// Seals a seal file may hold: 32, 64 or 96 bytes. The writer below writes at
// most two; three are read so a seal file is never refused for its size alone.
constexpr std::size_t kMaxSeals = 3;

// Writes the seal of `file` alone (0600, synced, renamed into place). False on
// any file error; the old seal then stays. For a file already in place: a
// snapshot being replaced is sealed with SnapshotSealWriter.
bool write_snapshot_seal(const std::string& snapshot_path, const Key& key, const std::string& file);

// Seals one snapshot write so that a kill or a power loss at any instant of
// it leaves a snapshot that matches the seal file: the old one or the new.
//   1. seal_before_install (the SnapshotSealer, before the rename): the seal
//      file holds [new seal, seal of the snapshot in place], synced; the
//      snapshot writer syncs the folder before the new snapshot can take the
//      old one's name;
//   2. the snapshot is renamed into place and its folder synced;
//   3. settle: the seal file holds the new seal alone.
// A write that stopped between 1 and 3 leaves two seals; the next write keeps
// only the one that matches the snapshot then in place (reading it once).
class SnapshotSealWriter {
public:
    SnapshotSealWriter(std::string snapshot_path, const Key& key);
    ~SnapshotSealWriter();
    SnapshotSealWriter(const SnapshotSealWriter&) = delete;
    SnapshotSealWriter& operator=(const SnapshotSealWriter&) = delete;
    // False on any file error: the snapshot must then not be installed.
    bool seal_before_install(const std::string& file);
    // After the new snapshot is in place. False when the seal file could not
    // be rewritten: it still holds both seals, which stays sound.
    bool settle();

private:
    std::string snapshot_path_;
    Key key_;
    Hash seal_{};
    bool sealed_ = false;
};

enum class SealCheck { MATCHES, MISSING, MISMATCH };

// MATCHES when any seal in the seal file is the file's.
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
