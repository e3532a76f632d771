// The HTTP server over real loopback sockets: framing byte for byte, keep-alive,
// limits, time limits and the router's guards as a client meets them.

#include "web/server.h"

#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/manual_clock.h"
#include "support/temp_dir.h"
#include "web/raw_client.h"
#include "web/web_handler.h"

namespace velmor::web {
namespace {

using testing::parse_reply;
using testing::ParsedReply;
using testing::RawClient;

// Handed to the handler as its token; requests below send it in X-Velmor-Token so they pass the
// handler's token check even when no bypass applies.
const std::string kToken = "0123456789abcdef0123456789abcdef";
const char* const kIndex = "<html>index</html>";
const std::string kEnDash = "\xE2\x80\x93";

// With io_wait at 500 ms and head_time at 1000 ms, an idle or dribbling client is cut well inside
// the 2 to 3 s waits these tests allow, so each test stays short.
ServerLimits short_limits() {
    ServerLimits l;
    l.io_wait = std::chrono::milliseconds(500);
    l.request_time = std::chrono::milliseconds(2500);  // room for a 4 MiB body under sanitizers
    l.head_time = std::chrono::milliseconds(1000);
    l.stream_period = std::chrono::milliseconds(30);
    return l;
}

class ServerTest : public ::testing::Test {
protected:
    // Every service pointer is null; the handler gets only the temp dir's web folder, which holds
    // just index.html, and the token.
    ServerTest()
        : handler(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                  root.file("web"), kToken) {
        root.write("web/index.html", kIndex);
        // Sharing the manual clock lets the rate-limit test move time forward instead of sleeping
        // through a window.
        handler.set_clock(clock);
        // POST /api/v1/query echoes the body's size and its first bytes.
        handler.set_route(1, [](const WebRequest& r) {
            // Worked: a 4194304-byte body of 'z' comes back as "4194304:" and sixteen 'z'; "hello"
            // comes back as "5:hello", since substr stops at the body's end.
            return WebResponse(200, "text/plain", std::to_string(r.body.size()) + ":" + r.body.substr(0, 16));
        });
    }
    // Members are destroyed after this body runs, so stopping here keeps the server from outliving
    // the handler and root it uses.
    ~ServerTest() override {
        if (server) server->stop();
    }

    void start(bool keep_alive = true, std::uint64_t max_concurrent = 48, std::uint64_t workers = 4,
               ServerLimits limits = short_limits()) {
        // Port 0 lets the OS pick a free port and bound_port reports it, so tests never fight over
        // a fixed port.
        server = std::make_unique<Server>(handler, "127.0.0.1", 0, root.file("web"), workers, max_concurrent, keep_alive);
        server->set_limits(limits);
        // The proc root has to be set before start(); it stays unset unless a test filled
        // proc_root first.
        if (!proc_root.empty()) server->set_proc_root(proc_root);
        server->start();
        ASSERT_TRUE(server->is_running());
        port = server->bound_port();
    }

    // Sends one request on a fresh connection and returns everything until close.
    std::string exchange(const std::string& bytes) {
        RawClient c(port);
        c.send(bytes);
        return c.read_until_close();
    }

