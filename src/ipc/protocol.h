// The reply protocol: one compact JSON object per answer, assembled member by
// member in a fixed order. Used by the socket server and the HTTP API.
#pragma once

#include <string>
#include <string_view>

#include "query/query_result.h"

namespace velmor {

class Protocol {
public:
    // The members of the result's command, then "integrity_warning" when set;
    // no newline. Callers answer results without success with serialize_error.
    static std::string serialize_result(const query::QueryResult& result);
    // {"status":"error","message":"<escaped message>"}, no newline.
    static std::string serialize_error(std::string_view message);
};

}  // namespace velmor
