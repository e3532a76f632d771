// Path, query-string and JSON-body readers shared by the routes.

#include "web/request_helpers.h"

#include <charconv>
#include <cmath>

#include <nlohmann/json.hpp>

namespace velmor::web {

namespace detail {

// substr clamps to the size of s, so a prefix longer than s is compared against all of s and gives
// false; an empty prefix matches any s.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// The size test comes first because s.size() - suffix.size() would wrap for a suffix longer than
// s; an empty suffix matches any s.
bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The search for "name=" starts at the '?', so text in the path proper is never matched. The value
// runs to the next '&' or to the end and is not decoded. No '?', no match and an empty value all
// give empty text.
std::string query_param(std::string_view path, std::string_view name) {
    std::size_t q = path.find('?');
    if (q == std::string_view::npos) return {};
    std::string key(name);
    key += '=';
    std::size_t at = path.find(key, q);
    if (at == std::string_view::npos) return {};
    std::size_t start = at + key.size();
    std::size_t end = path.find('&', start);
    return std::string(path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
}

std::int64_t clamped_int_param(std::string_view path, std::string_view name, std::int64_t low, std::int64_t high,
                               std::int64_t fallback) {
    const std::string raw = query_param(path, name);
    std::string_view text(raw);
    // from_chars takes '-' but not '+'; a '+' reaches us undecoded, as sent.
    if (text.size() > 1 && text[0] == '+' && text[1] >= '0' && text[1] <= '9') text.remove_prefix(1);
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first non-digit, so "12abc" reads 12. A value outside int64 gives
    // result_out_of_range, and "abc" consumes nothing; both of these return the fallback.
    if (ec != std::errc() || end == text.data()) return fallback;
    // With low 1 and high 100, "250" gives 100 and "-3" gives 1.
    return value < low ? low : value > high ? high : value;
}

std::optional<std::uint64_t> leading_u64(std::string_view text) {
    // No sign at all: a standard unsigned read would turn "-5" into 2^64 - 5.
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // "5x" gives 5. An empty text and "18446744073709551616" (one past 64 bits) both give nothing.
    if (ec != std::errc() || end == text.data()) return std::nullopt;
    return value;
}

std::uint64_t unsigned_param(std::string_view path, std::string_view name) {
    // The absent, signed and non-numeric cases all give 0, so they cannot be told apart from an
    // explicit "0".
    return leading_u64(query_param(path, name)).value_or(0);
}

namespace {

// A body that failed to parse is a discarded value, which is not an object, so it yields null just
// like an array or a bare number.
const nlohmann::json* member(const nlohmann::json& doc, const char* name) {
    if (!doc.is_object()) return nullptr;
    auto it = doc.find(name);
    return it == doc.end() ? nullptr : &*it;
}

}  // namespace

std::string json_string_field(const std::string& body, const char* name) {
    // With exceptions off, malformed JSON does not throw.
    auto doc = nlohmann::json::parse(body, nullptr, false);
    const nlohmann::json* value = member(doc, name);
    // A member that is present but is a number, null or a container gives empty text, the same as
    // an absent one.
    if (!value || !value->is_string()) return {};
    return value->get<std::string>();
}

std::string json_number_field(const std::string& body, const char* name) {
    auto doc = nlohmann::json::parse(body, nullptr, false);
    const nlohmann::json* value = member(doc, name);
    if (!value) return {};
    if (value->is_number_integer()) {
        // Unsigned values beyond the signed range wrap, as a signed read does.
        if (value->is_number_unsigned()) return std::to_string(static_cast<long long>(value->get<unsigned long long>()));
        return std::to_string(value->get<long long>());
    }
    if (value->is_number_float()) {
        char buf[400];  // the largest double in fixed form fits
        // Six fixed decimals: 1.5 becomes "1.500000" and 2 as a float becomes "2.000000".
        auto res = std::to_chars(buf, buf + sizeof buf, value->get<double>(), std::chars_format::fixed, 6);
        return std::string(buf, res.ptr);
    }
    // Strings, null, arrays and objects give empty text, the same as an absent member.
    if (value->is_boolean()) return value->get<bool>() ? "true" : "false";
    return {};
}

}  // namespace detail

WebResponse make_json_response(std::string body) { return WebResponse(200, "application/json", std::move(body)); }

WebResponse make_json_error(int status, std::string_view message) {
    return WebResponse(status, "application/json",
                       "{\"status\":\"error\",\"message\":\"" + std::string(message) + "\"}");
}

std::string stream_number(double value) {
    // "nan" and "inf" are no JSON; no figure we write can honestly be either.
    if (!std::isfinite(value)) return "0";
    char buf[64];
    // Like %g at precision 6: 1234567.0 gives "1.23457e+06", and 0.1 gives "0.1".
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::general, 6);
    return std::string(buf, res.ptr);
}

std::string one_decimal(double value) {
    if (!std::isfinite(value)) return "0.0";
    char buf[400];  // the largest double in fixed form fits
    // One fixed decimal: 3.14159 gives "3.1".
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 1);
    return std::string(buf, res.ptr);
}

}  // namespace velmor::web
