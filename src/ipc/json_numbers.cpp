// Number formatting through std::to_chars, which ignores the global locale.

#include "ipc/json_numbers.h"

#include <charconv>
#include <cmath>

namespace velmor::ipc {

std::string format_general(double value) {
    if (!std::isfinite(value)) return "0";
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::general, 6);
    return std::string(buf, res.ptr);
}

std::string format_fixed(double value, int decimals) {
    if (!std::isfinite(value)) return "0";
    // Fixed notation of a huge value runs to hundreds of digits.
    char buf[400];
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, decimals);
    if (res.ec != std::errc()) return "0";
    return std::string(buf, res.ptr);
}

}  // namespace velmor::ipc
