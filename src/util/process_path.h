// The executable of a process and the allowlist test agent ingestion applies to
// it: an entry admits that exact executable or anything below it as a folder.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace velmor::util {

// Nothing for a pid of 0 or less, or when the path cannot be read.
std::optional<std::string> process_exe_path(int pid);

// True when the executable, after resolving links, "." and "..", equals an
// entry or lies below one. An empty list admits nothing.
bool exe_matches_allowlist(const std::string& exe, const std::vector<std::string>& allowlist);

}  // namespace velmor::util
