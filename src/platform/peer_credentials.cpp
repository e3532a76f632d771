// SO_PEERCRED reader behind the peer-credential helpers.

#include "platform/peer_credentials.h"

#include <sys/socket.h>

namespace velmor::platform {

std::optional<PeerCredentials> peer_credentials(int fd) {
    if (fd < 0) return std::nullopt;
    struct ucred cred {};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return std::nullopt;
    // An unconnected socket answers with uid and gid -1: the kernel has no peer.
    if (cred.uid == static_cast<uid_t>(-1)) return std::nullopt;
    return PeerCredentials{cred.pid, cred.uid, cred.gid};
}

}  // namespace velmor::platform
