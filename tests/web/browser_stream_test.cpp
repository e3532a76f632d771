// A real browser on the event stream: a page from the web root opens an
// EventSource on the stream route and writes each message into its DOM, which
// headless Chromium dumps. Skipped when no chromium binary is installed.

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>

#include "support/temp_dir.h"
#include "web/server.h"
#include "web/web_handler.h"

namespace velmor::web {
namespace {

// Each message's data becomes the text of a list item, and the page closes the source after three
// messages, so the dumped DOM holds exactly the queued events.
const char* const kPage = R"(<!DOCTYPE html><html><body><ol id="log"></ol><script>
const source = new EventSource('/api/v1/stream');
let count = 0;
source.onmessage = (event) => {
  const item = document.createElement('li');
  item.textContent = event.data;
  document.getElementById('log').appendChild(item);
  if (++count >= 3) source.close();
};
</script></body></html>)";

// Returns the first of the two fixed paths that is executable, or an empty string, in which case
// the test is skipped.
std::string find_chromium() {
    for (const char* path : {"/usr/bin/chromium", "/usr/bin/chromium-browser"}) {
        if (::access(path, X_OK) == 0) return path;
    }
    return {};
}

TEST(BrowserStream, EventSourceReceivesEdgeLines) {
    const std::string chromium = find_chromium();
    if (chromium.empty()) GTEST_SKIP() << "chromium is not installed";

    ::velmor::testing::TempDir dir;
    dir.write("web/stream.html", kPage);
    dir.write("web/index.html", "<html></html>");
    std::filesystem::create_directories(dir.path() / "home");
    WebHandler handler(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                       dir.file("web"), "0123456789abcdef0123456789abcdef");
    // The three edge lines are queued before the server starts, so they are waiting when the
    // browser connects.
    for (std::uint64_t id = 1; id <= 3; ++id) {
        handler.enqueue_stream_event(handler.format_edge_line({0, id, 10 + id, 20 + id, 1, 7, 1000 * id, 0}));
    }
    // Port 0 lets the system choose a free port, which bound_port reads back for the URL.
    Server server(handler, "127.0.0.1", 0, dir.file("web"), 2, 8, true);
    ServerLimits limits;
    limits.stream_period = std::chrono::milliseconds(200);
    server.set_limits(limits);
    server.start();
    ASSERT_TRUE(server.is_running());

    const std::string url = "http://127.0.0.1:" + std::to_string(server.bound_port()) + "/stream.html";
    // HOME and the profile directory sit inside the temp dir. timeout caps the run at 60 s, the
    // virtual-time budget gives the page time to receive its messages before the DOM is dumped,
    // and stderr is discarded.
    const std::string command = "HOME=" + dir.file("home") + " timeout 60 " + chromium +
                                " --headless=new --no-sandbox --disable-gpu --virtual-time-budget=3000"
                                " --user-data-dir=" + dir.file("home/profile") + " --dump-dom " + url +
                                " 2>/dev/null";
    // Reading stops at end of file, which arrives once chromium exits. Only after that is the
    // server stopped.
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string dom;
    std::array<char, 4096> buf;
    std::size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0) dom.append(buf.data(), n);
    ::pclose(pipe);
    server.stop();

    // Each event must open a list item with its own type and edge id.
    for (std::uint64_t id = 1; id <= 3; ++id) {
        const std::string line = "{\"type\":\"edge_add\",\"edge_id\":" + std::to_string(id) + ",";
        EXPECT_NE(dom.find("<li>" + line), std::string::npos) << dom;
    }
}

}  // namespace
}  // namespace velmor::web
