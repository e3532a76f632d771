// Escaping of text from outside: for hand-built JSON and JSON log lines, and
// for text log lines. What a log line quotes is also cut short, so one huge
// stored value cannot make a line of megabytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velmor::util {

// The most bytes, escapes included, that a log line quotes of one value from
// stored or outside data (a name, a path, an id, a parser's message). Enough
// for any real path or name; a parser's message quoting a huge token is not.
inline constexpr std::size_t kLogValueMaxBytes = 512;

// What replaces the end of a text that was cut: "…(cut from N bytes)", N
// being the whole text's length before escaping, so a reader sees both that
// and how much was left out.
std::string log_cut_mark(std::size_t whole_bytes);

// Escapes text for use inside a JSON string (no surrounding quotes). The result
// is always valid UTF-8: a byte that is not part of a well-formed UTF-8 sequence
// becomes U+FFFD, so a JSON parser downstream never rejects what we wrote.
std::string json_escape(std::string_view text);

// json_escape(text).size(), counted without building the escaped text.
std::size_t json_escaped_length(std::string_view text);

// json_escape of at most max_bytes of escaped text, then log_cut_mark when
// the rest did not fit. A cut falls between characters: it never splits a
// UTF-8 sequence or an escape.
std::string json_escape(std::string_view text, std::size_t max_bytes);

// Length of the well-formed UTF-8 sequence starting at text[i], or 0 when the
// bytes there do not form one (overlong forms, surrogates and code points past
// U+10FFFF count as malformed, as in RFC 3629).
std::size_t utf8_sequence_length(std::string_view text, std::size_t i);

// The form in which text from outside (process names, claim fields, exception
// texts) may enter a log line: control characters (C0, DEL and C1) are written
// as \n, \r, \t or \u00XX and invalid UTF-8 becomes U+FFFD, so no one can
// split or forge a line. Quotes and backslashes are left as they are.
// At most max_bytes of the escaped form are kept, cut between characters as
// json_escape's bounded form is, followed by log_cut_mark when anything was
// left out; only the bytes kept are ever read.
std::string log_safe(std::string_view text, std::size_t max_bytes = kLogValueMaxBytes);

}  // namespace velmor::util
