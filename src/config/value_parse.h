// Text-to-number conversions of configuration values, independent of the locale.
// They follow the standard library's leading-number rules (blanks and a sign
// accepted, trailing text ignored) except that a negative number never becomes an
// unsigned value. An empty optional means "does not convert": the key stays as it was.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace velmor::config {

std::optional<std::uint64_t> parse_u64(std::string_view text);
std::optional<std::int32_t> parse_i32(std::string_view text);
std::optional<float> parse_float(std::string_view text);

}  // namespace velmor::config
