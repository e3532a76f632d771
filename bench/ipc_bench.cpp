// Round trips on the IPC socket (connect, one SHOW INFO line, reply, close)
// from 1 to 64 client threads, beside a bare one-thread echo server under the
// same clients, and again with 100 silent connections held open.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "graph/temporal_graph.h"
#include "ipc/ipc_server.h"
#include "logging/logging.h"
#include "query/query_engine.h"

namespace {

// A 100-entity graph: ten spawn chains of ten processes.
void fill_graph(velmor::TemporalGraph& graph) {
    // Every entity is created at t0, and each SPAWNS edge is stamped t0 + i, its position in the
    // chain.
    const std::uint64_t t0 = 1'700'000'000'000'000'000ULL;
    for (std::uint32_t chain = 0; chain < 10; ++chain) {
        // A parent of 0 means the chain has no process yet, so each chain's first process gets no
        // incoming edge: nine edges per chain, 90 in all.
        std::uint64_t parent = 0;
        for (std::uint32_t i = 0; i < 10; ++i) {
            // Chain 3 gives pids 1030 to 1039, so the ten chains cover 1000 to 1099 without
            // overlap.
            std::uint32_t pid = 1000 + chain * 10 + i;
            std::uint64_t id = graph.get_or_create_entity(pid, "proc_" + std::to_string(pid), t0).id;
            if (parent) {
                velmor::CausalEdge e;
                e.type = velmor::EdgeType::SPAWNS;
                e.src_id = parent;
                e.dst_id = id;
                e.start_ts = e.end_ts = t0 + i;
                e.confidence = 1.0f;
                graph.add_edge(e);
            }
            parent = id;
        }
    }
    graph.restoring = false;
}

std::string make_private_dir() {
    char tmpl[] = "/tmp/velmor_bench_XXXXXX";
    // mkdtemp rewrites the XXXXXX in place, so tmpl then holds the created directory's name.
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
    return tmpl;
}

sockaddr_un address(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // addr starts zeroed and the copy stops one byte short, so sun_path keeps a terminator; longer
    // paths are cut short.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    return addr;
}

int connect_to(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr = address(path);
    // On a refused or failed connect the socket is closed and -1 returned, which round_trip counts
    // as a failed trip.
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// One client round trip; false unless the reply line starts with `expect`.
bool round_trip(const std::string& path, std::string_view expect) {
    int fd = connect_to(path);
    if (fd < 0) return false;
    static const char request[] = "SHOW INFO\n";
    // MSG_NOSIGNAL turns a send to a closed peer into an error instead of a SIGPIPE that would end
    // the run; a short send also counts as failure.
    bool ok = send(fd, request, sizeof request - 1, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof request - 1);
    char buf[4096];
    std::size_t have = 0;
    // Reads until the server closes (recv returns 0), an error, or a full buffer, so a reply
    // counts only once the server has hung up.
    while (ok && have < sizeof buf) {
        ssize_t n = recv(fd, buf + have, sizeof buf - have, 0);
        if (n <= 0) break;
        have += static_cast<std::size_t>(n);
    }
    close(fd);
    std::string_view reply(buf, have);
    // A reply cut off before its newline fails even when its prefix matches.
    return ok && reply.starts_with(expect) && reply.ends_with("\n");
}

// The yardstick: one thread accepts, reads to the newline, writes it back, closes.
class EchoServer {
public:
    explicit EchoServer(const std::string& path) : path_(path) {
        listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr = address(path);
        if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listen_fd_, 128) != 0)
            throw std::runtime_error("echo bind");
        // The thread starts after listen, so clients that connect before the first accept4 wait in
        // the backlog of 128.
        thread_ = std::thread([this] { run(); });
    }
    ~EchoServer() {
        stop_ = true;
        // shutdown wakes an accept4 blocked in run(); the loop then sees stop_ and ends, so join
        // cannot hang.
        shutdown(listen_fd_, SHUT_RDWR);
        thread_.join();
        close(listen_fd_);
        unlink(path_.c_str());
    }

private:
    void run() {
        char buf[8192];
        while (!stop_) {
            int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            // A failed accept is retried rather than treated as fatal; this is also how run()
            // notices shutdown.
            if (fd < 0) continue;
            std::size_t have = 0;
            while (have < sizeof buf) {
                ssize_t n = recv(fd, buf + have, sizeof buf - have, 0);
                if (n <= 0) break;
                have += static_cast<std::size_t>(n);
                // Stops at the first newline anywhere in the buffer, so only one request line is
                // read per connection.
                if (std::memchr(buf, '\n', have)) break;
            }
            (void)send(fd, buf, have, MSG_NOSIGNAL);
            close(fd);
        }
    }

