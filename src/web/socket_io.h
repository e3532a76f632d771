// Bounded waits and whole writes on a connected socket. Every wait has a limit
// so that a client that stops reading or sending never holds a thread.
#pragma once

#include <string_view>

namespace velmor::web {

// Whether the socket became readable (or hung up) within timeout_ms.
bool wait_readable(int fd, int timeout_ms);
// Writes every byte, waiting at most wait_ms each time the socket is full.
// Never raises SIGPIPE. False when the peer is gone or a wait ran out.
bool send_all(int fd, std::string_view data, int wait_ms);

}  // namespace velmor::web
