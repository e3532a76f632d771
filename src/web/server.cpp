// Door thread (accepts, holds connections until their head is here), request
// tasks on the pool, reply framing and orderly stop.

#include "web/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <exception>
#include <memory>
#include <string_view>
#include <vector>

#include "logging/logging.h"
#include "platform/tcp_socket_owner.h"
#include "util/json_escape.h"
#include "web/http_request_parser.h"
#include "web/socket_io.h"
#include "web/web_handler.h"

namespace velmor::web {

namespace {

constexpr const char* kComponent = "Web";
// Written once, without reading the request, to a connection turned away at admission, which is
// then closed.
constexpr std::string_view kBusyReply =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\nServer busy\n";
constexpr std::string_view kTooManyStreamsReply =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\nToo many SSE clients\n";
// Used as the value of both rate-limit headers on /api/ replies that set none of their own.
constexpr const char* kEnDash = "\xE2\x80\x93";

// Tag of the one descriptor in the door's epoll set that is not a connection.
char wake_tag;

using Clock = std::chrono::steady_clock;

int ms_until(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // Truncated toward zero and floored at 0, so a passed deadline makes the next wait return at
    // once.
    return left < 0 ? 0 : static_cast<int>(left);
}

// Rounded up, so that a wake-up is never a moment early and spins.
int ms_until_ceil(Clock::time_point deadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left < 0) return 0;
    // The cap makes the door wake at least once a minute even for a far deadline; with 2.3 ms left
    // it sleeps 3 ms.
    return left > 60000 ? 60000 : static_cast<int>(left);
}

WebResponse refusal_reply(int status) {
    // Only 501 has its own text; every other refusal status from the parser is answered as 400.
    return status == 501 ? WebResponse(501, "text/plain", "Transfer-Encoding not supported\n")
                         : WebResponse(400, "text/plain", "Bad request\n");
}

// What the client sent and we did not read is dropped before the close, so the
// kernel ends the connection with our reply rather than a reset in its place.
void close_unread(int fd) {
    ::shutdown(fd, SHUT_WR);
    char sink[4096];
    // The drain is bounded at 16 reads of 4096 bytes without blocking and stops at the first empty
    // or failing read.
    for (int i = 0; i < 16; ++i) {
        ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
        if (n <= 0) break;
    }
}

bool wants_close(const WebRequest& request) {
    const std::string* value = request.header("Connection");
    if (!value) return false;
    std::string lower = *value;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    // The test is a case-insensitive substring match, so "Close" and "keep-alive, close" both ask
    // to close. With no header the connection stays open.
    return lower.find("close") != std::string::npos;
}

}  // namespace

std::string frame_response(const WebResponse& response, bool keep_alive) {
    std::string out;
    out.reserve(128 + response.body.size());
    out += "HTTP/1.1 ";
    out += std::to_string(response.status);
    // Only 200 gets the reason phrase OK; every other status is sent with ERROR.
    out += response.status == 200 ? " OK\r\n" : " ERROR\r\n";
    out += "Content-Type: " + response.content_type + "\r\n";
    out += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
    for (const auto& [name, value] : response.headers) out += name + ": " + value + "\r\n";
    // The Connection header is written last and closes the head, directly followed by the body.
    out += keep_alive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
    out += response.body;
    return out;
}

// A connection as the door and the workers pass it between them. uid is empty when the socket's
// owner could not be found. owner needs a local address and the daemon's own effective uid.
// answered counts the replies sent on this connection.
struct Server::Connection {
    int fd = -1;
    std::string client_ip;
    std::optional<uid_t> uid;
    bool owner = false;
    RequestParser parser;
    std::uint32_t answered = 0;
    Waiting::iterator place;  // valid while waiting
};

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
    // stop does nothing for a server that never ran, so the pool is shut down here as well.
    stop();
    pool.shutdown();
}


