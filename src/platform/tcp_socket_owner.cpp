// Reads the socket tables line by line. Each address is printed by the kernel
// as the raw 32-bit words of the address in this machine's byte order, the port
// as a hex number.

#include "platform/tcp_socket_owner.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace velmor::platform {

namespace {

// The kernel's text for an IPv4 address: its four network-order bytes read as
// one native word.
std::string word_hex(std::uint32_t raw) {
    char buf[9];
    std::snprintf(buf, sizeof buf, "%08X", raw);
    return buf;
}

std::string v4_endpoint(in_addr addr, std::uint16_t port) {
    std::uint32_t raw;
    std::memcpy(&raw, &addr.s_addr, sizeof raw);
    char p[5];
    std::snprintf(p, sizeof p, "%04X", port);
    return word_hex(raw) + ":" + p;
}

std::string v6_mapped_endpoint(in_addr addr, std::uint16_t port) {
    unsigned char prefix[4] = {0, 0, 0xFF, 0xFF};
    std::uint32_t third;
    std::memcpy(&third, prefix, sizeof third);
    return word_hex(0) + word_hex(0) + word_hex(third) + v4_endpoint(addr, port);
}

std::string upper(std::string s) {
    for (char& c : s) {
        if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
    }
    return s;
}

std::optional<uid_t> find_row(const std::string& path, const std::string& local, const std::string& remote) {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    std::string line;
    std::getline(in, line);  // column titles
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, loc, rem, state, queues, timer, retransmits;
        long long uid = -1;
        if (!(fields >> slot >> loc >> rem >> state >> queues >> timer >> retransmits >> uid)) continue;
        if (uid < 0) continue;
        if (upper(loc) == local && upper(rem) == remote) return static_cast<uid_t>(uid);
    }
    return std::nullopt;
}

}  // namespace

std::optional<uid_t> tcp_socket_owner(const std::string& proc_root, in_addr local_addr, std::uint16_t local_port,
                                      in_addr remote_addr, std::uint16_t remote_port) {
    if (auto uid = find_row(proc_root + "/net/tcp", v4_endpoint(local_addr, local_port),
                            v4_endpoint(remote_addr, remote_port))) {
        return uid;
    }
    return find_row(proc_root + "/net/tcp6", v6_mapped_endpoint(local_addr, local_port),
                    v6_mapped_endpoint(remote_addr, remote_port));
}

}  // namespace velmor::platform
