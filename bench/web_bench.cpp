// HTTP server and event-stream figures: request parsing, keep-alive requests
// per second over loopback, and the stream's publish-to-arrival latency with
// four clients sharing the queue at about three events a second.

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "logging/logging.h"
#include "web/http_request_parser.h"
#include "web/server.h"
#include "web/web_handler.h"

namespace {

using namespace velmor::web;
using Clock = std::chrono::steady_clock;

int connect_to(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    return fd;
}

// Reads one framed reply; false when the connection ended.
bool read_reply(int fd, std::string& pending) {
    char buf[8192];
    for (;;) {
        // Reads keep going until the blank line that ends the headers is in `pending`. Only then
        // is the Content-Length value read, from the 16 characters after its name.
        std::size_t head = pending.find("\r\n\r\n");
        if (head != std::string::npos) {
            std::size_t at = pending.find("Content-Length: ");
            std::size_t len = std::stoul(pending.substr(at + 16));
            // A reply is complete once the buffer holds headers, terminator and body. For example,
            // with the terminator at 100 and Content-Length 1024, it needs 100 + 4 + 1024 = 1128
            // bytes.
            if (pending.size() >= head + 4 + len) {
                // Only this reply is erased. Any bytes of a following reply that came in the same
                // recv stay for the next call.
                pending.erase(0, head + 4 + len);
                return true;
            }
        }
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return false;
        pending.append(buf, static_cast<std::size_t>(n));
    }
}

// Test site: a temporary folder with a 1 KiB index.html, a handler built without any services, and
// a server started on it. The destructor stops the server before deleting the folder it serves
// from.
struct Site {
    std::filesystem::path root;
    std::unique_ptr<WebHandler> handler;
    std::unique_ptr<Server> server;

