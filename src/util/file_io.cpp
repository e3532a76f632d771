/*
 * Implements the descriptor loops, the file and folder syncs, and the guarded reads that the
 * header declares. write_all and sync_file ask an atomic test hook first, so a test can make them
 * fail with a chosen errno, and sync_directory fails the same way because it goes through
 * sync_file. open_guarded does the open and the type and size checks. inspect_guarded closes the
 * descriptor at once, while read_guarded reads from it in growing steps. move_aside and keep_aside
 * rename a bad file aside and log what happened.
 */
#include "util/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "logging/logging.h"
#include "util/json_escape.h"
#include "util/clock.h"
#include "util/kept_aside.h"

namespace velmor::util {

namespace {

std::atomic<DiskFaultHook> disk_fault_hook{nullptr};

// True (errno set) when the test seam fails this operation.
bool disk_fails(int fd, DiskOp op) {
    // A relaxed load is enough because only the function pointer itself is read.
    const DiskFaultHook hook = disk_fault_hook.load(std::memory_order_relaxed);
    if (hook == nullptr) return false;
    const int error = hook(fd, op);
    if (error == 0) return false;
    errno = error;
    return true;
}

}  // namespace

void set_disk_fault_hook(DiskFaultHook hook) { disk_fault_hook.store(hook); }

bool write_all(int fd, const void* data, std::size_t size) {
    const char* p = static_cast<const char*>(data);
    // The hook is asked once per call, before any byte is written, and never for a zero-length
    // write, so a write the hook fails leaves nothing on disk.
    if (size > 0 && disk_fails(fd, DiskOp::WRITE)) return false;
    while (size > 0) {
        ssize_t n = ::write(fd, p, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

ssize_t read_up_to(int fd, void* buf, std::size_t max) {
    char* p = static_cast<char*>(buf);
    std::size_t got = 0;
    while (got < max) {
        ssize_t n = ::read(fd, p + got, max - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        // A zero read means end of file: the short count returned, less than `max`, is how callers
        // detect it.
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

bool sync_file(int fd) { return !disk_fails(fd, DiskOp::SYNC) && ::fsync(fd) == 0; }

bool sync_directory(const std::string& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = sync_file(fd);
    // errno is saved across close so the caller sees why the sync failed, not close's result.
    const int err = errno;
    ::close(fd);
    errno = err;
    return ok;
}

std::string describe_size(std::uint64_t bytes) {
    constexpr std::uint64_t kKiB = 1024;
    constexpr std::uint64_t kMiB = 1024 * kKiB;
    // Only exact multiples get a unit: 67108864 gives "64 MiB", 65536 gives "64 KiB", but 1536
    // gives "1536 bytes".
    if (bytes >= kMiB && bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
    if (bytes >= kKiB && bytes % kKiB == 0) return std::to_string(bytes / kKiB) + " KiB";
    return std::to_string(bytes) + " bytes";
}

namespace {

GuardedRead refused(std::string why) { return {ReadStatus::REFUSED, std::move(why)}; }

GuardedRead unreadable(int error) { return refused(std::string("cannot be read (") + std::strerror(error) + ")"); }

template <class Buffer>
GuardedRead read_guarded_into(const std::string& path, std::uint64_t max_bytes, Buffer& out) {
    out.clear();
    int fd = -1;
    std::uint64_t size = 0;
    GuardedRead result = open_guarded(path, max_bytes, fd, size);
    if (result.status != ReadStatus::OK) return result;
    // Closed on every way out, a failed allocation of the buffer included.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    // One byte past the size fstat gave shows a file still growing; reading on
    // (in steps, up to one byte past the cap) tells a grown file within the cap
    // from one beyond it without ever holding more than the cap.
    std::uint64_t limit = max_bytes == UINT64_MAX ? max_bytes : max_bytes + 1;
    // Example with a 64 MiB cap and an fstat size of 100: want is 101, the read returns 100 < 101,
    // and the loop ends. If the file grew meanwhile, have equals want, so want doubles (202, 404,
    // …) up to the cap plus one, and a full read that reaches that many bytes is refused.
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size + 1, limit));
    std::size_t have = 0;
    while (true) {
        out.resize(want);
        const ssize_t n = read_up_to(fd, out.data() + have, want - have);
        if (n < 0) {
            const int error = errno;
            out.clear();
            return unreadable(error);
        }
        have += static_cast<std::size_t>(n);
        if (have < want) break;  // end of file
        if (have > max_bytes) {
            out.clear();
            return refused("is larger than " + describe_size(max_bytes));
        }
        // Doubling keeps the number of resizes and reads logarithmic in the file's growth.
        want = static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(have) * 2, limit));
    }
    out.resize(have);
    return result;
}

}  // namespace

GuardedRead open_guarded(const std::string& path, std::uint64_t max_bytes, int& fd, std::uint64_t& size) {
    // O_NONBLOCK keeps a FIFO with no writer from hanging the open, and O_NOFOLLOW turns a link at
    // the path into ELOOP.
    fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        const int error = errno;
        // The default GuardedRead is MISSING with no refusal text.
        if (error == ENOENT || error == ENOTDIR) return {};
        if (error == ELOOP) return refused("is a symbolic link");
        // A socket cannot be opened at all; it is no file either.
        if (error == ENXIO) return refused("is not a regular file");
        return unreadable(error);
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int error = errno;
        ::close(fd);
        fd = -1;
        return unreadable(error);
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        fd = -1;
        return refused("is not a regular file");
    }
    size = static_cast<std::uint64_t>(st.st_size);
    // This checks only the size at open; read_guarded_into catches growth after this point.
    if (size > max_bytes) {
        ::close(fd);
        fd = -1;
        return refused("is larger than " + describe_size(max_bytes));
    }
    return {ReadStatus::OK, {}};
}

GuardedRead inspect_guarded(const std::string& path, std::uint64_t max_bytes) {
    int fd = -1;
    std::uint64_t size = 0;
    GuardedRead result = open_guarded(path, max_bytes, fd, size);
    // fd is 0 or more only when the result is OK, so any other result has nothing to close.
    if (fd >= 0) ::close(fd);
    return result;
}

GuardedRead read_guarded(const std::string& path, std::uint64_t max_bytes, std::string& out) {
    return read_guarded_into(path, max_bytes, out);
}

GuardedRead read_guarded(const std::string& path, std::uint64_t max_bytes, std::vector<std::uint8_t>& out) {
    return read_guarded_into(path, max_bytes, out);
}

bool move_aside(const std::string& path, const std::string& component, std::string& kept) {
    const std::string base = path + ".bad-";
    kept = rename_aside(path, base, SystemClock::instance().now_ns());
    // An empty name means the rename failed. ENOENT then means the file is already gone, which
    // counts as success with `kept` left empty.
    if (kept.empty()) return errno == ENOENT;
    (void)prune_kept_aside(base, component);
    return true;
}

bool keep_aside(const std::string& path, const std::string& component, const std::string& problem) {
    std::string kept;
    if (!move_aside(path, component, kept)) {
        // errno is captured before the message is built and logged, since either could overwrite
        // it.
        const int error = errno;
        Logger::log(LogLevel::WARN, component,
                    problem + "; could not keep it aside (" + std::strerror(error) + ")");
        return false;
    }
    Logger::log(LogLevel::WARN, component,
                problem + (kept.empty() ? std::string("; it is gone already") : "; kept as " + log_safe(kept)));
    return true;
}

}  // namespace velmor::util
