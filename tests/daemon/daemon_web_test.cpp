// The web server inside the real daemon (`velmord -s`) on a free loopback port:
// its start-up lines, its threads, the query route answering as the socket does,
// state-changing commands kept off HTTP, the event stream in curl and in a
// browser, and the orderly stop. One daemon serves every test but the stop's
// own checks, which end it.

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "daemon_fixture.h"
#include "web_daemon.h"
#include "ipc/ipc_fixture.h"
#include "web/raw_client.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using velmor::testing::ChildResult;
using velmor::testing::read_file;
using velmor::testing::TempDir;
using velmor::testing::VelmordRunner;
using velmor::testing::wait_until;
using velmor::testing::daemon::contains;
using velmor::testing::daemon::in_order;
using velmor::testing::daemon::command_output;
using velmor::testing::daemon::WebDaemon;
using velmor::web::testing::RawClient;

constexpr int kWorkers = WebDaemon::kWorkers;

// Closes only once it has shown an edge line among at least three messages, so
// the dump cannot catch a moment with nothing but graph summaries.
const char* const kStreamPage = R"(<!DOCTYPE html><html><body><ol id="log"></ol><script>
const source = new EventSource('/api/v1/stream');
let count = 0, edges = 0;
source.onmessage = (event) => {
  const item = document.createElement('li');
  item.textContent = event.data;
  document.getElementById('log').appendChild(item);
  ++count;
  if (event.data.startsWith('{"type":"edge_add"')) ++edges;
  if ((count >= 3 && edges > 0) || count >= 12) source.close();
};
</script></body></html>)";

// Whether a new listener can take the port (SO_REUSEADDR: only a listener, not
// the closed connections' TIME_WAIT, holds it then).
bool port_is_free(std::uint16_t port) {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(s, 1) == 0;
    ::close(s);
    return ok;
}

std::string find_chromium() {
    for (const char* path : {"/usr/bin/chromium", "/usr/bin/chromium-browser"}) {
        if (::access(path, X_OK) == 0) return path;
    }
    return {};
}

class DaemonWeb : public ::testing::Test {
protected:
    static void TearDownTestSuite() { shared_.reset(); }

    // Started on first use, so any single test can run alone.
    static WebDaemon& daemon() {
        if (!shared_) shared_ = std::make_unique<WebDaemon>("", WebDaemon::Files{{"stream.html", kStreamPage}});
        return *shared_;
    }

    void SetUp() override { ASSERT_TRUE(daemon().running()) << daemon().output(); }

    std::string curl(const std::string& args) {
        // -q: no curlrc; HOME points at the test's own folder all the same.
        return command_output("HOME=" + daemon().scratch().path().string() + " curl -q -s --max-time 15 " + args);
    }
    std::string post_query(const std::string& body) {
        return curl("-X POST -H 'Content-Type: application/json' --data-binary '" + body + "' " +
                    daemon().url("/api/v1/query"));
    }
    json socket_answer(const std::string& text) {
        return velmor::testing::parse_reply(velmor::testing::round_trip(daemon().socket_path(), text + "\n"));
    }

    static std::unique_ptr<WebDaemon> shared_;
};

std::unique_ptr<WebDaemon> DaemonWeb::shared_;

TEST_F(DaemonWeb, LogsItsAddressBeforeAllServicesStarted) {
    const std::string where = "http://127.0.0.1:" + std::to_string(daemon().port());
    std::string missing;
    EXPECT_TRUE(in_order(daemon().output(),
                         {"[INFO] [IpcServer] Listening on ", "[INFO] [Web] Listening on " + where + "\n",
                          "[INFO] [Daemon] Web UI: " + where + "\n",
                          "[INFO] [Daemon] All services started. Press Ctrl+C to terminate."},
                         &missing))
        << "missing or out of order: " << missing << "\n"
        << daemon().output();
}