    Site() {
        velmor::Logger::set_min_level(velmor::LogLevel::ERROR);
        char tmpl[] = "/tmp/velmor_web_bench_XXXXXX";
        root = ::mkdtemp(tmpl);
        std::ofstream(root / "index.html") << std::string(1024, 'x');
        handler = std::make_unique<WebHandler>(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                               nullptr, nullptr, root.string(), "0123456789abcdef0123456789abcdef");
        // Port 0 lets the system choose a free port. Clients read it back through bound_port().
        server = std::make_unique<Server>(*handler, "127.0.0.1", 0, root.string(), 12, 48, true);
        server->start();
    }
    ~Site() {
        server->stop();
        std::filesystem::remove_all(root);
    }
};

void BM_ParseRequest(benchmark::State& state) {
    const std::string bytes =
        "POST /api/v1/query HTTP/1.1\r\nHost: 127.0.0.1:9477\r\nUser-Agent: bench\r\nAccept: */*\r\n"
        "Content-Type: application/json\r\nContent-Length: 18\r\n\r\n{\"cmd\":\"SHOW_INFO\"}";
    for (auto _ : state) {
        // A fresh request object each iteration, so no parsed state carries over between parses.
        WebRequest r;
        benchmark::DoNotOptimize(parse_request_bytes(bytes, r));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseRequest);

// A client the rate table has not seen, arriving while the table is past its
// pruning size and every window in it is live: the cost must not grow with
// the table (range: live windows held).
void BM_RateLimitNewClientFullTable(benchmark::State& state) {
    // The handler has no services behind it; only its rate table is used.
    WebHandler handler(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "/nonexistent",
                       "0123456789abcdef0123456789abcdef");
    WebRequest r;
    r.method = "GET";
    r.path = "/api/v1/x";
    // Fills the table with range(0) distinct clients from 10.x.y.z before timing. For example, i =
    // 1024 gives 10.0.4.0.
    for (std::int64_t i = 0; i < state.range(0); ++i) {
        r.client_ip = "10." + std::to_string(i >> 16) + "." + std::to_string((i >> 8) & 255) + "." + std::to_string(i & 255);
        handler.check_rate_limit(r);
    }
    std::uint64_t n = 0;
    for (auto _ : state) {
        // Timed clients come from 11.x.y.z, so none matches a filled entry and each call meets an
        // unseen client. For example, n = 300 gives 11.0.1.44.
        r.client_ip = "11." + std::to_string(n >> 16 & 255) + "." + std::to_string((n >> 8) & 255) + "." + std::to_string(n & 255);
        ++n;
        benchmark::DoNotOptimize(handler.check_rate_limit(r));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RateLimitNewClientFullTable)->Arg(1024)->Arg(16384);

// One keep-alive client; each connection serves 32 requests, as the server allows.
void run_requests(benchmark::State& state, const std::string& request) {
    Site site;
    int fd = -1;
    // Starting at 32 makes the first iteration open a connection. After that, a new one opens
    // after every 32 replies.
    int used = 32;
    std::string pending;
    for (auto _ : state) {
        if (used == 32) {
            if (fd >= 0) ::close(fd);
            fd = connect_to(site.server->bound_port());
            used = 0;
            // Leftover bytes belong to the old connection and must not be parsed as part of the
            // new one's replies.
            pending.clear();
        }
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        if (!read_reply(fd, pending)) {
            state.SkipWithError("connection ended");
            break;
        }
        ++used;
    }
    if (fd >= 0) ::close(fd);
    state.SetItemsProcessed(state.iterations());
}

void BM_GetIndex(benchmark::State& state) { run_requests(state, "GET /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"); }
BENCHMARK(BM_GetIndex)->UseRealTime();

void BM_PostQuery(benchmark::State& state) {
    run_requests(state,
                 "POST /api/v1/query HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 19\r\n\r\n{\"cmd\":\"SHOW_INFO\"}");
}
BENCHMARK(BM_PostQuery)->UseRealTime();

// Four stream clients; edge-like lines enqueued at random moments, about three a
// second, each stamped with its publish time. Reports arrival latency beside
// the 500 ms period and counts lines received more or less than once.
void BM_StreamLatency(benchmark::State& state) {
    Site site;
    for (auto _ : state) {
        const int kClients = 4;
        const auto run_for = std::chrono::seconds(state.range(0));
        std::mutex mutex;
        std::map<int, Clock::time_point> published;
        std::map<int, std::vector<double>> arrivals;  // id -> latencies in ms
        std::atomic<bool> done{false};
        std::vector<std::thread> readers;
        for (int c = 0; c < kClients; ++c) {
            // Each reader polls in 100 ms steps so it notices `done`. It takes every entity id it
            // finds and records the time since that id was published, under the shared mutex.
            readers.emplace_back([&] {
                int fd = connect_to(site.server->bound_port());
                const std::string req = "GET /api/v1/stream HTTP/1.1\r\n\r\n";
                ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
                std::string data;
                char buf[4096];
                while (!done.load()) {
                    pollfd p{fd, POLLIN, 0};
                    if (::poll(&p, 1, 100) <= 0) continue;
                    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                    if (n <= 0) break;
                    auto now = Clock::now();
                    data.append(buf, static_cast<std::size_t>(n));
                    std::size_t pos;
                    while ((pos = data.find("\"entity_id\":")) != std::string::npos) {
                        int id = std::stoi(data.substr(pos + 12));
                        // Erasing through the key keeps the same id from being counted twice
                        // within the buffer.
                        data.erase(0, pos + 12);
                        std::lock_guard lock(mutex);
                        arrivals[id].push_back(
                            std::chrono::duration<double, std::milli>(now - published[id]).count());
                    }
                    // Past 4096 bytes only the last 64 are kept, so a key split across two reads
                    // can still complete.
                    if (data.size() > 4096) data.erase(0, data.size() - 64);
                }
                ::close(fd);
            });
        }
        // Gives the four readers time to connect before the first event.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        std::mt19937 rng(7);
        // Exponential gaps at rate 3 give a mean of about 0.33 s between events, i.e. about three
        // a second. The fixed seed repeats the same schedule every run.
        std::exponential_distribution<double> gap(3.0);
        auto end = Clock::now() + run_for;
        int id = 0;
        while (Clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::duration<double>(gap(rng)));
            {
                std::lock_guard lock(mutex);
                // The publish time is stamped under the mutex before enqueueing, so no reader can
                // see the id ahead of its time.
                published[++id] = Clock::now();
            }
            site.handler->enqueue_stream_event(WebHandler::format_high_attention_line(id, 0.5f));
        }
        // A 1.2 s drain, longer than the 500 ms period, lets the last events reach a client before
        // readers stop.
        std::this_thread::sleep_for(std::chrono::milliseconds(1200));
        done = true;
        for (auto& t : readers) t.join();

        std::vector<double> all;
        int wrong_count = 0;
        for (int i = 1; i <= id; ++i) {
            auto it = arrivals.find(i);
            // The clients share one queue, so each id should arrive exactly once across all four.
            // Ids seen at no client or at more than one count as not_once.
            if (it == arrivals.end() || it->second.size() != 1) {
                ++wrong_count;
                continue;
            }
            all.push_back(it->second.front());
        }
        std::sort(all.begin(), all.end());
        // The percentile is taken at index floor(p × n), capped at n − 1. For example, with 90
        // latencies, p = 0.99 gives 89, the largest.
        auto pct = [&](double p) { return all.empty() ? 0.0 : all[std::min(all.size() - 1, std::size_t(p * all.size()))]; };
        state.counters["events"] = id;
        state.counters["not_once"] = wrong_count;
        state.counters["p50_ms"] = pct(0.50);
        state.counters["p99_ms"] = pct(0.99);
        state.counters["max_ms"] = all.empty() ? 0.0 : all.back();
        // Counts arrivals slower than the 500 ms period.
        state.counters["over_500ms"] = static_cast<double>(std::count_if(all.begin(), all.end(), [](double v) { return v > 500.0; }));
    }
}
BENCHMARK(BM_StreamLatency)->Arg(30)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
