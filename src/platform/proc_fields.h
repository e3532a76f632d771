// Small field readers shared by the /proc text parsers: blank-separated tokens
// and whole-token numbers (a token with anything after its digits is refused).
#pragma once

#include <charconv>
#include <cstddef>
#include <string_view>
#include <system_error>

namespace velmor::platform {

// Next blank-separated token of text starting at pos; empty at the end.
inline std::string_view next_token(std::string_view text, std::size_t& pos) {
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) ++pos;
    std::size_t start = pos;
    while (pos < text.size() && text[pos] != ' ' && text[pos] != '\t' && text[pos] != '\n') ++pos;
    return text.substr(start, pos - start);
}

template <typename T>
bool to_number(std::string_view token, T& out, int base = 10) {
    if (token.empty()) return false;
    auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), out, base);
    return ec == std::errc{} && end == token.data() + token.size();
}

}  // namespace velmor::platform
