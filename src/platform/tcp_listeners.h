// Who listens on a TCP port, from the proc file system: the listening sockets'
// inodes from net/tcp and net/tcp6, and the processes whose descriptors hold them.
// The root is a parameter so tests can point it at a fixture tree.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace velmor::platform {

// Inodes of the sockets in the LISTEN state on the port, over IPv4 and IPv6.
std::set<std::uint64_t> listening_socket_inodes(std::uint16_t port, const std::string& proc_root = "/proc");

// Processes (ascending pid) with a descriptor on one of the socket inodes. Only
// processes whose descriptor folder can be read are seen (the caller's own user).
std::vector<int> pids_holding_sockets(const std::set<std::uint64_t>& inodes, const std::string& proc_root = "/proc");

}  // namespace velmor::platform
