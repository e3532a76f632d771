// Numbers in the knowledge engines' hand-built JSON: a double as printf's %g
// writes it, independent of the locale; NaN and infinity, which no JSON
// parser accepts, as 0.
#pragma once

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>

namespace velmor::intelligence::json_number {

inline void append_double(std::string& out, double value) {
    if (!std::isfinite(value)) {
        out += '0';
        return;
    }
    char buf[32];
    const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::general, 6);
    out.append(buf, res.ptr);
}

inline void append_u64(std::string& out, std::uint64_t value) {
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, res.ptr);
}

}  // namespace velmor::intelligence::json_number
