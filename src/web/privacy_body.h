// How the privacy routes read a request body: as text, not as JSON, so a body
// that is not JSON (or half of one) still yields the fields it names. Each
// reader finds the first occurrence of its quoted key; a reader that cannot
// use what follows says so instead of throwing. The one exception is the
// confirmation of the destructive routes, which must be what the body says.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmor::web::detail {

// The body holds the text anywhere (markers are given with their quotes).
bool body_has(std::string_view body, std::string_view text);

// true or false after "key": and spaces or tabs; nothing for any other text,
// which leaves the setting as it was.
std::optional<bool> body_bool(std::string_view body, std::string_view key);

// A numeric field: absent (key or colon missing: the setting stays), read, or
// not a number (a refusal naming the key).
template <typename T>
struct BodyNumber {
    enum class Read : std::uint8_t { absent, value, invalid };
    Read read = Read::absent;
    T value{};
};

// Unsigned 64-bit decimal after "key": (white space, an optional sign, digits;
// a minus wraps modulo 2^64). No digits, or a number past 2^64 - 1, is invalid.
BodyNumber<std::uint64_t> body_unsigned(std::string_view body, std::string_view key);

// "mode": a quoted word ("minimal"/"private" 0, "standard"/"balanced" 1, "full"
// 2, "paused" 3; any other word or a missing closing quote is absent), or a
// signed 32-bit decimal number, kept as it is; no number or one outside 32 bits
// is invalid.
BodyNumber<std::int32_t> body_mode(std::string_view body);

// The name after "app": from the first double quote after its colon to the
// next one (or the end of the body); empty when there is no colon or quote.
// Nothing when the body has no "app" key.
std::optional<std::string> body_app(std::string_view body);

// The integer after "category": and spaces: an optional '-' and at least one
// digit. Nothing when there is no digit (a quoted number, a letter, the end).
// A number too large to hold comes back as INT64_MAX or INT64_MIN, which no
// category equals.
std::optional<std::int64_t> body_category(std::string_view body);

// Whether a body confirms a destructive route from a local page with its word
// (the wipe's "WIPE", the import's "IMPORT"): the body is one JSON object
// with a "confirm" member, and every "confirm" member it has is a string equal
// to the word. The word elsewhere in the body, another value, or a second
// "confirm" that says otherwise (a parser would keep only the last) confirms
// nothing; so does a body nested deeper than max_nesting, which is refused
// before it is parsed. Nothing of the body is kept while it is read.
bool body_confirms(const std::string& body, std::string_view word, int max_nesting);

}  // namespace velmor::web::detail
