/*
 * Tests the helpers that read the user and process on the other end of a Unix socket. A socketpair
 * gives a peer in this same process. Descriptors with no peer must give empty results. A root-only
 * test forks a child that drops to another user and connects through a socket file, so the owner
 * check can be seen to fail.
 */
#include "util/peer.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "support/temp_dir.h"

using velmor::util::peer_is_owner;
using velmor::util::peer_pid;
using velmor::util::peer_uid;

namespace {

struct Fd {
    int fd = -1;
    // Closes only a real descriptor; setting fd to -1 beforehand hands ownership off and prevents
    // a second close.
    ~Fd() { if (fd >= 0) close(fd); }
};

}  // namespace

TEST(Peer, ConnectedSocketReportsOwnProcess) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    Fd a{sv[0]}, b{sv[1]};
    ASSERT_TRUE(peer_uid(a.fd).has_value());
    EXPECT_EQ(*peer_uid(a.fd), getuid());
    ASSERT_TRUE(peer_pid(a.fd).has_value());
    EXPECT_EQ(*peer_pid(a.fd), getpid());
    EXPECT_TRUE(peer_is_owner(a.fd));
}

TEST(Peer, DescriptorsWithoutAPeerGiveNothing) {
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    Fd r{pipefd[0]}, w{pipefd[1]};
    Fd unconnected{socket(AF_UNIX, SOCK_STREAM, 0)};
    ASSERT_GE(unconnected.fd, 0);

    // -1 is invalid, the pipe end is not a socket and the socket has no connection. Each must give
    // empty results and no owner.
    for (int fd : {-1, r.fd, unconnected.fd}) {
        EXPECT_FALSE(peer_uid(fd).has_value()) << fd;
        EXPECT_FALSE(peer_pid(fd).has_value()) << fd;
        EXPECT_FALSE(peer_is_owner(fd)) << fd;
    }
}

TEST(Peer, PeerOfAnotherUserIsNotTheOwner) {
    if (getuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
    velmor::testing::TempDir tmp;
    const std::string path = tmp.file("s");
    // The folder and socket file are opened wide so the child, once it has given up root, can
    // still reach the socket and connect.
    chmod(tmp.path().c_str(), 0755);
    Fd listener{socket(AF_UNIX, SOCK_STREAM, 0)};
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(bind(listener.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    chmod(path.c_str(), 0777);
    ASSERT_EQ(listen(listener.fd, 1), 0);

    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The group is dropped before the user, since after setuid the process could no longer
        // change its group. Distinct exit codes tell which step failed.
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) _exit(3);
        char c;
        (void)read(fd, &c, 1);  // hold the connection until the parent is done
        _exit(0);
    }
    // Bounded wait: a child that could not connect must not hang the test.
    pollfd pfd{listener.fd, POLLIN, 0};
    // poll returns 1 once a connection is waiting, so the accept below cannot block.
    ASSERT_EQ(poll(&pfd, 1, 10000), 1) << "the child never connected";
    Fd conn{accept(listener.fd, nullptr, nullptr)};
    ASSERT_GE(conn.fd, 0);
    EXPECT_EQ(peer_uid(conn.fd), std::optional<uid_t>(65534));
    EXPECT_EQ(peer_pid(conn.fd), std::optional<pid_t>(child));
    EXPECT_FALSE(peer_is_owner(conn.fd));
    // Closing the connection ends the child's blocking read so it can exit; fd is reset so Fd does
    // not close it again.
    close(conn.fd);
    conn.fd = -1;
    int status = 0;
    waitpid(child, &status, 0);
    // Exit status 0 shows the child dropped privileges and connected.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}
