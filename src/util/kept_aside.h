// Copies of files the daemon will not use, kept as evidence for the user: each
// under a name of its own ("<path><kind><UTC>", "-N" added when two fall in one
// second), so a later set-aside never replaces an earlier one, and at most the
// newest kMaxKeptAside per file and kind, so a file that is refused at every
// start cannot fill the disk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace velmor::util {

inline constexpr std::size_t kMaxKeptAside = 16;

// "20261214T124520Z": the second a copy was kept aside, in UTC.
std::string utc_stamp(std::uint64_t wall_ns);

// The wall clock that names copies when a caller has none of its own.
std::uint64_t wall_now_ns();

// Renames `from` (a link stays a link) to "<base><UTC>" or "<base><UTC>-N",
// never over an existing entry, and syncs the folder. `base` is the copy's name
// up to its stamp, such as "<path>.bad-". The new name, or "" with errno set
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

}  // namespace velmor::util
