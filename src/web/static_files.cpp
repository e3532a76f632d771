// The static web root: maps a request path to a regular file below the root and
// refuses anything that could leave it. Nothing is decoded; a query string stays
// part of the name.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "util/file_io.h"
#include "web/request_helpers.h"
#include "web/web_handler.h"

namespace velmor::web {

namespace {

namespace fs = std::filesystem;

WebResponse forbidden() { return WebResponse(403, "text/plain", "Forbidden\n"); }
WebResponse not_found() { return WebResponse(404, "text/plain", "Not found\n"); }

const char* content_type_for(const std::string& name) {
    using detail::ends_with;
    if (ends_with(name, ".html")) return "text/html";
    if (ends_with(name, ".css")) return "text/css";
    if (ends_with(name, ".js")) return "application/javascript";
    if (ends_with(name, ".svg")) return "image/svg+xml";
    return "text/plain";
}

// Whether every component of root starts file, in order (a plain text prefix
// would let a sibling folder whose name extends the root's through).
bool within(const fs::path& root, const fs::path& file) {
    auto r = root.begin();
    auto f = file.begin();
    for (; r != root.end(); ++r, ++f) {
        if (r->empty()) continue;  // trailing separator of the root
        if (f == file.end() || *r != *f) return false;
    }
    return true;
}

}  // namespace

WebResponse WebHandler::serve_file(const std::string& path) const {
    if (web_root.empty()) return WebResponse(500, "text/plain", "Web root not configured\n");
    if (path.find("..") != std::string::npos) return forbidden();
    // The system would open the name only up to a NUL byte, not the one checked.
    if (path.find('\0') != std::string::npos) return forbidden();

    std::string relative = path.empty() ? std::string("index.html") : path.substr(path.front() == '/' ? 1 : 0);
    if (relative.empty() || relative.back() == '/') relative += "index.html";
    for (const auto& part : fs::path(relative)) {
        if (part == "..") return forbidden();
    }

    std::error_code ec;
    fs::path root = fs::weakly_canonical(fs::absolute(web_root, ec), ec);
    if (ec) return not_found();
    fs::path file = fs::weakly_canonical(root / relative, ec);
    if (ec) return not_found();
    if (!within(root, file)) return forbidden();

    // Without blocking (a FIFO would hold the worker) and without following a
    // link swapped in after the check; only a regular file is served.
    int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return not_found();
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return not_found();
    }
    std::string body(static_cast<std::size_t>(st.st_size), '\0');
    ssize_t n = util::read_up_to(fd, body.data(), body.size());
    ::close(fd);
    if (n < 0) return not_found();
    body.resize(static_cast<std::size_t>(n));
    return WebResponse(200, content_type_for(file.string()), std::move(body));
}

}  // namespace velmor::web