void Server::start() {
    std::lock_guard lifecycle(stop_mutex_);
    // stop_mutex_ serialises start against stop; a second start returns without doing anything.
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
    // bind_address must be a dotted IPv4 literal; a host name fails inet_pton and is logged as a
    // bind failure.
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
    epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // The eventfd is tagged with wake_tag's address, while connections are tagged with their
    // Connection pointer; door_loop tells the two apart by that pointer.
    epoll_event wake_event{EPOLLIN, {.ptr = &wake_tag}};
    if (epoll_fd_ < 0 || wake_fd_ < 0 || ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &wake_event) != 0) {
        Logger::log(LogLevel::ERROR, kComponent, "Failed to listen");
        ::close(fd);
        if (epoll_fd_ >= 0) ::close(epoll_fd_);
        if (wake_fd_ >= 0) ::close(wake_fd_);
        epoll_fd_ = wake_fd_ = listen_fd = -1;
        running = false;
        return;
    }
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
    // When port 0 was requested, this is the port the kernel actually chose.
    bound_port_ = ntohs(bound.sin_port);
    // Pages of the daemon's own origin are those served on this very port.
    handler.set_listening_port(bound_port_);
    listen_fd = fd;
    {
        std::lock_guard lock(waiting_mutex_);
        // The door is opened under the waiting lock before either thread starts, so the first
        // accepted connection is already admitted to waiting_.
        door_open_ = true;
    }
    Logger::log(LogLevel::INFO, kComponent, "Listening on http://" + bind_address + ":" + std::to_string(port));
    door_thread_ = std::thread([this] { door_loop(); });
    accept_thread = std::thread([this, fd] { accept_loop(fd); });
}

void Server::stop() {
    std::lock_guard lifecycle(stop_mutex_);
    if (!running.exchange(false)) return;
    // Shutting the listener down makes the blocked accept fail; it is closed
    // only after the accept thread has left, so its number cannot be reused
    // under that thread. The door thread then closes what still waits.
    if (listen_fd != -1) ::shutdown(listen_fd, SHUT_RDWR);
    if (accept_thread.joinable()) accept_thread.join();
    if (listen_fd != -1) {
        ::close(listen_fd);
        listen_fd = -1;
    }
    if (wake_fd_ != -1) {
        std::uint64_t one = 1;
        (void)!::write(wake_fd_, &one, sizeof one);
    }
    if (door_thread_.joinable()) door_thread_.join();

    // Stream threads use the handler and this server: wake them, cut their
    // sockets so no write keeps them, and wait for them to leave.
    {
        std::unique_lock lock(gate_.mutex);
        for (int fd : gate_.sockets) ::shutdown(fd, SHUT_RDWR);
        gate_.wake.notify_all();
        // The wait is bounded by stream_stop_wait, and stop goes on even if some streams have not
        // yet left.
        gate_.wake.wait_for(lock, limits_.stream_stop_wait, [this] { return active_streams.load() == 0; });
    }

    // Gives pool tasks up to 100 × 50 ms, about 5 s, to release their connections before the pool
    // is shut down.
    for (int i = 0; i < 100 && active_connections.load() > 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    pool.shutdown();
    if (epoll_fd_ != -1) ::close(epoll_fd_);
    if (wake_fd_ != -1) ::close(wake_fd_);
    epoll_fd_ = wake_fd_ = -1;
}

void Server::door_loop() {
    epoll_event events[64];
    while (running.load()) {
        int timeout = -1;
        {
            std::lock_guard lock(waiting_mutex_);
            // The door sleeps without a limit when nothing waits; otherwise it sleeps until the
            // earliest head deadline.
            if (!waiting_.empty()) timeout = ms_until_ceil(waiting_.begin()->first);
        }
        int n = ::epoll_wait(epoll_fd_, events, 64, timeout);
        // After the wake from stop, pending events are not handled; close_waiting closes those
        // connections instead.
        if (!running.load()) break;
        for (int i = 0; i < n; ++i) {
            void* tag = events[i].data.ptr;
            if (tag == &wake_tag) {
                std::uint64_t count;
                (void)!::read(wake_fd_, &count, sizeof count);
            } else {
                read_head(static_cast<Connection*>(tag));
            }
        }
        // Expiry runs after the round's reads, so a connection whose head completed in this round
        // has already left waiting_ and is served rather than expired.
        expire_waiting();
    }
    close_waiting();
}

void Server::accept_loop(int listener) {
    while (running.load()) {
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        // Non-blocking sockets: every later read goes through epoll, wait_readable or
        // MSG_DONTWAIT.
        int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (!running.load()) break;
            // Out of descriptors would otherwise spin and fill the log.
            if (Clock::now() - last_accept_error_ >= std::chrono::seconds(1)) {
                Logger::log(LogLevel::ERROR, kComponent, "Accept error");
                last_accept_error_ = Clock::now();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        auto connection = std::make_unique<Connection>();
        connection->fd = fd;
        char text[INET_ADDRSTRLEN];
        connection->client_ip = ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text) ? text : "unknown";
        connection->uid = peer_uid(fd);
        connection->owner =
            detail::is_local_ip(connection->client_ip) && connection->uid && *connection->uid == ::geteuid();

        // Each user's connections count against its own places; only the
        // daemon's user is never turned away because others hold theirs.
        const std::int64_t user = connection->uid ? static_cast<std::int64_t>(*connection->uid) : -1;
        const auto limit = static_cast<std::int32_t>(std::min<std::uint64_t>(max_concurrent, 0x7fffffff));
        bool admitted = false;
        {
            std::lock_guard lock(users_mutex_);
            std::int32_t& mine = per_user_[user];
            // With a limit of 8, a non-owner is admitted while its user holds fewer than
            // min(kMaxConnectionsPerUser, 8) and all non-owners together hold fewer than 8; an
            // owner skips the second test. A max_concurrent of 0 admits nobody.
            if (mine < std::min(kMaxConnectionsPerUser, limit) && (connection->owner || others_ < limit)) {
                ++mine;
                if (!connection->owner) ++others_;
                admitted = true;
            } else if (mine == 0) {
                per_user_.erase(user);
            }
        }
        if (!admitted) {
            ::send(fd, kBusyReply.data(), kBusyReply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            ::close(fd);
            continue;
        }
        // Each increment is matched by the decrement in release, whichever path the connection
        // ends on.
        ++active_connections;
        wait_for_head(std::move(connection));
    }
}

// New connections and keep-alive connections returning from serve both come here; each gets
// head_time from now to deliver a full head.
void Server::wait_for_head(std::unique_ptr<Connection> connection) {
    std::unique_lock lock(waiting_mutex_);
    // Once close_waiting has shut the door, a connection is released at once instead of being
    // parked.
    if (!door_open_) {
        lock.unlock();
        release(*connection, true);
        return;
    }
    Connection* c = connection.get();
    // waiting_ keeps the earliest deadline at begin(), which door_loop and expire_waiting read.
    // Place is set before the epoll registration, under the same lock.
    c->place = waiting_.emplace(Clock::now() + limits_.head_time, std::move(connection));
    epoll_event event{EPOLLIN | EPOLLRDHUP, {.ptr = c}};
    // EPOLLRDHUP also wakes the door when the peer closes, so read_head sees end of input rather
    // than waiting for the deadline.
    if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, c->fd, &event) != 0) {
        auto node = waiting_.extract(c->place);
        lock.unlock();
        release(*node.mapped(), true);
        return;
    }
    // The door may be asleep with no deadline or a later one.
    if (c->place == waiting_.begin()) {
        std::uint64_t one = 1;
        (void)!::write(wake_fd_, &one, sizeof one);
    }
}

