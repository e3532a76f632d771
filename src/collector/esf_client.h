// Client of the Endpoint Security extension's Unix-domain socket. A separate
// program relays kernel observations as framed raw records; this client checks
// that the peer runs as root or as our own user, reads the frames and hands
// each record to the observation gate as grade L4 from "darwin-esf". Without an
// extension it gives up after a bounded number of attempts.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "collector/collector_event.h"
#include "collector/observation_emitter.h"
#include "util/clock.h"
#include "util/thread_safe_queue.h"

namespace velmor {

// The frame: u32 magic, u8 version, 3 reserved bytes, u32 payload length, then
// the payload whose first 80 bytes are one velmor_event. Little-endian.
struct EsfFrameLayout {
    static constexpr std::uint32_t kMagic = 0x56455346;
    static constexpr std::uint8_t kVersion = 1;
    static constexpr std::size_t kHeaderSize = 12;
    static constexpr std::uint32_t kMinPayload = 80;
};

class EsfAttestor {
public:
    struct Options {
        // Empty: socket_path_from_home().
        std::string socket_path;
        // Times the pause between attempts; tests drive it.
        const util::Clock* clock = &util::SystemClock::instance();
        // Where the observation gate looks up live process names.
        std::string proc_root = "/proc";
    };

    static constexpr int kMaxAttempts = 30;
    static constexpr std::uint64_t kPauseNs = 2'000'000'000ULL;
    static constexpr int kReadableWaitMs = 1000;
    // sun_path holds 108 bytes with the terminating NUL.
    static constexpr std::size_t kMaxSocketPath = 107;
    // Bytes taken from the socket per read at most: a burst of frames is read
    // a buffer at a time, not three reads per frame.
    static constexpr std::size_t kReadBufferSize = 64 * 1024;

    explicit EsfAttestor(ThreadSafeQueue<VelmorEvent>& queue) : EsfAttestor(queue, Options{}) {}
    EsfAttestor(ThreadSafeQueue<VelmorEvent>& queue, Options options);
    ~EsfAttestor();
    EsfAttestor(const EsfAttestor&) = delete;
    EsfAttestor& operator=(const EsfAttestor&) = delete;

    // "$HOME/.velmor/velmor-esf.sock", or "/tmp/velmor-esf.sock" when HOME is
    // unset or empty.
    static std::string socket_path_from_home();

    // True when already connected; otherwise starts the reader (once) and
    // answers whether it has connected by now.
    bool start();
    // Releases a reader blocked in a wait, a read or a pause, and joins it.
    void stop();
    bool connected() const { return connected_.load(); }
    const std::string& socket_path() const { return path_; }
    // Connections made since construction (for tests and status).
    int connections() const { return connections_.load(); }
    // Attempts spent so far in this start, at most kMaxAttempts.
    int attempts() const { return attempts_.load(); }

private:
    enum class ReadResult { OK, END };

    void reader_loop();
    // Connects and checks the peer; false when this attempt failed.
    bool connect_once();
    void read_frames();
    // One frame; false when it ends the connection.
    bool read_frame();
    // From what is buffered first, then from the socket.
    ReadResult read_exact(void* buffer, std::size_t size);
    // One read of whatever has arrived into the empty buffer.
    ReadResult refill();
    ReadResult discard(std::uint64_t size);
    // Waits out the pause between attempts; returns early on stop().
    void pause();
    // Closes the socket once; safe against stop() shutting it down meanwhile.
    void close_socket();

    ObservationEmitter emitter_;
    const util::Clock* clock_;
    std::string path_;
    std::thread thread_;
    std::atomic<bool> connected_{false};
    std::atomic<bool> stop_requested_{false};
    std::atomic<int> connections_{0};
    std::atomic<int> attempts_{0};

    // Guards the descriptor's number: stop() shuts it down under this lock and
    // only the reader (or stop() after the join) closes it, so a number reused
    // after close can never be shut down by mistake.
    std::mutex socket_mutex_;
    int socket_fd_ = -1;

    // Received bytes not parsed yet: [rx_pos_, rx_end_). Only the reader
    // touches them; emptied at every connection.
    std::vector<unsigned char> rx_;
    std::size_t rx_pos_ = 0;
    std::size_t rx_end_ = 0;

    std::mutex pause_mutex_;
    std::condition_variable pause_wake_;
};

}  // namespace velmor
