// Byte-wise ASCII text rules shared by the readers of names and questions:
// UTF-8 bytes outside ASCII pass through untouched, so no locale is involved.
#pragma once

#include <string>
#include <string_view>

namespace velmor::util {

inline std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

inline bool contains(std::string_view haystack, std::string_view needle) {
    return haystack.find(needle) != std::string_view::npos;
}

}  // namespace velmor::util
