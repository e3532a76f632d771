// The reply protocol: one compact JSON object per answer, assembled member by
// member in a fixed order. Used by the socket server and the HTTP API.
#pragma once

#include <string>
#include <string_view>

namespace velmor {

class Protocol {
public:
    // {"status":"error","message":"<escaped message>"}, no newline.
    static std::string serialize_error(std::string_view message);
};

}  // namespace velmor
