// Recall through the socket door against the same work done in-process, over a
// week-long busy journal: a JSON ASK about one application and a TIMELINE page,
// each as one connection, one request line and one reply. The difference is
// the door's own cost (connection, line reading, dispatch, reply write).
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "briefing/store_journal.h"
#include "briefing/timeline_document.h"
#include "graph/temporal_graph.h"
#include "ipc/engine_query_service.h"
#include "ipc/ipc_server.h"
#include "logging/logging.h"
#include "query/query_engine.h"
// The tests' journal writer, reached without a line in the shared bench list.
#include "../tests/support/journal_fixture.h"
#include "../tests/support/manual_clock.h"
#include "../tests/support/temp_dir.h"

namespace {

using namespace velmor;

// A fixed wall time in milliseconds, so every run builds and queries the same week.
constexpr std::uint64_t kNowMs = 1'700'000'000'000ULL;

struct Door {
    testing::TempDir dir;
    // The manual clock counts nanoseconds, hence kNowMs × 1,000,000, keeping the clock and the
    // journal's now in step.
    testing::ManualClock clock{kNowMs * 1'000'000};
    TemporalGraph graph{3600, 0.0f, clock, std::chrono::milliseconds(1)};
    std::unique_ptr<activity::ActivityStore> store;
    std::unique_ptr<briefing::StoreJournal> journal;
    std::unique_ptr<query::QueryEngine> engine;
    std::unique_ptr<ipc::EngineQueryService> queries;
    std::unique_ptr<IpcServer> server;
    std::string socket_path;

    // The order matters: the StoreJournal wraps the loaded store, the engine is given that
    // journal, the query service and server take the engine, and the server starts only once its
    // document clock is set.
    Door() {
        Logger::set_min_level(LogLevel::ERROR);
        graph.restoring = false;
        store = testing::load_journal(dir.file("activity.json"), testing::week_journal(kNowMs, 8400), clock);
        journal = std::make_unique<briefing::StoreJournal>(*store, clock);
        engine = std::make_unique<query::QueryEngine>(graph, clock);
        // The engine reads activity through the StoreJournal wrapper, not the raw store the
        // in-process timeline uses.
        engine->activity_store = journal.get();
        queries = std::make_unique<ipc::EngineQueryService>(*engine);
        socket_path = dir.file("velmor.sock");
        server = std::make_unique<IpcServer>(*engine, socket_path, 4, &graph, store.get(), nullptr, nullptr);
        // Set before start so that documents the server builds use the manual clock and not the
        // real one.
        server->set_document_clock(clock);
        server->start();
    }
    // A function-local static, so one Door and one listening server are built on first use and
    // shared by all four benchmarks until exit.
    static Door& get() {
        static Door door;
        return door;
    }

    // Fills the same context fields from the Door's graph, store, engine and clock, so the
    // in-process timeline works from the state the server holds.
    briefing::BriefingContext context() {
        briefing::BriefingContext c;
        c.graph = &graph;
        c.activity = store.get();
        c.collector_mode = engine->collector_mode;
        c.collector_capabilities = engine->collector_capabilities();
        c.clock = &clock;
        return c;
    }

    // One connection, one line, the whole reply.
    std::string round_trip(const std::string& line) const {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // The address is zeroed first and the copy leaves the last byte alone, so sun_path stays
        // terminated; a path longer than the field would be cut short.
        std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
        std::string reply;
        // MSG_NOSIGNAL turns a peer that has already closed into a failed send and not a SIGPIPE
        // that would end the benchmark.
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            ::send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size())) {
            char buf[65536];
            ssize_t n;
            while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) reply.append(buf, static_cast<std::size_t>(n));
        }
        ::close(fd);
        // Empty when the connect fails or the line is only partly sent, which the callers' prefix
        // checks then report.
        return reply;
    }
};

void BM_AskInProcess(benchmark::State& state) {
    Door& door = Door::get();
    for (auto _ : state) benchmark::DoNotOptimize(door.queries->ask("Slack"));
}
BENCHMARK(BM_AskInProcess)->Unit(benchmark::kMillisecond);

void BM_AskOverSocket(benchmark::State& state) {
    Door& door = Door::get();
    for (auto _ : state) {
        const std::string reply = door.round_trip("{\"cmd\":\"ASK\",\"q\":\"Slack\"}\n");
        // rfind with position 0 is a starts-with test; a reply that does not open with the ok
        // status marks the benchmark as skipped with an error.
        if (reply.rfind("{\"status\":\"ok\"", 0) != 0) state.SkipWithError("ASK failed");
        benchmark::DoNotOptimize(reply.data());
    }
}
BENCHMARK(BM_AskOverSocket)->Unit(benchmark::kMillisecond);

void BM_TimelineInProcess(benchmark::State& state) {
    // The context is built once, outside the timed loop, so only the timeline itself is measured.
    const briefing::BriefingContext c = Door::get().context();
    for (auto _ : state) benchmark::DoNotOptimize(briefing::build_timeline_json(c, 50, 0, false));
}
BENCHMARK(BM_TimelineInProcess)->Unit(benchmark::kMillisecond);

void BM_TimelineOverSocket(benchmark::State& state) {
    Door& door = Door::get();
    for (auto _ : state) {
        const std::string reply = door.round_trip("{\"cmd\":\"TIMELINE\"}\n");
        // A TIMELINE reply is judged by its opening version field, since it carries no status
        // prefix.
        if (reply.rfind("{\"version\":1", 0) != 0) state.SkipWithError("TIMELINE failed");
        benchmark::DoNotOptimize(reply.data());
    }
}
BENCHMARK(BM_TimelineOverSocket)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
