// The static web root through the router: content types, the index fallback and
// every way out of the root that must be refused.

#include "web/web_handler.h"

#include <sys/stat.h>

#include <filesystem>
#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace velmor::web {
namespace {

namespace fs = std::filesystem;

const char* const kIndex = "<html>index</html>";

class StaticRoot : public ::testing::Test {
protected:
    // A web root with files of mixed-case extensions, a subfolder with its own index, a symlink
    // inside the root, symlinks leading out, and a FIFO; secrets sit in outside and in web-extra,
    // a sibling whose name begins with the root's.
    StaticRoot() {
        dir.write("web/index.html", kIndex);
        dir.write("web/app.css", "css");
        dir.write("web/app.js", "js");
        dir.write("web/icon.svg", "svg");
        dir.write("web/logo.PNG", "png");
        dir.write("web/data.json", "{}");
        dir.write("web/page.HTML", "upper");
        dir.write("web/docs/index.html", "docs");
        dir.write("outside/secret.txt", "secret");
        dir.write("web-extra/secret.txt", "sibling secret");
        // link_out points to a file outside the root, sib to the sibling folder web-extra.
        fs::create_symlink(dir.path() / "outside/secret.txt", dir.path() / "web/link_out");
        fs::create_symlink(dir.path() / "web-extra", dir.path() / "web/sib");
        fs::create_symlink(dir.path() / "web/app.css", dir.path() / "web/inner_link.css");
        // A FIFO would block any reader until a writer appears.
        mkfifo((dir.path() / "web/pipe").c_str(), 0600);
    }


    // Goes through handle_request from the loopback address, so the router's path handling is
    // exercised, not only serve_file.
    WebResponse get(WebHandler& h, const std::string& path) {
        WebRequest r;
        r.method = "GET";
        r.path = path;
        r.client_ip = "127.0.0.1";
        return h.handle_request(r);
    }

    testing::TempDir dir;
};

TEST_F(StaticRoot, Table) {
    WebHandler h(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                 dir.file("web"), "token");
    // Content type follows the exact lower-case extension, so .PNG, .HTML and .json come back as
    // text/plain; a path naming no regular file falls back to index.html with 200, while any "..",
    // even in "..b", a symlink leading out, or an embedded NUL gives 403.
    struct Case {
        std::string path;
        int status;
        const char* type;
        std::string body;
    } cases[] = {
        {"/", 200, "text/html", kIndex},
        {"/docs/", 200, "text/html", "docs"},
        {"/docs", 200, "text/html", kIndex},  // a folder is no file: the index page
        {"/app.css", 200, "text/css", "css"},
        {"/app.js", 200, "application/javascript", "js"},
        {"/icon.svg", 200, "image/svg+xml", "svg"},
        {"/logo.PNG", 200, "text/plain", "png"},
        {"/data.json", 200, "text/plain", "{}"},
        {"/page.HTML", 200, "text/plain", "upper"},
        {"/inner_link.css", 200, "text/css", "css"},
        {"/app.js?v=2", 200, "text/html", kIndex},
        {"/missing/file.html", 200, "text/html", kIndex},
        {"/%2e%2e/%2e%2e/etc/passwd", 200, "text/html", kIndex},  // nothing is decoded
        {"/pipe", 200, "text/html", kIndex},                     // answered at once, not read
        {"/../etc/passwd", 403, "text/plain", "Forbidden\n"},
        {"/a/..b", 403, "text/plain", "Forbidden\n"},
        {"/link_out", 403, "text/plain", "Forbidden\n"},
        {"/sib/secret.txt", 403, "text/plain", "Forbidden\n"},
        {std::string("/index.html\0.css", 16), 403, "text/plain", "Forbidden\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        WebResponse r = get(h, c.path);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.content_type, c.type);
        EXPECT_EQ(r.body, c.body);
    }
    // serve_file alone maps an empty path to the index but gives 404 for the folder /docs, so the
    // index fallback for /docs happens in handle_request.
    EXPECT_EQ(h.serve_file("").body, kIndex);
    EXPECT_EQ(h.serve_file("/docs").status, 404);
}

TEST_F(StaticRoot, EmptyOrMissingRoot) {
    // An existing but empty root has no index to fall back to, so / gives 404 with a plain-text
    // body.
    fs::create_directories(dir.path() / "empty");
    WebHandler empty(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                     dir.file("empty"), "token");
    WebResponse r = get(empty, "/");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "Not found\n");
    EXPECT_EQ(r.content_type, "text/plain");

    // With an empty root path serve_file reports 500, while handle_request answers 404.
    WebHandler none(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "",
                    "token");
    EXPECT_EQ(none.serve_file("/").status, 500);
    EXPECT_EQ(none.serve_file("/").body, "Web root not configured\n");
    EXPECT_EQ(get(none, "/x").status, 404);
}

}  // namespace
}  // namespace velmor::web
