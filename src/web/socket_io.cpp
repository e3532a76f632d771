// poll-based waits and MSG_NOSIGNAL writes.

#include "web/socket_io.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

namespace velmor::web {

namespace {

// Retries poll after a signal, using the full timeout again. A negative timeout becomes 0, so the
// check never blocks. POLLHUP and POLLERR also make poll return above zero, so they count as
// ready.
bool wait_for(int fd, short events, int timeout_ms) {
    pollfd p{fd, events, 0};
    for (;;) {
        int r = ::poll(&p, 1, timeout_ms < 0 ? 0 : timeout_ms);
        if (r > 0) return true;
        if (r == 0) return false;
        if (errno != EINTR) return false;
    }
}

}  // namespace

bool wait_readable(int fd, int timeout_ms) { return wait_for(fd, POLLIN, timeout_ms); }

bool send_all(int fd, std::string_view data, int wait_ms) {
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            data.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // The send never blocks, so a full socket buffer lands here and waits for room. A
        // zero-byte send or any other error ends with false.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!wait_for(fd, POLLOUT, wait_ms)) return false;
            continue;
        }
        return false;
    }
    return true;
}

}  // namespace velmor::web
