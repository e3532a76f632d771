// Peer-credential checks on top of the platform's socket credential reader.

#include "util/peer.h"

#include <unistd.h>

#include "platform/peer_credentials.h"

namespace velmor::util {

std::optional<uid_t> peer_uid(int fd) {
    auto cred = platform::peer_credentials(fd);
    if (!cred) return std::nullopt;
    return cred->uid;
}

std::optional<pid_t> peer_pid(int fd) {
    auto cred = platform::peer_credentials(fd);
    if (!cred || cred->pid <= 0) return std::nullopt;
    return cred->pid;
}

bool peer_is_owner(int fd) {
    auto uid = peer_uid(fd);
    return uid && *uid == getuid();
}

}  // namespace velmor::util
