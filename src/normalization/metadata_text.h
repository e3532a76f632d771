// How the feature extractors read an event's metadata and turn text into
// numbers. Producers store every metadata value as text; anything else reads as
// empty. Conversions accept what the standard string-to-number conversions
// accept (leading blanks, a sign, trailing characters ignored) and answer
// nothing where those would throw.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "normalization/unified_event.h"

namespace velmor::normalization {

// The stored string, or "" when the key is absent or holds something else.
std::string metadata_text(const UnifiedEvent& event, const std::string& key);

std::optional<std::uint64_t> to_u64(const std::string& text);
std::optional<std::int32_t> to_i32(const std::string& text);
std::optional<float> to_float(const std::string& text);

// The process id of the event's source actor: the number after "pid:", or the
// whole id, truncated to 32 bits; nothing when no number can be read.
std::optional<std::uint32_t> source_pid(const UnifiedEvent& event);

}  // namespace velmor::normalization
