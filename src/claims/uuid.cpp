// Version-4 UUIDs from OpenSSL's RAND_bytes.
#include "claims/uuid.h"

#include <cstdio>

#include <openssl/rand.h>

#include "logging/logging.h"

namespace velmor {

std::string generate_uuid_v4() {
    unsigned char b[16];
    if (RAND_bytes(b, sizeof b) != 1) {
        Logger::log(LogLevel::ERROR, "AgentIngest", "Random source failed; no claim id drawn");
        return {};
    }
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    return format_uuid(b);
}

std::string format_uuid(const unsigned char (&b)[16]) {
    char text[37];
    std::snprintf(text, sizeof text,
                  "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                  b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                  b[15]);
    return text;
}

}  // namespace velmor
