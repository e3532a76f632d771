// Accept thread, connection tasks on the pool, reply framing and orderly stop.

#include "web/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <exception>
#include <string_view>

#include "logging/logging.h"
#include "platform/tcp_socket_owner.h"
#include "util/json_escape.h"
#include "web/http_request_parser.h"
#include "web/socket_io.h"
#include "web/web_handler.h"

namespace velmor::web {

namespace {

constexpr const char* kComponent = "Web";
constexpr std::string_view kBusyReply =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\nServer busy\n";
constexpr std::string_view kTooManyStreamsReply =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\nToo many SSE clients\n";
constexpr const char* kEnDash = "\xE2\x80\x93";

using Clock = std::chrono::steady_clock;

int ms_until(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

bool wants_close(const WebRequest& request) {
    const std::string* value = request.header("Connection");
    if (!value) return false;
    std::string lower = *value;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    return lower.find("close") != std::string::npos;
}

}  // namespace

std::string frame_response(const WebResponse& response, bool keep_alive) {
    std::string out;
    out.reserve(128 + response.body.size());
    out += "HTTP/1.1 ";
    out += std::to_string(response.status);
    out += response.status == 200 ? " OK\r\n" : " ERROR\r\n";
    out += "Content-Type: " + response.content_type + "\r\n";
    out += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
    for (const auto& [name, value] : response.headers) out += name + ": " + value + "\r\n";
    out += keep_alive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
    out += response.body;
    return out;
}

Server::Server(WebHandler& handler, std::string bind_address, std::uint16_t port, std::string web_root,
               std::uint64_t pool_workers, std::uint64_t max_concurrent, bool keep_alive)
    : pool_workers(pool_workers),
      max_concurrent(max_concurrent),
      bind_address(std::move(bind_address)),
      port(port),
      web_root(std::move(web_root)),
      keep_alive(keep_alive),
      handler(handler),
      pool(pool_workers),
      gate_{running, active_streams, limits_.stream_period, limits_.io_wait, {}, {}, {}, {}, 0} {}

Server::~Server() {
    stop();
    pool.shutdown();
}

void Server::start() {
    std::lock_guard lifecycle(stop_mutex_);
    if (running.exchange(true)) return;
    gate_.period = limits_.stream_period;
    gate_.write_wait = limits_.io_wait;
    const std::string where = bind_address + ":" + std::to_string(port);

    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        Logger::log(LogLevel::ERROR, kComponent, "Failed to create socket");
        running = false;
        return;
    }
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    if (::inet_pton(AF_INET, bind_address.c_str(), &addr.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        Logger::log(LogLevel::ERROR, kComponent, "Failed to bind " + util::log_safe(where));
        ::close(fd);
        listen_fd = -1;
        running = false;
        return;
    }
    if (::listen(fd, 32) != 0) {
        Logger::log(LogLevel::ERROR, kComponent, "Failed to listen");
        ::close(fd);
        listen_fd = -1;
        running = false;
        return;
    }
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
    bound_port_ = ntohs(bound.sin_port);
    listen_fd = fd;
    Logger::log(LogLevel::INFO, kComponent, "Listening on http://" + bind_address + ":" + std::to_string(port));
    accept_thread = std::thread([this, fd] { accept_loop(fd); });
}

void Server::stop() {
    std::lock_guard lifecycle(stop_mutex_);
    if (!running.exchange(false)) return;
    // Shutting the listener down makes the blocked accept fail; it is closed
    // only after the accept thread has left, so its number cannot be reused
    // under that thread.
    if (listen_fd != -1) ::shutdown(listen_fd, SHUT_RDWR);
    if (accept_thread.joinable()) accept_thread.join();
    if (listen_fd != -1) {
        ::close(listen_fd);
        listen_fd = -1;
    }

    // Stream threads use the handler and this server: wake them, cut their
    // sockets so no write keeps them, and wait for them to leave.
    {
        std::unique_lock lock(gate_.mutex);
        for (int fd : gate_.sockets) ::shutdown(fd, SHUT_RDWR);
        gate_.wake.notify_all();
        gate_.wake.wait_for(lock, limits_.stream_stop_wait, [this] { return active_streams.load() == 0; });
    }

    for (int i = 0; i < 100 && active_connections.load() > 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    pool.shutdown();
}

void Server::accept_loop(int listener) {
    auto last_error_log = Clock::time_point{};
    while (running.load()) {
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
        if (fd < 0) {
            if (!running.load()) break;
            // Out of descriptors would otherwise spin and fill the log.
            if (Clock::now() - last_error_log >= std::chrono::seconds(1)) {
                Logger::log(LogLevel::ERROR, kComponent, "Accept error");
                last_error_log = Clock::now();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        if (active_connections.load() >= static_cast<std::int32_t>(max_concurrent)) {
            ::send(fd, kBusyReply.data(), kBusyReply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            ::close(fd);
            continue;
        }
        char text[INET_ADDRSTRLEN];
        std::string client_ip = ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text) ? text : "unknown";
        ++active_connections;
        try {
            pool.submit([this, fd, client_ip] { serve_connection(fd, client_ip); });
        } catch (const std::exception&) {
            ::close(fd);
            --active_connections;
        }
    }
}

bool Server::peer_is_owner(int fd) const {
    sockaddr_in ours{}, theirs{};
    socklen_t a = sizeof ours, b = sizeof theirs;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ours), &a) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&theirs), &b) != 0) {
        return false;
    }
    // The client's own socket: its end is the peer address, its peer is us.
    auto uid = platform::tcp_socket_owner(proc_root_, theirs.sin_addr, ntohs(theirs.sin_port), ours.sin_addr,
                                          ntohs(ours.sin_port));
    return uid && *uid == ::geteuid();
}

