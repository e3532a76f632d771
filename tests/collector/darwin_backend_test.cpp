// The live backend's composition: its start lines and capabilities with and
// without pipe sampling, the journal-bound components, the extension link
// showing as "blocks", the mode retuning of every component, the focus
// callback, and stop() racing the threads that use the components.

#include "collector/darwin_backend.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "activity/activity_store.h"
#include "collector/fake_machine.h"
#include "modes/idle_monitor.h"
#include "privacy/privacy_manager.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"

namespace velmor {
namespace {

using namespace std::chrono_literals;

class DarwinBackendTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("HOME", home_.path().c_str(), 1);
        PrivacyManager::get_instance().configure(PrivacyConfig{});
        table_->set(1, {0, 1, "init"});
    }
    DarwinBackend::Options options() {
        DarwinBackend::Options o;
        o.proc_watcher.table = table_;
        o.proc_watcher.notifier = notifier_;
        o.proc_watcher.proc_root = home_.file("proc");
        o.proc_watcher.watch_budget = 100;
        o.esf.socket_path = home_.file("esf.sock");
        o.frontmost = [](std::string&, std::string&, int&) { return false; };  // no display
        return o;
    }
    static std::string capture(const std::function<void()>& f) {
        ::testing::internal::CaptureStdout();
        f();
        return ::testing::internal::GetCapturedStdout();
    }

    testing::TempDir home_;
    ThreadSafeQueue<VelmorEvent> queue_;
    std::shared_ptr<testing::FakeProcessTable> table_ = std::make_shared<testing::FakeProcessTable>();
    std::shared_ptr<testing::FakeExitNotifier> notifier_ = std::make_shared<testing::FakeExitNotifier>();
};

TEST_F(DarwinBackendTest, StartsItsComponentsInOrderAndReportsWhatRuns) {
    struct Case {
        const char* name;
        bool fd_sampling;
        bool with_store;
        std::vector<const char*> lines;  // in this order
        std::vector<const char*> absent;
        const char* capabilities;
    };
    const Case cases[] = {
        {"defaults",
         true,
         true,
         {"Darwin FD link sampler active (pipe FEEDS edges)", "App focus sampler active (frontmost app → activity store)",
          "FSEvents file activity watcher active", "Darwin proc watcher backend active"},
         {"ESF attestor active"},
         "spawns,feeds,proc_exit"},
        {"no pipe sampling, no journal",
         false,
         false,
         {"Darwin proc watcher backend active"},
         {"FD link sampler", "App focus sampler active", "FSEvents"},
         "spawns,proc_exit"},
    };
    for (const auto& c : cases) {
        VelmorConfig config;
        config.darwin_fd_sampling = c.fd_sampling;
        activity::ActivityStore store(home_.file("activity.json"));
        DarwinBackend backend(queue_, config, c.with_store ? &store : nullptr, options());
        const std::string out = capture([&] { ASSERT_TRUE(backend.start()); });
        std::size_t at = 0;
        for (const char* line : c.lines) {
            const std::size_t found = out.find(line, at);
            EXPECT_NE(found, std::string::npos) << c.name << ": missing or out of order: " << line << "\n" << out;
            if (found != std::string::npos) at = found;
        }
        for (const char* line : c.absent) EXPECT_EQ(out.find(line), std::string::npos) << c.name << ": " << line;
        EXPECT_EQ(format_collector_capabilities(backend.capabilities()), c.capabilities) << c.name;
        EXPECT_EQ(backend.focus_sampler() != nullptr, c.with_store) << c.name;
        EXPECT_EQ(backend.file_watcher() != nullptr, c.with_store) << c.name;
        EXPECT_NE(backend.esf_client(), nullptr) << c.name << ": the client is always there";
        if (!c.fd_sampling) {
            EXPECT_EQ(backend.fd_last_sampled_count(), 0u);
        }
        capture([&] { backend.stop(); });
        EXPECT_EQ(backend.proc_watcher(), nullptr);
        EXPECT_EQ(backend.esf_client(), nullptr);
        EXPECT_EQ(format_collector_capabilities(backend.capabilities()), "spawns,proc_exit");
    }
}

