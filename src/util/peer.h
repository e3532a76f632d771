// Who is at the other end of a Unix-domain stream socket: the IPC server and its
// commands use these to admit only the daemon's own user.
#pragma once

#include <sys/types.h>

#include <optional>

namespace velmor::util {

// Nothing for a negative descriptor or when the kernel has no credentials for it.
std::optional<uid_t> peer_uid(int fd);
// Nothing as above, or when the peer's process id is unknown (0).
std::optional<pid_t> peer_pid(int fd);
// Whether the peer runs as the daemon's real user; false when unknown.
bool peer_is_owner(int fd);

}  // namespace velmor::util