void Server::read_head(Connection* c) {
    // Only this thread takes connections out of waiting_, so c is still there.
    char buf[RequestParser::kHeaderReadSize];
    RequestParser& parser = c->parser;
    // Reads until the parser wants no more. EAGAIN leaves the connection waiting for its next
    // event with its partial head kept in the parser.
    while (parser.state() == RequestParser::State::need_more) {
        ssize_t n = ::recv(c->fd, buf, parser.wanted(), MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        // Zero means the peer closed, and a negative value is any other error; either ends the
        // input, and the parser decides what the bytes so far amount to.
        if (n <= 0) {
            parser.end_of_input();
            break;
        }
        parser.feed(std::string_view(buf, static_cast<std::size_t>(n)));
    }
    std::unique_ptr<Connection> connection;
    {
        std::lock_guard lock(waiting_mutex_);
        ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, c->fd, nullptr);
        connection = std::move(waiting_.extract(c->place).mapped());
    }
    // A parser in the close state gets no reply; the socket is just closed.
    if (parser.state() == RequestParser::State::close) {
        release(*connection, true);
        return;
    }
    // The task owns the connection; a task that is never run closes it when
    // the pool drops it.
    auto task = std::make_shared<std::unique_ptr<Connection>>(std::move(connection));
    try {
        pool.submit([this, task] { serve(std::move(*task)); });
    } catch (const std::exception&) {
        // If submit throws, the task never ran, so this thread still owns the connection and
        // releases it here.
        if (*task) release(**task, true);
    }
}

