// Listening sockets from <proc>/net/tcp{,6} and their holders from <proc>/PID/fd.

#include "platform/tcp_listeners.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace velmor::platform {

namespace {

constexpr const char* kListenState = "0A";

// One table line: "sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode ..."
void scan_table(const std::string& path, std::uint16_t port, std::set<std::uint64_t>& out) {
    // A file that cannot be opened yields no lines, so a missing tcp6 table adds nothing.
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        // Lines with fewer than ten columns are skipped; the inode is the tenth.
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
            continue;
        if (state != kListenState) continue;
        // The port follows the last colon and is in hex. For example, "00000000:0050" gives 0x50,
        // which is 80.
        auto colon = local.rfind(':');
        if (colon == std::string::npos) continue;
        char* end = nullptr;
        unsigned long local_port = std::strtoul(local.c_str() + colon + 1, &end, 16);
        // The port text must parse entirely, with nothing after the hex digits.
        if (end == local.c_str() + colon + 1 || *end != '\0' || local_port != port) continue;
        char* inode_end = nullptr;
        unsigned long long ino = std::strtoull(inode.c_str(), &inode_end, 10);
        // An unparsable inode, or an inode of 0, is not recorded.
        if (inode_end == inode.c_str() || *inode_end != '\0' || ino == 0) continue;
        out.insert(ino);
    }
}

bool all_digits(const char* s) {
    if (!*s) return false;
    for (; *s; ++s)
        if (*s < '0' || *s > '9') return false;
    return true;
}

}  // namespace

std::set<std::uint64_t> listening_socket_inodes(std::uint16_t port, const std::string& proc_root) {
    std::set<std::uint64_t> inodes;
    scan_table(proc_root + "/net/tcp", port, inodes);
    // Both tables feed one set, so an inode is kept once whichever table lists it.
    scan_table(proc_root + "/net/tcp6", port, inodes);
    return inodes;
}

std::vector<int> pids_holding_sockets(const std::set<std::uint64_t>& inodes, const std::string& proc_root) {
    std::vector<int> pids;
    // With no inodes nothing can match, so the proc root is not read at all.
    if (inodes.empty()) return pids;
    DIR* proc = opendir(proc_root.c_str());
    if (!proc) return pids;
    while (dirent* entry = readdir(proc)) {
        if (!all_digits(entry->d_name)) continue;
        const std::string fd_dir = proc_root + "/" + entry->d_name + "/fd";
        DIR* fds = opendir(fd_dir.c_str());
        if (!fds) continue;
        bool holds = false;
        // The scan of one process stops at its first matching descriptor. A process whose fd
        // folder cannot be opened is passed over.
        while (!holds) {
            dirent* fd = readdir(fds);
            if (!fd) break;
            if (!all_digits(fd->d_name)) continue;
            char target[128];
            // Links are cut to 127 bytes, which leaves room for the terminator written next.
            ssize_t n = readlink((fd_dir + "/" + fd->d_name).c_str(), target, sizeof(target) - 1);
            if (n <= 0) continue;
            target[n] = '\0';
            std::string_view link(target, static_cast<std::size_t>(n));
            if (!link.starts_with("socket:[") || link.back() != ']') continue;
            // strtoull stops at the "]", so the inode is the digits after "socket:[".
            std::uint64_t ino = std::strtoull(target + 8, nullptr, 10);
            holds = inodes.count(ino) > 0;
        }
        closedir(fds);
        if (holds) pids.push_back(std::atoi(entry->d_name));
    }
    closedir(proc);
    // Pids are returned in ascending order.
    std::sort(pids.begin(), pids.end());
    return pids;
}

}  // namespace velmor::platform
