// Turns the bytes of one HTTP/1.1 request into a WebRequest, apart from any
// socket: the server feeds what it reads and learns whether to read more, route
// the request, or close without a reply. The rules are the daemon's own: an
// exact-case "Content-Length" read by its leading digits, no chunked bodies, no
// version check, and whatever follows the announced body is dropped.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "web/web_types.h"

namespace velmor::web {

class RequestParser {
public:
    static constexpr std::size_t kHeaderLimit = 16384;     // no blank line within this → close
    static constexpr std::size_t kMaxBody = 4194304;       // announced length above this → close
    static constexpr std::size_t kHeaderReadSize = 4095;
    static constexpr std::size_t kBodyReadSize = 4096;

    enum class State { need_more, ready, close };

    // Appends bytes read from the connection and advances. Bytes fed once the
    // request is ready (a pipelined next request) are dropped.
    State feed(std::string_view bytes);
    // The peer closed its side: a request still in its header block is
    // abandoned; one whose body is short is routed with what arrived.
    State end_of_input();

    State state() const { return state_; }
    // Whether any byte of this request has arrived (time limits start then).
    bool started() const { return started_; }
    // How many bytes the next read should ask for.
    std::size_t wanted() const;

    // The finished request; valid once state() is ready. Leaves the parser empty.
    WebRequest take_request();

private:
    State parse_head(std::size_t head_end);

    State state_ = State::need_more;
    bool started_ = false;
    bool in_body_ = false;
    std::string buffer_;  // header block while reading it
    std::size_t content_length_ = 0;
    WebRequest request_;
};

// One whole request from a byte string, as if it arrived in reads of the
// server's sizes and the peer then closed: the fuzz target and tests use it.
// False when the server would close without a reply.
bool parse_request_bytes(std::string_view bytes, WebRequest& out);

}  // namespace velmor::web
