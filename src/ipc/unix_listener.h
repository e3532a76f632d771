// The listening Unix-domain socket of the IPC server: a private folder, a stale
// socket of an earlier run replaced but nothing else, the node created 0600 and
// removed at the end only while it is still the one this process bound.
#pragma once

#include <sys/types.h>

#include <string>

namespace velmor::ipc {

// Longest socket path accepted; longer ones are refused rather than cut.
inline constexpr std::size_t kMaxSocketPath = 103;

struct ListeningSocket {
    int fd = -1;  // non-blocking, close-on-exec; -1 on failure
    dev_t dev = 0;
    ino_t ino = 0;
    std::string error;  // on failure: the ERROR line's text
};

// Opens, binds and listens at `path` with the given backlog.
ListeningSocket open_listening_socket(const std::string& path, int backlog);

// Unlinks `path` only while it is the socket node (dev, ino) bound earlier.
void remove_socket_node(const std::string& path, dev_t dev, ino_t ino);

}  // namespace velmor::ipc
