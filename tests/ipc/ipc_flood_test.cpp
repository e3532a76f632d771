// A flood of connections: every client gets its reply or the busy error, the
// server gives back every descriptor, and it keeps serving afterwards.

#include <sys/resource.h>

#include <filesystem>
#include <vector>

#include "ipc/ipc_fixture.h"

using namespace velmor::testing;

namespace {

std::size_t open_descriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

}  // namespace

TEST_F(IpcServerTest, ThousandConnectionsAtOnceGetAReplyOrBusy) {
    rlimit lim{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
    if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < 2500) GTEST_SKIP() << "descriptor limit too low";
    lim.rlim_cur = lim.rlim_max == RLIM_INFINITY ? 4096 : std::max<rlim_t>(lim.rlim_cur, 2500);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);

    limits_.request_deadline_ms = 20000;  // the clients below stay silent until all are connected
    start_server(4);
    const std::size_t baseline = open_descriptors();

    // All connect first and hold their connection silent, so that the cap is reached.
    std::vector<int> clients;
    for (int i = 0; i < 1000; ++i) {
        int fd = connect_to(socket_path_);
        ASSERT_GE(fd, 0) << i;
        clients.push_back(fd);
    }
    for (int fd : clients) send_all(fd, "SHOW INFO\n");

    const std::string ok = FakeQueries::echo("SHOW INFO") + "\n";
    const std::string busy = error_reply("server busy — try again");
    int answered = 0, refused = 0;
    for (int fd : clients) {
        std::string reply = read_until_closed(fd);
        if (reply == ok) {
            ++answered;
        } else {
            EXPECT_EQ(reply, busy);
            ++refused;
        }
        close(fd);
    }
    EXPECT_EQ(answered + refused, 1000);
    EXPECT_GE(answered, 128);  // the cap with four workers
    EXPECT_GT(refused, 0);

    // The server gives back every descriptor once the last reply is out.
    for (int i = 0; i < 500 && open_descriptors() != baseline; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(open_descriptors(), baseline);
    EXPECT_EQ(round_trip(socket_path_, "SHOW INFO\n"), ok);
}

TEST_F(IpcServerTest, AcceptFailureIsLoggedAtMostOnceASecondAndServingResumes) {
    start_server();
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    int client = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(client, 0);
    // No descriptor left for the server's accept: every number below the limit is in use.
    int lowest_free = dup(0);
    ASSERT_GE(lowest_free, 0);
    close(lowest_free);
    rlimit tight = old;
    tight.rlim_cur = static_cast<rlim_t>(lowest_free);
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    sockaddr_un addr = unix_address(socket_path_);
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
    send_all(client, "SHOW INFO\n");
    std::string reply = read_until_closed(client);
    close(client);
    std::string log = ::testing::internal::GetCapturedStdout();

    EXPECT_EQ(reply, FakeQueries::echo("SHOW INFO") + "\n");
    std::size_t errors = 0;
    for (std::size_t at = log.find("accept: "); at != std::string::npos; at = log.find("accept: ", at + 1)) ++errors;
    EXPECT_GE(errors, 1u) << log;
    EXPECT_LE(errors, 1u) << log;  // a pass of 400 ms: one line, not one per retry
}
