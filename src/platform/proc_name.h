// Short name of a running process (the Linux stand-in for proc_name), read from
// "<proc_root>/<pid>/comm". The root is a parameter so tests can use a fixture tree.
#pragma once

#include <cstdint>
#include <string>

namespace velmor::platform {

// The kernel's short name of the process (at most 15 characters) without the
// trailing newline; empty when the process is unknown or the file unreadable.
std::string proc_name(std::uint32_t pid, const std::string& proc_root = "/proc");

}  // namespace velmor::platform
