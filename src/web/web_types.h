// The two records that cross between the HTTP server and the router: one parsed
// request and one reply. The server fills the request and frames the reply; it
// knows nothing of what either means.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace velmor::web {

// Header names compare without regard to ASCII case, as HTTP has them: a guard
// that looks up "Host" must see a "host" line too.
struct HeaderNameHash {
    std::size_t operator()(std::string_view name) const noexcept {
        std::size_t h = 14695981039346656037ULL;
        for (unsigned char c : name) {
            if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
            h = (h ^ c) * 1099511628211ULL;
        }
        return h;
    }
};

struct HeaderNameEqual {
    bool operator()(std::string_view a, std::string_view b) const noexcept {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i) {
            unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
            if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
            if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
            if (x != y) return false;
        }
        return true;
    }
};

using HeaderMap = std::unordered_map<std::string, std::string, HeaderNameHash, HeaderNameEqual>;

struct WebRequest {
    std::string method;  // first word of the request line, case as sent
    std::string path;    // whole request target, query string included
    std::string body;
    HeaderMap headers;  // names as first sent, looked up in any case
    std::string client_ip = "unknown";
    // The uid owning the peer's socket, when the kernel named one: a loopback
    // client is rate-limited by this, not by its address, so one user's
    // requests never spend another's.
    std::optional<uid_t> peer_uid;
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
