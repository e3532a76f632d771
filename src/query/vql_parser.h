// The line-oriented query language: turns one query text into a ParsedQuery or
// rejects it with a QueryParseError whose text shows the accepted syntax.
// Stateless; safe to call from any number of threads at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "query/parsed_query.h"
#include "query/query_error.h"

namespace velmor::query {

class VqlParser {
public:
    static ParsedQuery parse(std::string_view text);
    // The same with "now" given in wall-clock seconds, for clock-time words
    // (HH:MM:SS means that time on now's local date).
    static ParsedQuery parse(std::string_view text, std::int64_t now_seconds);
};

}  // namespace velmor::query
