// Binding rules of the IPC socket.

#include "ipc/unix_listener.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/paths.h"

namespace velmor::ipc {

namespace {

std::string sys_error(int err) { return std::strerror(err); }

sockaddr_un address_of(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());  // size checked by the caller
    return addr;
}

// The socket's folder must be ours alone: otherwise another user could swap the
// node between our checks, or connect before the mode is narrowed.
std::string check_private_folder(const std::string& dir) {
    if (!util::ensure_private_dir(dir)) return "Failed to bind: cannot make the socket folder private: " + dir;
    struct stat st {};
    if (stat(dir.c_str(), &st) != 0) return "Failed to bind: " + sys_error(errno) + ": " + dir;
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0)
        return "Failed to bind: the socket folder is not private to this user: " + dir;
    return {};
}

// What is at `path` may be replaced only when it is a socket of this user that
// nobody listens on any more (left by a run that did not stop cleanly).
std::string clear_stale_socket(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return {};
        return "Failed to bind: " + sys_error(errno) + ": " + path;
    }
    if (!S_ISSOCK(st.st_mode) || st.st_uid != geteuid())
        return "Failed to bind: " + path + " exists and is not a stale socket of this user";

    int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (probe < 0) return "Failed to bind: " + sys_error(errno);
    sockaddr_un addr = address_of(path);
    int rc = connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    int err = errno;
    close(probe);
    if (rc == 0 || err == EAGAIN || err == EINPROGRESS) return "Failed to bind: socket in use: " + path;
    if (err == ENOENT) return {};  // gone meanwhile
    if (err != ECONNREFUSED) return "Failed to bind: " + sys_error(err) + ": " + path;
    if (unlink(path.c_str()) != 0 && errno != ENOENT) return "Failed to bind: " + sys_error(errno) + ": " + path;
    return {};
}

}  // namespace

ListeningSocket open_listening_socket(const std::string& path, int backlog) {
    ListeningSocket out;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        out.error = "Failed to create socket";
        return out;
    }
    auto fail = [&](std::string text) {
        close(fd);
        out.error = std::move(text);
        return out;
    };

    if (path.empty()) return fail("Failed to bind: " + sys_error(ENOENT));
    if (path.size() > kMaxSocketPath) return fail("Failed to bind: " + sys_error(ENAMETOOLONG));
    if (auto e = check_private_folder(util::parent_dir(path)); !e.empty()) return fail(e);
    if (auto e = clear_stale_socket(path); !e.empty()) return fail(e);

    // Linux creates the node with the socket's own mode (less the umask), so it
    // never exists with wider rights than 0600, not even before the chmod.
    if (fchmod(fd, 0600) != 0) return fail("Failed to bind: " + sys_error(errno));
    sockaddr_un addr = address_of(path);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        return fail("Failed to bind: " + sys_error(errno));
    struct stat st {};
    if (chmod(path.c_str(), 0600) != 0 || lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) {
        int err = errno;
        if (lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) remove_socket_node(path, st.st_dev, st.st_ino);
        return fail("Failed to bind: " + sys_error(err));
    }
    if (listen(fd, backlog) != 0) {
        int err = errno;
        remove_socket_node(path, st.st_dev, st.st_ino);
        return fail("Failed to listen: " + sys_error(err));
    }
    out.fd = fd;
    out.dev = st.st_dev;
    out.ino = st.st_ino;
    return out;
}

void remove_socket_node(const std::string& path, dev_t dev, ino_t ino) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return;
    if (!S_ISSOCK(st.st_mode) || st.st_dev != dev || st.st_ino != ino) return;
    (void)unlink(path.c_str());
}

}  // namespace velmor::ipc
