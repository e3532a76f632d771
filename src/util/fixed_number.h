// Fixed-point text of a number that no process locale can change: "12.5",
// never "12,5", in log lines, answers and files alike.
#pragma once

#include <charconv>
#include <string>
#include <system_error>

namespace velmor::util {

inline std::string fixed_number(double value, int decimals) {
    char buf[400];  // the largest double in fixed form fits, with decimals to spare
    const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, decimals);
    return r.ec == std::errc() ? std::string(buf, r.ptr) : std::string();
}

}  // namespace velmor::util
