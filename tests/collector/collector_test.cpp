// Backend selection and its log lines, the fallback to a running simulation,
// the accessors, the capability text, the hand-over of the mode holder and
// the idle monitor, the eBPF and Windows backends, and the live backend's mode
// callback. Backends that touch the machine run on a fake one here.

#include "collector/collector.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "collector/darwin_backend.h"
#include "collector/fake_machine.h"
#include "collector/linux_ebpf_backend.h"
#include "privacy/privacy_manager.h"
#include "support/temp_dir.h"

namespace velmor {
namespace {

using namespace std::chrono_literals;

std::string capture(const std::function<void()>& f) {
    ::testing::internal::CaptureStdout();
    f();
    return ::testing::internal::GetCapturedStdout();
}

class CollectorTest : public ::testing::Test {
protected:
    void SetUp() override {
        PrivacyManager::get_instance().configure(PrivacyConfig{});
        table_->set(1, {0, 1, "init"});
        table_->set(10, {1, 2, "shell"});
    }
    CollectorOptions options() {
        CollectorOptions o;
        o.simulation.proc_root = proc_.path().string();
        // Short real pauses: the script runs, but a test sees only a few rounds.
        o.simulation.sleep = [](std::chrono::milliseconds) { std::this_thread::sleep_for(1ms); };
        o.proc_watcher.table = table_;
        o.proc_watcher.notifier = notifier_;
        o.proc_watcher.proc_root = proc_.path().string();
        o.proc_watcher.watch_budget = 100;
        return o;
    }
    static VelmorConfig config(const char* backend, bool force = false) {
        VelmorConfig c;
        c.collector_backend = backend;
        c.force_simulation = force;
        return c;
    }

