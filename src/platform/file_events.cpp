// inotify-based folder watching.

#include "platform/file_events.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace velmor::platform {

// IN_NONBLOCK lets wait_and_read drain with read until EAGAIN; a failed init leaves fd_ negative,
// which ok() and every method check.
FolderWatcher::FolderWatcher() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}

FolderWatcher::~FolderWatcher() {
    if (fd_ >= 0) ::close(fd_);
}

int FolderWatcher::add(const std::string& folder, bool follow_link) {
    if (fd_ < 0) return -EBADF;
    // IN_ONLYDIR makes a path that is not a folder fail with ENOTDIR, and IN_EXCL_UNLINK stops
    // events for entries once they are unlinked.
    std::uint32_t mask = IN_CREATE | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE | IN_DELETE_SELF |
                         IN_MOVE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;
    // With IN_DONT_FOLLOW a symbolic link is examined itself, so it fails the IN_ONLYDIR check
    // instead of watching its target.
    if (!follow_link) mask |= IN_DONT_FOLLOW;
    int wd = ::inotify_add_watch(fd_, folder.c_str(), mask);
    // Watch ids are 0 or more, so a negated errno keeps ids and errors apart in one int.
    return wd >= 0 ? wd : -errno;
}

void FolderWatcher::remove(int watch) {
    if (fd_ >= 0 && watch >= 0) ::inotify_rm_watch(fd_, watch);
}

bool FolderWatcher::wait_and_read(int timeout_ms, std::vector<FileEvent>& out) {
    if (fd_ < 0) return false;
    pollfd pfd{fd_, POLLIN, 0};
    int rc = ::poll(&pfd, 1, timeout_ms);
    // An interrupted poll counts as a quiet wait, so the caller simply calls again.
    if (rc < 0) return errno == EINTR;
    if (rc == 0) return true;
    // Aligned for inotify_event so the casts below read whole headers.
    alignas(inotify_event) char buf[64 * 1024];
    // Reads repeat until EAGAIN, so all events queued by then are returned by one call.
    while (true) {
        ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno == EAGAIN || errno == EWOULDBLOCK;
        }
        if (n == 0) return true;
        std::size_t off = 0;
        // Each record is the fixed header followed by len name bytes padded with NULs, which
        // strnlen strips; a partial header or name stops the scan of this chunk.
        while (off + sizeof(inotify_event) <= static_cast<std::size_t>(n)) {
            const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
            std::size_t size = sizeof(inotify_event) + ev->len;
            if (off + size > static_cast<std::size_t>(n)) break;
            FileEvent e;
            e.watch = ev->wd;
            if (ev->len > 0) e.name.assign(ev->name, ::strnlen(ev->name, ev->len));
            e.cookie = ev->cookie;
            e.is_dir = (ev->mask & IN_ISDIR) != 0;
            e.created = (ev->mask & IN_CREATE) != 0;
            e.written = (ev->mask & IN_CLOSE_WRITE) != 0;
            e.moved_from = (ev->mask & IN_MOVED_FROM) != 0;
            e.moved_to = (ev->mask & IN_MOVED_TO) != 0;
            e.deleted = (ev->mask & IN_DELETE) != 0;
            e.self_deleted = (ev->mask & IN_DELETE_SELF) != 0;
            e.self_moved = (ev->mask & IN_MOVE_SELF) != 0;
            // IN_IGNORED follows the removal of a watch, whether by remove() or because the folder
            // went away.
            e.watch_gone = (ev->mask & IN_IGNORED) != 0;
            // A queue overflow arrives with wd -1 and no name.
            e.overflow = (ev->mask & IN_Q_OVERFLOW) != 0;
            out.push_back(std::move(e));
            off += size;
        }
    }
}

std::vector<std::string> list_subfolders(const std::string& folder) {
    std::vector<std::string> out;
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return out;
    while (dirent* entry = ::readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        bool is_dir = entry->d_type == DT_DIR;
        // When d_type is unknown, fstatat without following links decides, so a link to a folder
        // is still left out.
        if (entry->d_type == DT_UNKNOWN) {
            struct stat st {};
            is_dir = ::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        }
        if (is_dir) out.emplace_back(entry->d_name);
    }
    ::closedir(dir);
    return out;
}

bool is_regular_file_no_follow(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_directory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace velmor::platform
