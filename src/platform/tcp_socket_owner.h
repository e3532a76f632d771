// Which user owns a TCP socket on this machine, from the kernel's socket tables
// (<proc>/net/tcp and tcp6). The web server uses it to tell its own user's
// loopback clients from other users' (the stand-in for a port-owner lookup).
#pragma once

#include <sys/types.h>
#include <netinet/in.h>

#include <cstdint>
#include <optional>
#include <string>

namespace velmor::platform {

// The uid of the socket whose own end is local_addr:local_port and whose peer is
// remote_addr:remote_port (IPv4, network byte order for the addresses, host order
// for the ports). IPv6 rows count when they hold both ends as IPv4-mapped
// addresses. Nothing when no such row exists or the tables cannot be read.
// For the live "/proc" the kernel is asked for that one socket first; the text
// tables are read when that interface is unavailable.
std::optional<uid_t> tcp_socket_owner(const std::string& proc_root, in_addr local_addr, std::uint16_t local_port,
                                      in_addr remote_addr, std::uint16_t remote_port);

}  // namespace velmor::platform
