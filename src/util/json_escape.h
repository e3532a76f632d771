// Escaping of text from outside: for hand-built JSON and JSON log lines, and
// for text log lines.
#pragma once

#include <string>
#include <string_view>

namespace velmor::util {

// Escapes text for use inside a JSON string (no surrounding quotes). The result
// is always valid UTF-8: a byte that is not part of a well-formed UTF-8 sequence
// becomes U+FFFD, so a JSON parser downstream never rejects what we wrote.
std::string json_escape(std::string_view text);

// Length of the well-formed UTF-8 sequence starting at text[i], or 0 when the
// bytes there do not form one (overlong forms, surrogates and code points past
// U+10FFFF count as malformed, as in RFC 3629).
std::size_t utf8_sequence_length(std::string_view text, std::size_t i);

// The form in which text from outside (process names, claim fields, exception
// texts) may enter a log line: control characters (C0, DEL and C1) are written
// as \n, \r, \t or \u00XX and invalid UTF-8 becomes U+FFFD, so no one can
// split or forge a line. Quotes and backslashes are left as they are.
std::string log_safe(std::string_view text);

}  // namespace velmor::util
