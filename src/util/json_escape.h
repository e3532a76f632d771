// The one escaping helper for hand-built JSON text and JSON log lines.
#pragma once

#include <string>
#include <string_view>

namespace velmor::util {

// Escapes text for use inside a JSON string (no surrounding quotes). The result
// is always valid UTF-8: a byte that is not part of a well-formed UTF-8 sequence
// becomes U+FFFD, so a JSON parser downstream never rejects what we wrote.
std::string json_escape(std::string_view text);

}  // namespace velmor::util
