#include "util/json_escape.h"

#include <algorithm>

namespace velmor::util {

std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char b0 = byte(i);
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    if (i + len > s.size()) return 0;
    unsigned char b1 = byte(i + 1);
    if (b1 < lo || b1 > hi) return 0;
    for (std::size_t k = 2; k < len; ++k) {
        unsigned char b = byte(i + k);
        if (b < 0x80 || b > 0xBF) return 0;
    }
    return len;
}

namespace {

void append_unicode_escape(std::string& out, unsigned code) {
    static const char hex[] = "0123456789abcdef";
    out += "\\u00";
    out += hex[(code >> 4) & 0xF];
    out += hex[code & 0xF];
}

// Each escaper once, with the bound compiled in only where it is asked for:
// json_escape writes every state file and keeps its plain loop. A bounded
// escaper asks before each character whether the last one passed the bound;
// if so that character is taken back whole and the mark ends the text.
// The length kept is a plain local of the caller, not a member of some
// object: writes through char may alias any object in memory, and the
// compiler would reload it at every byte, halving the speed.
[[gnu::always_inline]] inline bool still_fits(std::string& out, std::size_t max_bytes, std::size_t& kept,
                                              std::size_t whole_bytes) {
    if (out.size() > max_bytes) {
        out.resize(kept);
        out += log_cut_mark(whole_bytes);
        return false;
    }
    kept = out.size();
    return true;
}

template <bool kBounded>
std::string json_escape_impl(std::string_view text, std::size_t max_bytes) {
    std::string out;
    out.reserve(std::min(text.size(), max_bytes) + 8);
    [[maybe_unused]] std::size_t kept = 0;
    for (std::size_t i = 0; i < text.size();) {
        if constexpr (kBounded) {
            if (!still_fits(out, max_bytes, kept, text.size())) return out;
        }
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            std::size_t len = utf8_sequence_length(text, i);
            if (len == 0) {
                out += "\xEF\xBF\xBD";  // U+FFFD for one bad byte
                ++i;
            } else {
                out.append(text.substr(i, len));
                i += len;
            }
            continue;
        }
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20) {
                    append_unicode_escape(out, c);
                } else {
                    out += static_cast<char>(c);
                }
        }
        ++i;
    }
    if constexpr (kBounded) still_fits(out, max_bytes, kept, text.size());
    return out;
}

template <bool kBounded>
std::string log_safe_impl(std::string_view text, std::size_t max_bytes) {
    std::string out;
    out.reserve(std::min(text.size(), max_bytes) + 8);
    [[maybe_unused]] std::size_t kept = 0;
    for (std::size_t i = 0; i < text.size();) {
        if constexpr (kBounded) {
            if (!still_fits(out, max_bytes, kept, text.size())) return out;
        }
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            std::size_t len = utf8_sequence_length(text, i);
            if (len == 0) {
                out += "\xEF\xBF\xBD";
                ++i;
            } else if (len == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
                append_unicode_escape(out, static_cast<unsigned char>(text[i + 1]));  // C1 control
                i += 2;
            } else {
                out.append(text.substr(i, len));
                i += len;
            }
            continue;
        }
        switch (c) {
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7F) append_unicode_escape(out, c);
                else out += static_cast<char>(c);
        }
        ++i;
    }
    if constexpr (kBounded) still_fits(out, max_bytes, kept, text.size());
    return out;
}

}  // namespace

std::string log_cut_mark(std::size_t whole_bytes) {
    return "\xE2\x80\xA6(cut from " + std::to_string(whole_bytes) + " bytes)";
}

std::size_t json_escaped_length(std::string_view text) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            const std::size_t len = utf8_sequence_length(text, i);
            // A byte outside a well-formed sequence becomes U+FFFD, three bytes.
            n += len == 0 ? 3 : len;
            i += len == 0 ? 1 : len;
            continue;
        }
        switch (c) {
            case '"':
            case '\\':
            case '\b':
            case '\t':
            case '\n':
            case '\f':
            case '\r': n += 2; break;
            default: n += c < 0x20 ? 6 : 1;
        }
        ++i;
    }
    return n;
}

std::string json_escape(std::string_view text) { return json_escape_impl<false>(text, text.size()); }

std::string json_escape(std::string_view text, std::size_t max_bytes) {
    return json_escape_impl<true>(text, max_bytes);
}

std::string log_safe(std::string_view text, std::size_t max_bytes) { return log_safe_impl<true>(text, max_bytes); }

}  // namespace velmor::util
