// Folder change notifications (the Linux stand-in for FSEvents): one inotify
// instance, one watch per folder, events reported as plain facts. Also the
// listing of a folder's subfolders without following links.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velmor::platform {

struct FileEvent {
    int watch = -1;             // the folder's watch; -1 for a queue overflow
    std::string name;           // entry inside the folder; empty for the folder itself
    std::uint32_t cookie = 0;   // pairs a move's two halves
    bool is_dir = false;
    bool created = false;
    bool written = false;       // closed after writing
    bool moved_from = false;
    bool moved_to = false;
    bool deleted = false;
    bool self_deleted = false;
    bool self_moved = false;
    bool watch_gone = false;    // the kernel dropped the watch
    bool overflow = false;      // events were lost
};

class FolderWatcher {
public:
    FolderWatcher();
    ~FolderWatcher();
    FolderWatcher(const FolderWatcher&) = delete;
    FolderWatcher& operator=(const FolderWatcher&) = delete;

    bool ok() const { return fd_ >= 0; }

    // Watches one folder for entries created, written, moved and deleted and
    // for its own removal. `follow_link` false refuses a link to a folder. The
    // watch id, or -errno (ENOSPC when the kernel's limit is reached).
    int add(const std::string& folder, bool follow_link);
    void remove(int watch);

    // Waits up to timeout_ms for events and appends what arrived. False when
    // the instance is unusable.
    bool wait_and_read(int timeout_ms, std::vector<FileEvent>& out);

private:
    int fd_ = -1;
};

// Names of the real subfolders of a folder (links to folders left out), in
// listing order; empty when the folder cannot be read.
std::vector<std::string> list_subfolders(const std::string& folder);

// True when the path names a regular file itself (not through a link).
bool is_regular_file_no_follow(const std::string& path);

// True when the path names a folder (following links).
bool is_directory(const std::string& path);

}  // namespace velmor::platform
