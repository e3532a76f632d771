// Accept thread, request gathering, dispatch and the text-query runner of the
// IPC server. The JSON commands live in ipc_json_commands.cpp.

#include "ipc/ipc_server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <utility>

#include "ipc/json_cmd_scan.h"
#include "ipc/protocol.h"
#include "ipc/unix_listener.h"
#include "logging/logging.h"
#include "util/json_escape.h"
#include "util/peer.h"

namespace velmor {

namespace {

constexpr const char* kComponent = "IpcServer";
constexpr int kListenBacklog = 128;
constexpr std::size_t kMinConnectionCap = 128;
constexpr std::size_t kReadChunk = 4096;
constexpr auto kAcceptErrorPause = std::chrono::milliseconds(10);

using SteadyClock = std::chrono::steady_clock;

std::int64_t steady_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now().time_since_epoch()).count();
}

// A short fixed reply to a connection that is closed at once (foreign peer,
// busy server, over-long request). A fresh socket's send buffer is empty, so
// the reply fits without waiting; nothing here may block the accept thread.
void send_at_once(int fd, const std::string& reply_object) {
    std::string line = reply_object + "\n";
    (void)send(fd, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

void trim_request(std::string& text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
}

}  // namespace

// A connection whose request is still arriving, owned by the accept thread.
struct IpcServer::Pending {
    int fd = -1;
    std::string buffer;
    std::int64_t deadline_ms = 0;
    bool discarding = false;  // answered "request too long"; dropping what still comes
    std::size_t discarded = 0;
};

IpcServer::IpcServer(ipc::QueryService& queries, std::string socket_path, std::size_t pool_size,
                     TemporalGraph* graph, activity::ActivityStore* journal, memory::MemoryEngine* memory_engine,
                     attention::AttentionEngine* attention_engine)
    : socket_path_(std::move(socket_path)),
      pool_size_(pool_size),
      pool_(pool_size),
      queries_(queries),
      graph_(graph),
      journal_(journal),
      memory_engine_(memory_engine),
      attention_engine_(attention_engine) {}

IpcServer::~IpcServer() { stop(); }

void IpcServer::start() {
    std::lock_guard lock(stop_mutex_);
    if (running_.load()) return;

    ipc::ListeningSocket sock = ipc::open_listening_socket(socket_path_, kListenBacklog);
    if (sock.fd < 0) {
        Logger::log(LogLevel::ERROR, kComponent, util::log_safe(sock.error));
        return;
    }
    wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_fd_ < 0) {
        Logger::log(LogLevel::ERROR, kComponent, std::string("Failed to create socket: ") + std::strerror(errno));
        ipc::remove_socket_node(socket_path_, sock.dev, sock.ino);
        close(sock.fd);
        return;
    }
    listen_fd_ = sock.fd;
    socket_dev_ = sock.dev;
    socket_ino_ = sock.ino;
    running_.store(true);
    Logger::log(LogLevel::INFO, kComponent,
                "Listening on " + util::log_safe(socket_path_) + " (pool=" + std::to_string(pool_size_) + ")");
    try {
        accept_thread_ = std::thread([this] { accept_loop(); });
    } catch (const std::system_error& e) {
        Logger::log(LogLevel::ERROR, kComponent, std::string("Failed to start accept thread: ") + e.what());
        running_.store(false);
        ipc::remove_socket_node(socket_path_, socket_dev_, socket_ino_);
        close(listen_fd_);
        close(wake_fd_);
        listen_fd_ = wake_fd_ = -1;
    }
}

void IpcServer::stop() {
    std::lock_guard lock(stop_mutex_);
    if (running_.exchange(false)) {
        ipc::remove_socket_node(socket_path_, socket_dev_, socket_ino_);
        std::uint64_t one = 1;
        (void)!write(wake_fd_, &one, sizeof one);
        if (accept_thread_.joinable()) accept_thread_.join();
        close(wake_fd_);
        wake_fd_ = -1;
    }
    // Requests already handed over are still answered before the workers leave.
    pool_.shutdown();
}

std::size_t IpcServer::connection_cap() const {
    if (limits_.max_connections > 0) return limits_.max_connections;
    return std::max(kMinConnectionCap, 2 * pool_size_);
}

