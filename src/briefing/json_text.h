// The pieces the hand-written briefing documents are made of: unsigned
// numbers in decimal (no locale) and escaped, quoted texts.
#pragma once

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/json_escape.h"

namespace velmor::briefing::detail {

inline void append_uint(std::string& out, std::uint64_t v) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

inline void append_text(std::string& out, std::string_view text) {
    out += '"';
    out += util::json_escape(text);
    out += '"';
}

}  // namespace velmor::briefing::detail
