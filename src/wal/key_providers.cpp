// Key file and keychain stand-in. The key file is created once, atomically
// (written under a private temporary name, then linked into place, which never
// replaces an existing file), and a damaged one is reported, never replaced.
#include "wal/key_providers.h"

#include <errno.h>
#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include "logging/logging.h"
#include "util/paths.h"
#include "util/file_io.h"

namespace velmor::wal {
namespace {

// One process-wide cache holding the last key read or created and the path it came from. get_key
// holds the mutex across the whole read or creation.
struct KeyCache {
    std::mutex mutex;
    bool valid = false;
    std::string path;
    Key key{};
};

KeyCache& cache() {
    static KeyCache c;
    return c;
}

// Used for damage the operator must repair (wrong file type, mode or length). The same text is
// both logged and thrown.
[[noreturn]] void fail_logged(const std::string& message) {
    Logger::log(LogLevel::ERROR, "Wal", message);
    throw std::runtime_error(message);
}

// Creates the missing folders of `dir` owner-only; folders that exist keep
// their mode.
void make_private_dirs(const std::string& dir) {
    // Recursion stops at an empty path, the root or the current folder. Example: for a/b/c where
    // only a exists, the call for a returns at once, then a/b and a/b/c are made 0700. Each parent
    // folder is synced after its child is made. EEXIST is accepted, so a folder made at the same
    // moment by another process is not an error.
    if (dir.empty() || dir == "/" || dir == ".") return;
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) throw std::runtime_error("cannot create HMAC key directory: " + dir);
        return;
    }
    const std::string parent = util::parent_dir(dir);
    make_private_dirs(parent);
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        throw std::runtime_error("cannot create HMAC key directory: " + dir + ": " + std::strerror(errno));
    // The new folder's name is made durable before the key is written in it:
    // a key lost with its folder at a power loss leaves every seal and
    // checkpoint made with it unverifiable, and start-up distrusts them all.
    (void)util::sync_directory(parent);
}

}  // namespace

// Only valid and path are reset; the old key bytes remain but go unused while valid is false.
void reset_key_cache_for_tests() {
    std::lock_guard<std::mutex> lock(cache().mutex);
    cache().valid = false;
    cache().path.clear();
}

FileKeyProvider::FileKeyProvider(std::string path, KeyAccess access)
    : key_path_(path.empty() ? default_key_path() : std::move(path)), access_(access) {}

// The environment variable overrides the home-relative default.
std::string FileKeyProvider::default_key_path() {
    if (const char* env = std::getenv("VELMOR_HMAC_KEY")) return env;
    return util::home_path(".config/velmor/hmac.key");
}

// A cached key is returned only for the same path, and only while a file still exists there.
// Otherwise the file is read anew, or, when it is missing and access is not READ_ONLY, created.
Key FileKeyProvider::get_key() {
    const std::string p = key_path_.empty() ? default_key_path() : key_path_;
    KeyCache& c = cache();
    std::lock_guard<std::mutex> lock(c.mutex);
    if (c.valid && c.path == p) {
        if (::access(p.c_str(), F_OK) == 0) return c.key;
        c.valid = false;
    }
    if (p.empty()) throw std::runtime_error("cannot open HMAC key file");

    Key key{};
    // O_NOFOLLOW refuses a symlink at the path, and O_NONBLOCK keeps a FIFO from blocking the
    // open. The fstat check below then rejects anything that is not a regular file.
    int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno != ENOENT) throw std::runtime_error("cannot open HMAC key file");
        if (access_ == KeyAccess::READ_ONLY) throw std::runtime_error("HMAC key file not found: " + p);
        key_path_ = p;
        key = generate_and_store();
    } else {
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(fd);
            fail_logged("HMAC key file is not a regular file: " + p);
        }
        // Any group or other permission bit rejects the key. Owner bits other than 0600, such as
        // 0400 or 0700, only warn.
        if ((st.st_mode & 077) != 0) {
            ::close(fd);
            fail_logged("HMAC key file " + p +
                        " is open to other users; checkpoints are skipped until its mode is 0600");
        }
        if ((st.st_mode & 0777) != 0600)
            Logger::log(LogLevel::WARN, "Wal", "HMAC key file permissions are not 0600");
        // Asking for one byte more than the key lets a file longer than 32 bytes fail the size
        // check, just like a short one.
        std::uint8_t buf[kKeySize + 1];
        const ssize_t got = util::read_up_to(fd, buf, sizeof buf);
        ::close(fd);
        if (got != static_cast<ssize_t>(kKeySize))
            fail_logged("HMAC key file " + p +
                        " does not hold exactly 32 bytes; checkpoints are skipped until it is restored");
        std::memcpy(key.data(), buf, kKeySize);
    }
    // The key is cached only after a successful read or creation, so a failed call tries again on
    // the next call.
    c.valid = true;
    c.path = p;
    c.key = key;
    return key;
}