// The accept thread is the one task blocked in accept4 on the listening socket.
TEST_F(DaemonWeb, OneThreadAcceptsOnTheListener) {
    const std::string pid = std::to_string(daemon().pid());
    // The listener's inode from its LISTEN row, then its descriptor number in the daemon.
    char port_hex[8];
    std::snprintf(port_hex, sizeof port_hex, "%04X", daemon().port());
    std::string inode;
    {
        std::ifstream tcp("/proc/net/tcp");
        std::string line;
        std::getline(tcp, line);
        while (std::getline(tcp, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, node;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> node;
            if (local == std::string("0100007F:") + port_hex && state == "0A") inode = node;
        }
    }
    ASSERT_FALSE(inode.empty()) << "no listener row";
    int listener = -1;
    for (const auto& entry : fs::directory_iterator("/proc/" + pid + "/fd")) {
        std::error_code ec;
        if (fs::read_symlink(entry.path(), ec).string() == "socket:[" + inode + "]") {
            listener = std::stoi(entry.path().filename().string());
        }
    }
    ASSERT_GE(listener, 0);

    // Between two connections the thread is briefly elsewhere: look again until it waits.
    std::ostringstream accept_call;
    accept_call << "288 0x" << std::hex << listener << " ";
    int accepting = 0;
    wait_until([&] {
        accepting = 0;
        for (const auto& task : fs::directory_iterator("/proc/" + pid + "/task")) {
            if (read_file((task.path() / "syscall").string()).rfind(accept_call.str(), 0) == 0) ++accepting;
        }
        return accepting == 1;
    }, std::chrono::seconds(5));
    EXPECT_EQ(accepting, 1);
}

// Idle kept-alive connections hold no worker: with as many of them open as
// there are workers, another client is answered at once and none is cut.
TEST_F(DaemonWeb, IdleKeptAliveConnectionsHoldNoWorker) {
    const std::string request = "GET /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    std::vector<std::unique_ptr<RawClient>> held;
    for (int i = 0; i < kWorkers; ++i) {
        held.push_back(std::make_unique<RawClient>(daemon().port()));
        ASSERT_TRUE(held.back()->send(request));
        const std::string reply = held.back()->read_reply(10000);
        ASSERT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << i << ": " << reply;
        ASSERT_TRUE(contains(reply, "Connection: keep-alive\r\n")) << reply;
    }
    RawClient extra(daemon().port());
    ASSERT_TRUE(extra.send(request));
    // Well inside the 5 s idle close, so the answer cannot have waited for one.
    const std::string reply = extra.read_reply(3000);
    ASSERT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
    for (std::size_t i = 0; i < held.size(); ++i) {
        ASSERT_FALSE(held[i]->peer_closed(20)) << i;
        ASSERT_TRUE(held[i]->send(request)) << i;
        EXPECT_TRUE(held[i]->read_reply(10000).starts_with("HTTP/1.1 200 OK\r\n")) << i;
    }
}

// The query route gives what the socket gives for the same text. Members that
// changed between two socket answers taken around the HTTP one (uptime,
// counters, a growing chain) are compared by kind only.
void stable_differences(const json& before, const json& got, const json& after, const std::string& path,
                        std::vector<std::string>& out) {
    if (before == after) {
        if (got != before) out.push_back(path + ": " + got.dump() + " != " + before.dump());
        return;
    }
    if (got.type() != before.type() || before.type() != after.type()) {
        out.push_back(path + ": kind of " + got.dump());
        return;
    }
    if (before.is_object()) {
        for (const auto& [key, value] : before.items()) {
            if (!after.contains(key)) continue;
            if (!got.contains(key)) {
                out.push_back(path + "." + key + " missing");
                continue;
            }
            stable_differences(value, got[key], after[key], path + "." + key, out);
        }
        for (const auto& [key, value] : got.items()) {
            if (!before.contains(key) && !after.contains(key)) out.push_back(path + "." + key + " unexpected");
        }
    } else if (before.is_array() && before.size() == after.size() && got.size() == before.size()) {
        for (std::size_t i = 0; i < before.size(); ++i) {
            stable_differences(before[i], got[i], after[i], path + "[" + std::to_string(i) + "]", out);
        }
    }
}

TEST_F(DaemonWeb, QueryRouteAnswersAsTheSocketDoes) {
    struct Case {
        const char* body;
        const char* text;
        const char* cmd;
    };
    const Case cases[] = {
        {R"({"cmd":"SHOW_INFO"})", "SHOW INFO", "SHOW_INFO"},
        {R"({"cmd":"WHY","target":"pid=3201"})", "WHY pid=3201", "WHY"},
        {R"({"cmd":"WHY","target":"pid=3201","window_secs":300})", "WHY pid=3201 WINDOW=300", "WHY"},
    };
    // The simulation's "chrome" is pid 3201, but a scripted pid that a live
    // process holds takes that process's name, so the target is named by pid:
    // the answer then does not depend on which pids this machine has in use.
    // The simulation plants it a moment after the start line.
    ASSERT_TRUE(wait_until([&] { return socket_answer("WHY pid=3201").value("status", "") == "ok"; },
                           std::chrono::seconds(10)));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<std::string> differences;
        // A value may move and come back between the three answers (a rate on a
        // loaded machine); look again until one round holds still.
        for (int attempt = 0; attempt < 10; ++attempt) {
            const json before = socket_answer(c.text);
            const std::string body = post_query(c.body);
            const json after = socket_answer(c.text);
            ASSERT_TRUE(json::accept(body)) << body;
            const json got = json::parse(body);
            EXPECT_EQ(got.value("status", ""), "ok") << body;
            EXPECT_EQ(got.value("cmd", ""), c.cmd) << body;
            differences.clear();
            stable_differences(before, got, after, "", differences);
            if (differences.empty()) break;
        }
        for (const auto& d : differences) ADD_FAILURE() << d;
    }
}

