// Crash-safe replacement of a file's whole content, used for the JSON state files.
// A reader, or the file system after a power loss, sees the old content or the new,
// never an empty or partial file. Callers serialize writes to one path.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "util/kept_aside.h"

namespace velmor::util {

// Writes to "<path>.tmp" (created 0600, links not followed), syncs it, renames it
// over the path and syncs the folder. False, with the temporary file removed and
// the target untouched, on any failure.
bool atomic_write_json(const std::string& path, const std::string& content);
struct AtomicWriteOptions {
    // Create missing parent folders first (the JSON state files want this).
    bool create_parents = true;
    // Report a failed sync of the folder after the rename as false: the new file
    // is in place but its name may not survive a power loss. For callers that
    // discard other data once the write is durable.
    bool require_folder_sync = false;
    // Called once the temporary file is complete and synced, just before the
    // rename; false abandons the write (the target stays as it was).
    std::function<bool()> before_rename = nullptr;
    // Keep what is at the path aside in the same step as it is replaced (see
    // util::put_in_place); false, with nothing written over it, when it could
    // not be kept (keep_replaced->error).
    KeepReplaced* keep_replaced = nullptr;
};
bool atomic_write_bytes(const std::string& path, const void* data, std::size_t size,
                        AtomicWriteOptions options = {});

// Test seam of the writes that replace files which must agree with each other
// (the snapshot and its seal, the log and its reset): called with the step's
// name after each of their file-system steps, so a test can stop the writer
// there (a child that _exits) and check what the next start finds. Never set
// in the daemon; unset, a step costs one atomic load.
using WriteStepHook = void (*)(const char* step);
void set_write_step_hook(WriteStepHook hook);
void write_step(const char* step);

}  // namespace velmor::util
