// Endpoint Security socket client: attempts, peer check, frame reading.

#include "collector/esf_client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "collector/raw_event.h"
#include "logging/logging.h"
#include "platform/peer_credentials.h"
#include "util/json_escape.h"

namespace velmor {

namespace {

constexpr const char* kComponent = "Collector";

// Assembles a 32-bit value from four bytes, lowest byte first, whatever the host's byte order: the
// bytes 46 53 45 56 give 0x56455346, the frame magic.
std::uint32_t le32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

}  // namespace

// A null clock in Options falls back to the system clock, and an empty socket path to the
// HOME-based default, so both members are set before any thread runs.
EsfAttestor::EsfAttestor(ThreadSafeQueue<VelmorEvent>& queue, Options options)
    : emitter_(queue, std::move(options.proc_root)),
      clock_(options.clock ? options.clock : &util::SystemClock::instance()),
      path_(options.socket_path.empty() ? socket_path_from_home() : std::move(options.socket_path)) {}

// Destruction stops and joins the reader, so the thread does not outlive the object.
EsfAttestor::~EsfAttestor() { stop(); }

std::string EsfAttestor::socket_path_from_home() {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') return "/tmp/velmor-esf.sock";
    return std::string(home) + "/.velmor/velmor-esf.sock";
}

// A thread that is still joinable is not replaced, whether it is reading, pausing or has already
// given up. Only after stop() has joined it does a new start() launch another reader with the
// attempt count reset. The connect happens on the reader thread, so the value returned right after
// launching reflects only what the reader has reached by then.
bool EsfAttestor::start() {
    if (connected_.load()) return true;
    if (thread_.joinable()) return connected_.load();
    stop_requested_.store(false);
    attempts_.store(0);
    thread_ = std::thread([this] { reader_loop(); });
    return connected_.load();
}

void EsfAttestor::stop() {
    // The flag is set first so every loop in the reader sees it once woken. Shutting the socket
    // down ends a blocking read or poll. Notifying under pause_mutex_ cannot slip in between
    // pause() testing the flag and starting its wait. The descriptor is closed only after the
    // join, when the reader can no longer use it.
    stop_requested_.store(true);
    {
        std::lock_guard lock(socket_mutex_);
        if (socket_fd_ >= 0) ::shutdown(socket_fd_, SHUT_RDWR);
    }
    {
        std::lock_guard lock(pause_mutex_);
        pause_wake_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
    close_socket();
    connected_.store(false);
}

void EsfAttestor::close_socket() {
    // Closing under the lock keeps stop() from shutting down a number the system may already have
    // handed to another file.
    std::lock_guard lock(socket_mutex_);
    if (socket_fd_ >= 0) ::close(socket_fd_);
    socket_fd_ = -1;
}

void EsfAttestor::pause() {
    // The deadline comes from the injected clock, while each wait is capped at 100 ms. With
    // kPauseNs at 2 s, a pause on the real clock takes about 20 short waits.
    const std::uint64_t deadline = clock_->monotonic_ns() + kPauseNs;
    std::unique_lock lock(pause_mutex_);
    while (!stop_requested_.load()) {
        const std::uint64_t now = clock_->monotonic_ns();
        if (now >= deadline) break;
        // Re-read the clock at least every 100 ms, so a clock driven by a test
        // ends the pause without a wake-up of its own.
        const auto left = std::chrono::nanoseconds(deadline - now);
        pause_wake_.wait_for(lock, std::min<std::chrono::nanoseconds>(left, std::chrono::milliseconds(100)));
    }
}

void EsfAttestor::reader_loop() {
    if (path_.size() > kMaxSocketPath) {
        // Cutting the path to fit would reach some other socket.
        Logger::log(LogLevel::WARN, kComponent,
                    "ESF socket path too long (" + std::to_string(path_.size()) + " bytes, at most " +
                        std::to_string(kMaxSocketPath) + "): " + util::log_safe(path_));
    } else {
        // A lost connection counts as an attempt, so at most kMaxAttempts
        // connections are made per start.
        for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
            if (stop_requested_.load()) break;
            // A failed connect or a refused peer costs one attempt and a pause before the next
            // try.
            if (!connect_once()) {
                attempts_.fetch_add(1);
                pause();
                continue;
            }
            // Returns when the peer closes, a read fails, a frame is rejected or stop() is
            // requested; the connection is then dropped before any retry.
            read_frames();
            connected_.store(false);
            close_socket();
            if (stop_requested_.load()) break;
            Logger::log(LogLevel::INFO, kComponent, "ESF connection lost — retrying");
            attempts_.fetch_add(1);
            pause();
        }
    }
    // Reached when the path is too long, when every attempt has been spent, or after stop(). With
    // 30 attempts and 2 s pauses, an absent extension is given up after roughly a minute.
    if (!connected_.load()) {
        Logger::log(LogLevel::INFO, kComponent, "ESF extension not available — proc watcher remains primary");
    }
}

bool EsfAttestor::connect_once() {
    // SOCK_CLOEXEC keeps the descriptor out of any program the daemon starts.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    {
        std::lock_guard lock(socket_mutex_);
        // Published before connect so stop() can reach the socket from this point on.
        socket_fd_ = fd;
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // addr was zeroed and the path is at most 107 bytes, so sun_path keeps a terminating NUL.
    std::memcpy(addr.sun_path, path_.data(), path_.size());  // fits: checked in reader_loop
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        close_socket();
        return false;
    }
    const auto peer = platform::peer_credentials(fd);
    // A peer whose credentials cannot be read is refused like one running as another user; only
    // root or this process's effective user is accepted.
    if (!peer || (peer->uid != 0 && peer->uid != ::geteuid())) {
        Logger::log(LogLevel::WARN, kComponent, "ESF socket peer failed UID attestation — refusing L4 events");
        close_socket();
        return false;
    }
    connected_.store(true);
    connections_.fetch_add(1);
    Logger::log(LogLevel::INFO, kComponent, "Connected to ESF extension at " + util::log_safe(path_));
    return true;
}

