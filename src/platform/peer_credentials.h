// Credentials of the process at the other end of a connected Unix-domain socket,
// as the kernel recorded them at connect time (SO_PEERCRED on Linux).
#pragma once

#include <sys/types.h>

#include <optional>

namespace velmor::platform {

struct PeerCredentials {
    pid_t pid = 0;  // 0 when the kernel knows no process (for example a peer in another pid namespace)
    uid_t uid = 0;
    gid_t gid = 0;
};

// Nothing when the descriptor is not a connected Unix-domain socket, or when the
// kernel holds no credentials for its peer.
std::optional<PeerCredentials> peer_credentials(int fd);

}  // namespace velmor::platform
