// The socket as the velmord executable opens it: answered while the daemon
// runs, gone once a stop signal has ended it.

#include <signal.h>

#include <filesystem>

#include "daemon/child_process.h"
#include "ipc/ipc_fixture.h"

using namespace velmor::testing;

namespace {

// The socket's file appears before the server listens on it: wait for an
// answer, not for the file.
bool first_answer(const std::string& socket_path, const std::string& request, std::string& reply) {
    return wait_until([&] {
        reply = round_trip(socket_path, request);
        return reply.rfind("<connect failed>", 0) != 0;
    });
}

}  // namespace

TEST(Velmord, AnswersShowInfoOnItsSocketAndRemovesItAtStop) {
    VelmordRunner runner;
    const std::string socket_path = runner.home().path().string() + "/.velmor/velmor.sock";
    std::string reply;
    ChildResult r = runner.run({}, [&](pid_t pid) {
        ASSERT_TRUE(first_answer(socket_path, "SHOW INFO\n", reply)) << "no socket";
        kill(pid, SIGTERM);
    });
    ASSERT_TRUE(r.exited) << r.out;
    EXPECT_EQ(r.status, 0);
    auto info = parse_reply(reply);
    EXPECT_EQ(info["status"], "ok");
    EXPECT_EQ(info["cmd"], "SHOW_INFO");
    EXPECT_EQ(info["daemon_status"]["status"], "running");
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(socket_path)));

    const std::string expected[] = {
        "[INFO] [IpcServer] Listening on " + socket_path + " (pool=4)",
        "[INFO] [Daemon] Shutting down...",
        "[INFO] [Daemon] Stopping IPC server...",
        "[INFO] [Daemon] Shutdown complete.",
    };
    std::size_t pos = 0;
    for (const auto& line : expected) {
        std::size_t at = r.out.find(line, pos);
        ASSERT_NE(at, std::string::npos) << "missing or out of order: " << line << "\n" << r.out;
        pos = at + line.size();
    }
}

// A WHY from outside is user attention: the automatic rules move the daemon to
// investigate, and SHOW INFO on the same socket reports it.
TEST(Velmord, WhyOverTheSocketTurnsTheModeToInvestigate) {
    VelmordRunner runner;
    const std::string socket_path = runner.home().path().string() + "/.velmor/velmor.sock";
    std::string before;
    std::string after;
    ChildResult r = runner.run({"-s"}, [&](pid_t pid) {
        ASSERT_TRUE(first_answer(socket_path, "SHOW INFO\n", before)) << "no socket";
        round_trip(socket_path, "WHY sh\n");
        after = round_trip(socket_path, "SHOW INFO\n");
        kill(pid, SIGTERM);
    });
    ASSERT_TRUE(r.exited) << r.out;
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(parse_reply(before)["daemon_status"]["operational_mode"], "observe") << before;
    EXPECT_EQ(parse_reply(after)["daemon_status"]["operational_mode"], "investigate") << after;
    EXPECT_EQ(parse_reply(after)["daemon_status"]["mode_override"], "false") << after;
}