void Server::expire_waiting() {
    // The expired connections are released after the waiting lock is dropped, so release's
    // users_mutex_ is never taken while waiting_mutex_ is held.
    std::vector<std::unique_ptr<Connection>> expired;
    {
        std::lock_guard lock(waiting_mutex_);
        const auto now = Clock::now();
        while (!waiting_.empty() && waiting_.begin()->first <= now) {
            auto node = waiting_.extract(waiting_.begin());
            ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, node.mapped()->fd, nullptr);
            expired.push_back(std::move(node.mapped()));
        }
    }
    for (auto& c : expired) release(*c, true);
}

void Server::close_waiting() {
    Waiting left;
    {
        std::lock_guard lock(waiting_mutex_);
        // Closing the door and emptying waiting_ happen in one locked step, so a later
        // wait_for_head cannot park a connection that nobody will ever close.
        door_open_ = false;
        left.swap(waiting_);
    }
    for (auto& [deadline, c] : left) release(*c, true);
}

void Server::release(Connection& c, bool close_socket) {
    // close_socket is false only when a stream thread has taken the socket; the counts are dropped
    // either way.
    if (close_socket && c.fd >= 0) ::close(c.fd);
    c.fd = -1;
    {
        std::lock_guard lock(users_mutex_);
        const std::int64_t user = c.uid ? static_cast<std::int64_t>(*c.uid) : -1;
        auto it = per_user_.find(user);
        if (it != per_user_.end() && --it->second <= 0) per_user_.erase(it);
        // others_ is decremented only for a non-owner, mirroring the increment at admission.
        if (!c.owner) --others_;
    }
    --active_connections;
}

std::optional<uid_t> Server::peer_uid(int fd) const {
    sockaddr_in ours{}, theirs{};
    socklen_t a = sizeof ours, b = sizeof theirs;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ours), &a) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&theirs), &b) != 0) {
        return std::nullopt;
    }
    // The client's own socket: its end is the peer address, its peer is us.
    return platform::tcp_socket_owner(proc_root_, theirs.sin_addr, ntohs(theirs.sin_port), ours.sin_addr,
                                      ntohs(ours.sin_port));
}

bool Server::read_body(Connection& c) {
    RequestParser& parser = c.parser;
    parser.read_body();
    const int io_wait = static_cast<int>(limits_.io_wait.count());
    // One deadline covers the whole body. Each wait is the lesser of io_wait and the time left:
    // with an io_wait of 5000 ms and 1200 ms left, it waits 1200 ms.
    const Clock::time_point deadline = Clock::now() + limits_.request_time;
    char buf[RequestParser::kBodyReadSize];
    while (parser.state() == RequestParser::State::need_more) {
        // A wait that times out ends the body read as a failure, and the connection is closed
        // without a reply.
        if (!wait_readable(c.fd, std::min(io_wait, ms_until(deadline)))) return false;
        ssize_t n = ::recv(c.fd, buf, parser.wanted(), MSG_DONTWAIT);
        // A readiness that yields nothing, or an interrupted read, goes back to waiting under the
        // same deadline.
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n <= 0) {
            parser.end_of_input();
            break;
        }
        parser.feed(std::string_view(buf, static_cast<std::size_t>(n)));
    }
    // The body read succeeds only if the parser reached ready; an end of input before the full
    // body counts as a failure.
    return parser.state() == RequestParser::State::ready;
}