void Server::serve_connection(int fd, const std::string& client_ip) {
    bool handed_off = false;
    try {
        if (!running.load()) {
            ::close(fd);
            --active_connections;
            return;
        }
        const bool owner = detail::is_local_ip(client_ip) && peer_is_owner(fd);
        const int io_wait = static_cast<int>(limits_.io_wait.count());
        char buf[RequestParser::kBodyReadSize];
        for (std::uint32_t answered = 0;; ++answered) {
            RequestParser parser;
            Clock::time_point deadline = Clock::time_point::max();
            bool closed = false;
            while (parser.state() == RequestParser::State::need_more) {
                int wait = deadline == Clock::time_point::max() ? io_wait : std::min(io_wait, ms_until(deadline));
                if (!wait_readable(fd, wait)) {
                    closed = true;
                    break;
                }
                ssize_t n = ::recv(fd, buf, parser.wanted(), 0);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) {
                    parser.end_of_input();
                    break;
                }
                if (!parser.started()) deadline = Clock::now() + limits_.request_time;
                parser.feed(std::string_view(buf, static_cast<std::size_t>(n)));
            }
            if (closed || parser.state() != RequestParser::State::ready) break;

            WebRequest request = parser.take_request();
            request.client_ip = client_ip;
            request.client_is_owner = owner;
            WebResponse response = handler.handle_request(request);

            response.headers["Access-Control-Allow-Origin"] = handler.cors_origin;
            response.headers["Access-Control-Allow-Methods"] = "GET, POST, OPTIONS";
            response.headers["Access-Control-Allow-Headers"] = "Content-Type, Authorization, X-Velmor-Token";
            if (!response.headers.count("X-RateLimit-Remaining") && request.path.size() > 4 &&
                request.path.compare(0, 5, "/api/") == 0) {
                response.headers["X-RateLimit-Remaining"] = kEnDash;
                response.headers["X-RateLimit-Reset"] = kEnDash;
            }

            if (response.is_stream) {
                // Counted and registered under the gate's lock after testing
                // running, so stop() either sees this stream or it never starts.
                std::lock_guard lock(gate_.mutex);
                if (!running.load()) break;
                if (active_streams.load() >= kMaxStreams) {
                    send_all(fd, kTooManyStreamsReply, io_wait);
                    break;
                }
                ++active_streams;
                gate_.sockets.insert(fd);
                try {
                    std::thread([this, fd] { run_sse_session(handler, fd, gate_); }).detach();
                    handed_off = true;
                } catch (const std::exception&) {
                    gate_.sockets.erase(fd);
                    --active_streams;
                }
                break;
            }

            const bool keep = keep_alive && answered < kMaxRequestsPerConnection && !wants_close(request);
            if (!send_all(fd, frame_response(response, keep), io_wait) || !keep) break;
            if (!running.load()) break;
        }
    } catch (const std::exception& e) {
        Logger::log(LogLevel::WARN, kComponent, "Request failed: " + util::log_safe(e.what()));
    } catch (...) {
        Logger::log(LogLevel::WARN, kComponent, "Request failed: unknown exception");
    }
    if (!handed_off) ::close(fd);
    --active_connections;
}

}  // namespace velmor::web
