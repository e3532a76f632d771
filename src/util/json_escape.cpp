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

// Appends the escaped form of the character (or lone bad byte) at text[i] and
// returns how many bytes of text it took.
std::size_t json_escape_one(std::string_view text, std::size_t i, std::string& out) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
        std::size_t len = utf8_sequence_length(text, i);
        if (len == 0) {
            out += "\xEF\xBF\xBD";  // U+FFFD for one bad byte
            return 1;
        }
        out.append(text.substr(i, len));
        return len;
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
    return 1;
}

std::size_t log_safe_one(std::string_view text, std::size_t i, std::string& out) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
        std::size_t len = utf8_sequence_length(text, i);
        if (len == 0) {
            out += "\xEF\xBF\xBD";
            return 1;
        }
        if (len == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            append_unicode_escape(out, static_cast<unsigned char>(text[i + 1]));  // C1 control
            return 2;
        }
        out.append(text.substr(i, len));
        return len;
    }
    switch (c) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20 || c == 0x7F) append_unicode_escape(out, c);
            else out += static_cast<char>(c);
    }
    return 1;
}

// Escapes character by character; a character whose escaped form would pass
// max_bytes is taken back whole and the mark ends the text instead.
template <typename EscapeOne>
std::string escape_bounded(std::string_view text, std::size_t max_bytes, EscapeOne escape_one) {
    std::string out;
    out.reserve(std::min(text.size(), max_bytes) + 8);
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t before = out.size();
        i += escape_one(text, i, out);
        if (out.size() > max_bytes) {
            out.resize(before);
            out += log_cut_mark(text.size());
            break;
        }
    }
    return out;
}

constexpr std::size_t kNoBound = static_cast<std::size_t>(-1);

}  // namespace

std::string log_cut_mark(std::size_t whole_bytes) {
    return "\xE2\x80\xA6(cut from " + std::to_string(whole_bytes) + " bytes)";
}

std::string json_escape(std::string_view text) { return escape_bounded(text, kNoBound, json_escape_one); }

std::string json_escape(std::string_view text, std::size_t max_bytes) {
    return escape_bounded(text, max_bytes, json_escape_one);
}

std::string log_safe(std::string_view text, std::size_t max_bytes) {
    return escape_bounded(text, max_bytes, log_safe_one);
}

}  // namespace velmor::util
