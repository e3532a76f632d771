// Shared pieces of the IPC tests: fakes of the server's collaborators, a socket
// client and a fixture that runs a server in a fresh private folder.
#pragma once

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ipc/ipc_server.h"
#include "ipc/protocol.h"
#include "support/temp_dir.h"
#include "util/json_escape.h"

namespace velmor::testing {

// Echoes the dispatched text back as {"status":"ok","cmd":"ECHO","text":...}, so
// a test sees exactly what the server dispatched. "BAD..." fails to parse,
// "THROW..." fails while running, "SLOW..." runs until release() is called.
class FakeQueries : public ipc::QueryService {
public:
    std::function<std::string()> prepare(const std::string& text) override {
        if (text.starts_with("BAD")) throw std::runtime_error("Unknown command: BAD \"quoted\"");
        if (text.starts_with("THROW")) return [] () -> std::string { throw std::runtime_error("engine failed"); };
        if (text.starts_with("SLOW")) {
            return [this, text] {
                std::unique_lock lock(mutex_);
                slow_started_ = true;
                cv_.notify_all();
                cv_.wait(lock, [this] { return released_; });
                return echo(text);
            };
        }
        return [text] { return echo(text); };
    }
    std::string ask(const std::string& question) override {
        return R"({"status":"ok","cmd":"ASK","result":")" + util::json_escape(question) + "\"}";
    }
    std::string collector_mode() const override { return "simulation"; }
    std::string collector_capabilities() const override { return "none"; }

    void wait_slow_started() {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [this] { return slow_started_; });
    }
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        cv_.notify_all();
    }

    static std::string echo(const std::string& text) {
        return R"({"status":"ok","cmd":"ECHO","text":")" + util::json_escape(text) + "\"}";
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool slow_started_ = false;
    bool released_ = false;
};

inline sockaddr_un unix_address(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    return addr;
}

// A blocking client connection; -1 when the connect failed.
inline int connect_to(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_un addr = unix_address(path);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

inline bool send_all(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Reads until the server closes (or a reset, or `limit`); what arrived.
inline std::string read_until_closed(int fd, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + limit;
    char buf[4096];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

// Whether something (data or end of stream) is ready to read right now.
inline bool readable_now(int fd) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
}

// One request over a fresh connection: send, optionally shut the write side, read the reply.
inline std::string round_trip(const std::string& path, const std::string& request, bool shut_write = false) {
    int fd = connect_to(path);
    if (fd < 0) return "<connect failed>";
    send_all(fd, request);
    if (shut_write) shutdown(fd, SHUT_WR);
    std::string reply = read_until_closed(fd);
    close(fd);
    return reply;
}

// The reply line as JSON; fails the test when it is not exactly one JSON line.
inline nlohmann::json parse_reply(const std::string& reply) {
    EXPECT_FALSE(reply.empty());
    EXPECT_EQ(reply.find('\n'), reply.size() - 1) << reply;
    try {
        return nlohmann::json::parse(reply);
    } catch (const std::exception& e) {
        ADD_FAILURE() << "not JSON: " << e.what() << ": " << reply;
        return {};
    }
}

struct ClientRun {
    bool exited = false;
    int status = -1;
    std::string out;
};

// Runs argv with stdin from `input`; killed when it takes longer than `limit`.
inline ClientRun run_client(const std::vector<std::string>& args, const std::string& input,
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

inline std::string error_reply(const std::string& message) { return Protocol::serialize_error(message) + "\n"; }

class IpcServerTest : public ::testing::Test {
protected:
    // A private folder below the test's temporary folder holds the socket.
    void SetUp() override {
        dir_ = tmp_.file("run");
        socket_path_ = dir_ + "/velmor.sock";
    }

    IpcServer& make_server(std::size_t pool_size = 4) {
        server_ = std::make_unique<IpcServer>(queries_, socket_path_, pool_size, nullptr, nullptr, nullptr, nullptr);
        server_->set_limits(limits_);
        return *server_;
    }
    IpcServer& start_server(std::size_t pool_size = 4) {
        IpcServer& s = make_server(pool_size);
        s.start();
        EXPECT_TRUE(s.is_running());
        return s;
    }

    TempDir tmp_;
    std::string dir_;
    std::string socket_path_;
    FakeQueries queries_;
    IpcServer::Limits limits_;
    std::unique_ptr<IpcServer> server_;
};

}  // namespace velmor::testing
