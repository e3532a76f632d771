// Metadata reading and number conversions shared by the feature extractors.

#include "normalization/metadata_text.h"

#include <any>
#include <cerrno>
#include <climits>
#include <cstdlib>

namespace velmor::normalization {

std::string metadata_text(const UnifiedEvent& event, const std::string& key) {
    auto it = event.metadata.find(key);
    if (it == event.metadata.end()) return {};
    // The pointer form of any_cast yields null on a type mismatch, so a value stored as const
    // char* or as a number reads as empty.
    if (const auto* text = std::any_cast<std::string>(&it->second)) return *text;
    return {};
}

std::optional<std::uint64_t> to_u64(const std::string& text) {
    const char* begin = text.c_str();
    char* end = nullptr;
    // errno is reset first because strtoull only sets it on error; a stale ERANGE would otherwise
    // reject good input.
    errno = 0;
    unsigned long long value = std::strtoull(begin, &end, 10);
    // end == begin means no digits were read. Trailing text is ignored, so "12abc" gives 12 and ""
    // gives nothing.
    if (end == begin || errno == ERANGE) return std::nullopt;
    return static_cast<std::uint64_t>(value);
}

std::optional<std::int32_t> to_i32(const std::string& text) {
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    long value = std::strtol(begin, &end, 10);
    // long may be wider than 32 bits, so "3000000000" can parse without ERANGE and is rejected by
    // the range check instead.
    if (end == begin || errno == ERANGE || value < INT32_MIN || value > INT32_MAX) return std::nullopt;
    return static_cast<std::int32_t>(value);
}

std::optional<float> to_float(const std::string& text) {
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    float value = std::strtof(begin, &end);
    if (end == begin || errno == ERANGE) return std::nullopt;
    return value;
}

std::optional<std::uint32_t> source_pid(const UnifiedEvent& event) {
    const std::string& id = event.get_source_actor().id;
    // rfind(prefix, 0) == 0 is a prefix test: "pid:42" reads the "42" after the four-character
    // prefix, "17" reads as 17, and "net:5" reads no digits and gives nothing.
    std::optional<std::uint64_t> value = id.rfind("pid:", 0) == 0 ? to_u64(id.substr(4)) : to_u64(id);
    if (!value) return std::nullopt;
    return static_cast<std::uint32_t>(*value);
}

}  // namespace velmor::normalization
