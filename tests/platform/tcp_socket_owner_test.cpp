// The socket-owner lookup against fixture socket tables and against this
// machine's own tables for a live loopback connection.

#include "platform/tcp_socket_owner.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace velmor::platform {
namespace {

// Converts a dotted IPv4 literal into the in_addr form, in network byte order, that the lookup
// takes.
in_addr ip(const char* text) {
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return a;
}

const char* const kTitles =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

// 127.0.0.1 prints as 0100007F on this (little-endian) machine; ports in hex.
class SocketTables : public ::testing::Test {
protected:
    // The two tcp rows are the two sides of one loopback connection, with local and remote swapped
    // and different uids, so a lookup must match both ends in order. The tcp6 row holds a
    // v4-mapped address, and the garbage line must be skipped.
    void SetUp() override {
        dir.write("net/tcp", std::string(kTitles) +
                                 // the server's side of the connection (daemon's user 1000)
                                 "   0: 0100007F:2505 0100007F:A000 01 00000000:00000000 00:00000000 00000000  1000        0 11 1 0 20 4 30 10 -1\n"
                                 // the client's side (user 1001)
                                 "   1: 0100007F:A000 0100007F:2505 01 00000000:00000000 00:00000000 00000000  1001        0 12 1 0 20 4 30 10 -1\n"
                                 "garbage line\n");
        dir.write("net/tcp6", std::string(kTitles) +
                                  "   0: 0000000000000000FFFF00000100007F:B000 0000000000000000FFFF00000100007F:2505 01 00000000:00000000 00:00000000 00000000  1002        0 13 1 0 20 4 30 10 -1\n");
    }
    testing::TempDir dir;
};

// The owner is the uid column of the row whose local and remote ports match in the given order.
// Swapping the ports flips the answer between 1001 and 1000.
TEST_F(SocketTables, FindsTheRowWhoseEndsMatchInOrder) {
    struct Case {
        const char* name;
        std::uint16_t local_port, remote_port;
        std::optional<uid_t> uid;
    } cases[] = {
        {"client side in tcp", 0xA000, 0x2505, 1001},
        {"server side in tcp", 0x2505, 0xA000, 1000},
        {"v4-mapped client in tcp6", 0xB000, 0x2505, 1002},
        {"no such connection", 0xC000, 0x2505, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tcp_socket_owner(dir.path().string(), ip("127.0.0.1"), c.local_port, ip("127.0.0.1"), c.remote_port),
                  c.uid);
    }
}

// With neither table present the lookup gives nothing rather than failing.
TEST_F(SocketTables, MissingTablesGiveNothing) {
    testing::TempDir empty;
    EXPECT_EQ(tcp_socket_owner(empty.path().string(), ip("127.0.0.1"), 0xA000, ip("127.0.0.1"), 0x2505), std::nullopt);
}

// Binding to port 0 lets the kernel choose a port. getsockname then reads back the real listening
// port and the client's own ephemeral address before the live tables are searched.
TEST(LiveSocketTables, OwnConnectionBelongsToThisUser) {
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr = ip("127.0.0.1");
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    socklen_t len = sizeof addr;
    getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    int client = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    sockaddr_in mine{};
    len = sizeof mine;
    getsockname(client, reinterpret_cast<sockaddr*>(&mine), &len);

    // Ports are passed in host order, hence ntohs, while addresses stay as in_addr.
    auto uid = tcp_socket_owner("/proc", mine.sin_addr, ntohs(mine.sin_port), addr.sin_addr, ntohs(addr.sin_port));
    EXPECT_EQ(uid, geteuid());
    close(client);
    close(listener);
}

}  // namespace
}  // namespace velmor::platform
