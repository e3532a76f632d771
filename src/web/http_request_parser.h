// Turns the bytes of one HTTP/1.1 connection into WebRequests, apart from any
// socket: the server feeds what it reads and learns whether to read more, look
// at a finished head, route the request, refuse it or close without a reply.
// The head comes first and alone, so that the router can refuse a request
// before a byte of its body is kept. Header names match in any case; a body is
// framed only by Content-Length; bytes after one request start the next.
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

    enum class State {
        need_more,   // read more (head, or a body being read)
        head_ready,  // the head is parsed: decide about the body
        ready,       // the request is complete
        close,       // close without a reply
        refuse,      // answer refusal_status() and close
    };

    // Appends bytes read from the connection and advances.
    State feed(std::string_view bytes);
    // The peer closed its side: a request still in its head is abandoned; one
    // whose body is short is routed with what arrived.
    State end_of_input();

    State state() const { return state_; }
    // Whether any byte of this request has arrived (time limits start then).
    bool started() const { return started_; }
    // How many bytes the next read should ask for.
    std::size_t wanted() const;
    // 400 for a head that frames ambiguously, 501 for a transfer coding we do
    // not read; valid in state refuse.
    int refusal_status() const { return refusal_; }

    // The request as far as parsed: its head from head_ready on. The server
    // adds what it knows of the peer.
    WebRequest& request() { return request_; }
    std::size_t content_length() const { return content_length_; }

    // From head_ready: the body is wanted. Takes the body bytes already here;
    // ready when they are all of it, else need_more for the rest.
    State read_body();
    // From head_ready: the body is not wanted. True (and ready, with an empty
    // body) when every byte of it is already here and has been dropped; false
    // when some is still to come, so the connection cannot be read on.
    bool drop_body();

    // The finished request; valid once state() is ready. Bytes that followed it
    // stay and are parsed as the start of the next request.
    WebRequest take_request();
    // Whether bytes of a next request are already here.
    bool has_pending() const { return !buffer_.empty(); }

private:
    State parse_head(std::size_t head_end);

    State state_ = State::need_more;
    bool started_ = false;
    bool in_body_ = false;
    int refusal_ = 0;
    std::string buffer_;  // head while reading it; afterwards bytes not yet used
    std::size_t content_length_ = 0;
    WebRequest request_;
};

// One whole request from a byte string, as if it arrived in reads of the
// server's sizes, its body were wanted and the peer then closed: the fuzz
// target and tests use it. False when the server would not route it.
bool parse_request_bytes(std::string_view bytes, WebRequest& out);

}  // namespace velmor::web
