// The process list (the Linux stand-in for proc_listpids): the numeric entries
// of the proc root. The root is a parameter so tests can use a fixture tree.
// The full list with parents and start times is `scan_processes` (proc_dir.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velmor::platform {

// Every numeric entry above 0 of the root, in directory order. Reads no file:
// a steady scan of a known process table costs only this listing.
std::vector<std::uint32_t> list_pid_entries(const std::string& proc_root = "/proc");

}  // namespace velmor::platform
