// A plain loopback TCP client for server tests: sends exact bytes and reads
// exactly what comes back, so replies can be checked byte for byte.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>

namespace velmor::web::testing {

// read_reply, peer_closed and pending() share the pending_ buffer, while read_until_close reads
// straight from the socket and ignores anything already held in pending_.
class RawClient {
public:
    explicit RawClient(std::uint16_t port) {
        // SOCK_CLOEXEC keeps the descriptor from passing into any process the test starts.
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The descriptor is closed before throwing, because the destructor does not run when a
        // constructor throws.
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd_);
            throw std::runtime_error("connect failed");
        }
    }
    ~RawClient() { close(); }
    // Copying is disabled because two copies would both close the same descriptor.
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    // Setting fd_ to -1 makes a second close, including the one in the destructor, do nothing.
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int fd() const { return fd_; }

    bool send(std::string_view bytes) {
        while (!bytes.empty()) {
            // MSG_NOSIGNAL makes a send to a closed peer return an error instead of raising
            // SIGPIPE in the test process. The loop resends whatever a partial send left over.
            ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    // Whatever arrives until the peer closes or nothing comes for idle_ms.
    std::string read_until_close(int idle_ms = 3000) {
        std::string out;
        char buf[65536];
        for (;;) {
            pollfd p{fd_, POLLIN, 0};
            // A poll timeout and a poll error both count as timing out.
            if (::poll(&p, 1, idle_ms) <= 0) {
                timed_out_ = true;
                return out;
            }
            ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            // Zero means the peer closed in order; a recv error is also treated as a close.
            if (n <= 0) {
                timed_out_ = false;
                return out;
            }
            out.append(buf, static_cast<std::size_t>(n));
        }
    }
    // Whether the last read_until_close ended by waiting rather than by a close.
    bool timed_out() const { return timed_out_; }

    // One framed reply: the header block and Content-Length bytes of body.
    std::string read_reply(int idle_ms = 3000) {
        // If the stream ends or goes quiet before the header block is complete, everything
        // buffered so far is returned, so a cut-off reply can still be seen.
        while (pending_.find("\r\n\r\n") == std::string::npos) {
            if (!fill(idle_ms)) return take_all();
        }
        std::size_t head_end = pending_.find("\r\n\r\n") + 4;
        std::size_t length = 0;
        // The header name must match exactly, with one space after the colon, and is used only if
        // it lies inside the header block. Without it the body length is 0. For example, head_end
        // 38 with Content-Length 2 returns 40 bytes and leaves the rest for the next call.
        std::size_t at = pending_.find("Content-Length: ");
        if (at != std::string::npos && at < head_end) length = std::stoul(pending_.substr(at + 16));
        while (pending_.size() < head_end + length) {
            if (!fill(idle_ms)) return take_all();
        }
        std::string reply = pending_.substr(0, head_end + length);
        pending_.erase(0, head_end + length);
        return reply;
    }

    // True once the peer has closed (reads return 0), within wait_ms.
    bool peer_closed(int wait_ms) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
        char buf[4096];
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd_, POLLIN, 0};
            // The wait is split into 20 ms polls until the deadline; any data that arrives is kept
            // in pending_ rather than thrown away.
            if (::poll(&p, 1, 20) <= 0) continue;
            ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) return true;
            pending_.append(buf, static_cast<std::size_t>(n));
        }
        return false;
    }
    const std::string& pending() const { return pending_; }

private:
    // Each call does at most one recv and returns false on a timeout, an error or a close.
    bool fill(int idle_ms) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, idle_ms) <= 0) return false;
        char buf[65536];
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) return false;
        pending_.append(buf, static_cast<std::size_t>(n));
        return true;
    }
    std::string take_all() {
        std::string out;
        out.swap(pending_);
        return out;
    }

    int fd_ = -1;
    bool timed_out_ = false;
    std::string pending_;
};

// Status line, header map and body of one reply text.
struct ParsedReply {
    std::string status_line;
    std::map<std::string, std::string> headers;
    std::string body;
};

// Without a blank-line terminator the result is empty. Each header is split at its first ": ", a
// repeated header keeps its last value, and the body is everything after the terminator regardless
// of Content-Length.
inline ParsedReply parse_reply(const std::string& text) {
    ParsedReply out;
    std::size_t head_end = text.find("\r\n\r\n");
    if (head_end == std::string::npos) return out;
    std::size_t pos = text.find("\r\n");
    out.status_line = text.substr(0, pos);
    pos += 2;
    while (pos < head_end) {
        std::size_t eol = text.find("\r\n", pos);
        std::string line = text.substr(pos, eol - pos);
        std::size_t colon = line.find(": ");
        out.headers[line.substr(0, colon)] = line.substr(colon + 2);
        pos = eol + 2;
    }
    out.body = text.substr(head_end + 4);
    return out;
}

}  // namespace velmor::web::testing