// lstat counts any entry at the path, even a symlink, as a stored key, without opening or creating
// it.
bool FileKeyProvider::has_key() {
    const std::string p = key_path_.empty() ? default_key_path() : key_path_;
    struct stat st {};
    return !p.empty() && ::lstat(p.c_str(), &st) == 0;
}

// The key is written under a unique temporary name (mkostemp creates it exclusive and 0600),
// synced, then linked to the final path. The temporary name is removed whether or not the link
// succeeds.
Key FileKeyProvider::generate_and_store() {
    if (key_path_.empty()) throw std::runtime_error("cannot create HMAC key file");
    const std::string dir = util::parent_dir(key_path_);
    make_private_dirs(dir);

    Key key{};
    if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1)
        throw std::runtime_error("random generator failed; no HMAC key created");

    std::string tmp = key_path_ + ".XXXXXX";
    int fd = ::mkostemp(tmp.data(), O_CLOEXEC);  // O_EXCL, mode 0600
    if (fd < 0) throw std::runtime_error("cannot create HMAC key file");
    const bool written = util::write_all(fd, key.data(), key.size());
    const bool synced = written && util::sync_file(fd);
    ::close(fd);
    if (!synced) {
        ::unlink(tmp.c_str());
        throw std::runtime_error("short write on HMAC key file");
    }
    // link() never replaces: a key another process put there first wins.
    int rc = ::link(tmp.c_str(), key_path_.c_str());
    ::unlink(tmp.c_str());
    // When another process linked its key first, link fails and this call throws instead of
    // returning a key that differs from the stored one.
    if (rc != 0) throw std::runtime_error("cannot create HMAC key file");
    (void)util::sync_directory(dir);
    Logger::log(LogLevel::INFO, "Wal", "Created HMAC key file " + key_path_);
    return key;
}

// Reads through a FileKeyProvider on the default path with this provider's access. The cache is
// process-wide, so repeated calls do not reread the file.
Key MacOSKeychainProvider::get_key() {
    return FileKeyProvider(FileKeyProvider::default_key_path(), access_).get_key();
}

bool MacOSKeychainProvider::has_key() {
    return FileKeyProvider(FileKeyProvider::default_key_path(), access_).has_key();
}

Key MacOSKeychainProvider::generate_and_store() {
    return FileKeyProvider(FileKeyProvider::default_key_path(), access_).generate_and_store();
}

// When the variable is set, a FileKeyProvider on that path is used. Otherwise
// MacOSKeychainProvider is used, which ends up at the home-relative key file.
std::unique_ptr<IHmacKeyProvider> make_hmac_key_provider(KeyAccess access) {
    if (std::getenv("VELMOR_HMAC_KEY")) {
        return std::make_unique<FileKeyProvider>(FileKeyProvider::default_key_path(), access);
    }
    return std::make_unique<MacOSKeychainProvider>(access);
}

}  // namespace velmor::wal