void IpcServer::close_connection(int fd) {
    close(fd);
    open_connections_.fetch_sub(1);
}

void IpcServer::log_accept_error(int err) {
    // A persistent failure (no descriptors left) must not flood the log.
    std::int64_t now = steady_ms();
    if (last_accept_error_log_ms_ >= 0 && now - last_accept_error_log_ms_ < 1000) return;
    last_accept_error_log_ms_ = now;
    Logger::log(LogLevel::ERROR, kComponent, std::string("accept: ") + std::strerror(err));
}

void IpcServer::accept_loop() {
    std::vector<Pending> pending;
    std::vector<pollfd> fds;
    while (running_.load()) {
        fds.clear();
        fds.push_back({wake_fd_, POLLIN, 0});
        fds.push_back({listen_fd_, POLLIN, 0});
        std::int64_t now = steady_ms();
        int timeout = -1;
        for (const auto& conn : pending) {
            fds.push_back({conn.fd, POLLIN, 0});
            std::int64_t left = std::max<std::int64_t>(0, conn.deadline_ms - now);
            if (timeout < 0 || left < timeout) timeout = static_cast<int>(left);
        }
        int n = poll(fds.data(), fds.size(), timeout);
        if (n < 0) {
            if (errno == EINTR) continue;
            log_accept_error(errno);
            std::this_thread::sleep_for(kAcceptErrorPause);
            continue;
        }
        if (!running_.load()) break;

        now = steady_ms();
        std::vector<Pending> still_pending;
        still_pending.reserve(pending.size());
        for (std::size_t i = 0; i < pending.size(); ++i) {
            Pending& conn = pending[i];
            bool keep = true;
            if (fds[i + 2].revents != 0) keep = read_ready(conn);
            if (keep && now >= conn.deadline_ms) {
                // Out of time: what arrived is the request; a discard simply ends.
                if (conn.discarding) {
                    close_connection(conn.fd);
                } else {
                    hand_off(conn);
                }
                keep = false;
            }
            if (keep) still_pending.push_back(std::move(conn));
        }
        pending.swap(still_pending);
        if (fds[1].revents != 0) accept_ready(pending);
    }
    // Unfinished requests are closed unanswered.
    for (auto& conn : pending) close_connection(conn.fd);
    close(listen_fd_);
    listen_fd_ = -1;
}

void IpcServer::accept_ready(std::vector<Pending>& pending) {
    for (;;) {
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            int err = errno;
            if (err == EAGAIN || err == EWOULDBLOCK) return;
            if (err == EINTR || err == ECONNABORTED) continue;
            log_accept_error(err);
            std::this_thread::sleep_for(kAcceptErrorPause);
            return;
        }
        // The peer is checked before anything it sent is read.
        if (!util::peer_is_owner(fd)) {
            send_at_once(fd, Protocol::serialize_error("forbidden: peer uid mismatch"));
            close(fd);
            continue;
        }
        if (open_connections_.load() >= connection_cap()) {
            send_at_once(fd, Protocol::serialize_error("server busy — try again"));
            close(fd);
            continue;
        }
        open_connections_.fetch_add(1);
        pending.push_back(Pending{fd, {}, steady_ms() + limits_.request_deadline_ms, false, 0});
    }
}

bool IpcServer::read_ready(Pending& conn) {
    char chunk[kReadChunk];
    for (;;) {
        ssize_t n = recv(conn.fd, chunk, sizeof chunk, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
            close_connection(conn.fd);  // reset by the peer: nobody to answer
            return false;
        }
        if (n == 0) {
            // End of stream: the request is what arrived.
            if (conn.discarding) {
                close_connection(conn.fd);
            } else {
                hand_off(conn);
            }
            return false;
        }
        if (conn.discarding) {
            conn.discarded += static_cast<std::size_t>(n);
            if (conn.discarded >= limits_.discard_after_error_bytes) {
                close_connection(conn.fd);
                return false;
            }
            continue;
        }
        const std::size_t old_size = conn.buffer.size();
        conn.buffer.append(chunk, static_cast<std::size_t>(n));
        std::size_t newline = conn.buffer.find('\n', old_size);
        std::size_t line_length = newline == std::string::npos ? conn.buffer.size() : newline;
        if (line_length > limits_.max_request_bytes) {
            // Served cut, a claim path or question would pass as if whole.
            send_at_once(conn.fd, Protocol::serialize_error("request too long (max " +
                                                            std::to_string(limits_.max_request_bytes) + " bytes)"));
            // Reading on for a while lets a client that is still writing see the
            // reply instead of a reset connection.
            conn.discarding = true;
            conn.discarded = 0;
            std::string().swap(conn.buffer);
            (void)shutdown(conn.fd, SHUT_WR);
            continue;
        }
        if (newline != std::string::npos) {
            hand_off(conn);
            return false;
        }
    }
}

