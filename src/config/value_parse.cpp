// Numeric conversions of configuration values (see value_parse.h).
#include "config/value_parse.h"

#include <charconv>
#include <system_error>

namespace velmor::config {

namespace {

// Exactly the six characters that isspace accepts in the C locale, tested directly so the result
// never depends on the current locale.
bool is_c_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Leading blanks are accepted, as strtol accepts them.
std::string_view skip_blanks(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && is_c_space(text[i])) ++i;
    return text.substr(i);
}

}  // namespace

std::optional<std::uint64_t> parse_u64(std::string_view text) {
    text = skip_blanks(text);
    // from_chars accepts no leading '+', so one is removed here; "+42" parses as 42.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    // A "-" is refused outright: strtoull would wrap "-1" to the largest value.
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
    // A number too large for 64 bits, such as 18446744073709551616, reports out of range and
    // yields no value; trailing text is not checked, so "30s" gives 30.
    if (ec != std::errc() || end == text.data()) return std::nullopt;
    return value;
}

std::optional<std::int32_t> parse_i32(std::string_view text) {
    text = skip_blanks(text);
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        // After the plus is removed, from_chars for a signed type would read "+-5" as -5, so a
        // minus right after the plus is refused.
        if (!text.empty() && text.front() == '-') return std::nullopt;
    }
    std::int32_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
    if (ec != std::errc() || end == text.data()) return std::nullopt;
    return value;
}

std::optional<float> parse_float(std::string_view text) {
    text = skip_blanks(text);
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '-') return std::nullopt;
    }
    float value = 0;
    // The general format accepts both "0.25" and "2.5e-1"; hexadecimal digits are not recognised.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
    if (ec != std::errc() || end == text.data()) return std::nullopt;
    return value;
}

}  // namespace velmor::config