void Server::serve(std::unique_ptr<Connection> connection) {
    Connection& c = *connection;
    RequestParser& parser = c.parser;
    const int io_wait = static_cast<int>(limits_.io_wait.count());
    bool handed_off = false;
    try {
        for (;;) {
            if (!running.load()) break;
            if (parser.state() == RequestParser::State::refuse) {
                // A refusal always closes the connection, and the unread rest of the request is
                // drained so the peer receives the reply.
                send_all(c.fd, frame_response(refusal_reply(parser.refusal_status()), false), io_wait);
                close_unread(c.fd);
                break;
            }
            // Any state other than head_ready, such as close or need_more, ends the connection.
            if (parser.state() != RequestParser::State::head_ready) break;

            WebRequest& head = parser.request();
            // The client's identity is set on the head before admit, so admission and dispatch
            // both see it.
            head.client_ip = c.client_ip;
            head.client_is_owner = c.owner;
            head.peer_uid = c.uid;

            // The head is judged before any body byte is kept: a refused
            // request's body, and one no route reads, are never stored.
            std::optional<WebResponse> refused = handler.admit(head);
            bool readable_on = true;  // the connection is positioned at the next request
            if (!refused && handler.takes_body(head)) {
                if (!read_body(c)) break;
            } else {
                // drop_body reports whether the unread body could be skipped; when it could not,
                // the request is moved out and the connection is not reused.
                readable_on = parser.drop_body();
            }
            WebRequest request = readable_on ? parser.take_request() : std::move(parser.request());
            WebResponse response = refused ? std::move(*refused) : handler.dispatch(request);

            // The CORS headers go on every reply, refused ones included.
            response.headers["Access-Control-Allow-Origin"] = handler.allowed_origin(request);
            response.headers["Access-Control-Allow-Methods"] = "GET, POST, OPTIONS";
            response.headers["Access-Control-Allow-Headers"] = "Content-Type, Authorization, X-Velmor-Token";
            if (!response.headers.count("X-RateLimit-Remaining") && request.path.size() > 4 &&
                request.path.compare(0, 5, "/api/") == 0) {
                response.headers["X-RateLimit-Remaining"] = kEnDash;
                response.headers["X-RateLimit-Reset"] = kEnDash;
            }

            // A stream hands the socket to a detached thread. handed_off keeps release from
            // closing it, although the connection's admission place is still given back.
            if (response.is_stream) {
                // Counted and registered under the gate's lock after testing
                // running, so stop() either sees this stream or it never starts.
                std::lock_guard lock(gate_.mutex);
                if (!running.load()) break;
                // Once kMaxStreams streams are active, the next stream request gets this reply and
                // the connection is closed.
                if (active_streams.load() >= kMaxStreams) {
                    send_all(c.fd, kTooManyStreamsReply, io_wait);
                    break;
                }
                ++active_streams;
                gate_.sockets.insert(c.fd);
                try {
                    const int fd = c.fd;
                    std::thread([this, fd] { run_sse_session(handler, fd, gate_); }).detach();
                    handed_off = true;
                } catch (const std::exception&) {
                    // Thread creation failed, so the registration is undone and the socket is
                    // closed by release as usual.
                    gate_.sockets.erase(c.fd);
                    --active_streams;
                }
                break;
            }

            // The test runs before answered is incremented. With kMaxRequestsPerConnection N, the
            // reply sent when N are already answered carries close, so a connection carries at
            // most N + 1 replies.
            const bool keep = readable_on && keep_alive && c.answered < kMaxRequestsPerConnection &&
                              !wants_close(request);
            ++c.answered;
            if (!send_all(c.fd, frame_response(response, keep), io_wait)) break;
            if (!keep) {
                // When the body was not read off the socket, it is drained so the reply is not cut
                // short by a reset.
                if (!readable_on) close_unread(c.fd);
                break;
            }
            if (!running.load()) break;
            // The parser already holds the next request's bytes, so that request is served without
            // reading more.
            if (parser.state() != RequestParser::State::need_more) continue;  // pipelined

            // A client that goes on at once is served here; one that waits
            // goes back to the door thread and holds no worker meanwhile.
            if (wait_readable(c.fd, static_cast<int>(limits_.keep_alive_grace.count()))) {
                char buf[RequestParser::kHeaderReadSize];
                ssize_t n = ::recv(c.fd, buf, parser.wanted(), MSG_DONTWAIT);
                // A peer that closed, or any hard error, ends the connection; an interrupted read
                // falls through to the door.
                if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) break;
                if (n > 0) parser.feed(std::string_view(buf, static_cast<std::size_t>(n)));
                if (parser.state() != RequestParser::State::need_more) continue;
            }
            // Returning here skips release, so the connection keeps its admission place while it
            // waits for its next head.
            wait_for_head(std::move(connection));
            return;
        }
    } catch (const std::exception& e) {
        Logger::log(LogLevel::WARN, kComponent, "Request failed: " + util::log_safe(e.what()));
    } catch (...) {
        Logger::log(LogLevel::WARN, kComponent, "Request failed: unknown exception");
    }
    // Each path that leaves the loop, including an exception, ends here, and the socket is kept
    // open only for a stream thread.
    release(c, !handed_off);
}

}  // namespace velmor::web
