// One calendar connector poll over a flooding store: forty calendars of 4 MiB,
// each with 67,646 events (in HOME/.local/share/evolution/calendar/cN, a
// private temporary HOME). The poll runs as in the daemon, its observations
// handled by a running world model, on one thread (the bus without its
// dispatcher), so the thread's CPU time is the poll's whole cost.
// Goals: at most 2 s of CPU and 64 KiB of log lines (INFO level) per poll.
// "today": every event on today's date, the flood as it comes.
// "other day": every event on yesterday's, so nothing is taken and every
// calendar the limits allow is parsed to its end: the most a poll can read.
// Each iteration is the first poll of a fresh connector and world model, so
// its warning and every entity creation are in the figure.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <thread>

#include "activity/activity_store.h"
#include "connectors/calendar_connector.h"
#include "event_bus/event_bus.h"
#include "graph/temporal_graph.h"
#include "intelligence/knowledge/world_model.h"
#include "logging/logging.h"
#include "privacy/privacy_manager.h"
#include "support/calendar_flood.h"
#include "support/temp_dir.h"

namespace {

constexpr std::size_t kCalendars = 40;

struct Store {
    explicit Store(int days_from_today) {
        const std::time_t t = std::time(nullptr) + days_from_today * 86'400;
        std::tm tm{};
        ::localtime_r(&t, &tm);
        char date[16];
        std::strftime(date, sizeof date, "%Y%m%d", &tm);
        velmor::testing::write_calendars(home.path() / ".local/share", kCalendars,
                                         velmor::testing::flooding_calendar(date));
    }
    velmor::testing::TempDir home;
};

// Counts what the logger writes to standard error while it lives.
class StderrCounter {
public:
    StderrCounter() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
        saved_ = ::dup(2);
        ::dup2(fds[1], 2);
        ::close(fds[1]);
        reader_ = std::thread([this, fd = fds[0]] {
            char buf[65536];
            for (;;) {
                const ssize_t n = ::read(fd, buf, sizeof buf);
                if (n <= 0) break;
                bytes_ += static_cast<std::uint64_t>(n);
            }
            ::close(fd);
        });
    }
    // Restores standard error and answers the bytes written meanwhile.
    std::uint64_t finish() {
        ::dup2(saved_, 2);
        ::close(saved_);
        reader_.join();
        return bytes_;
    }

private:
    int saved_ = -1;
    std::thread reader_;
    std::uint64_t bytes_ = 0;
};

double thread_cpu_s() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void poll_store(benchmark::State& state, const Store& store) {
    ::setenv("HOME", store.home.path().c_str(), 1);
    ::unsetenv("XDG_DATA_HOME");
    velmor::PrivacyConfig privacy;
    privacy.consent_given = true;
    privacy.calendar = true;
    velmor::PrivacyManager::get_instance().configure(privacy);
    velmor::Logger::set_min_level(velmor::LogLevel::INFO);
    velmor::Logger::set_console(velmor::LogConsole::STDERR);
    velmor::testing::TempDir work;
    double cpu_s = 0;
    std::uint64_t log_bytes = 0;
    std::uint64_t observations = 0;
    for (auto _ : state) {
        state.PauseTiming();
        velmor::activity::ActivityStore journal(work.file("activity.json"));
        velmor::event_bus::EventBus bus;
        velmor::TemporalGraph graph(3600, 0.01f);
        velmor::intelligence::WorldModel world(bus, graph);
        world.start();
        velmor::connectors::CalendarConnector connector(journal, bus);
        std::uint64_t seen = 0;
        auto counter = bus.subscribe_all([&](const velmor::event_bus::Event&) { ++seen; }, "bench");
        state.ResumeTiming();

        StderrCounter log;
        const double before = thread_cpu_s();
        connector.fetch_and_record_events();
        cpu_s += thread_cpu_s() - before;
        log_bytes += log.finish();
        observations += seen;

        state.PauseTiming();
        world.stop();
        state.ResumeTiming();
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["poll_cpu_s"] = cpu_s / n;
    state.counters["log_bytes"] = static_cast<double>(log_bytes) / n;
    state.counters["observations"] = static_cast<double>(observations) / n;
    velmor::Logger::set_console(velmor::LogConsole::STDOUT);
    velmor::PrivacyManager::get_instance().configure(velmor::PrivacyConfig{});
}

void BM_CalendarPollFloodToday(benchmark::State& state) {
    static const Store store(0);
    poll_store(state, store);
}

void BM_CalendarPollFloodOtherDay(benchmark::State& state) {
    static const Store store(-1);
    poll_store(state, store);
}

}  // namespace

BENCHMARK(BM_CalendarPollFloodToday)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_CalendarPollFloodOtherDay)->Unit(benchmark::kMillisecond)->Iterations(3);

BENCHMARK_MAIN();