EsfAttestor::ReadResult EsfAttestor::refill() {
    // Called only when the buffer is used up, so resetting the positions loses no bytes.
    rx_pos_ = 0;
    rx_end_ = 0;
    for (;;) {
        // A blocking read of whatever has arrived, up to a full buffer. End of stream (0) and any
        // error but EINTR end the connection.
        const ssize_t n = ::read(socket_fd_, rx_.data(), rx_.size());
        if (n > 0) {
            rx_end_ = static_cast<std::size_t>(n);
            return ReadResult::OK;
        }
        if (n < 0 && errno == EINTR) continue;
        return ReadResult::END;
    }
}

EsfAttestor::ReadResult EsfAttestor::read_exact(void* buffer, std::size_t size) {
    auto* out = static_cast<unsigned char*>(buffer);
    while (size > 0) {
        // A request larger than what is buffered is met piece by piece. For example, 12 header
        // bytes with 5 buffered copies those 5, refills, then takes 7 from the new read.
        if (rx_pos_ == rx_end_ && refill() != ReadResult::OK) return ReadResult::END;
        const std::size_t take = std::min(size, rx_end_ - rx_pos_);
        std::memcpy(out, rx_.data() + rx_pos_, take);
        rx_pos_ += take;
        out += take;
        size -= take;
    }
    return ReadResult::OK;
}

// Skipped in the read buffer: a peer announcing up to 4 GiB costs no memory.
EsfAttestor::ReadResult EsfAttestor::discard(std::uint64_t size) {
    while (size > 0) {
        if (rx_pos_ == rx_end_ && refill() != ReadResult::OK) return ReadResult::END;
        // Each step skips no more than is buffered, so the cast to size_t cannot truncate.
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(size, rx_end_ - rx_pos_));
        rx_pos_ += take;
        size -= take;
    }
    return ReadResult::OK;
}

void EsfAttestor::read_frames() {
    // Bytes left from a lost connection belong to no frame of this one.
    rx_.resize(kReadBufferSize);
    rx_pos_ = 0;
    rx_end_ = 0;
    while (!stop_requested_.load()) {
        // Waiting only with nothing buffered: frames already read are parsed
        // without a system call each, and while frames keep coming the next
        // ones are taken without asking first whether any are there.
        if (rx_pos_ == rx_end_) {
            // 0 means the peer has closed. EAGAIN, EWOULDBLOCK and EINTR only mean nothing is
            // there yet, and they lead to the poll below.
            const ssize_t n = ::recv(socket_fd_, rx_.data(), rx_.size(), MSG_DONTWAIT);
            if (n > 0) {
                rx_pos_ = 0;
                rx_end_ = static_cast<std::size_t>(n);
            } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                return;
            }
        }
        if (rx_pos_ == rx_end_) {
            pollfd pfd{socket_fd_, POLLIN, 0};
            // The one-second timeout returns to the loop's stop check even when no data arrives.
            const int ready = ::poll(&pfd, 1, kReadableWaitMs);
            if (ready < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (ready == 0) continue;
        }
        // After readiness is reported, the frame's own reads fetch the bytes; a hang-up shows up
        // there as end of stream.
        if (!read_frame()) return;
    }
}

bool EsfAttestor::read_frame() {
    unsigned char header[EsfFrameLayout::kHeaderSize];
    // The magic is checked before the rest of the header is read, so a stream that is out of step
    // stops after four bytes.
    if (read_exact(header, 4) != ReadResult::OK) return false;
    if (le32(header) != EsfFrameLayout::kMagic) {
        Logger::log(LogLevel::WARN, kComponent, "ESF frame magic mismatch");
        return false;
    }
    if (read_exact(header + 4, EsfFrameLayout::kHeaderSize - 4) != ReadResult::OK) return false;
    // Bytes 5 to 7 are reserved and left unchecked; the length sits at offset 8.
    const std::uint8_t version = header[4];
    const std::uint32_t length = le32(header + 8);
    // A length below kMinPayload is rejected, so the subtraction further down never wraps.
    if (version != EsfFrameLayout::kVersion || length < EsfFrameLayout::kMinPayload) return false;

    velmor_event event{};
    if (read_exact(&event, sizeof event) != ReadResult::OK) return false;
    // Payload past the record is skipped: for example, a length of 96 leaves 16 bytes to discard.
    if (discard(length - EsfFrameLayout::kMinPayload) != ReadResult::OK) return false;
    // The gate applies the privacy pause and the exclusions like for every
    // other live source.
    emitter_.emit(event, "darwin-esf", EvidenceGrade::L4);
    return true;
}

}  // namespace velmor
