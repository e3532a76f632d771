// Copies of files the daemon will not use, kept as evidence for the user: each
// under a name of its own ("<path><kind><UTC>", "-N" added when two fall in one
// second), so a later set-aside never replaces an earlier one, and at most the
// newest kMaxKeptAside per file and kind, so a file that is refused at every
// start cannot fill the disk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace velmor::util {

inline constexpr std::size_t kMaxKeptAside = 16;

// "20261214T124520Z": the second a copy was kept aside, in UTC.
std::string utc_stamp(std::uint64_t wall_ns);

// Renames `from` (a link stays a link) to "<base><UTC>" or "<base><UTC>-N",
// never over an existing entry, and syncs the folder. `base` is the copy's name
// up to its stamp, such as "<path>.bad-". N goes past the highest one of that
// second in the folder; when names planted there have used up the counters a
// name can carry (nine digits), the lowest free one is taken instead, so a
// name is found whatever names are taken. The new name, or "" with errno set
// (ENOENT when nothing was there to move).
std::string rename_aside(const std::string& from, const std::string& base, std::uint64_t wall_ns);

// Gives the file at `from` a second name "<base><UTC>[-N]" while it stays in
// place, and syncs the folder: the first half of keeping a file aside together
// with replacing it (link it here, then rename the new file over `from`), so a
// kill between the two leaves the original in place. "" with errno set when it
// cannot be linked.
std::string link_aside(const std::string& from, const std::string& base, std::uint64_t wall_ns);

// Removes all but the newest `keep` copies named "<base><UTC>[-N]" in base's
// folder (each with its `side_suffixes` files, such as a snapshot's ".seal"),
// with a WARN for `component` naming each one removed. Names that do not have
// that form are never touched. Returns how many were removed.
std::size_t prune_kept_aside(const std::string& base, const std::string& component,
                             const std::vector<std::string>& side_suffixes = {},
                             std::size_t keep = kMaxKeptAside);

// ---- the same within folders held open ---------------------------------------
//
// For a folder that must not be reached through a link (one the daemon owns
// inside a folder the user chose): the caller opens it without following
// links, and every name below is looked up in that folder and no other, even
// if its path is swapped for a link meanwhile.

// rename_aside from the entry `from_name` of the folder `from_dir` to
// "<prefix><UTC>[-N]" in the folder `to_dir`. The new entry's name (no folder
// part), or "" with errno set.
std::string rename_aside_at(int from_dir, const std::string& from_name, int to_dir, const std::string& prefix,
                            std::uint64_t wall_ns);

// prune_kept_aside for the copies named "<prefix><UTC>[-N]" in the folder
// `dir`; `dir_path` only names them in the WARN.
std::size_t prune_kept_aside_at(int dir, const std::string& dir_path, const std::string& prefix,
                                const std::string& component, const std::vector<std::string>& side_suffixes = {},
                                std::size_t keep = kMaxKeptAside);

// ---- keeping a file aside in the same step as a save replaces it -----------
//
// A save that replaces a file it must keep never moves the file away first: a
// kill between the move and the new file's rename would leave neither in
// place. The file gets its kept-aside name as a second link, and only then
// does the new file take its place: a kill at any instant leaves the original
// in place, or the new file and the original's copy.

// What a save keeps of the file it replaces, and (filled in by the save) how
// that went.
struct KeepReplaced {
    KeepReplaced(std::string copy_base, std::string for_component, std::uint64_t stamp_ns)
        : base(std::move(copy_base)), component(std::move(for_component)), wall_ns(stamp_ns) {}

    std::string base;       // the copy's name up to its stamp: "<path>.bad-"
    std::string component;  // names the WARN for each older copy pruned
    std::uint64_t wall_ns = 0;
    // The copy's name; "" when nothing was at the path to keep.
    std::string kept;
    // Non-zero (an errno) when the file could not be kept: then nothing was
    // written over it.
    int error = 0;
};

// The last steps of a crash-safe replace, for a temporary file that is
// complete and synced: keeps what is at `path` as `keep` says (when given),
// renames `tmp` over `path`, then prunes the older copies. False when the
// file could not be kept (keep->error) or the rename failed (errno); `tmp` is
// then still there for the caller to remove. The caller syncs the folder.
// Each step is passed to util::write_step ("replacement synced", "original
// linked to its copy", "replacement renamed"), so a test can stop it there.
bool put_in_place(const std::string& tmp, const std::string& path, KeepReplaced* keep);

// A test seam: while not 0, rename_aside and link_aside fail with this errno,
// as on a full or read-only file system (a unique name is never in the way,
// and tests run as root cannot make a folder unwritable). 0 in the daemon.
void set_kept_aside_failure(int error);

}  // namespace velmor::util
