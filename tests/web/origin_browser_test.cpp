// A real browser between the daemon and pages of two origins: headless
// Chromium opens a page served on another loopback port (as any local user
// could serve one) and a page of the daemon's own web root; each tries to read
// the export and to turn path redaction off. Only the daemon's own page may.
// Skipped when no chromium binary is installed.

#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>

#include "daemon/web_daemon.h"
#include "web/server.h"
#include "web/web_handler.h"

namespace velmor::web {
namespace {

using ::velmor::testing::TempDir;
using ::velmor::testing::daemon::command_output;
using ::velmor::testing::daemon::WebDaemon;

// Writes what it could do into #result; `BASE` is where the daemon is.
const char* const kPage = R"(<!DOCTYPE html><html><body><pre id="result">pending</pre><script>
const base = 'BASE';
async function attempt(what) {
  try { return await what(); } catch (e) { return 'blocked'; }
}
(async () => {
  const read = await attempt(async () => {
    const r = await fetch(base + '/api/v1/data/export');
    const text = await r.text();
    return r.status + (text.includes('format_version') ? '+document' : '');
  });
  const write = await attempt(async () => {
    const r = await fetch(base + '/api/v1/privacy/config',
                          {method: 'POST', headers: {'Content-Type': 'text/plain'}, body: '{"redact_file_paths":false}'});
    return String(r.status);
  });
  document.getElementById('result').textContent = 'read=' + read + ' write=' + write + ' end';
})();
</script></body></html>)";

std::string find_chromium() {
    for (const char* path : {"/usr/bin/chromium", "/usr/bin/chromium-browser"}) {
        if (::access(path, X_OK) == 0) return path;
    }
    return {};
}

std::string page_for(const std::string& base) { return std::regex_replace(kPage, std::regex("BASE"), base); }

// The text the page left in #result, or the whole dump when it left none.
std::string run_page(const std::string& chromium, const TempDir& dir, const std::string& url) {
    static int run = 0;
    const std::string profile = dir.file("profile-" + std::to_string(++run));
    const std::string dom = command_output("HOME=" + dir.file("home") + " timeout -k 5 60 " + chromium +
                                           " --headless=new --no-sandbox --disable-gpu --no-first-run"
                                           " --virtual-time-budget=5000 --user-data-dir=" + profile +
                                           " --dump-dom " + url);
    std::smatch found;
    if (std::regex_search(dom, found, std::regex("read=\\S* write=\\S* end"))) return found.str();
    return dom;
}

TEST(OriginBrowser, OnlyThePagesOfTheDaemonsOwnOriginReadAndChange) {
    const std::string chromium = find_chromium();
    if (chromium.empty()) GTEST_SKIP() << "chromium is not installed";

    // The daemon's web root holds its own copy of the page, which reaches the
    // API by relative paths.
    WebDaemon daemon("", {{"own.html", page_for("")}});
    ASSERT_TRUE(daemon.running()) << daemon.output();
    auto redacting = [&] {
        const std::string view = command_output("curl -q -s --max-time 20 " + daemon.url("/api/v1/privacy/config"));
        return nlohmann::json::parse(view, nullptr, false).value("redact_file_paths", false);
    };
    ASSERT_TRUE(redacting());

    // Someone else's page on another loopback port, served by a server of its own.
    TempDir dir;
    std::filesystem::create_directories(dir.path() / "home");
    dir.write("other/page.html", page_for("http://127.0.0.1:" + std::to_string(daemon.port())));
    dir.write("other/index.html", "<html></html>");
    WebHandler other_handler(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                             dir.file("other"), {});
    Server other(other_handler, "127.0.0.1", 0, dir.file("other"), 2, 8, true);
    other.start();
    ASSERT_TRUE(other.is_running());

    const std::string foreign =
        run_page(chromium, dir, "http://127.0.0.1:" + std::to_string(other.bound_port()) + "/page.html");
    other.stop();
    EXPECT_EQ(foreign, "read=blocked write=blocked end");
    EXPECT_TRUE(redacting());

    EXPECT_EQ(run_page(chromium, dir, daemon.url("/own.html")), "read=200+document write=200 end");
    EXPECT_FALSE(redacting());
}

}  // namespace
}  // namespace velmor::web
