// The IPC server over real sockets: binding rules, request gathering and its
// bounds, dispatch, auth, the query time limit and foreign peers.

#include "ipc/ipc_server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>

#include "ipc/ipc_fixture.h"

namespace fs = std::filesystem;
using namespace velmor::testing;
using velmor::IpcServer;

namespace {

// lstat reports a link as itself rather than its target; a missing path comes back with mode 0, so
// S_ISSOCK is false and inode comparisons still work.
struct stat stat_of(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) st.st_mode = 0;
    return st;
}

// A socket listening at path, owned by the test: stands in for a running daemon.
int listen_at(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr = unix_address(path);
    // On a failed bind or listen the descriptor is closed and -1 returned, so callers only check
    // for a negative value.
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 4) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

TEST_F(IpcServerTest, ListensOwnerOnlyInAPrivateFolderAndRemovesTheSocketAtStop) {
    ::testing::internal::CaptureStdout();
    IpcServer& server = start_server(4);
    std::string log = ::testing::internal::GetCapturedStdout();
    // The log line names the path and the pool size.
    EXPECT_NE(log.find("Listening on " + socket_path_ + " (pool=4)"), std::string::npos) << log;

    struct stat sock = stat_of(socket_path_);
    EXPECT_TRUE(S_ISSOCK(sock.st_mode));
    // The socket must be owner-only and its folder 0700 and owned by the effective uid.
    EXPECT_EQ(sock.st_mode & 07777, 0600u);
    struct stat dir = stat_of(dir_);
    EXPECT_EQ(dir.st_mode & 07777, 0700u);
    EXPECT_EQ(dir.st_uid, geteuid());

    // A second start must leave the running server as it is, still answering.
    server.start();  // second start: nothing
    EXPECT_EQ(parse_reply(round_trip(socket_path_, "SHOW INFO\n"))["text"], "SHOW INFO");
    // No socket of the server leaks into a child process.
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        std::string target = fs::read_symlink(entry.path(), ec).string();
        if (ec || !target.starts_with("socket:")) continue;
        int fd = std::stoi(entry.path().filename().string());
        EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC) << target;
    }

    server.stop();
    EXPECT_FALSE(server.is_running());
    // symlink_status is used so that even a dangling link left at the path would be detected.
    EXPECT_FALSE(fs::exists(fs::symlink_status(socket_path_)));
    server.stop();  // twice: nothing
}

TEST_F(IpcServerTest, StaleSocketOfAnEarlierRunIsReplaced) {
    fs::create_directories(dir_);
    chmod(dir_.c_str(), 0700);
    int old = listen_at(socket_path_);
    ASSERT_GE(old, 0);
    // Closing without unlinking leaves a socket node that refuses connections, the stale case the
    // server may replace.
    close(old);  // the node stays behind, refusing connections
    start_server();
    EXPECT_EQ(parse_reply(round_trip(socket_path_, "SHOW INFO\n"))["text"], "SHOW INFO");
}

TEST_F(IpcServerTest, RefusesToBindOverAnythingButAStaleSocketOfItsOwn) {
    struct Case {
        const char* name;
        std::function<void(const std::string& path)> prepare;
        const char* error;  // expected in the ERROR line
    };
    int live = -1;
    // A file outside the socket folder that the link case points to; it must still read "keep me"
    // at the end.
    const std::string outside = tmp_.write("outside/target", "keep me");
    const Case cases[] = {
        {"live socket", [&](const std::string& p) { live = listen_at(p); }, "Failed to bind: socket in use: "},
        {"regular file", [](const std::string& p) { std::ofstream(p) << "keep me"; }, "is not a stale socket"},
        {"folder", [](const std::string& p) { fs::create_directory(p); }, "is not a stale socket"},
        {"link", [&](const std::string& p) { fs::create_symlink(outside, p); }, "is not a stale socket"},
        {"fifo", [](const std::string& p) { mkfifo(p.c_str(), 0600); }, "is not a stale socket"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        chmod(dir_.c_str(), 0700);
        // Each case starts from a fresh private folder before placing its obstacle at the socket
        // path.
        c.prepare(socket_path_);
        struct stat before = stat_of(socket_path_);

        ::testing::internal::CaptureStdout();
        IpcServer& server = make_server();
        server.start();
        std::string log = ::testing::internal::GetCapturedStdout();
        EXPECT_FALSE(server.is_running());
        EXPECT_NE(log.find(c.error), std::string::npos) << log;
        EXPECT_NE(log.find("ERROR"), std::string::npos) << log;

        struct stat after = stat_of(socket_path_);
        // A failed start must leave the obstacle untouched, with the same inode and mode.
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mode, before.st_mode);
        server_.reset();
        EXPECT_EQ(stat_of(socket_path_).st_ino, before.st_ino) << "stop() must not remove what it did not bind";
        // The live listener of the first case is closed so the next case starts clean.
        if (live >= 0) close(live), live = -1;
    }
    EXPECT_EQ(read_file(outside), "keep me");
}

