// Textual member scanners of the JSON commands.

#include "ipc/json_cmd_scan.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>

namespace velmor {

namespace {

// Position of the value of `name`: after `"name"`, blanks, ":" and blanks.
std::optional<std::size_t> value_position(std::string_view text, std::string_view name) {
    std::string quoted;
    quoted.reserve(name.size() + 2);
    quoted += '"';
    quoted += name;
    quoted += '"';
    std::size_t pos = text.find(quoted);
    if (pos == std::string_view::npos) return std::nullopt;
    pos += quoted.size();
    auto skip_blanks = [&] {
        while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) ++pos;
    };
    skip_blanks();
    if (pos >= text.size() || text[pos] != ':') return std::nullopt;
    ++pos;
    skip_blanks();
    return pos;
}

// The C conversions need a terminated text; only the bytes they could take
// (blanks, a sign, digits) are copied, so a long request is never copied whole.
std::string number_text(std::string_view text, std::size_t pos) {
    std::size_t end = pos;
    while (end < text.size()) {
        char c = text[end];
        bool could_be_number = std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' ||
                               c == ' ' || (c >= '\t' && c <= '\r');
        if (!could_be_number) break;
        ++end;
    }
    return std::string(text.substr(pos, end - pos));
}

}  // namespace

std::string json_cmd_field(std::string_view text, std::string_view name) {
    auto pos = value_position(text, name);
    if (!pos || *pos >= text.size() || text[*pos] != '"') return {};
    std::string out;
    for (std::size_t i = *pos + 1; i < text.size(); ++i) {
        char c = text[i];
        if (c == '"') break;
        if (c == '\\') {
            if (i + 1 >= text.size()) break;
            out += text[++i];
            continue;
        }
        out += c;
    }
    return out;
}

int json_cmd_int(std::string_view text, std::string_view name, int fallback) {
    auto pos = value_position(text, name);
    if (!pos) return fallback;
    std::string number = number_text(text, *pos);
    errno = 0;
    char* end = nullptr;
    long value = std::strtol(number.c_str(), &end, 10);
    if (end == number.c_str() || errno == ERANGE || value < INT_MIN || value > INT_MAX) return fallback;
    return static_cast<int>(value);
}

std::uint64_t json_cmd_u64(std::string_view text, std::string_view name) {
    auto pos = value_position(text, name);
    if (!pos) return 0;
    std::string number = number_text(text, *pos);
    // strtoull would wrap "-1" to the largest value; a negative is not a valid
    // unsigned reading.
    std::size_t first = 0;
    while (first < number.size() && std::isspace(static_cast<unsigned char>(number[first]))) ++first;
    if (first < number.size() && number[first] == '-') return 0;
    errno = 0;
    char* end = nullptr;
    unsigned long long value = std::strtoull(number.c_str(), &end, 10);
    if (end == number.c_str() || errno == ERANGE) return 0;
    return static_cast<std::uint64_t>(value);
}

}  // namespace velmor
