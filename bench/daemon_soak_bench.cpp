// Forty minutes of the whole daemon under ten times the simulation's load:
// velmord on the live backend (every engine on, a loopback web server on a free
// port) in a private home, with this program as its Endpoint Security
// extension, replaying the simulation's script on ten lanes at once (each lane
// its own pids, above any pid the kernel hands out, so no live process lends a
// name). Resident memory and CPU seconds are sampled every minute; the figures
// are RSS and CPU per minute at the half and at the end, and their RSS ratio.
// Goal: RSS at the end at most 1.2x RSS at the half.
// VELMOR_BENCH_SOAK_MIN (default 40) sets the length, VELMOR_BENCH_DIR where the
// home goes. Not run in CI.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "collector/esf_client.h"
#include "collector/raw_event.h"
#include "daemon_process.h"

namespace {

using namespace velmor::bench;

constexpr int kLanes = 10;
// Above the kernel's largest pid_max (2^22), below the 24 bits an entity id keeps.
constexpr std::uint32_t kPidBase = 5'000'000;

std::uint64_t monotonic_ns() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ULL + static_cast<std::uint64_t>(ts.tv_nsec);
}

// One framed record of the extension's wire format.
bool send_event(int fd, velmor::RawEventKind kind, std::uint32_t pid, const char* name, std::uint32_t target,
                const char* target_name, std::uint64_t address = 0, std::uint64_t inode = 0,
                std::uint32_t dev_major = 0) {
    unsigned char frame[velmor::EsfFrameLayout::kHeaderSize + sizeof(velmor::velmor_event)] = {};
    const std::uint32_t magic = velmor::EsfFrameLayout::kMagic;
    const std::uint32_t length = sizeof(velmor::velmor_event);
    std::memcpy(frame, &magic, 4);
    frame[4] = velmor::EsfFrameLayout::kVersion;
    std::memcpy(frame + 8, &length, 4);
    velmor::velmor_event e{};
    e.timestamp_ns = monotonic_ns();
    e.kind = static_cast<std::uint8_t>(kind);
    e.pid = pid;
    e.target_pid = target;
    e.address = address;
    e.inode = inode;
    e.dev_major = dev_major;
    std::strncpy(e.comm, name, sizeof e.comm - 1);
    std::strncpy(e.target_comm, target_name, sizeof e.target_comm - 1);
    std::memcpy(frame + velmor::EsfFrameLayout::kHeaderSize, &e, sizeof e);
    return ::send(fd, frame, sizeof frame, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof frame);
}

// The simulation's script on one lane, its pids moved by `base`, until `stop`.
void play_lane(int fd, std::uint32_t base, const std::atomic<bool>& stop, std::mutex& wire) {
    using K = velmor::RawEventKind;
    const std::uint32_t dropbox = base + 1, antivirus = base + 2, gpu = base + 3, chrome = base + 4;
    const std::uint64_t lock_a = 0x7fff12345678ULL + base, lock_b = 0x7fff98765432ULL + base, pipe = 65537 + base;
    auto step = [&](K kind, std::uint32_t pid, const char* name, std::uint32_t target, const char* target_name,
                    std::uint64_t address, std::uint64_t inode, std::uint32_t dev, int pause_ms) {
        {
            std::lock_guard lock(wire);
            send_event(fd, kind, pid, name, target, target_name, address, inode, dev);
        }
        for (int waited = 0; waited < pause_ms && !stop.load(); waited += 50)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    };
    step(K::SPAWN, base, "launchd", dropbox, "dropbox", 0, 0, 0, 50);
    step(K::SPAWN, base, "launchd", antivirus, "antivirus", 0, 0, 0, 50);
    step(K::SPAWN, base, "launchd", gpu, "gpu-process", 0, 0, 0, 50);
    step(K::SPAWN, base, "launchd", chrome, "chrome", 0, 0, 0, 200);
    while (!stop.load()) {
        step(K::CONTEND, dropbox, "dropbox", antivirus, "antivirus", 0, 0, 8, 100);
        step(K::BLOCK, antivirus, "antivirus", gpu, "gpu-process", lock_a, 0, 0, 100);
        step(K::BLOCK, gpu, "gpu-process", chrome, "chrome", lock_b, 0, 0, 500);
        step(K::FEED, dropbox, "nginx", chrome, "chrome", 0, pipe, 0, 200);
        step(K::UNBLOCK, gpu, "gpu-process", chrome, "chrome", lock_b, 0, 0, 0);
        step(K::UNBLOCK, antivirus, "antivirus", gpu, "gpu-process", lock_a, 0, 0, 0);
        step(K::UNCONTEND, dropbox, "dropbox", antivirus, "antivirus", 0, 0, 8, 0);
        step(K::UNFEED, dropbox, "nginx", chrome, "chrome", 0, pipe, 0, 3000);
    }
}

