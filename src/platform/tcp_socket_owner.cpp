// Reads the socket tables line by line. Each address is printed by the kernel
// as the raw 32-bit words of the address in this machine's byte order, the port
// as a hex number.

#include "platform/tcp_socket_owner.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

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

// The same table through the kernel's socket-diagnostics interface, asking for
// one connection by its four ends instead of printing every socket: the text
// tables grow with every closed connection still in TIME_WAIT, and reading them
// whole per connection would let any local client slow the server down.
// Nothing when the interface is unavailable or has no such socket.
std::optional<uid_t> diag_lookup(int family, const void* local, const void* remote, std::size_t addr_len,
                                 std::uint16_t local_port, std::uint16_t remote_port) {
    int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) return std::nullopt;
    timeval tv{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.request.sdiag_family = static_cast<std::uint8_t>(family);
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = ~0U;
    message.request.id.idiag_sport = htons(local_port);
    message.request.id.idiag_dport = htons(remote_port);
    std::memcpy(message.request.id.idiag_src, local, addr_len);
    std::memcpy(message.request.id.idiag_dst, remote, addr_len);
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    std::optional<uid_t> uid;
    if (::sendto(fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
        static_cast<ssize_t>(sizeof message)) {
        alignas(nlmsghdr) char buf[8192];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n > 0) {
            for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, static_cast<unsigned>(n));
                 h = NLMSG_NEXT(h, n)) {
                if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
                    h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
                    break;
                }
                const auto* msg = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
                uid = static_cast<uid_t>(msg->idiag_uid);
                break;
            }
        }
    }
    ::close(fd);
    return uid;
}

bool diag_available(const std::string& proc_root) { return proc_root == "/proc"; }

}  // namespace

std::optional<uid_t> tcp_socket_owner(const std::string& proc_root, in_addr local_addr, std::uint16_t local_port,
                                      in_addr remote_addr, std::uint16_t remote_port) {
    if (diag_available(proc_root)) {
        if (auto uid = diag_lookup(AF_INET, &local_addr, &remote_addr, sizeof(in_addr), local_port, remote_port)) {
            return uid;
        }
        in6_addr local6{}, remote6{};
        local6.s6_addr[10] = local6.s6_addr[11] = remote6.s6_addr[10] = remote6.s6_addr[11] = 0xFF;
        std::memcpy(&local6.s6_addr[12], &local_addr, 4);
        std::memcpy(&remote6.s6_addr[12], &remote_addr, 4);
        if (auto uid = diag_lookup(AF_INET6, &local6, &remote6, sizeof(in6_addr), local_port, remote_port)) {
            return uid;
        }
    }
    if (auto uid = find_row(proc_root + "/net/tcp", v4_endpoint(local_addr, local_port),
                            v4_endpoint(remote_addr, remote_port))) {
        return uid;
    }
    return find_row(proc_root + "/net/tcp6", v6_mapped_endpoint(local_addr, local_port),
                    v6_mapped_endpoint(remote_addr, remote_port));
}

}  // namespace velmor::platform
