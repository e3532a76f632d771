// The request a browser on this machine sends as the daemon's own user: over
// loopback, so the token bypass and the rate-limit exemption apply. Tests and
// benchmarks build it here so that what "local" means is set in one place.
#pragma once

#include <string>
#include <utility>

#include "web/web_types.h"

namespace velmor::testing {

inline web::WebRequest local_request(std::string method, std::string path, std::string body = {}) {
    web::WebRequest r;
    r.method = std::move(method);
    r.path = std::move(path);
    r.body = std::move(body);
    r.client_ip = "127.0.0.1";
    r.client_is_owner = true;
    return r;
}

}  // namespace velmor::testing
