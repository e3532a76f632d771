// The daemon's own small HTTP/1.1 server on one IPv4 loopback socket: an accept
// thread, a door thread that holds connections until a whole request head has
// arrived, a fixed pool of workers that serve requests whose head is here, and
// up to four event-stream threads. It knows no routes: every head goes to
// WebHandler::admit, every admitted request to WebHandler::dispatch.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "util/thread_pool.h"
#include "web/web_types.h"

namespace velmor::web {

class WebHandler;

// Time limits of one connection. The daemon keeps the defaults; tests shorten them.
struct ServerLimits {
    std::chrono::milliseconds io_wait{5000};         // each wait for bytes, or for room to write
    std::chrono::milliseconds request_time{10000};   // a body, from the end of its head
    std::chrono::milliseconds head_time{5000};       // a whole head, from accept or the last reply
    // How long a worker waits for the next request on a kept-alive connection
    // before handing it back to the door thread.
    std::chrono::milliseconds keep_alive_grace{50};
    std::chrono::milliseconds stream_period{500};    // one event-stream message per period
    std::chrono::milliseconds stream_stop_wait{1000};
};

// What the event-stream threads share with the server, so that stop() can wake
// them and cut their sockets instead of leaving them behind.
struct StreamGate {
    std::atomic<bool>& running;
    std::atomic<std::int32_t>& active_streams;
    std::chrono::milliseconds period;
    std::chrono::milliseconds write_wait;
    std::mutex mutex;
    std::condition_variable wake;
    std::unordered_set<int> sockets;
    // Streams' turns are phases of the period counted from this moment.
    std::chrono::steady_clock::time_point epoch = std::chrono::steady_clock::now();
    unsigned slots_in_use = 0;  // bit s: a stream owns phase s
};

// The body of one stream thread; the caller has counted it in active_streams.
// It owns the socket from then on.
void run_sse_session(WebHandler& handler, int socket, StreamGate& gate);

// The reply as written to the socket: status line, headers, body.
std::string frame_response(const WebResponse& response, bool keep_alive);

class Server {
public:
    static constexpr int kMaxStreams = 4;
    static constexpr std::uint32_t kMaxRequestsPerConnection = 32;
    // Open connections one peer user may hold; the daemon's own user is
    // counted apart from everyone else, so no other user can fill its places.
    static constexpr std::int32_t kMaxConnectionsPerUser = 16;

    Server(WebHandler& handler, std::string bind_address, std::uint16_t port, std::string web_root,
           std::uint64_t pool_workers, std::uint64_t max_concurrent, bool keep_alive);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    void start();
    void stop();

    bool is_running() const { return running.load(); }
    // The port actually bound (differs from the configured one for port 0).
    std::uint16_t bound_port() const { return bound_port_.load(); }
    std::int32_t connection_count() const { return active_connections.load(); }
    std::int32_t stream_count() const { return active_streams.load(); }

    // Before start(): tests shorten the limits and point the socket-owner lookup
    // at a fixture tree.
    void set_limits(const ServerLimits& limits) { limits_ = limits; }
    void set_proc_root(std::string root) { proc_root_ = std::move(root); }

private:
    struct Connection;
    using Waiting = std::multimap<std::chrono::steady_clock::time_point, std::unique_ptr<Connection>>;

    void accept_loop(int listener);
    void door_loop();
    void read_head(Connection* connection);
    void expire_waiting();
    void close_waiting();
    void wait_for_head(std::unique_ptr<Connection> connection);
    void serve(std::unique_ptr<Connection> connection);
    bool read_body(Connection& connection);
    void release(Connection& connection, bool close_socket);
    std::optional<uid_t> peer_uid(int fd) const;

    std::uint64_t pool_workers;
    std::uint64_t max_concurrent;
    int listen_fd = -1;
    std::string bind_address;
    std::uint16_t port;
    std::string web_root;
    bool keep_alive;
    std::atomic<bool> running{false};
    std::thread accept_thread;
    WebHandler& handler;
    ThreadPool pool;
    std::atomic<std::int32_t> active_connections{0};
    std::atomic<std::int32_t> active_streams{0};

    ServerLimits limits_;
    std::string proc_root_ = "/proc";
    int epoll_fd_ = -1;
    int wake_fd_ = -1;  // eventfd: stop() wakes the door thread
    std::chrono::steady_clock::time_point last_accept_error_{};  // accept thread only
    std::thread door_thread_;

    // Connections waiting for a head, by deadline; owned here while waiting.
    std::mutex waiting_mutex_;
    Waiting waiting_;
    bool door_open_ = false;  // under waiting_mutex_: the door thread takes connections back

    // Open connections per peer user (-1: unknown), and those of other users.
    std::mutex users_mutex_;
    std::unordered_map<std::int64_t, std::int32_t> per_user_;
    std::int32_t others_ = 0;
    std::atomic<std::uint16_t> bound_port_{0};
    StreamGate gate_;
    std::mutex stop_mutex_;
};

}  // namespace velmor::web
