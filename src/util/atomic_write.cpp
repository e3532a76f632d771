// Crash-safe file replacement: temporary file, fsync, rename, folder fsync.

#include "util/atomic_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>

#include "util/paths.h"
#include "util/file_io.h"
#include "util/kept_aside.h"

namespace velmor::util {

bool atomic_write_bytes(const std::string& path, const void* data, std::size_t size, AtomicWriteOptions options) {
    if (path.empty() || (data == nullptr && size > 0)) return false;
    const std::string dir = parent_dir(path);
    if (options.create_parents) {
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);  // a real failure shows at open()
    }

    const std::string tmp = path + ".tmp";
    // A stale temporary file (or a link planted in its place) is removed rather
    // than reused, so the new file is ours, private from its first byte, and no
    // link is followed.
    if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return false;
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;

    auto fail = [&]() {
        if (fd >= 0) ::close(fd);
        ::unlink(tmp.c_str());
        return false;
    };
    // The umask can only narrow 0600; set it exactly so the owner can read it back.
    if (::fchmod(fd, 0600) != 0) return fail();
    if (!write_all(fd, static_cast<const char*>(data), size)) return fail();
    // Synced before the rename: once the new name is visible its content is on disk.
    if (!sync_file(fd)) return fail();
    int rc = ::close(fd);
    fd = -1;
    if (rc != 0) return fail();
    if (options.before_rename && !options.before_rename()) return fail();
    if (!put_in_place(tmp, path, options.keep_replaced)) return fail();

    // Unless the caller needs it, a failed folder sync is ignored: the file itself
    // is already synced, so a lost rename leaves the complete old content.
    return sync_directory(dir) || !options.require_folder_sync;
}

namespace {
std::atomic<WriteStepHook> step_hook{nullptr};
}  // namespace

void set_write_step_hook(WriteStepHook hook) { step_hook.store(hook); }

void write_step(const char* step) {
    if (const WriteStepHook hook = step_hook.load(std::memory_order_relaxed)) hook(step);
}

bool atomic_write_json(const std::string& path, const std::string& content) {
    return atomic_write_bytes(path, content.data(), content.size());
}

}  // namespace velmor::util