void IpcServer::hand_off(Pending& conn) {
    int fd = conn.fd;
    try {
        pool_.submit([this, fd, request = std::move(conn.buffer)]() mutable { handle_client(fd, std::move(request)); });
    } catch (const std::exception&) {
        close_connection(fd);
    }
}

void IpcServer::handle_client(int fd, std::string request) {
    trim_request(request);
    std::string reply;
    try {
        reply = dispatch_request(request, fd);
    } catch (const std::exception& e) {
        reply = Protocol::serialize_error(e.what());
    } catch (...) {
        reply = Protocol::serialize_error("internal error");
    }
    reply += '\n';
    if (!write_full(fd, reply, limits_.write_timeout_ms)) {
        int err = errno;
        Logger::log(LogLevel::WARN, kComponent,
                    "partial/failed write of IPC response (" + std::to_string(reply.size()) +
                        " bytes): " + std::strerror(err));
    }
    close_connection(fd);
}

bool IpcServer::write_full(int fd, std::string_view text, std::uint32_t timeout_ms) {
    const std::int64_t deadline = steady_ms() + timeout_ms;
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
        for (;;) {
            std::int64_t left = deadline - steady_ms();
            if (left <= 0) {
                errno = ETIMEDOUT;
                return false;
            }
            pollfd p{fd, POLLOUT, 0};
            int r = poll(&p, 1, static_cast<int>(left));
            if (r > 0) break;
            if (r < 0 && errno == EINTR) continue;
            if (r == 0) errno = ETIMEDOUT;
            return false;
        }
    }
    return true;
}

bool IpcServer::auth_passes(const std::string& given) const {
    if (ipc_secret_.empty() || given.size() != ipc_secret_.size()) return false;
    return CRYPTO_memcmp(given.data(), ipc_secret_.data(), given.size()) == 0;
}

std::string IpcServer::dispatch_request(const std::string& line, int fd) {
    if (!line.empty() && line.front() == '{') {
        if (auth_required_ && !auth_passes(json_cmd_field(line, "auth")))
            return Protocol::serialize_error("forbidden: invalid or missing ipc auth");
        try {
            return handle_json_cmd(line, fd);
        } catch (const std::exception& e) {
            return Protocol::serialize_error(e.what());
        }
    }
    if (auth_required_) return Protocol::serialize_error("ipc auth required; send JSON with auth field");
    if (line.empty()) return Protocol::serialize_error("empty request");
    return run_text_query(line);
}

std::string IpcServer::run_text_query(const std::string& line) {
    std::function<std::string()> job;
    try {
        job = queries_.prepare(line);
    } catch (const std::exception& e) {
        return Protocol::serialize_error(e.what());
    }

    // Shared with the runner; it lives on this frame, and the runner is always
    // joined before the frame ends, so no thread is ever left behind.
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    std::string reply;
    std::thread runner;
    try {
        runner = std::thread([&] {
            std::string result;
            try {
                result = job();
            } catch (const std::exception& e) {
                result = Protocol::serialize_error(e.what());
            } catch (...) {
                result = Protocol::serialize_error("query failed");
            }
            std::lock_guard lock(mutex);
            reply = std::move(result);
            done = true;
            finished.notify_one();
        });
    } catch (const std::system_error& e) {
        return Protocol::serialize_error(e.what());
    }
    bool in_time;
    {
        std::unique_lock lock(mutex);
        in_time = finished.wait_for(lock, std::chrono::milliseconds(query_timeout_ms_), [&] { return done; });
    }
    // A late query keeps its worker until it ends: the runner works on this
    // frame's state, and the reply is written only afterwards.
    runner.join();
    if (!in_time) return Protocol::serialize_error("Query timed out");
    return reply;
}

}  // namespace velmor
