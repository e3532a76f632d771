// Crash-safe replacement of a file's whole content, used for the JSON state files.
// A reader, or the file system after a power loss, sees the old content or the new,
// never an empty or partial file. Callers serialize writes to one path.
#pragma once

#include <cstddef>
#include <string>

namespace velmor::util {

// Writes to "<path>.tmp" (created 0600, links not followed), syncs it, renames it
// over the path and syncs the folder. False, with the temporary file removed and
// the target untouched, on any failure.
bool atomic_write_json(const std::string& path, const std::string& content);
bool atomic_write_bytes(const std::string& path, const void* data, std::size_t size);

}  // namespace velmor::util