TEST_F(DarwinBackendTest, AnExtensionLinkShowsAsBlocksWhileConnected) {
    const std::string path = home_.file("esf.sock");
    const int server = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(server, 4), 0);

    VelmorConfig config;
    config.darwin_fd_sampling = false;
    DarwinBackend backend(queue_, config, nullptr, options());
    capture([&] { ASSERT_TRUE(backend.start()); });
    const int peer = ::accept(server, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    for (int i = 0; i < 500 && backend.capabilities().blocks == 0; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(format_collector_capabilities(backend.capabilities()), "spawns,blocks,proc_exit");
    capture([&] { backend.stop(); });
    ::close(peer);
    ::close(server);
}

TEST_F(DarwinBackendTest, TheModeRetunesEveryComponentThatRuns) {
    VelmorConfig config;
    config.darwin_proc_poll_interval_ms = 750;
    config.darwin_fd_poll_interval_ms = 3000;
    config.darwin_app_focus_interval_ms = 1500;
    activity::ActivityStore store(home_.file("activity.json"));
    DarwinBackend backend(queue_, config, &store, options());
    capture([&] { ASSERT_TRUE(backend.start()); });
    EXPECT_EQ(backend.focus_sampler()->interval_ms.load(), 1500u) << "the configuration until a mode is set";
    EXPECT_EQ(backend.fd_sampler()->poll_interval_ms(), 3000u);

    AdaptiveSampler sampler;
    sampler.max_pids_observe.store(20);
    sampler.max_pids_investigate.store(200);
    sampler.max_pids_quiet.store(0);
    backend.set_adaptive_sampler(&sampler);
    struct Case {
        OperationalMode mode;
        std::uint32_t proc, fd, pids, focus;
    } cases[] = {{OperationalMode::OBSERVE, 2000, 5000, 20, 2000},
                 {OperationalMode::QUIET, 10000, 0, 0, 5000},
                 {OperationalMode::INVESTIGATE, 500, 1000, 200, 2000}};
    for (const auto& c : cases) {
        sampler.set_mode(c.mode, false);
        EXPECT_EQ(backend.proc_watcher()->poll_interval_ms.load(), c.proc) << static_cast<int>(c.mode);
        EXPECT_EQ(backend.fd_sampler()->poll_interval_ms(), c.fd) << static_cast<int>(c.mode);
        EXPECT_EQ(backend.fd_sampler()->max_pids(), c.pids) << static_cast<int>(c.mode);
        EXPECT_EQ(backend.focus_sampler()->interval_ms.load(), c.focus) << static_cast<int>(c.mode);
    }
    capture([&] { backend.stop(); });
    // A restart builds fresh components that follow the mode at once.
    sampler.set_mode(OperationalMode::QUIET, false);
    capture([&] { ASSERT_TRUE(backend.start()); });
    EXPECT_EQ(backend.focus_sampler()->interval_ms.load(), 5000u);
    EXPECT_EQ(backend.fd_sampler()->poll_interval_ms(), 0u);
    capture([&] { backend.stop(); });

    // A context handed over while the pipe sampler is off is dropped.
    backend.set_fd_priority_context({[] { return 1; }, nullptr});
}

TEST_F(DarwinBackendTest, AFocusSampleRecordsTheSessionThePidAndActivity) {
    testing::ManualClock clock;
    activity::ActivityStore store(home_.file("activity.json"), clock);
    IdleMonitor idle;
    idle.set_clock(clock);
    VelmorConfig config;
    DarwinBackend backend(queue_, config, &store, options());
    backend.set_idle_monitor(&idle);
    idle.record_activity();
    clock.advance_ns(90'000'000'000ULL);
    EXPECT_EQ(idle.idle_seconds(), 90);
    EXPECT_EQ(backend.last_focus_pid.load(), 0);

    const std::uint64_t t = clock.now_ns() / 1'000'000;
    backend.on_focus("Firefox", "firefox", 4242, t);
    EXPECT_EQ(backend.last_focus_pid.load(), 4242);
    EXPECT_EQ(idle.idle_seconds(), 0) << "a focus sample is user activity";
    auto sessions = store.all_sessions();
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0].app_name, "Firefox");
    EXPECT_EQ(sessions[0].bundle_id, "firefox");
    EXPECT_EQ(sessions[0].start_ms, t);

    // Through the sampler's own thread: the first sample arrives at start.
    auto o = options();
    o.frontmost = [](std::string& app, std::string& bundle, int& pid) {
        app = "Terminal";
        bundle = "terminal";
        pid = 31;
        return true;
    };
    o.clock = &clock;
    DarwinBackend live(queue_, config, &store, o);
    capture([&] {
        ASSERT_TRUE(live.start());
        for (int i = 0; i < 500 && live.last_focus_pid.load() != 31; ++i) std::this_thread::sleep_for(5ms);
        live.stop();
    });
    EXPECT_EQ(live.last_focus_pid.load(), 31) << "kept after sampling stops";
}

TEST_F(DarwinBackendTest, StopWhileOtherThreadsRetuneAndCount) {
    VelmorConfig config;
    activity::ActivityStore store(home_.file("activity.json"));
    AdaptiveSampler sampler;
    IdleMonitor idle;
    DarwinBackend backend(queue_, config, &store, options());
    backend.set_idle_monitor(&idle);
    backend.set_adaptive_sampler(&sampler);
    std::atomic<bool> done{false};
    std::thread mode_changer([&] {
        for (int i = 0; !done.load(); ++i) sampler.set_mode(i % 2 ? OperationalMode::QUIET : OperationalMode::INVESTIGATE, false);
    });
    std::thread reader([&] {
        while (!done.load()) {
            (void)backend.fd_last_sampled_count();
            (void)backend.capabilities();
        }
    });
    capture([&] {
        for (int round = 0; round < 3; ++round) {
            ASSERT_TRUE(backend.start());
            std::this_thread::sleep_for(10ms);
            backend.stop();
        }
    });
    done.store(true);
    mode_changer.join();
    reader.join();
    EXPECT_EQ(backend.fd_last_sampled_count(), 0u);
}

}  // namespace
}  // namespace velmor
