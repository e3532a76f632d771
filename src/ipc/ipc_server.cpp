// Accept thread, request gathering, dispatch and the timed text queries of the
// IPC server. The JSON commands live in ipc_json_commands.cpp.

#include "ipc/ipc_server.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <tuple>
#include <unordered_map>
#include <exception>
#include <utility>

#include "ipc/engine_query_service.h"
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
// How long the leader may serve a request of its own before the deputy takes
// the lead over: long enough for a status request, short enough that a slow
// one barely delays the next connection.
constexpr long kLeadGraceNs = 1'000'000;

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

// A connection whose request is still arriving, owned by the leader.
struct IpcServer::Pending {
    int fd = -1;
    std::uint64_t serial = 0;  // tells a reused descriptor number from the one that expired
    std::string buffer;
    std::int64_t deadline_ms = 0;
    bool discarding = false;  // answered "request too long"; dropping what still comes
    std::size_t discarded = 0;
};

// The leader's state, handed on with the lead: one epoll set over the stop
// descriptor, the listening socket and every connection still sending its
// request, so that a wait costs nothing per silent connection.
struct IpcServer::Gathering {
    int epoll_fd = -1;
    std::vector<Ready> done;  // complete requests of the current round
    std::unordered_map<int, Pending> pending;
    // Deadlines in accept order; every connection gets the same allowance, so
    // the front is always the next to expire.
    std::deque<std::tuple<std::int64_t, int, std::uint64_t>> deadlines;
    std::uint64_t next_serial = 1;
};

// A crew thread's place in the idle list and the order it waits for.
struct IpcServer::Seat {
    enum class Order { kNone, kServe, kQuit };
    std::condition_variable wake;
    Order order = Order::kNone;
    Ready work;  // with kServe
};

IpcServer::IpcServer(query::QueryEngine& query_engine, std::string socket_path, std::size_t pool_size,
                     TemporalGraph* graph, activity::ActivityStore* journal, memory::MemoryEngine* memory_engine,
                     attention::AttentionEngine* attention_engine)
    : IpcServer(std::make_unique<ipc::EngineQueryService>(query_engine), nullptr, std::move(socket_path), pool_size,
                graph, journal, memory_engine, attention_engine) {}

IpcServer::IpcServer(ipc::QueryService& queries, std::string socket_path, std::size_t pool_size,
                     TemporalGraph* graph, activity::ActivityStore* journal, memory::MemoryEngine* memory_engine,
                     attention::AttentionEngine* attention_engine)
    : IpcServer(nullptr, &queries, std::move(socket_path), pool_size, graph, journal, memory_engine,
                attention_engine) {}

IpcServer::IpcServer(std::unique_ptr<ipc::QueryService> owned, ipc::QueryService* queries, std::string socket_path,
                     std::size_t pool_size, TemporalGraph* graph, activity::ActivityStore* journal,
                     memory::MemoryEngine* memory_engine, attention::AttentionEngine* attention_engine)
    : socket_path_(std::move(socket_path)),
      pool_size_(pool_size),
      owned_queries_(std::move(owned)),
      queries_(queries ? queries : owned_queries_.get()),
      graph_(graph),
      journal_(journal),
      memory_engine_(memory_engine),
      attention_engine_(attention_engine) {}

IpcServer::~IpcServer() { stop(); }

void IpcServer::set_agent_ingestion(AgentIngestionService* service) {
    agent_ingestion_ = service;
    ingestion_intake_.reset();
    if (service) ingestion_intake_ = std::make_unique<ipc::IngestionClaimIntake>(*service);
    claim_intake_ = ingestion_intake_.get();
}

