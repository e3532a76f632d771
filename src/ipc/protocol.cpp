// Reply objects of the query transports.

#include "ipc/protocol.h"

#include "util/json_escape.h"

namespace velmor {

std::string Protocol::serialize_error(std::string_view message) {
    std::string out = R"({"status":"error","message":")";
    out += util::json_escape(message);
    out += "\"}";
    return out;
}

}  // namespace velmor
