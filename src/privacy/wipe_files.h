// What a complete data wipe removes and keeps, and the file work itself: each
// entry removed where it stands (a link itself, never what it points to), every
// failure reported and passed over, and the marker that lets a start finish a
// wipe a crash interrupted.
#pragma once

#include <string>
#include <vector>

namespace velmor::privacy {

// The places a wipe empties beyond the fixed names under HOME: each store's
// configured path. Paths are absolute ("~" already expanded).
struct WipeTargets {
    // Removed together with its generations beside it: its name followed by
    // ".1", ".pre-snapshot", ".damaged-*", ".untrusted-*", ".v1-*", ".tmp",
    // ".seal" or ".bad" (and anything after those: ".bad-<UTC>", ".bad").
    std::vector<std::string> files;
    // Removed with everything inside.
    std::vector<std::string> folders;
    // Never removed, whatever rule would match them; a folder holding one is
    // reported as not removed.
    std::vector<std::string> keep;
};

// HOME + "/.velmor", or empty when HOME is unset or empty.
std::string wipe_data_dir();
// "<data dir>/wipe.pending", or empty without HOME.
std::string wipe_marker_path();

// The fixed names of a complete wipe under HOME joined with `configured`: the
// data folder's files, its "*.wal" and "*.tmp" entries, warm, archive, summary,
// var/log, the claims drop folder of the configuration folder; kept are
// privacy.json, identity.json, api.token, ipc.secret, the instance lock and the
// log key, besides whatever `configured.keep` names. Empty without HOME.
WipeTargets complete_wipe_targets(const WipeTargets& configured);

// Writes the marker (0600, synced, its folder synced). False with errno set.
bool write_wipe_marker(const std::string& path);
// Removes the marker and syncs its folder; false when it could not be removed.
bool remove_wipe_marker(const std::string& path);
// A marker as write_wipe_marker leaves it: a regular file (a link is not followed).
bool wipe_marker_present(const std::string& path);

// Removes every target; goes on past failures. Returns the paths that could not
// be removed, each also logged at WARN (component "Privacy") as
// "Could not remove <path>: <reason>".
std::vector<std::string> remove_wipe_targets(const WipeTargets& targets);

}  // namespace velmor::privacy
