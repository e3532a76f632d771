// Real clients on the socket: socat and the OpenBSD netcat, run as child
// processes, each print one reply line and end.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

#include <vector>

#include "ipc/ipc_fixture.h"

using namespace velmor::testing;

namespace {

struct ClientRun {
    bool exited = false;
    int status = -1;
    std::string out;
};

// Runs argv with stdin from `input`; killed when it takes longer than `limit`.
ClientRun run_client(const std::vector<std::string>& args, const std::string& input,
               std::chrono::seconds limit = std::chrono::seconds(20)) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return {};
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    (void)!write(in[1], input.data(), input.size());
    close(in[1]);
    ClientRun run;
    auto deadline = std::chrono::steady_clock::now() + limit;
    char buf[4096];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{out[0], POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        ssize_t n = read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        run.out.append(buf, static_cast<std::size_t>(n));
    }
    close(out[0]);
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == 0) {
        // Still running: the output ended but the client did not, or time is up.
        for (int i = 0; i < 200 && waitpid(pid, &status, WNOHANG) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (kill(pid, 0) == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return run;
        }
    }
    run.exited = WIFEXITED(status);
    run.status = run.exited ? WEXITSTATUS(status) : -1;
    return run;
}

// Answers every query as SHOW INFO does, through the reply protocol.
class InfoQueries : public FakeQueries {
public:
    std::function<std::string()> prepare(const std::string& text) override {
        if (text != "SHOW INFO") return FakeQueries::prepare(text);
        return [] {
            velmor::query::QueryResult r;
            r.success = true;
            r.command = "SHOW_INFO";
            r.daemon_status = {{"status", "running"}};
            return velmor::Protocol::serialize_result(r);
        };
    }
};

class RealClients : public IpcServerTest {
protected:
    void SetUp() override {
        IpcServerTest::SetUp();
        // A client left waiting on the deadline would show up as a killed child.
        limits_.request_deadline_ms = 60000;
        server_ = std::make_unique<velmor::IpcServer>(info_, socket_path_, 4, nullptr, nullptr, nullptr, nullptr);
        server_->set_limits(limits_);
        server_->start();
        ASSERT_TRUE(server_->is_running());
    }
    // The server stops before the query service it uses goes away.
    void TearDown() override { server_.reset(); }
    InfoQueries info_;
};

}  // namespace

TEST_F(RealClients, SocatAndNetcatEachPrintOneReplyLineAndEnd) {
    struct Case {
        const char* name;
        std::vector<std::string> argv;
        std::string input;
    };
    const Case cases[] = {
        {"socat", {"socat", "-", "UNIX-CONNECT:" + socket_path_}, "SHOW INFO\n"},
        {"nc", {"nc", "-U", socket_path_}, "SHOW INFO\n"},
        // No newline: closing the write side (-N) ends the request at once.
        {"nc -N without newline", {"nc", "-N", "-U", socket_path_}, "SHOW INFO"},
    };
    for (const auto& c : cases) {
        ClientRun run = run_client(c.argv, c.input);
        EXPECT_TRUE(run.exited) << c.name;
        EXPECT_EQ(run.status, 0) << c.name;
        auto reply = parse_reply(run.out);
        EXPECT_EQ(reply["status"], "ok") << c.name;
        EXPECT_EQ(reply["cmd"], "SHOW_INFO") << c.name;
    }
}
