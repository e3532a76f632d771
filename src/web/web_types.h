// The two records that cross between the HTTP server and the router: one parsed
// request and one reply. The server fills the request and frames the reply; it
// knows nothing of what either means.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

namespace velmor::web {

struct WebRequest {
    std::string method;  // first word of the request line, case as sent
    std::string path;    // whole request target, query string included
    std::string body;
    std::unordered_map<std::string, std::string> headers;  // names exactly as sent
    std::string client_ip = "unknown";
    // Set by the server once per connection: the peer's socket belongs to the
    // daemon's own user. Only such a loopback client counts as local for the
    // token bypass and the rate-limit exemption.
    bool client_is_owner = false;

    const std::string* header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? nullptr : &it->second;
    }
};

struct WebResponse {
    int status = 200;
    std::string content_type;
    std::string body;
    std::unordered_map<std::string, std::string> headers;
    bool is_stream = false;

    WebResponse() = default;
    WebResponse(int status, std::string content_type, std::string body)
        : status(status), content_type(std::move(content_type)), body(std::move(body)) {}
    WebResponse(const WebResponse&) = default;
    WebResponse& operator=(const WebResponse&) = default;
    // A moved-from reply holds empty texts and an empty map.
    WebResponse(WebResponse&& other) noexcept
        : status(other.status),
          content_type(std::move(other.content_type)),
          body(std::move(other.body)),
          headers(std::move(other.headers)),
          is_stream(other.is_stream) {
        other.content_type.clear();
        other.body.clear();
        other.headers.clear();
    }
    WebResponse& operator=(WebResponse&& other) noexcept {
        if (this != &other) {
            status = other.status;
            content_type = std::move(other.content_type);
            body = std::move(other.body);
            headers = std::move(other.headers);
            is_stream = other.is_stream;
            other.content_type.clear();
            other.body.clear();
            other.headers.clear();
        }
        return *this;
    }
};

}  // namespace velmor::web
