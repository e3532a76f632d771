// The executable path of a running process, read from the proc file system.
// The root is a parameter so tests can point it at a fixture tree.
#pragma once

#include <optional>
#include <string>

namespace velmor::platform {

// Target of "<proc_root>/<pid>/exe" with a trailing " (deleted)" removed; nothing
// when the link cannot be read (no such process, no permission) or is longer
// than 4095 bytes.
std::optional<std::string> exe_path(int pid, const std::string& proc_root = "/proc");

}  // namespace velmor::platform