    ThreadSafeQueue<VelmorEvent> queue_;
    testing::TempDir proc_;
    std::shared_ptr<testing::FakeProcessTable> table_ = std::make_shared<testing::FakeProcessTable>();
    std::shared_ptr<testing::FakeExitNotifier> notifier_ = std::make_shared<testing::FakeExitNotifier>();
};

TEST_F(CollectorTest, ResolvesTheBackendKindAndFormatsCapabilities) {
    struct Case {
        const char* backend;
        bool force;
        const char* kind;
    } cases[] = {
        {"darwin", true, "simulation"}, {"auto", false, "darwin"},     {"AUTO", false, "darwin"},
        {"Darwin", false, "darwin"},    {"EBPF", false, "ebpf"},       {"linux-ebpf", false, "linux-ebpf"},
        {"", false, ""},                {"Windows", false, "windows"}, {"Other Thing", false, "other thing"},
    };
    for (const auto& c : cases) EXPECT_EQ(resolve_collector_backend_kind(config(c.backend, c.force)), c.kind) << c.backend;

    struct Caps {
        CollectorCapabilities caps;
        const char* text;
    } caps[] = {
        {{}, "none"},
        {{1, 0, 1, 0, 1}, "spawns,feeds,proc_exit"},
        {{1, 1, 1, 0, 1}, "spawns,blocks,feeds,proc_exit"},
        {{1, 1, 1, 1, 0}, "spawns,blocks,feeds,contends"},
        {{0, 0, 0, 0, 1}, "proc_exit"},
    };
    for (const auto& c : caps) EXPECT_EQ(format_collector_capabilities(c.caps), c.text);
}

TEST_F(CollectorTest, SelectsStartsAndReportsTheActiveBackend) {
    struct Case {
        const char* name;
        VelmorConfig config;
        std::vector<std::string> log_lines;  // in this order
        const char* id;
        const char* mode;
        const char* caps;
        bool events;
    } cases[] = {
        {"forced simulation", config("darwin", true), {"[INFO] [Collector] Selected backend: simulation\n"},
         "simulation", "simulation", "spawns,blocks,feeds,contends", true},
        // Pipe sampling off: its count would depend on this machine's processes.
        {"auto in capitals", [] { auto c = config("AUTO"); c.darwin_fd_sampling = false; return c; }(),
         {"[INFO] [Collector] Selected backend: darwin\n", "[INFO] [Collector] Darwin proc watcher backend active\n"},
         "darwin", "live-darwin", "spawns,proc_exit", true},
        {"ebpf falls back", config("ebpf"),
         {"[INFO] [Collector] Selected backend: ebpf\n",
          "[ERROR] [Collector] eBPF backend unavailable on this platform build\n",
          "[WARN] [Collector] Backend 'linux-ebpf' failed to start \xE2\x80\x94 falling back to simulation\n",
          "[INFO] [Collector] Starting event simulator...\n"},
         "simulation", "simulation", "spawns,blocks,feeds,contends", true},
        {"empty kind", config(""),
         {"[INFO] [Collector] Selected backend: \n",
          "[WARN] [Collector] Unknown collector_backend='', using simulation\n"},
         "simulation", "simulation", "spawns,blocks,feeds,contends", true},
        {"unknown kind reaches the log escaped", config("x\ny"),
         {"[WARN] [Collector] Unknown collector_backend='x\\ny', using simulation\n"}, "simulation", "simulation",
         "spawns,blocks,feeds,contends", true},
        {"windows", config("windows"),
         {"[WARN] [Collector] Windows backend only available on WIN32 \xE2\x80\x94 no events collected\n"}, "windows",
         "live-windows", "none", false},
    };
    for (const auto& c : cases) {
        std::vector<VelmorEvent> events;
        std::string out = capture([&] {
            Collector collector(queue_, c.config, nullptr, options());
            collector.start();
            EXPECT_EQ(collector.backend_id(), c.id) << c.name;
            EXPECT_EQ(collector.mode(), c.mode) << c.name;
            EXPECT_EQ(format_collector_capabilities(collector.capabilities()), c.caps) << c.name;
            EXPECT_EQ(collector.fd_last_sampled_count(), 0u) << c.name;
            ASSERT_NE(collector.active_backend(), nullptr);
            EXPECT_EQ(collector.active_backend()->id(), std::string(c.id)) << c.name;
            if (c.events) {
                auto deadline = std::chrono::steady_clock::now() + 5s;
                while (events.empty() && std::chrono::steady_clock::now() < deadline) {
                    queue_.drain(events, SIZE_MAX);
                    std::this_thread::sleep_for(1ms);
                }
            } else {
                std::this_thread::sleep_for(50ms);
            }
            collector.stop();
            queue_.drain(events, SIZE_MAX);
        });
        std::size_t at = 0;
        for (const auto& line : c.log_lines) {
            std::size_t found = out.find(line, at);
            EXPECT_NE(found, std::string::npos) << c.name << ": missing or out of order: " << line << "\n" << out;
            if (found != std::string::npos) at = found + line.size();
        }
        EXPECT_EQ(!events.empty(), c.events) << c.name;
    }
}

TEST_F(CollectorTest, AFailedLivePrimaryKeepsTheIdleMonitorAndTheSamplerGoesToBoth) {
    notifier_->fail_open(true);
    Collector collector(queue_, config("darwin"), nullptr, options());
    capture([&] { collector.start(); });
    EXPECT_EQ(collector.backend_id(), "simulation");
    EXPECT_TRUE(collector.is_simulation());
    EXPECT_EQ(dynamic_cast<DarwinBackend*>(collector.active_backend()), nullptr);

    int marker = 0;
    auto* monitor = reinterpret_cast<IdleMonitor*>(&marker);  // never used through
    collector.set_idle_monitor(monitor);
    AdaptiveSampler sampler;
    collector.set_adaptive_sampler(&sampler);
    capture([&] { collector.stop(); });
    // Nothing left running: the accessors fall back to the primary.
    EXPECT_EQ(collector.backend_id(), "darwin");

    // Only a live-darwin primary takes the monitor.
    Collector sim(queue_, config("simulation"), nullptr, options());
    capture([&] { sim.set_idle_monitor(monitor); });
    Collector live(queue_, config("darwin"), nullptr, options());
    live.set_idle_monitor(monitor);
    EXPECT_EQ(dynamic_cast<DarwinBackend*>(live.active_backend())->idle_monitor(), monitor);
}

TEST_F(CollectorTest, LiveBackendFollowsTheModeFromTheMomentTheSamplerIsSet) {
    AdaptiveSampler sampler;
    sampler.set_mode(OperationalMode::QUIET, false);
    {
        VelmorConfig c = config("darwin");
        c.darwin_proc_poll_interval_ms = 750;
        DarwinBackend backend(queue_, c, nullptr, options().proc_watcher);
        EXPECT_EQ(std::string(backend.mode()), "live-darwin");
        EXPECT_FALSE(backend.is_simulation());
        capture([&] { ASSERT_TRUE(backend.start()); });
        ASSERT_NE(backend.proc_watcher(), nullptr);
        EXPECT_EQ(backend.proc_watcher()->poll_interval_ms.load(), 750u) << "the configuration until a mode is set";
        backend.set_adaptive_sampler(&sampler);
        EXPECT_EQ(backend.proc_watcher()->poll_interval_ms.load(), 10000u) << "the current mode applies at once";
        struct Case {
            OperationalMode mode;
            std::uint32_t interval;
        } cases[] = {{OperationalMode::INVESTIGATE, 500}, {OperationalMode::OBSERVE, 2000}, {OperationalMode::QUIET, 10000}};
        for (const auto& m : cases) {
            sampler.set_mode(m.mode, false);
            EXPECT_EQ(backend.proc_watcher()->poll_interval_ms.load(), m.interval);
        }
        capture([&] { backend.stop(); });
        EXPECT_EQ(backend.proc_watcher(), nullptr);
        sampler.set_mode(OperationalMode::INVESTIGATE, false);  // no watcher: nothing to tune

        // A restart keeps to the mode rather than the configuration.
        capture([&] { ASSERT_TRUE(backend.start()); });
        EXPECT_EQ(backend.proc_watcher()->poll_interval_ms.load(), 500u);
        capture([&] { backend.stop(); });
    }
    // The backend is gone; its callback stays registered and does nothing.
    sampler.set_mode(OperationalMode::OBSERVE, false);
}

TEST(EbpfReaderTest, ResolvesTheObjectPathAndReportsItselfUnsupported) {
    testing::TempDir dir;
    dir.write("both.bpf.o", "");
    dir.write("both.o", "");
    dir.write("plain.o", "");
    const std::string d = dir.path().string();
    struct Case {
        std::string directory;
        const char* name;
        std::string expected;
    } cases[] = {
        {d, "both", d + "/both.bpf.o"},
        {d, "plain", d + "/plain.o"},
        {d, "none", d + "/none.bpf.o"},
        {d + "/", "plain", d + "/plain.o"},
        {"", "tracer", "tracer.bpf.o"},
    };
    for (const auto& c : cases) EXPECT_EQ(EbpfReader::resolve_object_path(c.directory, c.name), c.expected) << c.name;

    ThreadSafeQueue<VelmorEvent> queue;
    EbpfReader reader(queue, {d, 4096});
    std::string out = capture([&] { EXPECT_FALSE(reader.start()); });
    EXPECT_NE(out.find("[ERROR] [EbpfReader] eBPF not supported on this platform.\n"), std::string::npos) << out;
    reader.stop();
}

}  // namespace
}  // namespace velmor
