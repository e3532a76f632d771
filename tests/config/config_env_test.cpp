// VELMOR_* environment overrides applied after the file, with their own boolean
// rules and the web switch decided last.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "config/velmor_config.h"
#include "env_guard.h"
#include "support/temp_dir.h"

namespace velmor {
namespace {

using testing::EnvGuard;
using testing::TempDir;

// What the file sets first, so every override is visible against it.
constexpr const char* kFile =
    "socket_path=/f/s.sock\napi_token=filetoken\nipc_secret=filesecret\nttl_seconds=300\n"
    "wal_path=/f/w.wal\nforce_simulation=1\nlog_level=WARN\nlog_file_path=/f/log\n"
    "log_json_format=1\nweb_enabled=true\n";

// One scenario: the VELMOR_* variables to set and the checks run on the loaded, overridden record.
struct EnvCase {
    const char* name;
    std::vector<std::pair<const char*, const char*>> vars;
    std::function<void(const VelmorConfig&)> check;
};

TEST(ConfigEnv, OverridesFollowTheFileInOrder) {
    // Environment booleans follow their own rules. "yes" is true, while "YES" and "True" are not.
    // A set but empty variable clears a boolean and empties a string. A TTL that does not parse or
    // is negative is skipped without stopping later variables. Any VELMOR_CONSUMER_BUILD text
    // turns the web off, but VELMOR_WEB_ENABLED, applied after it, decides.
    const EnvCase cases[] = {
        {"nothing set keeps the file", {}, [](const VelmorConfig& c) {
             EXPECT_EQ(c.socket_path, "/f/s.sock");
             EXPECT_EQ(c.api_token, "filetoken");
             EXPECT_EQ(c.ttl_seconds, 300u);
             EXPECT_TRUE(c.force_simulation);
             EXPECT_TRUE(c.web_enabled);
         }},
        {"strings replace file values",
         {{"VELMOR_SOCKET", "/e/s.sock"}, {"VELMOR_API_TOKEN", "envtoken"}, {"VELMOR_IPC_SECRET", "envsecret"},
          {"VELMOR_WAL", "/e/w.wal"}, {"VELMOR_LOG_LEVEL", "DEBUG"}, {"VELMOR_LOG_FILE", "/e/log"}},
         [](const VelmorConfig& c) {
             EXPECT_EQ(c.socket_path, "/e/s.sock");
             EXPECT_EQ(c.api_token, "envtoken");
             EXPECT_EQ(c.ipc_secret, "envsecret");
             EXPECT_EQ(c.wal_path, "/e/w.wal");
             EXPECT_EQ(c.log_level, "DEBUG");
             EXPECT_EQ(c.log_file_path, "/e/log");
         }},
        {"set but empty empties strings and clears booleans",
         {{"VELMOR_SOCKET", ""}, {"VELMOR_SIMULATE", ""}, {"VELMOR_LOG_JSON", ""}, {"VELMOR_WEB_ENABLED", ""}},
         [](const VelmorConfig& c) {
             EXPECT_EQ(c.socket_path, "");
             EXPECT_FALSE(c.force_simulation);
             EXPECT_FALSE(c.log_json_format);
             EXPECT_FALSE(c.web_enabled);
         }},
        {"ttl converts", {{"VELMOR_TTL", "120"}}, [](const VelmorConfig& c) { EXPECT_EQ(c.ttl_seconds, 120u); }},
        {"bad ttl skipped, later variables applied", {{"VELMOR_TTL", "soon"}, {"VELMOR_WAL", "/e/w.wal"}},
         [](const VelmorConfig& c) {
             EXPECT_EQ(c.ttl_seconds, 300u);
             EXPECT_EQ(c.wal_path, "/e/w.wal");
         }},
        {"negative ttl never wraps", {{"VELMOR_TTL", "-1"}},
         [](const VelmorConfig& c) { EXPECT_EQ(c.ttl_seconds, 300u); }},
        {"env booleans accept yes", {{"VELMOR_SIMULATE", "no"}, {"VELMOR_LOG_JSON", "yes"}},
         [](const VelmorConfig& c) {
             EXPECT_FALSE(c.force_simulation);
             EXPECT_TRUE(c.log_json_format);
         }},
        {"env booleans are exact", {{"VELMOR_SIMULATE", "YES"}, {"VELMOR_LOG_JSON", "True"}},
         [](const VelmorConfig& c) {
             EXPECT_FALSE(c.force_simulation);
             EXPECT_FALSE(c.log_json_format);
         }},
        {"consumer build turns the web off", {{"VELMOR_CONSUMER_BUILD", "1"}},
         [](const VelmorConfig& c) { EXPECT_FALSE(c.web_enabled); }},
        {"any other consumer text turns it off too", {{"VELMOR_CONSUMER_BUILD", "menubar"}},
         [](const VelmorConfig& c) { EXPECT_FALSE(c.web_enabled); }},
        {"web switch is read last", {{"VELMOR_CONSUMER_BUILD", "1"}, {"VELMOR_WEB_ENABLED", "true"}},
         [](const VelmorConfig& c) { EXPECT_TRUE(c.web_enabled); }},
        {"web switch turns it off", {{"VELMOR_WEB_ENABLED", "off"}},
         [](const VelmorConfig& c) { EXPECT_FALSE(c.web_enabled); }},
    };
    // The same file is loaded in every case, so each override is compared against the values in
    // kFile.
    TempDir dir;
    const std::string conf = dir.write("velmor.conf", kFile);
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        // Within each case, all VELMOR_* variables are cleared before the case's own are set, so
        // none leak in from the surrounding environment or earlier cases.
        EnvGuard env;
        env.clear_velmor();
        for (const auto& [name, value] : tc.vars) env.set(name, value);
        VelmorConfig c;
        ASSERT_TRUE(c.load_file(conf));
        // The environment is applied after load_file, which is the order that lets it override the
        // file.
        c.apply_env();
        tc.check(c);
    }
}

// "false", "no", "0" and the empty string leave web_enabled as it was, whether it started true or
// false. No file is loaded, so only the environment acts.
TEST(ConfigEnv, ConsumerBuildOffValuesLeaveWebAlone) {
    for (const char* off : {"false", "no", "0", ""}) {
        SCOPED_TRACE(off);
        EnvGuard env;
        env.clear_velmor();
        env.set("VELMOR_CONSUMER_BUILD", off);
        for (bool initial : {true, false}) {
            VelmorConfig c;
            c.web_enabled = initial;
            c.apply_env();
            EXPECT_EQ(c.web_enabled, initial);
        }
    }
}

}  // namespace
}  // namespace velmor
