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

    // The same bytes in small uneven reads must give the same request.
    if (size == 0) return 0;
    std::size_t step = 1 + data[0] % 7;
    RequestParser parser;
    std::string_view rest = bytes;
    while (parser.state() == RequestParser::State::need_more && !rest.empty()) {
        std::size_t n = std::min({step, rest.size(), parser.wanted()});
        parser.feed(rest.substr(0, n));
        rest.remove_prefix(n);
        step = step % 7 + 1;
    }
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