void IpcServer::start() {
    std::lock_guard lock(stop_mutex_);
    if (running_.load()) return;

    ipc::ListeningSocket sock = ipc::open_listening_socket(socket_path_, kListenBacklog);
    if (sock.fd < 0) {
        Logger::log(LogLevel::ERROR, kComponent, util::log_safe(sock.error));
        return;
    }
    if (!open_wait_set(sock.fd)) {
        Logger::log(LogLevel::ERROR, kComponent, std::string("Failed to create socket: ") + std::strerror(errno));
        ipc::remove_socket_node(socket_path_, sock.dev, sock.ino);
        close(sock.fd);
        close_wait_set();
        return;
    }
    listen_fd_ = sock.fd;
    socket_dev_ = sock.dev;
    socket_ino_ = sock.ino;
    running_.store(true);
    Logger::log(LogLevel::INFO, kComponent,
                "Listening on " + util::log_safe(socket_path_) + " (pool=" + std::to_string(pool_size_) + ")");
    {
        std::lock_guard crew_lock(crew_mutex_);
        crew_stopping_ = false;
        lead_vacant_ = false;
        deputy_ = false;
        ready_.clear();
        idle_.clear();
    }
    gathering_ = std::make_unique<Gathering>();
    gathering_->epoll_fd = epoll_fd_;
    try {
        seats_.clear();
        for (std::size_t i = 0; i <= pool_size_; ++i) seats_.push_back(std::make_unique<Seat>());
        for (std::size_t i = 0; i <= pool_size_; ++i) {
            Seat* seat = seats_[i].get();
            crew_.emplace_back([this, seat, i] { crew_loop(*seat, i == 0); });
        }
    } catch (const std::system_error& e) {
        Logger::log(LogLevel::ERROR, kComponent, std::string("Failed to start accept thread: ") + e.what());
        running_.store(false);
        ipc::remove_socket_node(socket_path_, socket_dev_, socket_ino_);
        end_crew();
        close(listen_fd_);
        listen_fd_ = -1;
        close_wait_set();
    }
}

bool IpcServer::open_wait_set(int listen_fd) {
    wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
    grace_fd_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (wake_fd_ < 0 || epoll_fd_ < 0 || grace_fd_ < 0) return false;
    for (int fd : {wake_fd_, listen_fd}) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = fd;
        if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) return false;
    }
    return true;
}

void IpcServer::close_wait_set() {
    if (wake_fd_ >= 0) close(wake_fd_);
    if (epoll_fd_ >= 0) close(epoll_fd_);
    if (grace_fd_ >= 0) close(grace_fd_);
    wake_fd_ = epoll_fd_ = grace_fd_ = -1;
}

void IpcServer::stop() {
    std::lock_guard lock(stop_mutex_);
    if (running_.exchange(false)) {
        ipc::remove_socket_node(socket_path_, socket_dev_, socket_ino_);
        // Requests already gathered are still answered before the crew leaves.
        end_crew();
        close(listen_fd_);
        listen_fd_ = -1;
        close_wait_set();
    }
}

