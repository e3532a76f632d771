// Random identifiers for claims: version-4 UUIDs drawn from the cryptographic
// random source, in lower-case 8-4-4-4-12 text.
#pragma once

#include <string>

namespace velmor {

// Empty (with a log line) when the random source cannot deliver; callers must
// then refuse the claim rather than give it a guessable id.
std::string generate_uuid_v4();

// The 8-4-4-4-12 lower-case text of 16 bytes, taken as they are.
std::string format_uuid(const unsigned char (&bytes)[16]);

}  // namespace velmor