TEST_F(IpcServerTest, RefusesALongPathAndAFolderThatCannotBePrivate) {
    // 104 bytes: one more than fits; binding it cut would leave unlink and chmod
    // acting on another path.
    std::string long_dir = tmp_.file("l");
    // long_dir + "/" + (104 − long_dir.size() − 1) letters comes to exactly 104 bytes.
    std::string long_path = long_dir + "/" + std::string(104 - long_dir.size() - 1, 's');
    ASSERT_EQ(long_path.size(), 104u);

    const std::string sticky = tmp_.file("shared");
    fs::create_directories(sticky);
    // A world-writable sticky folder that the server cannot make private; its mode is checked
    // unchanged at the end.
    chmod(sticky.c_str(), 01777);

    struct Case {
        std::string path;
        const char* error;
    };
    const Case cases[] = {
        {long_path, "Failed to bind: File name too long"},
        {sticky + "/velmor.sock", "Failed to bind: cannot make the socket folder private: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        ::testing::internal::CaptureStdout();
        IpcServer server(queries_, c.path, 2, nullptr, nullptr, nullptr, nullptr);
        server.start();
        std::string log = ::testing::internal::GetCapturedStdout();
        EXPECT_FALSE(server.is_running());
        EXPECT_NE(log.find(c.error), std::string::npos) << log;
        // Neither refusal may leave anything at the path.
        EXPECT_FALSE(fs::exists(fs::symlink_status(c.path)));
    }
    EXPECT_EQ(stat_of(sticky).st_mode & 07777, 01777u);
}

TEST_F(IpcServerTest, ForeignFolderOrSocketIsLeftAlone) {
    // Only root can hand a folder or socket to another uid, so the test is skipped otherwise.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make files of another user";
    struct Case {
        const char* name;
        bool foreign_folder;
        const char* error;
    };
    const Case cases[] = {
        {"folder of another user", true, "the socket folder is not private to this user"},
        {"socket of another user", false, "is not a stale socket"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        chmod(dir_.c_str(), 0700);
        if (c.foreign_folder) {
            ASSERT_EQ(chown(dir_.c_str(), 65534, 65534), 0);
        } else {
            int s = listen_at(socket_path_);
            close(s);
            ASSERT_EQ(lchown(socket_path_.c_str(), 65534, 65534), 0);
        }
        ::testing::internal::CaptureStdout();
        IpcServer& server = make_server();
        server.start();
        std::string log = ::testing::internal::GetCapturedStdout();
        EXPECT_FALSE(server.is_running());
        EXPECT_NE(log.find(c.error), std::string::npos) << log;
        if (!c.foreign_folder) {
            // The foreign socket must survive the refused start.
            EXPECT_TRUE(S_ISSOCK(stat_of(socket_path_).st_mode));
        }
        server_.reset();
    }
}

TEST_F(IpcServerTest, StopLeavesAPathThatNoLongerHoldsItsSocket) {
    IpcServer& server = start_server();
    // The server's socket is swapped for a regular file, so stop must recognise that the path no
    // longer holds what it bound.
    ASSERT_EQ(unlink(socket_path_.c_str()), 0);
    std::ofstream(socket_path_) << "someone else's";
    server.stop();
    EXPECT_EQ(read_file(socket_path_), "someone else's");
}

TEST_F(IpcServerTest, RequestsAreTrimmedBoundedAndAnsweredAsOneJsonLine) {
    // A client that never shuts its write side is answered at this deadline at the latest.
    limits_.request_deadline_ms = 2000;
    start_server();
    const std::string max_line(8192, 'x');
    struct Case {
        const char* name;
        std::string request;
        bool shut_write;
        std::string want;  // the whole reply line
    };
    // 8192 bytes is accepted and 8193 refused, with or without a newline; two lines in one write
    // are dispatched as one request with the inner newline kept.
    const Case cases[] = {
        {"empty, write side shut", "", true, error_reply("empty request")},
        {"blank line", "   \n", false, error_reply("empty request")},
        {"crlf line", "SHOW INFO\r\n", false, FakeQueries::echo("SHOW INFO") + "\n"},
        {"trailing spaces", "SHOW INFO  \r\n", false, FakeQueries::echo("SHOW INFO") + "\n"},
        {"no newline, write side shut", "SHOW INFO", true, FakeQueries::echo("SHOW INFO") + "\n"},
        {"8192-byte line", max_line + "\n", false, FakeQueries::echo(max_line) + "\n"},
        {"8193-byte line", max_line + "y\n", false, error_reply("request too long (max 8192 bytes)")},
        {"8193 bytes without newline", max_line + "y", false, error_reply("request too long (max 8192 bytes)")},
        {"two lines in one write", "SHOW INFO\nSNAPSHOT\n", false, FakeQueries::echo("SHOW INFO\nSNAPSHOT") + "\n"},
        {"parse error", "BAD words\n", false, error_reply("Unknown command: BAD \"quoted\"")},
        {"execution error", "THROW\n", false, error_reply("engine failed")},
        {"lone brace", "{\n", false, error_reply("missing cmd field")},
        {"unterminated command", "{\"cmd\":\"", true, error_reply("missing cmd field")},
        {"unknown command", "{\"cmd\":\"nope\"}\n", false, error_reply("unknown cmd: NOPE")},
    };
    for (const auto& c : cases) {
        std::string reply = round_trip(socket_path_, c.request, c.shut_write);
        EXPECT_EQ(reply, c.want) << c.name;
        // Every reply, error or not, must parse as JSON.
        parse_reply(reply);
    }
}

TEST_F(IpcServerTest, ControlBytesNulAndInvalidUtf8ComeBackAsValidJson) {
    start_server();
    static const char raw[] = "Q\x01\x00\x1b[31m\xff\xc3(\n";
    // sizeof − 1 keeps the embedded NUL and drops only the terminator.
    const std::string request(raw, sizeof raw - 1);
    auto reply = parse_reply(round_trip(socket_path_, request));
    // Control bytes and NUL come back as they were sent; 0xff and the lone 0xc3 are each replaced
    // by U+FFFD (EF BF BD).
    static const char want[] = "Q\x01\x00\x1b[31m\xef\xbf\xbd\xef\xbf\xbd(";
    EXPECT_EQ(reply["text"], std::string(want, sizeof want - 1));
}

TEST_F(IpcServerTest, OverlongRequestIsAnsweredWhileTheClientIsStillWriting) {
    start_server();
    int fd = connect_to(socket_path_);
    ASSERT_GE(fd, 0);
    // 200 KiB in one go: the client is still writing long after the limit passed.
    EXPECT_TRUE(send_all(fd, std::string(200 * 1024, 'x')));
    shutdown(fd, SHUT_WR);
    EXPECT_EQ(read_until_closed(fd), error_reply("request too long (max 8192 bytes)"));
    close(fd);
}

TEST_F(IpcServerTest, SilentOrTricklingClientIsCutAtTheDeadlineWhileOthersAreServed) {
    limits_.request_deadline_ms = 600;
    // With one worker and a 600 ms deadline, 27 characters at 100 ms each would take 2.7 s, so the
    // trickling line is cut after roughly six characters.
    start_server(1);  // a single worker: a trickling client must not hold it

    int silent = connect_to(socket_path_);
    int trickle = connect_to(socket_path_);
    ASSERT_GE(silent, 0);
    ASSERT_GE(trickle, 0);
    std::atomic<bool> trickling{true};
    std::thread writer([&] {
        const std::string text = "SHOW INFO AND MORE AND MORE";
        for (char c : text) {
            if (!trickling.load() || !send_all(trickle, std::string(1, c))) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    // Meanwhile another client is answered at once.
    EXPECT_EQ(parse_reply(round_trip(socket_path_, "SNAPSHOT\n"))["text"], "SNAPSHOT");
    // The silent client is not answered until its deadline passes.
    EXPECT_FALSE(readable_now(silent));

    // A silent client's request is empty at the deadline.
    EXPECT_EQ(read_until_closed(silent), error_reply("empty request"));
    auto cut = parse_reply(read_until_closed(trickle));
    // The writer is stopped before the join, so the join does not wait out the remaining
    // characters.
    trickling.store(false);
    writer.join();
    // What had arrived by the deadline is dispatched: a prefix, not the whole text.
    std::string text = cut["text"];
    EXPECT_FALSE(text.empty());
    EXPECT_TRUE(std::string("SHOW INFO AND MORE AND MORE").starts_with(text)) << text;
    EXPECT_LT(text.size(), 27u);
    close(silent);
    close(trickle);
}

TEST_F(IpcServerTest, TimedOutQueryIsAnsweredOnlyAfterItsRunnerEnded) {
    IpcServer& server = make_server();
    // 20 ms is far below the 200 ms wait below, so the limit has certainly passed before the
    // release.
    server.set_query_timeout_ms(20);
    server.start();
    int fd = connect_to(socket_path_);
    ASSERT_GE(fd, 0);
    send_all(fd, "SLOW query\n");
    queries_.wait_slow_started();
    // Well past the limit the client still has no reply: the runner is running.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(readable_now(fd));
    queries_.release();
    // Once the runner ends, the client gets the timeout error, not the result.
    EXPECT_EQ(read_until_closed(fd), error_reply("Query timed out"));
    close(fd);
}

TEST_F(IpcServerTest, QueryWithinTheLimitGetsItsResult) {
    IpcServer& server = make_server();
    server.set_query_timeout_ms(10000);
    server.start();
    int fd = connect_to(socket_path_);
    send_all(fd, "SLOW query\n");
    queries_.wait_slow_started();
    queries_.release();
    EXPECT_EQ(read_until_closed(fd), FakeQueries::echo("SLOW query") + "\n");
    close(fd);
}

TEST_F(IpcServerTest, AuthGuardsJsonCommandsAndRefusesTextQueries) {
    const std::string secret(64, 'a');
    struct Case {
        const char* name;
        std::string server_secret;
        std::string request;
        std::string want;
    };
    const std::string refused = error_reply("forbidden: invalid or missing ipc auth");
    const std::string text_refused = error_reply("ipc auth required; send JSON with auth field");
    const std::string ok = R"({"status":"ok","cmd":"ASK","result":"hi"})" "\n";
    // The secret must match byte for byte in length and content, an empty server secret refuses
    // even an empty auth, and text queries cannot carry auth at all.
    const Case cases[] = {
        {"right secret", secret, R"({"cmd":"ASK","q":"hi","auth":")" + secret + "\"}\n", ok},
        {"last byte differs", secret, R"({"cmd":"ASK","q":"hi","auth":")" + secret.substr(0, 63) + "b\"}\n", refused},
        {"one byte longer", secret, R"({"cmd":"ASK","q":"hi","auth":")" + secret + "a\"}\n", refused},
        {"one byte shorter", secret, R"({"cmd":"ASK","q":"hi","auth":")" + secret.substr(1) + "\"}\n", refused},
        {"missing", secret, R"({"cmd":"ASK","q":"hi"})" "\n", refused},
        {"empty secret, empty auth", "", R"({"cmd":"ASK","q":"hi","auth":""})" "\n", refused},
        {"empty secret, missing auth", "", R"({"cmd":"ASK","q":"hi"})" "\n", refused},
        {"text query", secret, "SHOW INFO\n", text_refused},
        {"empty line", secret, "\n", text_refused},
    };
    for (const auto& c : cases) {
        IpcServer& server = make_server();
        server.set_auth_required(true);
        server.set_ipc_secret(c.server_secret);
        ::testing::internal::CaptureStdout();
        server.start();
        EXPECT_EQ(round_trip(socket_path_, c.request), c.want) << c.name;
        server.stop();
        std::string log = ::testing::internal::GetCapturedStdout();
        // The secret must not appear anywhere in the log.
        EXPECT_EQ(log.find(secret), std::string::npos) << "the secret reached the log";
        server_.reset();
    }
}

TEST_F(IpcServerTest, ClientThatConnectsAndClosesLeavesTheServerServing) {
    start_server();
    for (int i = 0; i < 20; ++i) {
        int fd = connect_to(socket_path_);
        ASSERT_GE(fd, 0);
        close(fd);
    }
    // Clients that connect and close without writing leave the server answering.
    EXPECT_EQ(parse_reply(round_trip(socket_path_, "SHOW INFO\n"))["text"], "SHOW INFO");
}

TEST_F(IpcServerTest, PeerOfAnotherUserIsRefusedUnread) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
    start_server();
    // Let the other user reach the socket at all: the test widens its own folders.
    chmod(tmp_.path().c_str(), 0711);
    chmod(dir_.c_str(), 0711);
    chmod(socket_path_.c_str(), 0777);

    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(pipefd[0]);
        // The group is dropped before the user, because after setuid the process could no longer
        // change its gid.
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
        int fd = connect_to(socket_path_);
        if (fd < 0) _exit(3);
        send_all(fd, "{\"cmd\":\"ASK\",\"q\":\"secret plans\"}\n");
        std::string reply = read_until_closed(fd, std::chrono::seconds(5));
        (void)!write(pipefd[1], reply.data(), reply.size());
        _exit(0);
    }
    close(pipefd[1]);
    std::string reply;
    char buf[512];
    // Read until the child closes its end, collecting the reply the child relayed.
    for (ssize_t n; (n = read(pipefd[0], buf, sizeof buf)) > 0;) reply.append(buf, static_cast<std::size_t>(n));
    close(pipefd[0]);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // The request is refused on the peer's uid before anything in it is read.
    EXPECT_EQ(reply, error_reply("forbidden: peer uid mismatch"));
}