    // Polls every 10 ms for up to 300 rounds, about 3 s; true only once the server's count equals
    // n exactly.
    bool wait_for_connections(int n) {
        for (int i = 0; i < 300; ++i) {
            if (server->connection_count() == n) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    ::velmor::testing::TempDir root;
    ::velmor::testing::ManualClock clock;
    WebHandler handler;
    std::string proc_root;
    std::unique_ptr<Server> server;
    std::uint16_t port = 0;
};

TEST_F(ServerTest, FramingByteForByte) {
    start();
    // One connection carries four requests in turn, so every reply here must leave it open.
    RawClient c(port);
    c.send("GET /index.html HTTP/1.1\r\n\r\n");
    std::string text = c.read_reply();
    ParsedReply r = parse_reply(text);
    EXPECT_EQ(r.status_line, "HTTP/1.1 200 OK");
    // parse_reply yields a map, so this checks the exact header set but not its order, which is
    // checked on the raw text below; the CORS origin is the server's own loopback address and
    // port.
    std::map<std::string, std::string> expected = {
        {"Content-Type", "text/html"},
        {"Content-Length", std::to_string(std::string(kIndex).size())},
        {"Access-Control-Allow-Origin", "http://127.0.0.1:" + std::to_string(port)},
        {"Access-Control-Allow-Methods", "GET, POST, OPTIONS"},
        {"Access-Control-Allow-Headers", "Content-Type, Authorization, X-Velmor-Token"},
        {"Connection", "keep-alive"},
    };
    EXPECT_EQ(r.headers, expected);
    EXPECT_EQ(r.body, kIndex);
    // Content-Type and Content-Length lead; Connection closes the header block.
    EXPECT_EQ(text.rfind("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 18\r\n", 0), 0u);
    EXPECT_NE(text.find("Connection: keep-alive\r\n\r\n<html>"), std::string::npos);

    // A preflight gets 204, an empty body and a max age of 86400.
    c.send("OPTIONS /api/v1/graph HTTP/1.1\r\n\r\n");
    r = parse_reply(c.read_reply());
    EXPECT_EQ(r.status_line, "HTTP/1.1 204 ERROR");
    EXPECT_EQ(r.headers.at("Content-Length"), "0");
    EXPECT_EQ(r.headers.at("Access-Control-Max-Age"), "86400");

    // An API reply without its own rate headers gets the en dash in both.
    c.send("GET /api/v1/health HTTP/1.1\r\n\r\n");
    r = parse_reply(c.read_reply());
    EXPECT_EQ(r.headers.at("X-RateLimit-Remaining"), kEnDash);
    EXPECT_EQ(r.headers.at("X-RateLimit-Reset"), kEnDash);

    // A foreign Host is refused with 403; the reply carries the CORS origin but no rate headers.
    c.send("GET /nothing/here.css HTTP/1.1\r\nHost: evil.example\r\n\r\n");
    r = parse_reply(c.read_reply());
    EXPECT_EQ(r.status_line, "HTTP/1.1 403 ERROR");
    EXPECT_EQ(r.body, R"({"status":"error","message":"forbidden host"})");
    EXPECT_EQ(r.headers.count("X-RateLimit-Remaining"), 0u);
    EXPECT_EQ(r.headers.count("Access-Control-Allow-Origin"), 1u);
}

// Thirty-three requests on one connection: replies 1 to 32 say keep-alive, the 33rd says close,
// and then the server closes.
TEST_F(ServerTest, KeepAliveEndsAfterThirtyTwoAnswers) {
    start();
    RawClient c(port);
    for (int i = 1; i <= 33; ++i) {
        ASSERT_TRUE(c.send("GET /index.html HTTP/1.1\r\n\r\n"));
        ParsedReply r = parse_reply(c.read_reply());
        ASSERT_EQ(r.headers["Connection"], i <= 32 ? "keep-alive" : "close") << i;
    }
    EXPECT_TRUE(c.peer_closed(2000));
}

TEST_F(ServerTest, ClientOrSettingAsksForClose) {
    start();
    // Connection values are matched without regard to case, and close anywhere in a list wins over
    // keep-alive.
    for (const char* value : {"Close", "Keep-Alive, close", "CLOSE"}) {
        SCOPED_TRACE(value);
        std::string got = exchange(std::string("GET / HTTP/1.1\r\nConnection: ") + value + "\r\n\r\n");
        EXPECT_EQ(parse_reply(got).headers["Connection"], "close");
    }
    server->stop();
    // With keep-alive off the server answers close even when the client asks to keep the
    // connection; timed_out false shows the server closed it, not the read's time limit.
    start(false);
    RawClient c(port);
    c.send("GET / HTTP/1.1\r\nConnection: keep-alive\r\n\r\n");
    std::string got = c.read_until_close();
    EXPECT_FALSE(c.timed_out());
    EXPECT_EQ(parse_reply(got).headers["Connection"], "close");
}

TEST_F(ServerTest, BodiesAndPipelining) {
    start();
    // 4194305 is one byte over the largest body accepted below, 18446744073709551617 is 2^64+1 and
    // must not wrap to a small length, and 16384 bytes without a blank line overrun the head; each
    // is closed with no reply.
    struct Case {
        const char* name;
        std::string request;
        std::string body;  // echoed as "<size>:<first bytes>"; empty: closed, no bytes
    } cases[] = {
        {"exact-case length", "POST /api/v1/query HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", "5:hello"},
        {"lower-case length", "POST /api/v1/query HTTP/1.1\r\ncontent-length: 5\r\n\r\nhello", "5:hello"},
        {"length over the limit", "POST /api/v1/query HTTP/1.1\r\nContent-Length: 4194305\r\n\r\n", ""},
        {"length without digits", "POST /api/v1/query HTTP/1.1\r\nContent-Length: abc\r\n\r\n", ""},
        {"length past 64 bits", "POST /api/v1/query HTTP/1.1\r\nContent-Length: 18446744073709551617\r\n\r\n", ""},
        {"no blank line in 16384 bytes", "GET / HTTP/1.1\r\nX: " + std::string(16384, 'a'), ""},
        {"empty request line", "\r\n\r\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient client(port);
        client.send(c.request);
        // A kept-alive reply is never followed by a close, so those reads end after 400 ms, under
        // the 500 ms io_wait; cases that should close get 3000 ms, and timed_out false proves the
        // server did the closing.
        std::string got = client.read_until_close(c.body.empty() ? 3000 : 400);
        if (c.body.empty()) {
            EXPECT_EQ(got, "");
            EXPECT_FALSE(client.timed_out());
        } else {
            EXPECT_EQ(parse_reply(got).body, c.body);
        }
    }

    // The largest body is routed whole.
    // Built before connecting: the server allows an idle connection little time.
    const std::string largest = "POST /api/v1/query HTTP/1.1\r\nContent-Length: 4194304\r\n\r\n" + std::string(4194304, 'z');
    RawClient big(port);
    big.send(largest);
    // Worked: the echo is the size, 4194304, then the first 16 'z' bytes.
    EXPECT_EQ(parse_reply(big.read_reply()).body, "4194304:zzzzzzzzzzzzzzzz");

    // Three requests in one packet: each is answered, in order.
    RawClient three(port);
    // Each body's end comes from its own Content-Length, so "x" and "yz" are never read as the
    // start of the next request.
    three.send("GET /index.html HTTP/1.1\r\n\r\nPOST /api/v1/query HTTP/1.1\r\nContent-Length: 1\r\n\r\nx"
               "POST /api/v1/query HTTP/1.1\r\nContent-Length: 2\r\n\r\nyz");
    EXPECT_EQ(parse_reply(three.read_reply()).body, kIndex);
    EXPECT_EQ(parse_reply(three.read_reply()).body, "1:x");
    EXPECT_EQ(parse_reply(three.read_reply()).body, "2:yz");
    // After the pipelined batch the same connection still serves a fresh request.
    EXPECT_TRUE(three.send("GET /index.html HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(parse_reply(three.read_reply()).body, kIndex);
}

TEST_F(ServerTest, SlowAndStalledClientsAreCut) {
    start();
    // Idle: no byte at all.
    {
        RawClient c(port);
        // No byte sent: the server closes without writing anything, well before 3000 ms given
        // head_time of 1000 ms.
        EXPECT_TRUE(c.peer_closed(3000));
        EXPECT_EQ(c.pending(), "");
    }
    // One header byte at a time, each within the wait, never finishing in time.
    {
        RawClient c(port);
        // 45 bytes sent one at a time, up to 100 ms apart, would take about 4.5 s, far past
        // head_time's 1000 ms, though each gap stays under the 500 ms io_wait.
        const std::string request = "GET /index.html HTTP/1.1\r\nHost: localhost\r\n\r\n";
        bool closed = false;
        for (char ch : request) {
            // A failed send means the server already closed the socket.
            if (!c.send(std::string_view(&ch, 1))) break;
            if (c.peer_closed(100)) {
                closed = true;
                break;
            }
        }
        EXPECT_TRUE(closed || c.peer_closed(3000));
        EXPECT_EQ(c.pending(), "");
    }
    // A body that stops arriving.
    {
        RawClient c(port);
        // Content-Length promises 10 bytes but only 3 come, so the body never completes and the
        // server closes without replying.
        c.send("POST /api/v1/query HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc");
        EXPECT_TRUE(c.peer_closed(3000));
        EXPECT_EQ(c.pending(), "");
    }
    // Every cut connection must also leave the server's own count, not only the client's view.
    EXPECT_TRUE(wait_for_connections(0));
    // A body cut short by the client's close is still routed.
    RawClient c(port);
    c.send("POST /api/v1/query HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc");
    ::shutdown(c.fd(), SHUT_WR);
    EXPECT_EQ(parse_reply(c.read_until_close()).body, "3:abc");
}

TEST_F(ServerTest, ConnectionLimitReply) {
    // At most 2 connections at once, with 4 workers.
    start(true, 2, 4);
    RawClient a(port), b(port);
    // Waiting until the server counts both makes sure the third is the one over the limit.
    ASSERT_TRUE(wait_for_connections(2));
    RawClient third(port);
    std::string got = third.read_until_close();
    EXPECT_EQ(got, "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\nServer busy\n");
    EXPECT_EQ(got.size(), 93u);
    a.close();
    b.close();
    // Once both are gone the count falls to zero and a new connection is served again.
    ASSERT_TRUE(wait_for_connections(0));
    EXPECT_EQ(parse_reply(exchange("GET / HTTP/1.1\r\nConnection: close\r\n\r\n")).body, kIndex);
}

TEST_F(ServerTest, ThrowingRouteClosesWithoutReply) {
    // The message holds a newline; the empty reply expected below shows neither it nor any status
    // line reaches the client.
    handler.set_route(2, [](const WebRequest&) -> WebResponse { throw std::runtime_error("boom\nfake line"); });
    start();
    // A keep-alive connection opened before the failure still works after it, so one throwing
    // request does not spoil the others.
    RawClient keep(port);
    keep.send("GET /index.html HTTP/1.1\r\n\r\n");
    EXPECT_EQ(parse_reply(keep.read_reply()).body, kIndex);
    EXPECT_EQ(exchange("GET /api/v1/status HTTP/1.1\r\n\r\n"), "");
    keep.send("GET /index.html HTTP/1.1\r\n\r\n");
    EXPECT_EQ(parse_reply(keep.read_reply()).body, kIndex);
    keep.close();
    EXPECT_TRUE(wait_for_connections(0));
}

TEST_F(ServerTest, RateLimitOverLoopbackForANonExemptClient) {
    // An empty socket table: no row, so this client is nobody's and not exempt.
    root.write("noproc/net/tcp", "header\n");
    proc_root = root.file("noproc");
    start();
    const std::string request = "GET /api/v1/health HTTP/1.1\r\nX-Velmor-Token: " + kToken + "\r\n\r\n";
    // Two connections of 30 each stay under the 32-answer keep-alive cap while using all 60
    // allowed requests.
    for (int i = 0; i < 60; i += 30) {
        RawClient c(port);
        for (int j = 0; j < 30; ++j) {
            c.send(request);
            ASSERT_EQ(parse_reply(c.read_reply()).status_line, "HTTP/1.1 200 OK") << i + j;
        }
    }
    // The 61st request, on a fresh connection, gets 429 with Retry-After and Reset both 60 and
    // none remaining.
    std::string got = exchange(request);
    ParsedReply r = parse_reply(got);
    EXPECT_EQ(r.status_line, "HTTP/1.1 429 ERROR");
    EXPECT_EQ(r.headers["Retry-After"], "60");
    EXPECT_EQ(r.headers["X-RateLimit-Remaining"], "0");
    EXPECT_EQ(r.headers["X-RateLimit-Reset"], "60");
    // Moves the handler's clock 60 s and 1 ns, just past the window, so the next request is let
    // through without sleeping.
    clock.advance_ns(60'000'000'001ULL);
    EXPECT_EQ(parse_reply(exchange(request)).status_line, "HTTP/1.1 200 OK");
    // Without a socket row there is no bypass either.
    EXPECT_EQ(parse_reply(exchange("GET /api/v1/health HTTP/1.1\r\n\r\n")).status_line, "HTTP/1.1 401 ERROR");
}

// Runs one request as another user in a child process; returns the status line.
std::string status_as_user(std::uint16_t port, uid_t uid, gid_t gid, const std::string& request) {
    int pipefd[2];
    if (pipe(pipefd) != 0) return "pipe failed";
    // The child changes to the given group and user, sends one request, and writes the reply's
    // first line to the pipe.
    pid_t child = fork();
    if (child == 0) {
        ::close(pipefd[0]);
        std::string line = "child failed";
        // Group first: once setuid has dropped root, setgid would be refused; if either fails the
        // parent reads "child failed".
        if (setgid(gid) == 0 && setuid(uid) == 0) {
            try {
                RawClient c(port);
                c.send(request);
                std::string reply = c.read_until_close();
                line = reply.substr(0, reply.find("\r\n"));
            } catch (...) {
            }
        }
        (void)!write(pipefd[1], line.data(), line.size());
        // _exit ends the child without running the test process's exit handlers or static
        // destructors, which belong to the parent.
        _exit(0);
    }
    ::close(pipefd[1]);
    // The parent closed its write end, so read sees end of file once the child exits, and the loop
    // gathers the whole line.
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = read(pipefd[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    ::close(pipefd[0]);
    waitpid(child, nullptr, 0);
    return out;
}

TEST_F(ServerTest, BypassOnlyForTheDaemonsOwnUser) {
    start();
    const std::string bare = "GET /api/v1/health HTTP/1.1\r\nConnection: close\r\n\r\n";
    const std::string with_token =
        "GET /api/v1/health HTTP/1.1\r\nConnection: close\r\nX-Velmor-Token: " + kToken + "\r\n\r\n";
    // From the server's own user a bare request passes without any token.
    EXPECT_EQ(parse_reply(exchange(bare)).status_line, "HTTP/1.1 200 OK");
    if (geteuid() != 0) GTEST_SKIP() << "switching to another user needs root";
    passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    // Worked: as nobody, the bare request gets 401 and the one with the token 200, so the bypass
    // depends on who owns the socket, not on loopback alone.
    EXPECT_EQ(status_as_user(port, nobody->pw_uid, nobody->pw_gid, bare), "HTTP/1.1 401 ERROR");
    EXPECT_EQ(status_as_user(port, nobody->pw_uid, nobody->pw_gid, with_token), "HTTP/1.1 200 OK");
}

// A child process that runs `body` as another user. The body is given a
// descriptor that turns readable when finish() is called; what it returns
// comes back from finish().
class AsUser {
public:
    // Both pipes must exist before fork; if either call fails, child_ stays -1 and finish returns
    // "no child".
    AsUser(uid_t uid, const std::function<std::string(int stop_fd)>& body) {
        if (pipe(stop_) != 0 || pipe(result_) != 0) return;
        child_ = fork();
        if (child_ == 0) {
            ::close(stop_[1]);
            ::close(result_[0]);
            std::string out = "child failed";
            // The uid is used as the group id as well.
            if (setgid(uid) == 0 && setuid(uid) == 0) {
                try {
                    // The body gets stop_'s read end, which reaches end of file once the parent
                    // closes the write end in finish.
                    out = body(stop_[0]);
                } catch (...) {
                }
            }
            (void)!write(result_[1], out.data(), out.size());
            _exit(0);
        }
        ::close(stop_[0]);
        ::close(result_[1]);
    }
    // A child still running when the object goes out of scope is stopped and reaped here.
    ~AsUser() { finish(); }

    // Closing stop_[1] signals the child; reading result_ to end of file waits for its answer and
    // exit. child_ then becomes 0, so a second call returns "no child", not the text.
    std::string finish() {
        if (child_ <= 0) return "no child";
        ::close(stop_[1]);
        char buf[256];
        ssize_t n;
        while ((n = read(result_[0], buf, sizeof buf)) > 0) out_.append(buf, static_cast<std::size_t>(n));
        ::close(result_[0]);
        waitpid(child_, nullptr, 0);
        child_ = 0;
        return out_;
    }

private:
    int stop_[2] = {-1, -1};
    int result_[2] = {-1, -1};
    // -1 before fork or when it could not run, 0 in the child and after finish, otherwise the
    // child's pid.
    pid_t child_ = -1;
    std::string out_;
};

constexpr uid_t kNobody = 65534;

TEST_F(ServerTest, AnotherUsersIdleConnectionsLeaveTheDoorOpen) {
    if (geteuid() != 0) GTEST_SKIP() << "switching to another user needs root";
    ServerLimits limits = short_limits();
    // Long enough that no idle connection is cut while the test runs.
    limits.io_wait = std::chrono::milliseconds(5000);
    limits.head_time = std::chrono::milliseconds(5000);
    start(true, 48, 4, limits);
    // Copied into a local so the lambda, which runs in the forked child, captures the port by
    // value.
    const std::uint16_t p = port;
    // 48 connections that never send a byte, renewed twice a second.
    AsUser holder(kNobody, [p](int stop) {
        int busy = 0;
        std::vector<std::unique_ptr<RawClient>> held;
        for (;;) {
            std::vector<std::unique_ptr<RawClient>> fresh;
            for (int i = 0; i < 48; ++i) {
                try {
                    fresh.push_back(std::make_unique<RawClient>(p));
                } catch (const std::exception&) {
                }
            }
            held = std::move(fresh);
            pollfd wait{stop, POLLIN, 0};
            // poll returns a positive count once finish has closed the write end.
            const bool stopping = ::poll(&wait, 1, 500) > 0;
            for (auto& c : held) {
                char buf[16];
                // A non-blocking read; a held connection whose first 12 bytes are "HTTP/1.1 503"
                // was turned away by the limit.
                if (::recv(c->fd(), buf, sizeof buf, MSG_DONTWAIT) > 0 && std::string_view(buf, 12) == "HTTP/1.1 503") ++busy;
            }
            if (stopping) return "busy=" + std::to_string(busy);
        }
    });
    // Waits up to 3 s for the other user's connections to reach 16.
    for (int i = 0; i < 300 && server->connection_count() < 16; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GE(server->connection_count(), 16);

    // Our side: kept reuses one keep-alive connection across rounds while fresh opens a new one
    // each round; both must be served while the other user holds its share.
    RawClient kept(port);
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        RawClient fresh(port);
        fresh.send("GET /index.html HTTP/1.1\r\n\r\n");
        EXPECT_EQ(parse_reply(fresh.read_reply(2000)).body, kIndex);
        kept.send("GET /index.html HTTP/1.1\r\n\r\n");
        EXPECT_EQ(parse_reply(kept.read_reply(2000)).body, kIndex);
        // Sixteen places for the other user, and ours.
        EXPECT_LE(server->connection_count(), 18);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    std::string result = holder.finish();
    ASSERT_EQ(result.rfind("busy=", 0), 0u) << result;
    EXPECT_GT(std::stoi(result.substr(5)), 0);  // the other user's seventeenth and later were turned away
}

TEST_F(ServerTest, BodiesAreReadOnlyForAdmittedRoutesThatTakeThem) {
    // With the bypass off, a loopback request without the token gets 401.
    handler.auth_localhost_bypass = false;
    start();
    const std::string token = "X-Velmor-Token: " + kToken + "\r\n";
    // Refused on its head: answered before the body has come, then closed.
    for (const std::string& extra : {std::string(), "Host: evil.example\r\n" + token}) {
        SCOPED_TRACE(extra);
        RawClient c(port);
        // The head declares 4194304 bytes but only 1000 follow; the 401 or 403 comes without
        // waiting for the rest, says close, and the connection is then closed.
        c.send("POST /api/v1/query HTTP/1.1\r\n" + extra + "Content-Length: 4194304\r\n\r\n" + std::string(1000, 'z'));
        ParsedReply r = parse_reply(c.read_reply(1500));
        EXPECT_EQ(r.status_line, extra.empty() ? "HTTP/1.1 401 ERROR" : "HTTP/1.1 403 ERROR");
        EXPECT_EQ(r.headers["Connection"], "close");
        EXPECT_TRUE(c.peer_closed(2000));
    }
    // A refused request whose small body is all here leaves the connection usable.
    {
        RawClient c(port);
        // All 5 body bytes arrive with the head, so after the 401 the connection stays open and
        // the next request on it, carrying the token, is served.
        c.send("POST /api/v1/query HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello");
        ParsedReply r = parse_reply(c.read_reply());
        EXPECT_EQ(r.status_line, "HTTP/1.1 401 ERROR");
        EXPECT_EQ(r.headers["Connection"], "keep-alive");
        c.send("POST /api/v1/query HTTP/1.1\r\n" + token + "Content-Length: 5\r\n\r\nhello");
        EXPECT_EQ(parse_reply(c.read_reply()).body, "5:hello");
    }
    // A route that reads no body is served without it; the unread rest ends
    // the connection, and is never taken for a request.
    {
        RawClient c(port);
        // The bytes after the head look like a request but lie inside the declared 100000-byte
        // body; an empty pending buffer shows they drew no reply.
        c.send("GET /index.html HTTP/1.1\r\nContent-Length: 100000\r\n\r\nGET /api/v1/x HTTP/1.1\r\n\r\n");
        ParsedReply r = parse_reply(c.read_reply(1500));
        EXPECT_EQ(r.body, kIndex);
        EXPECT_EQ(r.headers["Connection"], "close");
        EXPECT_TRUE(c.peer_closed(2000));
        EXPECT_EQ(c.pending(), "");
    }
    EXPECT_TRUE(wait_for_connections(0));
}

TEST_F(ServerTest, AmbiguousFramingIsRefused) {
    start();
    // Cases: a lower-case host or origin is checked like the usual spelling and refused with 403,
    // keeping the connection; two Host lines, or two Content-Length lines differing only in case,
    // give 400 and close; chunked coding gives 501 and close, so the request inside it is never
    // served; identity coding with a length is accepted.
    struct Case {
        const char* name;
        std::string request;
        const char* status_line;
        const char* body;
        bool closes;
    } cases[] = {
        {"lower-case host", "GET /index.html HTTP/1.1\r\nhost: evil.example\r\n\r\n", "HTTP/1.1 403 ERROR",
         R"({"status":"error","message":"forbidden host"})", false},
        {"lower-case origin",
         "POST /api/v1/query HTTP/1.1\r\norigin: http://evil.example\r\nContent-Length: 2\r\n\r\nhi",
         "HTTP/1.1 403 ERROR", R"({"status":"error","message":"cross-origin request rejected"})", false},
        {"two hosts", "GET /index.html HTTP/1.1\r\nHost: localhost\r\nhost: evil.example\r\n\r\n",
         "HTTP/1.1 400 ERROR", "Bad request\n", true},
        {"two lengths",
         "POST /api/v1/query HTTP/1.1\r\nContent-Length: 2\r\nContent-length: 30\r\n\r\nhiGET /index.html HTTP/1.1\r\n\r\n",
         "HTTP/1.1 400 ERROR", "Bad request\n", true},
        {"chunked body holding a request",
         "POST /api/v1/query HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nGET /index.html HTTP/1.1\r\n\r\n",
         "HTTP/1.1 501 ERROR", "Transfer-Encoding not supported\n", true},
        {"identity coding", "POST /api/v1/query HTTP/1.1\r\nTransfer-Encoding: identity\r\nContent-Length: 2\r\n\r\nhi",
         "HTTP/1.1 200 OK", "2:hi", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient client(port);
        client.send(c.request);
        // Closing cases read to the close, 2000 ms at most; the rest read a single reply.
        std::string got = c.closes ? client.read_until_close(2000) : client.read_reply(2000);
        ParsedReply r = parse_reply(got);
        EXPECT_EQ(r.status_line, c.status_line);
        EXPECT_EQ(r.body, c.body);
        if (c.closes) {
            EXPECT_FALSE(client.timed_out());
            EXPECT_EQ(r.headers["Connection"], "close");
        } else {
            EXPECT_EQ(r.headers["Connection"], "keep-alive");
        }
    }
}

TEST_F(ServerTest, AnotherUserCannotSpendOurRateLimit) {
    if (geteuid() != 0) GTEST_SKIP() << "switching to another user needs root";
    handler.auth_localhost_bypass = false;  // the daemon's user is counted too
    start();
    const std::string request = "GET /api/v1/health HTTP/1.1\r\nX-Velmor-Token: " + kToken + "\r\n\r\n";
    const std::uint16_t p = port;
    // The other user sends 61 requests over connections of 30, 30 and 1; its 61st must be 429.
    AsUser other(kNobody, [p, request](int) {
        std::string last;
        for (int i = 0; i < 61; i += 30) {
            RawClient c(p);
            for (int j = 0; j < 30 && i + j < 61; ++j) {
                c.send(request);
                last = parse_reply(c.read_reply()).status_line;
            }
        }
        return last;
    });
    EXPECT_EQ(other.finish(), "HTTP/1.1 429 ERROR");
    // Our own count is kept apart from theirs, so our request still gets 200.
    EXPECT_EQ(parse_reply(exchange(request)).status_line, "HTTP/1.1 200 OK");
}

TEST_F(ServerTest, StreamSlotsAndStop) {
    start();
    std::vector<std::unique_ptr<RawClient>> streams;
    // Each of the four streams gets only the event-stream head before the fifth is tried.
    for (int i = 0; i < 4; ++i) {
        streams.push_back(std::make_unique<RawClient>(port));
        streams.back()->send("GET /api/v1/stream HTTP/1.1\r\n\r\n");
        std::string head = streams.back()->read_reply();
        ASSERT_EQ(head,
                  "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
                  "Connection: keep-alive\r\n\r\n");
    }
    RawClient fifth(port);
    fifth.send("GET /api/v1/stream HTTP/1.1\r\n\r\n");
    std::string refused = fifth.read_until_close();
    EXPECT_EQ(refused,
              "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\nToo many SSE clients\n");
    // Worked size: 34 + 26 + 19 + 2 header bytes, plus 21 for "Too many SSE clients\n", make 102.
    EXPECT_EQ(refused.size(), 102u);
    // The refused fifth is not counted.
    EXPECT_EQ(server->stream_count(), 4);

    // A stream whose client stopped reading must not keep stop() waiting.
    server->stop();
    // When stop returns no stream is counted, and every stream client sees the close within 2 s.
    EXPECT_EQ(server->stream_count(), 0);
    for (auto& s : streams) EXPECT_TRUE(s->peer_closed(2000));
}

TEST_F(ServerTest, BindFailures) {
    // Neither the IPv6 loopback literal nor a host name starts the server; is_running just stays
    // false.
    Server v6(handler, "::1", 0, root.file("web"), 1, 4, true);
    v6.start();
    EXPECT_FALSE(v6.is_running());
    Server name(handler, "localhost", 0, root.file("web"), 1, 4, true);
    name.start();
    EXPECT_FALSE(name.is_running());
    start();
    // Binding the exact port the fixture's server already holds fails.
    Server taken(handler, "127.0.0.1", port, root.file("web"), 1, 4, true);
    taken.start();
    EXPECT_FALSE(taken.is_running());
}

}  // namespace
}  // namespace velmor::web
