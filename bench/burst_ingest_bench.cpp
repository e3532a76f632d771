// A burst at the extension's socket against the same records already queued:
// this process plays the extension and writes every frame as fast as the
// socket takes them, while the real client forwards them to the graph builder
// and its log in immediate mode on disk. Both runs end when the last record is
// synced; each reports its time, the log's syncs and the records per sync.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "builder_support.h"
#include "collector/esf_client.h"
#include "collector/raw_event.h"
#include "logging/logging.h"
#include "synced_builder.h"
#include "util/file_io.h"

namespace {

namespace fs = std::filesystem;
using velmor::EdgeType;
using velmor::RawEventKind;

// Wall seconds from the timer's start to the last record processed, and the syncs the rig counted
// meanwhile.
struct Run {
    double seconds = 0;
    std::uint64_t syncs = 0;
};

// An exit is checked first, whatever its edge type; BLOCKS and any value outside the switch reach
// the final return.
RawEventKind raw_kind(const velmor::VelmorEvent& e) {
    if (e.is_exit) return RawEventKind::EXIT;
    switch (e.edge_type) {
        case EdgeType::SPAWNS: return RawEventKind::SPAWN;
        case EdgeType::FEEDS: return e.is_close ? RawEventKind::UNFEED : RawEventKind::FEED;
        case EdgeType::CONTENDS: return e.is_close ? RawEventKind::UNCONTEND : RawEventKind::CONTEND;
        case EdgeType::BLOCKS: break;
    }
    return e.is_close ? RawEventKind::UNBLOCK : RawEventKind::BLOCK;
}

// Little-endian whatever the host order: 0x01020304 is stored as 04 03 02 01.
void put_le32(unsigned char* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

// Every frame has this one size, so a write of whole frames never splits one.
constexpr std::size_t kFrameSize = velmor::EsfFrameLayout::kHeaderSize + sizeof(velmor::velmor_event);

// The same mix of records the queued run gets, as the extension's frames.
std::vector<unsigned char> frames_of(const std::vector<velmor::VelmorEvent>& events) {
    using Layout = velmor::EsfFrameLayout;
    constexpr std::size_t kFrame = kFrameSize;
    // Zero-filled, so the header bytes left unwritten stay zero.
    std::vector<unsigned char> out(events.size() * kFrame, 0);
    unsigned char* at = out.data();
    for (const auto& e : events) {
        put_le32(at, Layout::kMagic);
        at[4] = Layout::kVersion;
        put_le32(at + 8, Layout::kMinPayload);
        velmor::velmor_event raw{};
        raw.timestamp_ns = e.timestamp_ns;
        raw.pid = e.pid;
        raw.target_pid = e.target_pid;
        raw.address = e.address;
        raw.inode = e.inode;
        raw.dev_major = e.dev_major;
        raw.dev_minor = e.dev_minor;
        raw.kind = static_cast<std::uint8_t>(raw_kind(e));
        // Names longer than 15 bytes are cut; the remaining bytes keep the zeros from raw{}.
        std::memcpy(raw.comm, e.process_name.data(), std::min<std::size_t>(e.process_name.size(), 15));
        std::memcpy(raw.target_comm, e.target_name.data(), std::min<std::size_t>(e.target_name.size(), 15));
        std::memcpy(at + Layout::kHeaderSize, &raw, sizeof raw);
        at += kFrame;
    }
    return out;
}

// This process is the listening side; it must be listening before the client starts, and accepts
// only after.
class ExtensionEnd {
public:
    explicit ExtensionEnd(const std::string& path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // The >= leaves room in sun_path for the terminating NUL.
        if (path.size() >= sizeof addr.sun_path) throw std::runtime_error("socket path too long: " + path);
        std::memcpy(addr.sun_path, path.data(), path.size());
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 1) != 0)
            throw std::runtime_error("cannot listen on " + path);
    }
    ~ExtensionEnd() {
        if (peer_ >= 0) ::close(peer_);
        ::close(fd_);
    }
    // Blocks until the client connects; if accept4 fails, peer_ stays -1 and send returns false.
    void accept_client() { peer_ = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); }
    // `per_write` frames at a time.
    bool send(const std::vector<unsigned char>& bytes, std::size_t per_write) const {
        if (peer_ < 0) return false;
        // 50,000 frames at 700 a write make 71 full writes and one final write of 300 frames.
        const std::size_t chunk = per_write * kFrameSize;
        for (std::size_t at = 0; at < bytes.size(); at += chunk)
            if (!velmor::util::write_all(peer_, bytes.data() + at, std::min(chunk, bytes.size() - at))) return false;
        return true;
    }