TEST_F(IpcServerTest, WhileEveryServerIsBusyRequestsAreGatheredQueuedAndAnsweredEvenThroughAStop) {
    // With a cap of two connections and one worker, a third concurrent client must be refused.
    limits_.max_connections = 2;
    IpcServer& server = start_server(1);  // one request served at a time

    int slow = connect_to(socket_path_);
    ASSERT_GE(slow, 0);
    send_all(slow, "SLOW query\n");
    queries_.wait_slow_started();
    int queued = connect_to(socket_path_);
    ASSERT_GE(queued, 0);
    send_all(queued, "SNAPSHOT\n");
    // The door stays open while the only server is busy: the next connection
    // is accepted and refused at the cap, after the one before it was read.
    EXPECT_EQ(round_trip(socket_path_, "SHOW INFO\n"), error_reply("server busy — try again"));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The queued request waits for the only worker rather than being served beside it.
    EXPECT_FALSE(readable_now(queued)) << "served beside the busy server";

    // A stop closes the door but still answers what was gathered.
    std::thread stopper([&server] { server.stop(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    queries_.release();
    stopper.join();
    EXPECT_EQ(read_until_closed(slow), FakeQueries::echo("SLOW query") + "\n");
    EXPECT_EQ(read_until_closed(queued), FakeQueries::echo("SNAPSHOT") + "\n");
    // After the stop, the listening socket is gone and connecting fails.
    EXPECT_EQ(connect_to(socket_path_), -1);
    close(slow);
    close(queued);
}

TEST_F(IpcServerTest, SlowRequestDoesNotHoldUpTheNextClients) {
    start_server(2);
    int slow = connect_to(socket_path_);
    ASSERT_GE(slow, 0);
    send_all(slow, "SLOW query\n");
    queries_.wait_slow_started();
    // The thread serving the slow request gathered it; another leads on and serves.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(round_trip(socket_path_, "SHOW INFO\n"), FakeQueries::echo("SHOW INFO") + "\n");
    EXPECT_FALSE(readable_now(slow));
    queries_.release();
    EXPECT_EQ(read_until_closed(slow), FakeQueries::echo("SLOW query") + "\n");
    close(slow);
}

TEST_F(IpcServerTest, RequestsCutAtOneDeadlineAreStillServedOneAtATimeByASingleWorker) {
    limits_.request_deadline_ms = 300;
    start_server(1);
    // Neither line ends: both are cut at their deadline, which falls in the same moment.
    int slow = connect_to(socket_path_);
    int other = connect_to(socket_path_);
    ASSERT_GE(slow, 0);
    ASSERT_GE(other, 0);
    // Neither request ends with a newline, so both wait for the same 300 ms deadline before being
    // dispatched.
    send_all(slow, "SLOW query");
    send_all(other, "SNAPSHOT");
    queries_.wait_slow_started();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The second request is held until the only worker is free.
    EXPECT_FALSE(readable_now(other)) << "served beside the only worker";
    queries_.release();
    EXPECT_EQ(read_until_closed(slow), FakeQueries::echo("SLOW query") + "\n");
    EXPECT_EQ(read_until_closed(other), FakeQueries::echo("SNAPSHOT") + "\n");
    close(slow);
    close(other);
}
