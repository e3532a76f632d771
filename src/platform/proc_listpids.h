// The process list (the Linux stand-in for proc_listpids): the numeric entries
// of the proc root, and the full list of processes newest first without kernel
// threads. The root is a parameter so tests can use a fixture tree.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velmor::platform {

// Every numeric entry above 0 of the root, in directory order. Reads no file:
// a steady scan of a known process table costs only this listing.
std::vector<std::uint32_t> list_pid_entries(const std::string& proc_root = "/proc");

struct ProcessEntry {
    std::uint32_t pid = 0;
    std::int32_t parent_pid = 0;
    std::uint64_t start_time = 0;  // clock ticks after boot
};

// Listed processes whose stat line reads, newest first (by start time, then
// by higher pid), kernel threads left out.
std::vector<ProcessEntry> list_processes(const std::string& proc_root = "/proc");

// Orders entries newest first in place, the order list_processes answers in.
void sort_newest_first(std::vector<ProcessEntry>& entries);

}  // namespace velmor::platform
