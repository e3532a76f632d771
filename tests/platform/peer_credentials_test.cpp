/*
 * Checks that the peer-credential lookup on a Unix socket reports this process's own pid, uid and
 * gid for a socketpair. It also checks that it reports nothing for an unconnected socket, a
 * negative descriptor or a high descriptor number.
 */
#include "platform/peer_credentials.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

using velmor::platform::peer_credentials;

TEST(PeerCredentials, SocketPairCarriesOwnCredentials) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    auto cred = peer_credentials(sv[1]);
    close(sv[0]);
    close(sv[1]);
    ASSERT_TRUE(cred.has_value());
    EXPECT_EQ(cred->pid, getpid());
    EXPECT_EQ(cred->uid, getuid());
    EXPECT_EQ(cred->gid, getgid());
}

TEST(PeerCredentials, NothingWithoutAPeer) {
    int unconnected = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(unconnected, 0);
    EXPECT_FALSE(peer_credentials(unconnected).has_value());
    close(unconnected);
    EXPECT_FALSE(peer_credentials(-1).has_value());
    EXPECT_FALSE(peer_credentials(STDIN_FILENO + 1000).has_value());
}
