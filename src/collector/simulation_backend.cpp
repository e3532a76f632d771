// The demonstration script.

#include "collector/simulation_backend.h"

#include <cstring>

#include "collector/normalizer.h"
#include "logging/logging.h"
#include "util/clock.h"

namespace velmor {

namespace {

constexpr const char* kComponent = "Collector";

// strncpy copies at most 15 characters and pads the rest with NULs. Forcing byte 15 to NUL keeps a
// longer name terminated.
void copy_name(char (&field)[16], const char* name) {
    std::strncpy(field, name, 15);
    field[15] = '\0';
}

}  // namespace

SimulationBackend::SimulationBackend(ThreadSafeQueue<VelmorEvent>& queue, Options options)
    : queue_(queue), options_(std::move(options)) {}

SimulationBackend::~SimulationBackend() { stop(); }

bool SimulationBackend::start() {
    // A start on a running backend does nothing and still reports success.
    if (running_.exchange(true)) return true;
    thread_ = std::thread([this] { run_loop(); });
    return true;
}

void SimulationBackend::stop() {
    {
        std::lock_guard lock(mutex_);
        // running_ is flipped under the mutex that pause waits on, so a waiting pause sees the
        // change and cannot miss the notify that follows. A second stop returns at once.
        if (!running_.exchange(false)) return;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void SimulationBackend::pause(int ms) {
    // The hook replaces the wait entirely, so stop cannot cut it short.
    if (options_.sleep) {
        options_.sleep(std::chrono::milliseconds(ms));
        return;
    }
    std::unique_lock lock(mutex_);
    // The predicate returns as soon as running_ is false, so a stopping round runs through its
    // remaining steps at once.
    wake_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return !running_.load(); });
}

void SimulationBackend::step(std::uint8_t kind, std::uint32_t pid, const char* name, std::uint32_t target_pid,
                             const char* target_name, std::uint64_t address, std::uint64_t inode,
                             std::uint32_t dev_major, std::uint32_t dev_minor) {
    velmor_event raw;
    // Zeroing the record first leaves unused fields and name padding zero, as the raw record
    // requires.
    std::memset(&raw, 0, sizeof raw);
    raw.timestamp_ns = util::SystemClock::instance().monotonic_ns();
    raw.kind = kind;
    raw.pid = pid;
    raw.target_pid = target_pid;
    raw.address = address;
    raw.inode = inode;
    raw.dev_major = dev_major;
    raw.dev_minor = dev_minor;
    copy_name(raw.comm, name);
    copy_name(raw.target_comm, target_name);
    // Normalizing against proc_root lets a scripted pid that is live on this machine show its real
    // name.
    VelmorEvent event = Normalizer::normalize(raw, options_.proc_root);
    event.grade = EvidenceGrade::L0;
    event.source = "simulation";
    queue_.enqueue(std::move(event));
}

void SimulationBackend::run_loop() {
    Logger::log(LogLevel::INFO, kComponent, "Starting event simulator...");
    constexpr auto SPAWN = static_cast<std::uint8_t>(RawEventKind::SPAWN);
    constexpr auto BLOCK = static_cast<std::uint8_t>(RawEventKind::BLOCK);
    constexpr auto FEED = static_cast<std::uint8_t>(RawEventKind::FEED);
    constexpr auto CONTEND = static_cast<std::uint8_t>(RawEventKind::CONTEND);
    constexpr auto UNBLOCK = static_cast<std::uint8_t>(RawEventKind::UNBLOCK);
    constexpr auto UNFEED = static_cast<std::uint8_t>(RawEventKind::UNFEED);
    constexpr auto UNCONTEND = static_cast<std::uint8_t>(RawEventKind::UNCONTEND);
    constexpr std::uint64_t kLockA = 0x7fff12345678ULL;
    constexpr std::uint64_t kLockB = 0x7fff98765432ULL;
    constexpr std::uint64_t kPipe = 65537;

    // The spawns are played once, before the rounds.
    step(SPAWN, 1, "systemd", 4821, "dropbox");
    pause(50);
    step(SPAWN, 1, "systemd", 2109, "antivirus");
    pause(50);
    step(SPAWN, 1, "systemd", 3388, "gpu-process");
    pause(50);
    step(SPAWN, 1, "systemd", 3201, "chrome");
    pause(200);

    // Every relation opened in a round is closed in the same round, also when
    // stop() cuts its pauses short.
    while (running_.load()) {
        step(CONTEND, 4821, "dropbox", 2109, "antivirus", 0, 0, 8, 0);
        pause(100);
        step(BLOCK, 2109, "antivirus", 3388, "gpu-process", kLockA);
        pause(100);
        step(BLOCK, 3388, "gpu-process", 3201, "chrome", kLockB);
        pause(500);
        step(FEED, 4821, "nginx", 3201, "chrome", 0, kPipe);
        pause(200);
        // The blocks end in the reverse of the order they began, followed by the contention and
        // the feed.
        step(UNBLOCK, 3388, "gpu-process", 3201, "chrome", kLockB);
        step(UNBLOCK, 2109, "antivirus", 3388, "gpu-process", kLockA);
        step(UNCONTEND, 4821, "dropbox", 2109, "antivirus", 0, 0, 8, 0);
        step(UNFEED, 4821, "nginx", 3201, "chrome", 0, kPipe);
        pause(3000);
    }
    Logger::log(LogLevel::INFO, kComponent, "Event simulator stopped.");
}

}  // namespace velmor