void IpcServer::end_crew() {
    std::vector<Seat*> quitting;
    {
        std::lock_guard crew_lock(crew_mutex_);
        crew_stopping_ = true;
        for (Seat* seat : idle_) seat->order = Seat::Order::kQuit;
        quitting.swap(idle_);
    }
    // Ends the leader's wait and the deputy's, for good: it is never read.
    std::uint64_t one = 1;
    (void)!write(wake_fd_, &one, sizeof one);
    for (Seat* seat : quitting) seat->wake.notify_one();
    for (auto& thread : crew_) thread.join();
    crew_.clear();
    gathering_.reset();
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

void IpcServer::crew_loop(Seat& me, bool lead_first) {
    Ready work;
    bool have_work = lead_first ? lead(work) : false;
    std::unique_lock lock(crew_mutex_);
    for (;;) {
        if (have_work) {
            lock.unlock();
            handle_client(work.fd, std::move(work.request));
            have_work = false;
            lock.lock();
        }
        // Queued requests first: the deputy leads on once the grace time has passed.
        if (!ready_.empty()) {
            work = std::move(ready_.front());
            ready_.pop_front();
            have_work = true;
            continue;
        }
        if (lead_vacant_) {
            // The leader of a moment ago has served the request it kept, and
            // the deputy has not taken over yet: lead on.
            take_vacant_lead();
            lock.unlock();
            have_work = lead(work);
            lock.lock();
            continue;
        }
        if (crew_stopping_) return;
        if (!deputy_) {
            deputy_ = true;
            lock.unlock();
            wait_as_deputy();
            lock.lock();
            deputy_ = false;
            // The deputy only ever leads: serving queued requests instead would
            // leave the door unwatched and serve more than pool size at once.
            if (lead_vacant_) {
                take_vacant_lead();
                lock.unlock();
                have_work = lead(work);
                lock.lock();
            }
            continue;
        }
        me.order = Seat::Order::kNone;
        idle_.push_back(&me);
        me.wake.wait(lock, [&me] { return me.order != Seat::Order::kNone; });
        switch (me.order) {
            case Seat::Order::kQuit: return;
            case Seat::Order::kServe:
                work = std::move(me.work);
                have_work = true;
                break;
            case Seat::Order::kNone: break;
        }
    }
}

void IpcServer::take_vacant_lead() {
    lead_vacant_ = false;
    itimerspec off{};
    (void)timerfd_settime(grace_fd_, 0, &off, nullptr);
}

void IpcServer::wait_as_deputy() {
    pollfd fds[2] = {{grace_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    for (;;) {
        int n = poll(fds, 2, -1);
        if (n > 0) break;
        if (n < 0 && errno != EINTR) break;
    }
    std::uint64_t expirations = 0;
    (void)!read(grace_fd_, &expirations, sizeof expirations);
}

bool IpcServer::lead(Ready& mine) {
    Gathering& g = *gathering_;
    constexpr int kMaxEvents = 64;
    epoll_event events[kMaxEvents];
    while (running_.load()) {
        int timeout = -1;
        while (!g.deadlines.empty()) {
            auto [deadline, fd, serial] = g.deadlines.front();
            auto it = g.pending.find(fd);
            if (it == g.pending.end() || it->second.serial != serial) {
                g.deadlines.pop_front();  // already answered or closed
                continue;
            }
            timeout = static_cast<int>(std::max<std::int64_t>(0, deadline - steady_ms()));
            break;
        }
        int n = epoll_wait(g.epoll_fd, events, kMaxEvents, timeout);
        if (n < 0) {
            if (errno == EINTR) continue;
            log_accept_error(errno);
            std::this_thread::sleep_for(kAcceptErrorPause);
            continue;
        }
        if (!running_.load()) break;

        bool listener_ready = false;
        for (int i = 0; i < n; ++i) {
            int fd = events[i].data.fd;
            if (fd == wake_fd_) continue;
            if (fd == listen_fd_) {
                listener_ready = true;
                continue;
            }
            auto it = g.pending.find(fd);
            if (it == g.pending.end()) continue;
            ReadOutcome outcome = read_ready(it->second);
            if (outcome != ReadOutcome::kKeep) finish(g, it, outcome == ReadOutcome::kReady);
        }
        expire(g);
        if (listener_ready) accept_ready(g);
        if (pass_on(g, mine)) return true;
    }
    // Gathered requests are still served; unfinished ones are closed unanswered.
    (void)pass_on(g, mine);
    for (auto& [fd, conn] : g.pending) close_connection(fd);
    g.pending.clear();
    g.deadlines.clear();
    return false;
}

bool IpcServer::pass_on(Gathering& g, Ready& mine) {
    if (g.done.empty()) return false;
    bool serve_own = false;
    std::vector<Seat*> servers;
    {
        std::lock_guard lock(crew_mutex_);
        for (Ready& r : g.done) ready_.push_back(std::move(r));
        g.done.clear();
        // With a deputy standing by, the leader serves the oldest request
        // itself: no other thread has to wake for it, and a lone client's
        // round trip costs no hand-off at all. Whoever is free first, this
        // thread once it has answered or the deputy once the grace time has
        // passed, leads on; so the door is never left for long while a
        // request is slow, and at most pool size serve at once.
        if (deputy_ && running_.load()) {
            itimerspec grace{};
            grace.it_value.tv_nsec = kLeadGraceNs;
            if (timerfd_settime(grace_fd_, 0, &grace, nullptr) == 0) {
                lead_vacant_ = true;
                mine = std::move(ready_.front());
                ready_.pop_front();
                serve_own = true;
            }
        }
        while (!ready_.empty() && !idle_.empty()) {
            Seat* seat = idle_.back();
            idle_.pop_back();
            seat->order = Seat::Order::kServe;
            seat->work = std::move(ready_.front());
            ready_.pop_front();
            servers.push_back(seat);
        }
    }
    // Seats outlive the crew, so they may be notified after the lock is let go,
    // sparing the woken thread a wait for it.
    for (Seat* seat : servers) seat->wake.notify_one();
    return serve_own;
}

void IpcServer::expire(Gathering& g) {
    const std::int64_t now = steady_ms();
    while (!g.deadlines.empty()) {
        auto [deadline, fd, serial] = g.deadlines.front();
        auto it = g.pending.find(fd);
        if (it == g.pending.end() || it->second.serial != serial) {
            g.deadlines.pop_front();
            continue;
        }
        if (deadline > now) return;
        g.deadlines.pop_front();
        // Out of time: what arrived is the request; a discard simply ends.
        finish(g, it, !it->second.discarding);
    }
}

void IpcServer::finish(Gathering& g, std::unordered_map<int, Pending>::iterator it, bool answer) {
    // Out of the wait set before the descriptor changes hands: once a worker
    // has closed it, its number may already belong to another connection.
    epoll_ctl(g.epoll_fd, EPOLL_CTL_DEL, it->first, nullptr);
    if (answer) {
        hand_off(g, it->second);
    } else {
        close_connection(it->second.fd);
    }
    g.pending.erase(it);
}

void IpcServer::accept_ready(Gathering& g) {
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
        Pending conn;
        conn.fd = fd;
        conn.serial = g.next_serial++;
        conn.deadline_ms = steady_ms() + limits_.request_deadline_ms;
        // A client usually writes its line right after connecting: read it now
        // rather than after another wait.
        ReadOutcome outcome = read_ready(conn);
        if (outcome == ReadOutcome::kReady) {
            hand_off(g, conn);
            continue;
        }
        if (outcome == ReadOutcome::kClose) {
            close_connection(fd);
            continue;
        }
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = fd;
        if (epoll_ctl(g.epoll_fd, EPOLL_CTL_ADD, fd, &ev) != 0) {
            close_connection(fd);
            continue;
        }
        g.deadlines.emplace_back(conn.deadline_ms, fd, conn.serial);
        g.pending.emplace(fd, std::move(conn));
    }
}

IpcServer::ReadOutcome IpcServer::read_ready(Pending& conn) {
    char chunk[kReadChunk];
    for (;;) {
        ssize_t n = recv(conn.fd, chunk, sizeof chunk, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return ReadOutcome::kKeep;
            return ReadOutcome::kClose;  // reset by the peer: nobody to answer
        }
        if (n == 0) {
            // End of stream: the request is what arrived.
            return conn.discarding ? ReadOutcome::kClose : ReadOutcome::kReady;
        }
        if (conn.discarding) {
            conn.discarded += static_cast<std::size_t>(n);
            if (conn.discarded >= limits_.discard_after_error_bytes) return ReadOutcome::kClose;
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
        if (newline != std::string::npos) return ReadOutcome::kReady;
    }
}

void IpcServer::hand_off(Gathering& g, Pending& conn) {
    try {
        g.done.push_back(Ready{conn.fd, std::move(conn.buffer)});
    } catch (const std::exception&) {
        close_connection(conn.fd);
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
        write_failure_log_.log(LogLevel::WARN, kComponent,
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
        job = queries_->prepare(line);
    } catch (const std::exception& e) {
        return Protocol::serialize_error(e.what());
    }

    ipc::QueryOutcome outcome = ipc::run_timed(job, std::chrono::milliseconds(query_timeout_ms_));
    // A late query kept its worker until it ended; its result is discarded.
    if (!outcome.in_time) return Protocol::serialize_error("Query timed out");
    if (outcome.threw) return Protocol::serialize_error(outcome.reply);
    return std::move(outcome.reply);
}

}  // namespace velmor