TEST_F(DaemonWeb, StateChangingCommandsStayOnTheSocket) {
    const std::string mode = socket_answer("SHOW INFO")["daemon_status"].value("operational_mode", "");
    ASSERT_FALSE(mode.empty());
    const char* bodies[] = {
        R"({"cmd":"SET MODE","target":"quiet"})",
        R"({"cmd":"SET MODE","target":"investigate"})",
        R"({"cmd":"SNAPSHOT"})",
        R"({"cmd":"INVESTIGATE","target":"chrome"})",
        R"({"cmd":"FEEDBACK","target":"CORRECT FOR chrome"})",
        R"({"cmd":"FEEDBACK","target":"RECOMMENDATION a1 accepted"})",
    };
    for (const char* body : bodies) {
        EXPECT_EQ(post_query(body), "{\"status\":\"error\",\"message\":\"command not allowed over HTTP \xE2\x80\x94 use IPC\"}")
            << body;
    }
    EXPECT_EQ(socket_answer("SHOW INFO")["daemon_status"].value("operational_mode", ""), mode);
    const std::string over_http = post_query(R"({"cmd":"SHOW_INFO"})");
    ASSERT_TRUE(json::accept(over_http)) << over_http;
    EXPECT_EQ(json::parse(over_http)["daemon_status"].value("operational_mode", ""), mode);
}

// curl -N: a message at once, then one per 500 ms period. In four seconds that is
// about nine; a loaded machine gives fewer, never more.
TEST_F(DaemonWeb, StreamPacesItsLinesForCurl) {
    const std::string out = curl("-N --max-time 4 " + daemon().url("/api/v1/stream"));
    std::istringstream lines(out);
    std::string line;
    int messages = 0;
    while (std::getline(lines, line)) {
        if (line.empty()) continue;
        ASSERT_TRUE(line.starts_with("data: {\"type\":\"")) << line;
        ASSERT_TRUE(json::accept(line.substr(6))) << line;
        ++messages;
    }
    EXPECT_GE(messages, 3) << out;
    EXPECT_LE(messages, 10) << out;
}

TEST_F(DaemonWeb, BrowserEventSourceShowsTheSimulationsEdges) {
    const std::string chromium = find_chromium();
    if (chromium.empty()) GTEST_SKIP() << "chromium is not installed";
    const std::string home = daemon().scratch().path().string();
    const std::string dom = command_output("HOME=" + home + " timeout 60 " + chromium +
                                           " --headless=new --no-sandbox --disable-gpu --virtual-time-budget=3000"
                                           " --user-data-dir=" + home + "/chromium --dump-dom " +
                                           daemon().url("/stream.html"));
    // Edge lines name the simulated processes once the graph knows them.
    EXPECT_TRUE(contains(dom, "<li>{\"type\":\"edge_add\",\"edge_id\":")) << dom;
    bool named = false;
    for (const char* name : {"dropbox", "antivirus", "gpu-process", "chrome"}) {
        named = named || contains(dom, std::string("_name\":\"") + name + "\"");
    }
    EXPECT_TRUE(named) << dom;
}

