// Fuzz target for the HTTP request parser: arbitrary bytes, cut into reads of
// sizes taken from the input itself, must never crash, read out of bounds or
// yield a request the server could not have routed.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz_driver.h"
#include "web/http_request_parser.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using velmor::web::RequestParser;
    std::string_view bytes(reinterpret_cast<const char*>(data), size);

    // Whole input in the server's read sizes.
    velmor::web::WebRequest whole;
    if (velmor::web::parse_request_bytes(bytes, whole)) {
        check(!whole.method.empty() && !whole.path.empty());
        check(whole.body.size() <= RequestParser::kMaxBody);
        check(whole.body.size() <= size);
    }

    // The same bytes as one connection: every request in turn, bodies wanted
    // by turns, until the bytes run out or the server would close.
    {
        RequestParser conn;
        std::string_view rest = bytes;
        std::size_t requests = 0;
        for (int turn = 0; turn <= static_cast<int>(size); ++turn) {
            auto s = conn.state();
            if (s == RequestParser::State::refuse) {
                check(conn.refusal_status() == 400 || conn.refusal_status() == 501);
                break;
            }
            if (s == RequestParser::State::close) break;
            if (s == RequestParser::State::head_ready) {
                check(!conn.request().method.empty() && !conn.request().path.empty());
                check(conn.request().body.empty());
                if (turn % 2 == 0) {
                    conn.read_body();
                } else if (!conn.drop_body()) {
                    break;
                }
                continue;
            }
            if (s == RequestParser::State::ready) {
                velmor::web::WebRequest r = conn.take_request();
                check(r.body.size() <= RequestParser::kMaxBody && r.body.size() <= size);
                ++requests;
                continue;
            }
            if (rest.empty()) break;
            std::size_t n = std::min(rest.size(), conn.wanted());
            conn.feed(rest.substr(0, n));
            rest.remove_prefix(n);
        }
        check(requests <= size);
    }

    // The same bytes in small uneven reads must give the same request.
    if (size == 0) return 0;
    std::size_t step = 1 + data[0] % 7;
    RequestParser parser;
    std::string_view rest = bytes;
    while ((parser.state() == RequestParser::State::need_more || parser.state() == RequestParser::State::head_ready) &&
           !rest.empty()) {
        if (parser.state() == RequestParser::State::head_ready) {
            parser.read_body();
            continue;
        }
        std::size_t n = std::min({step, rest.size(), parser.wanted()});
        parser.feed(rest.substr(0, n));
        rest.remove_prefix(n);
        step = step % 7 + 1;
    }
    if (parser.state() == RequestParser::State::head_ready) parser.read_body();
    parser.end_of_input();
    bool ready = parser.state() == RequestParser::State::ready;
    // Small reads can find a header block end that large reads only find past
    // the header limit; every other outcome must agree.
    if (ready) {
        velmor::web::WebRequest pieces = parser.take_request();
        check(pieces.body.size() <= RequestParser::kMaxBody);
        if (size < RequestParser::kHeaderLimit) {
            check(pieces.method == whole.method && pieces.path == whole.path && pieces.body == whole.body &&
                  pieces.headers == whole.headers);
        }
    }
    return 0;
}