private:
    int fd_ = -1;
    int peer_ = -1;
};

std::vector<velmor::VelmorEvent> event_mix(std::size_t n) {
    velmor::bench::EventMix mix;
    std::vector<velmor::VelmorEvent> events;
    events.reserve(n);
    // Timestamps step by 1 µs from 10^12 ns, so the first event is at 1,000,000,001,000.
    std::uint64_t t = 1'000'000'000'000ULL;
    for (std::size_t i = 0; i < n; ++i) events.push_back(mix.next(t += 1000));
    return events;
}

Run queued_run(const std::vector<velmor::VelmorEvent>& events) {
    velmor::bench::DiskFolder folder("bench_queued");
    velmor::bench::SyncedBuilder rig(folder.path);
    // Everything is queued before the timer starts, so the figure covers processing and logging
    // only.
    for (const auto& e : events) rig.queue.enqueue(e);
    const auto start = std::chrono::steady_clock::now();
    rig.builder.start();
    const bool done = rig.wait_processed(events.size());
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    rig.builder.stop();
    // A run that missed or dropped a record throws instead of reporting a time.
    if (!done || rig.log.frames_dropped() != 0) throw std::runtime_error("queued run did not log every record");
    return {s, rig.syncs.load()};
}

Run burst_run(const std::vector<velmor::VelmorEvent>& events, const std::vector<unsigned char>& frames,
              std::size_t per_write) {
    velmor::bench::DiskFolder folder("bench_burst");
    velmor::bench::SyncedBuilder rig(folder.path);
    // Created before the client starts, so the client finds the socket listening when it starts.
    ExtensionEnd extension((folder.path / "esf.sock").string());
    velmor::EsfAttestor::Options options;
    options.socket_path = (folder.path / "esf.sock").string();
    // Names are looked up in /proc as the daemon does; few of the mix's pids
    // are live, so most come from the frames.
    velmor::EsfAttestor client(rig.queue, options);
    client.start();
    extension.accept_client();
    rig.builder.start();

    // Started after the connection and the builder are up, so setup is excluded while sending is
    // counted.
    const auto start = std::chrono::steady_clock::now();
    if (!extension.send(frames, per_write)) throw std::runtime_error("the client stopped reading");
    const bool done = rig.wait_processed(events.size());
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The client stops first, so nothing more is forwarded into the queue once the builder stops.
    client.stop();
    rig.builder.stop();
    if (!done || rig.log.frames_dropped() != 0) throw std::runtime_error("burst did not log every record");
    return {s, rig.syncs.load()};
}

void BM_BurstAgainstQueued(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const auto per_write = static_cast<std::size_t>(state.range(1));
    velmor::Logger::set_min_level(velmor::LogLevel::WARN);
    const auto events = event_mix(n);
    const auto frames = frames_of(events);
    for (auto _ : state) {
        const Run queued = queued_run(events);
        const Run burst = burst_run(events, frames, per_write);
        // max(…, 1) avoids dividing by zero when a run logged no sync.
        const double queued_per_sync = static_cast<double>(n) / static_cast<double>(std::max<std::uint64_t>(queued.syncs, 1));
        const double burst_per_sync = static_cast<double>(n) / static_cast<double>(std::max<std::uint64_t>(burst.syncs, 1));
        state.counters["queued_s"] = queued.seconds;
        state.counters["queued_syncs"] = static_cast<double>(queued.syncs);
        state.counters["queued_per_sync"] = queued_per_sync;
        state.counters["burst_s"] = burst.seconds;
        state.counters["burst_syncs"] = static_cast<double>(burst.syncs);
        state.counters["burst_per_sync"] = burst_per_sync;
        // Above 1 when the burst took longer than the same records already queued.
        state.counters["burst_over_queued"] = burst.seconds / queued.seconds;
        std::printf("%zu records, %zu a write: queued %.3f s, %llu syncs, %.1f per sync | burst %.3f s, %llu syncs, %.1f per sync | "
                    "burst/queued %.2f\n",
                    n, per_write, queued.seconds, static_cast<unsigned long long>(queued.syncs), queued_per_sync, burst.seconds,
                    static_cast<unsigned long long>(burst.syncs), burst_per_sync, burst.seconds / queued.seconds);
    }
}

// The extension writing as fast as it can (700 frames, about 64 KiB, a write),
// and one frame a write as it would send records one by one.
BENCHMARK(BM_BurstAgainstQueued)
    ->ArgNames({"records", "frames_per_write"})
    ->Args({50'000, 700})
    ->Args({50'000, 1})
    ->Iterations(1)->Repetitions(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
