// Number and text forms shared by the Mirror Lens views: percents of a share,
// the lens's word count, and text made safe to sit inside an SVG picture.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/checked_number.h"
#include "util/fixed_number.h"

namespace velmor::web::lens_text {

// value × 100 truncated toward zero; NaN, infinity and absurd magnitudes (a
// product of odd confidences) give 0 rather than an undefined conversion.
inline std::int64_t whole_percent(double value) {
    const double p = util::finite_or_zero(value * 100.0);
    if (std::fabs(p) >= 9.0e18) return 0;
    return static_cast<std::int64_t>(p);
}

inline std::string whole_percent_text(double value) { return std::to_string(whole_percent(value)); }

// value × 100 in fixed notation; a non-finite value is written 0.
inline std::string percent(double value, int decimals) {
    return util::fixed_number(util::finite_or_zero(value * 100.0), decimals);
}

// Spaces plus one: an empty text counts 1.
inline std::uint64_t word_count(std::string_view text) {
    std::uint64_t spaces = 0;
    for (char c : text) spaces += c == ' ' ? 1 : 0;
    return spaces + 1;
}

// Where text of `max_bytes` or fewer ends without splitting a UTF-8 character.
inline std::size_t utf8_cut(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return text.size();
    std::size_t n = max_bytes;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    return n;
}

// Text content for XML: markup characters become references, and what XML 1.0
// cannot carry at all (control bytes, broken UTF-8) becomes U+FFFD, since one
// such byte makes a browser refuse the whole picture.
std::string xml_text(std::string_view text);

}  // namespace velmor::web::lens_text
