// Conversions and number forms shared by the routes over the decision history
// and the knowledge store: numbers read from paths, query strings and bodies as
// the standard decimal conversions read them, except that a value beyond its
// type is no number at all rather than an exception or a wrapped figure.
#pragma once

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "util/checked_number.h"
#include "util/fixed_number.h"

namespace velmor::web::record_json {

// The run of digits after the leading blanks and an optional sign, and whether
// that sign was a minus; empty when no digit follows.
inline std::string_view leading_digits(std::string_view text, bool& negative) {
    std::size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    std::size_t end = i;
    while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
    return text.substr(i, end - i);
}

// Leading blanks, an optional sign, then the leading digits (12abc is 12); a
// minus wraps as the standard unsigned conversion does. Nothing without a
// digit, nothing beyond 64 bits.
inline std::optional<std::uint64_t> standard_unsigned(std::string_view text) {
    bool negative = false;
    const std::string_view digits = leading_digits(text, negative);
    if (digits.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : digits) {
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return negative ? 0 - value : value;
}

// The same reading as a signed 32-bit integer; beyond it, nothing.
inline std::optional<std::int32_t> standard_int(std::string_view text) {
    bool negative = false;
    const std::string_view digits = leading_digits(text, negative);
    if (digits.empty()) return std::nullopt;
    std::int64_t value = 0;
    for (const char c : digits) {
        value = value * 10 + (c - '0');
        if (value > std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1) return std::nullopt;
    }
    if (negative) value = -value;
    if (value > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
    return static_cast<std::int32_t>(value);
}

// A floating value as the standard conversion reads it; an overflow or an
// underflow is no number.
inline std::optional<double> standard_double(const std::string& text) {
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    const double value = std::strtod(begin, &end);
    if (end == begin || errno == ERANGE) return std::nullopt;
    return value;
}

// The value of `name` in a query string, as query_param finds it; absent and
// empty are both nothing.
inline std::optional<std::string> query_value(std::string_view query, std::string_view name) {
    std::string key(name);
    key += '=';
    const std::size_t at = query.find(key);
    if (at == std::string_view::npos) return std::nullopt;
    const std::size_t start = at + key.size();
    const std::size_t end = query.find('&', start);
    std::string value(query.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (value.empty()) return std::nullopt;
    return value;
}

// A refusal these routes answer with status 200; `message` is a fixed text.
inline std::string record_route_error(const char* message) {
    return std::string("{\"status\":\"error\",\"message\":\"") + message + "\"}";
}

// Confidences, impacts and rates: three decimals, and a non-finite figure as 0.
inline std::string three_decimals(double value) { return util::fixed_number(util::finite_or_zero(value), 3); }

// The sub-path after a 17-character route prefix ("/api/v1/decisions",
// "/api/v1/knowledge"), without the query string and one leading "/", split
// at its first "/" into an id segment and an action.
struct SubPath {
    std::string query;
    std::string rest;  // the whole sub-path
    std::string id;
    std::string action;
};

inline SubPath split_sub_path(std::string_view path) {
    SubPath out;
    const std::size_t q = path.find('?');
    std::string_view proper = path.substr(0, q);
    if (q != std::string_view::npos) out.query = std::string(path.substr(q + 1));
    proper = proper.size() > 17 ? proper.substr(17) : std::string_view();
    if (!proper.empty() && proper.front() == '/') proper.remove_prefix(1);
    out.rest = std::string(proper);
    const std::size_t slash = proper.find('/');
    out.id = std::string(proper.substr(0, slash));
    if (slash != std::string_view::npos) out.action = std::string(proper.substr(slash + 1));
    return out;
}

}  // namespace velmor::web::record_json