// Streams do not hold workers: four run on their own threads and a fifth is
// refused. Defined after the other stream tests, whose streams end within a
// period or two of their clients leaving.
TEST_F(DaemonWeb, ServesFourStreamsAndRefusesAFifth) {
    const std::string request = "GET /api/v1/stream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    std::vector<std::unique_ptr<RawClient>> streams;
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(wait_until([&] {
            auto client = std::make_unique<RawClient>(daemon().port());
            if (!client->send(request)) return false;
            wait_until([&] { return contains(client->pending(), "data: ") || client->peer_closed(50); },
                       std::chrono::seconds(5));
            if (!client->pending().starts_with("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n")) return false;
            streams.push_back(std::move(client));
            return true;
        }, std::chrono::seconds(10))) << "stream " << i;
    }
    RawClient fifth(daemon().port());
    ASSERT_TRUE(fifth.send(request));
    const std::string refusal = fifth.read_until_close(5000);
    EXPECT_FALSE(fifth.timed_out());
    EXPECT_EQ(refusal,
              "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n"
              "Too many SSE clients\n");
    EXPECT_EQ(refusal.size(), 102u);
    // A worker is free again at once: the refused stream did not keep it.
    RawClient page(daemon().port());
    ASSERT_TRUE(page.send("GET /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
    EXPECT_TRUE(page.read_reply(10000).starts_with("HTTP/1.1 200 OK\r\n"));
}

// A stream client and an idle keep-alive client still connected do not keep
// the daemon from stopping; the port is free once it has.
TEST_F(DaemonWeb, StopsOnSigtermAndReleasesThePort) {
    // Streams of earlier tests may take a period or two to end and free their slots.
    std::unique_ptr<RawClient> stream;
    ASSERT_TRUE(wait_until([&] {
        stream = std::make_unique<RawClient>(daemon().port());
        if (!stream->send("GET /api/v1/stream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")) return false;
        wait_until([&] { return contains(stream->pending(), "data: ") || stream->peer_closed(50); },
                   std::chrono::seconds(5));
        return stream->pending().starts_with("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n");
    }, std::chrono::seconds(10))) << stream->pending();
    RawClient idle(daemon().port());
    ASSERT_TRUE(idle.send("GET /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    ASSERT_TRUE(idle.read_reply(10000).starts_with("HTTP/1.1 200 OK\r\n"));

    // This test ends the shared daemon; a later test starts another.
    std::unique_ptr<WebDaemon> ending = std::move(shared_);
    const std::uint16_t port = ending->port();
    const ChildResult& result = ending->stop();
    ASSERT_TRUE(result.exited) << result.out;
    EXPECT_EQ(result.status, 0) << result.out;
    std::string missing;
    EXPECT_TRUE(in_order(result.out,
                         {"[INFO] [Daemon] Stopping graph builder...", "[INFO] [Daemon] Stopping web server...",
                          "[INFO] [Daemon] Stopping IPC server...", "[INFO] [Daemon] Shutdown complete."},
                         &missing))
        << "missing or out of order: " << missing << "\n"
        << result.out;
    EXPECT_TRUE(stream->peer_closed(1000));
    EXPECT_TRUE(idle.peer_closed(1000));
    EXPECT_TRUE(port_is_free(port));
}

// The handler takes the bypass switch and the allowed origin from the
// configuration: with the bypass off even the daemon's own user needs the token
// stored in its home, and replies name the configured origin.
TEST(DaemonWebConfig, BypassSwitchAndOriginFollowTheConfiguration) {
    WebDaemon daemon("auth_localhost_bypass=false\ncors_origin=http://app.example\n");
    ASSERT_TRUE(daemon.running()) << daemon.output();
    std::string token = read_file(daemon.home_file(".velmor/api.token"));
    while (!token.empty() && std::isspace(static_cast<unsigned char>(token.back()))) token.pop_back();
    ASSERT_FALSE(token.empty());

    const std::string body = R"({"cmd":"SHOW_INFO"})";
    struct Case {
        const char* name;
        std::string headers;
        const char* status_line;
        const char* body_start;
    };
    const Case cases[] = {
        {"no token", "", "HTTP/1.1 401 ERROR", R"({"status":"error","message":"unauthorized"})"},
        {"stored token", "X-Velmor-Token: " + token + "\r\n", "HTTP/1.1 200 OK", R"({"status":"ok","cmd":"SHOW_INFO",)"},
        {"configured origin with token", "Origin: http://app.example\r\nAuthorization: Bearer " + token + "\r\n",
         "HTTP/1.1 200 OK", R"({"status":"ok","cmd":"SHOW_INFO",)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient client(daemon.port());
        ASSERT_TRUE(client.send("POST /api/v1/query HTTP/1.1\r\nHost: 127.0.0.1\r\n" + c.headers +
                                "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
        const auto reply = velmor::web::testing::parse_reply(client.read_reply(10000));
        EXPECT_EQ(reply.status_line, c.status_line);
        EXPECT_TRUE(reply.body.starts_with(c.body_start)) << reply.body;
        EXPECT_EQ(reply.headers.count("Access-Control-Allow-Origin") ? reply.headers.at("Access-Control-Allow-Origin")
                                                                    : "",
                  "http://app.example");
    }
    const ChildResult& result = daemon.stop();
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.status, 0);
}

}  // namespace