// The extension's listening socket where the daemon looks for it.
int listen_as_extension(const fs::path& home) {
    fs::create_directories(home / ".velmor");
    ::chmod((home / ".velmor").c_str(), 0700);
    const std::string path = (home / ".velmor" / "velmor-esf.sock").string();
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (fd < 0 || path.size() >= sizeof addr.sun_path) return -1;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void BM_DaemonSoak(benchmark::State& state) {
    const int minutes = env_int("VELMOR_BENCH_SOAK_MIN", 40);
    const int half = minutes / 2;
    const fs::path home = make_bench_dir("velmord_soak");
    double rss_half = 0, rss_end = 0, cpu_half = 0, cpu_end = 0;
    for (auto _ : state) {
        const int listener = listen_as_extension(home);
        if (listener < 0) {
            state.SkipWithError("no extension socket");
            break;
        }
        std::ofstream(home / "velmor.conf") << "web_port=" << free_loopback_port() << "\n";
        DaemonProcess daemon(home, {});
        if (daemon.seconds_until("All services started.", std::chrono::seconds(60)) < 0) {
            state.SkipWithError("velmord did not start");
            std::fputs(daemon.output().c_str(), stderr);
            break;
        }
        const int wire_fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        ::close(listener);
        if (wire_fd < 0) {
            state.SkipWithError("the daemon did not connect to the extension socket");
            break;
        }
        std::atomic<bool> stop{false};
        std::mutex wire;
        std::vector<std::thread> lanes;
        for (int lane = 0; lane < kLanes; ++lane)
            lanes.emplace_back(play_lane, wire_fd, kPidBase + static_cast<std::uint32_t>(lane) * 10, std::cref(stop),
                               std::ref(wire));

        std::fprintf(stderr, "minute  rss_mb  cpu_s_per_min\n");
        double cpu_before = cpu_seconds_of(daemon.pid());
        for (int minute = 1; minute <= minutes; ++minute) {
            std::this_thread::sleep_for(std::chrono::minutes(1));
            const double cpu_now = cpu_seconds_of(daemon.pid());
            const double rss = rss_mb_of(daemon.pid());
            const double cpu = cpu_now - cpu_before;
            cpu_before = cpu_now;
            std::fprintf(stderr, "%6d  %6.1f  %13.2f\n", minute, rss, cpu);
            if (minute == half) rss_half = rss, cpu_half = cpu;
            if (minute == minutes) rss_end = rss, cpu_end = cpu;
            if (rss == 0) {
                state.SkipWithError("velmord ended during the soak");
                break;
            }
        }
        stop.store(true);
        for (auto& t : lanes) t.join();
        ::close(wire_fd);
        if (daemon.stop() != 0) state.SkipWithError("velmord did not stop cleanly");
    }
    state.counters["rss_mb_half"] = rss_half;
    state.counters["rss_mb_end"] = rss_end;
    state.counters["rss_end_over_half"] = rss_half > 0 ? rss_end / rss_half : 0;
    state.counters["cpu_s_per_min_half"] = cpu_half;
    state.counters["cpu_s_per_min_end"] = cpu_end;
    std::error_code ec;
    fs::remove_all(home, ec);
}
BENCHMARK(BM_DaemonSoak)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