    std::string path_;
    int listen_fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Connections that never send; each is reopened as soon as the server answers it.
class SilentClients {
public:
    SilentClients(const std::string& path, int count) : path_(path) {
        // A failed connect stores -1; poll ignores negative descriptors and the destructor skips
        // them.
        for (int i = 0; i < count; ++i) fds_.push_back(connect_to(path));
        thread_ = std::thread([this] { run(); });
    }
    ~SilentClients() {
        stop_ = true;
        thread_.join();
        for (int fd : fds_) if (fd >= 0) close(fd);
    }

private:
    void run() {
        std::vector<pollfd> p(fds_.size());
        while (!stop_) {
            for (std::size_t i = 0; i < fds_.size(); ++i) p[i] = {fds_[i], POLLIN, 0};
            // The 50 ms timeout bounds how long the destructor waits for run() to see stop_.
            if (poll(p.data(), p.size(), 50) <= 0) continue;
            for (std::size_t i = 0; i < fds_.size(); ++i) {
                // Any event, a reply or a hang-up, closes that socket and opens a new one, keeping
                // the count of silent connections steady.
                if (p[i].revents == 0) continue;
                close(fds_[i]);
                fds_[i] = connect_to(path_);
            }
        }
    }

    std::string path_;
    std::vector<int> fds_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

struct Servers {
    Servers() : dir(make_private_dir()), echo_path(dir + "/echo.sock"), ipc_path(dir + "/velmor.sock") {
        velmor::Logger::set_min_level(velmor::LogLevel::ERROR);
        fill_graph(graph);
        echo = std::make_unique<EchoServer>(echo_path);
        // ipc is declared last, so it is destroyed before echo, engine and graph, which it uses.
        ipc = std::make_unique<velmor::IpcServer>(engine, ipc_path, 4, &graph, nullptr, nullptr, nullptr);
        ipc->start();
        if (!ipc->is_running()) throw std::runtime_error("ipc server did not start");
    }
    std::string dir, echo_path, ipc_path;
    // graph is declared before engine, so it is built before the engine that takes it.
    velmor::TemporalGraph graph{3600, 0.0f};
    velmor::query::QueryEngine engine{graph};
    std::unique_ptr<EchoServer> echo;
    std::unique_ptr<velmor::IpcServer> ipc;
};

Servers& servers() {
    // Built once on first use, with thread-safe initialisation, and shared by every benchmark and
    // thread.
    static Servers s;
    return s;
}

void run_clients(benchmark::State& state, const std::string& path, std::string_view expect) {
    std::int64_t failed = 0;
    for (auto _ : state) {
        if (!round_trip(path, expect)) ++failed;
    }
    state.SetItemsProcessed(state.iterations());
    // kAvgThreads divides the summed failures by the thread count, giving failures per client
    // thread.
    state.counters["failed"] = benchmark::Counter(static_cast<double>(failed), benchmark::Counter::kAvgThreads);
}

constexpr std::string_view kInfoReply = R"({"status":"ok","cmd":"SHOW_INFO")";

void BM_EchoRoundTrip(benchmark::State& state) { run_clients(state, servers().echo_path, "SHOW INFO"); }

void BM_IpcShowInfoRoundTrip(benchmark::State& state) { run_clients(state, servers().ipc_path, kInfoReply); }

void BM_IpcShowInfoWithSilentConnections(benchmark::State& state) {
    static std::unique_ptr<SilentClients> silent;
    // Only thread 0 builds and drops the silent clients; the library's barrier at the timed loop's
    // start and end keeps them open across every thread's loop.
    if (state.thread_index() == 0) silent = std::make_unique<SilentClients>(servers().ipc_path, 100);
    run_clients(state, servers().ipc_path, kInfoReply);
    if (state.thread_index() == 0) silent.reset();
}

// Real time is reported because client threads spend most of each trip blocked on the socket.
BENCHMARK(BM_EchoRoundTrip)->Threads(1)->Threads(4)->Threads(16)->Threads(64)->UseRealTime();
BENCHMARK(BM_IpcShowInfoRoundTrip)->Threads(1)->Threads(4)->Threads(16)->Threads(64)->UseRealTime();
BENCHMARK(BM_IpcShowInfoWithSilentConnections)->Threads(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
