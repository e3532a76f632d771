// Completing a configuration against a home folder: "~" expansion, the owner-only
// state folders (the log folder included), the allowlist, and the two secrets with
// their 0600 files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "config/velmor_config.h"
#include "env_guard.h"
#include "support/kept_copies.h"
#include "support/temp_dir.h"

namespace velmor {
namespace {

using testing::capture_log;
using testing::EnvGuard;
using testing::read_file;
using testing::TempDir;

// Uses lstat, so a symlink reports its own mode rather than its target's. A missing path gives 0,
// which never equals the 0700 or 0600 the tests expect, so the comparison fails instead of
// crashing. The 07777 mask keeps the permission, setuid, setgid and sticky bits and drops the
// file-type bits.
mode_t mode_of(const std::string& path) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// Also uses lstat, so a symlink that points at a folder counts as not a folder here.
bool is_dir(const std::string& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A fresh home folder in HOME, no VELMOR_* variables, and a zero umask so that any
// mode we see was set on purpose rather than narrowed by the umask.
class HomeTest : public ::testing::Test {
protected:
    // HOME must be set before any resolve_paths call, because "~" expands against it. Clearing the
    // VELMOR_* variables keeps the caller's environment from supplying paths or secrets. The
    // previous umask is saved for TearDown. INFO is the minimum level so that capture_log sees the
    // INFO lines the secret tests look for.
    void SetUp() override {
        env.set("HOME", home_dir.path().string());
        env.clear_velmor();
        old_umask = ::umask(0);
        Logger::set_min_level(LogLevel::INFO);
    }
    // Puts back the saved umask, so later tests in the same binary run with the original one.
    void TearDown() override { ::umask(old_umask); }
    // Plain concatenation with no separator added, so rest must begin with "/": home("/.velmor")
    // gives "<home>/.velmor".
    std::string home(const std::string& rest = "") const { return home_dir.path().string() + rest; }

    // Members are constructed in declaration order, so home_dir exists before env points HOME at
    // it, and env is destroyed first.
    TempDir home_dir;
    EnvGuard env;
    mode_t old_umask = 0;
};

using ConfigPaths = HomeTest;

// Every "~"-based default must expand under the temporary home. Fields whose defaults are relative
// or platform pipe names must stay exactly as they were.
TEST_F(ConfigPaths, ExpandsEveryPathFieldAndNothingElse) {
    VelmorConfig c;
    c.resolve_paths();
    // Each entry pairs a pointer to a string member with the suffix expected after the home
    // folder; agent_claims_dir keeps its trailing slash after expansion.
    const std::pair<std::string VelmorConfig::*, const char*> expanded[] = {
        {&VelmorConfig::socket_path, "/.velmor/velmor.sock"},
        {&VelmorConfig::instance_lock_path, "/.velmor/velmord.lock"},
        {&VelmorConfig::activity_path, "/.velmor/activity.json"},
        {&VelmorConfig::wal_path, "/.velmor/velmor.wal"},
        {&VelmorConfig::log_file_path, "/.velmor/var/log/velmor.log"},
        {&VelmorConfig::snapshot_path, "/.velmor/velmor.snapshot"},
        {&VelmorConfig::memory_path, "/.velmor/memory.json"},
        {&VelmorConfig::learning_path, "/.velmor/learning.json"},
        {&VelmorConfig::warm_storage_path, "/.velmor/warm"},
        {&VelmorConfig::archive_storage_path, "/.velmor/archive"},
        {&VelmorConfig::summarized_storage_path, "/.velmor/summary"},
        {&VelmorConfig::agent_claims_dir, "/.config/velmor/claims/"},
        {&VelmorConfig::knowledge_store_path, "/.velmor/knowledge_store.json"},
        {&VelmorConfig::attention_history_path, "/.velmor/attention_history.json"},
        {&VelmorConfig::episode_history_path, "/.velmor/episode_history.json"},
    };
    // c.*field reads the member through the pointer. A wrong field shows up in the failure as a
    // value mismatch, not as a field name.
    for (const auto& [field, rest] : expanded) EXPECT_EQ(c.*field, home(rest));
    // Relative paths do not start with "~" and are left untouched; the same holds for bpf_obj_dir
    // below.
    EXPECT_EQ(c.web_root, "./web");
    EXPECT_EQ(c.bpf_obj_dir, "./bpf/obj");
    // The raw string keeps the Windows named-pipe prefix's backslashes literal; it must not be
    // treated as a path to expand.
    EXPECT_EQ(c.pipe_path, R"(\\.\pipe\velmor)");
}

// Moving the socket into a nested folder shows that the socket's parent folders are created too,
// not only the default state folder.
TEST_F(ConfigPaths, StateFoldersAreCreatedOwnerOnly) {
    VelmorConfig c;
    c.socket_path = "~/run/ipc/velmor.sock";
    c.resolve_paths();
    // With umask 0, a 0700 result can only come from an explicit mode, never from umask narrowing;
    // the claims folder is made even though nothing here set it.
    for (const char* dir : {"/.velmor", "/run/ipc", "/.config/velmor/claims"}) {
        SCOPED_TRACE(dir);
        EXPECT_TRUE(is_dir(home(dir)));
        EXPECT_EQ(mode_of(home(dir)), 0700u);
    }
    // File logging is off, so no log folder is made.
    EXPECT_FALSE(std::filesystem::exists(home("/.velmor/var")));
}

// With log_to_file set, resolve_paths must also create both var and var/log, each with mode 0700.
TEST_F(ConfigPaths, LogFolderExistsWhenFileLoggingIsOn) {
    VelmorConfig c;
    c.log_to_file = true;
    c.resolve_paths();
    ASSERT_TRUE(is_dir(home("/.velmor/var/log")));
    EXPECT_EQ(mode_of(home("/.velmor/var")), 0700u);
    EXPECT_EQ(mode_of(home("/.velmor/var/log")), 0700u);

    // The default setup can now really log to its file.
    Logger::set_log_file(c.log_file_path);
    // The log file is chosen before file logging is turned on, so the first line goes to the
    // resolved path.
    Logger::enable_file_logging(true);
    capture_log([] { Logger::log(LogLevel::INFO, "Config", "file logging works"); });
    Logger::enable_file_logging(false);
    // Logging is turned off and the file cleared again so that later tests do not write into this
    // test's temporary home.
    Logger::set_log_file("");
    // The file is read only after logging is switched off, so the line is already in the file.
    EXPECT_NE(read_file(c.log_file_path).find("[Config] file logging works"), std::string::npos);
}

// A folder that already exists keeps its mode: 0755 stays 0755 instead of being narrowed to 0700.
TEST_F(ConfigPaths, ExistingLogFolderKeepsItsMode) {
    std::filesystem::create_directories(home("/shared"));
    ::chmod(home("/shared").c_str(), 0755);
    VelmorConfig c;
    c.log_to_file = true;
    c.log_file_path = home("/shared/velmor.log");
    c.resolve_paths();
    EXPECT_EQ(mode_of(home("/shared")), 0755u);
}

// The folder list drops empty items but neither trims nor expands an item with a leading space: "
// ~/c" stays literal. The allowlist strips spaces and tabs, drops blank items, then expands "~".
TEST_F(ConfigPaths, FolderListUntrimmedAllowlistTrimmedBeforeExpansion) {
    VelmorConfig c;
    c.darwin_fsevents_paths = "~/a,,~/b, ~/c,/abs";
    c.agent_allowlist = "~/bin/agent, /usr/bin/tool,,\t/opt/x \t, \t, ~/tool";
    c.resolve_paths();
    EXPECT_EQ(c.darwin_fsevents_paths, home("/a") + "," + home("/b") + ", ~/c,/abs");
    // "\t/opt/x \t" becomes "/opt/x", and " \t" is dropped, leaving four entries in their original
    // order.
    EXPECT_EQ(c.parsed_agent_allowlist(), (std::vector<std::string>{home("/bin/agent"), "/usr/bin/tool", "/opt/x", home("/tool")}));

    VelmorConfig empty;
    // Only separators, so every item is empty and the list comes out empty, like the empty string
    // below.
    empty.agent_allowlist = ",,";
    EXPECT_TRUE(empty.parsed_agent_allowlist().empty());
    empty.agent_allowlist.clear();
    EXPECT_TRUE(empty.parsed_agent_allowlist().empty());
    // An empty folder list stays empty after resolve_paths; no "~" or separator is added.
    empty.resolve_paths();
    EXPECT_EQ(empty.darwin_fsevents_paths, "");
}

// The two secrets behave alike; each test runs for both.
struct SecretKind {
    // Shown by SCOPED_TRACE and also used as a file name in the symlink test.
    const char* name;
    // Begins with "/", so k.file + 1 drops it to get the path relative to the home folder that
    // TempDir::write takes.
    const char* file;  // under the home folder
    // Sets the flag that makes the secret needed: web_enabled for the token, ipc_auth_required for
    // the IPC secret.
    std::function<void(VelmorConfig&)> enable;
    std::function<void(VelmorConfig&)> ensure;
    // Returns a reference to the config field, so a test can read the value through the same
    // accessor for either kind.
    std::function<std::string&(VelmorConfig&)> value;
    const char* env_var;
    // The INFO line is info_prefix, then the full file path, then info_suffix; the IPC secret's
    // suffix is empty.
    std::string info_prefix;
    std::string info_suffix;
    std::string warn_line;
};

// The function-local static is built once on first use and shared by every test that loops over
// the kinds.
const std::vector<SecretKind>& secret_kinds() {
    static const std::vector<SecretKind> kinds = {
        {"api token", "/.velmor/api.token", [](VelmorConfig& c) { c.web_enabled = true; },
         [](VelmorConfig& c) { c.ensure_api_token(); }, [](VelmorConfig& c) -> std::string& { return c.api_token; },
         "VELMOR_API_TOKEN", "[Config] Generated dev API token at ", " (paste into web Settings or sessionStorage)",
         "[WARN] [Config] Could not persist API token — set api_token in velmor.conf"},
        {"ipc secret", "/.velmor/ipc.secret", [](VelmorConfig& c) { c.ipc_auth_required = true; },
         [](VelmorConfig& c) { c.ensure_ipc_secret(); }, [](VelmorConfig& c) -> std::string& { return c.ipc_secret; },
         "VELMOR_IPC_SECRET", "[Config] Generated IPC secret at ", "",
         "[WARN] [Config] Could not persist IPC secret — set ipc_secret in velmor.conf"},
    };
    return kinds;
}

// Exactly 64 lowercase hex digits; uppercase or any other length fails.
bool is_hex64(const std::string& s) {
    return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

using ConfigSecrets = HomeTest;

// A new secret must be 64 hex digits, stored with a trailing newline in a 0600 file inside a 0700
// folder. The log names the path but never the value. A second config then reads the same value
// back and logs nothing.
TEST_F(ConfigSecrets, GeneratedSecretIsPrivateUnloggedAndReadBack) {
    for (const auto& k : secret_kinds()) {
        SCOPED_TRACE(k.name);
        VelmorConfig c;
        k.enable(c);
        std::string log = capture_log([&] { k.ensure(c); });
        const std::string& secret = k.value(c);
        ASSERT_TRUE(is_hex64(secret)) << secret;

        const std::string path = home(k.file);
        EXPECT_EQ(read_file(path), secret + "\n");
        EXPECT_EQ(mode_of(path), 0600u);
        EXPECT_EQ(mode_of(home("/.velmor")), 0700u);
        EXPECT_NE(log.find(k.info_prefix + path + k.info_suffix + "\n"), std::string::npos) << log;
        EXPECT_EQ(log.find(secret), std::string::npos) << "secret appeared in the log";

        VelmorConfig next;
        k.enable(next);
        std::string second_log = capture_log([&] { k.ensure(next); });
        EXPECT_EQ(k.value(next), secret);
        EXPECT_EQ(second_log, "");
    }
}

// Leading spaces are skipped and only the first whitespace-separated word is taken; the file is
// left exactly as written.
TEST_F(ConfigSecrets, ExistingFileGivesItsFirstWord) {
    for (const auto& k : secret_kinds()) {
        SCOPED_TRACE(k.name);
        const std::string path = home_dir.write(k.file + 1, "  first second\nthird\n");
        ::chmod(path.c_str(), 0600);
        VelmorConfig c;
        k.enable(c);
        k.ensure(c);
        EXPECT_EQ(k.value(c), "first");
        EXPECT_EQ(read_file(path), "  first second\nthird\n");
    }
}

// A readable-by-others file keeps its content, and only its mode is narrowed.
TEST_F(ConfigSecrets, ReadableByOthersIsNarrowedTo0600) {
    for (const auto& k : secret_kinds()) {
        SCOPED_TRACE(k.name);
        const std::string path = home_dir.write(k.file + 1, "abc\n");
        ::chmod(path.c_str(), 0644);
        VelmorConfig c;
        k.enable(c);
        k.ensure(c);
        EXPECT_EQ(k.value(c), "abc");
        EXPECT_EQ(mode_of(path), 0600u);
    }
}

// A file holding only spaces, tabs and newlines counts as empty: a new secret is generated and
// overwrites it.
TEST_F(ConfigSecrets, EmptyFileIsReplacedByANewSecret) {
    for (const auto& k : secret_kinds()) {
        SCOPED_TRACE(k.name);
        const std::string path = home_dir.write(k.file + 1, " \n\t\n");
        VelmorConfig c;
        k.enable(c);
        capture_log([&] { k.ensure(c); });
        ASSERT_TRUE(is_hex64(k.value(c)));
        EXPECT_EQ(read_file(path), k.value(c) + "\n");
        EXPECT_EQ(mode_of(path), 0600u);
    }
}

// A symlink planted at the secret path must not be read through or written through. The target
// keeps its content and its 0644 mode, and the link itself is replaced by a regular file.
TEST_F(ConfigSecrets, LinkAtTheSecretPathIsNeverFollowed) {
    for (const auto& k : secret_kinds()) {
        SCOPED_TRACE(k.name);
        // The kind's name becomes the file name, for example "elsewhere/api token", so the two
        // kinds do not share a target.
        const std::string elsewhere = home_dir.write(std::string("elsewhere/") + k.name, "planted\n");
        ::chmod(elsewhere.c_str(), 0644);
        const std::string path = home(k.file);
        std::filesystem::create_directories(home("/.velmor"));
        std::filesystem::create_symlink(elsewhere, path);

        VelmorConfig c;
        k.enable(c);
        capture_log([&] { k.ensure(c); });
        EXPECT_NE(k.value(c), "planted");
        ASSERT_TRUE(is_hex64(k.value(c)));
        EXPECT_EQ(read_file(elsewhere), "planted\n");
        EXPECT_EQ(mode_of(elsewhere), 0644u);
        struct stat st{};
        ASSERT_EQ(::lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode)) << "the link should have been replaced by a private file";
        EXPECT_EQ(read_file(path), k.value(c) + "\n");
    }
}

// A folder sitting where the file should go makes saving fail. The generated value is still kept
// in memory, a fixed warning is logged, and the value stays out of the log.
TEST_F(ConfigSecrets, UnwritableFileWarnsAndKeepsTheValueForThisRun) {
    for (const auto& k : secret_kinds()) {
        SCOPED_TRACE(k.name);
        std::filesystem::create_directories(home(k.file));  // a folder where the file should be
        VelmorConfig c;
        k.enable(c);
        std::string log = capture_log([&] { k.ensure(c); });
        EXPECT_TRUE(is_hex64(k.value(c)));
        EXPECT_NE(log.find(k.warn_line + "\n"), std::string::npos) << log;
        EXPECT_EQ(log.find(k.value(c)), std::string::npos);
    }
}

TEST_F(ConfigSecrets, UnreadableFileIsKeptAsideBeforeANewSecretTakesItsPlace) {
    // Mode 0 does not stop root from reading, so the unreadable case cannot happen there.
    if (::geteuid() == 0) GTEST_SKIP() << "root reads any file";
    for (const auto& k : secret_kinds()) {
        SCOPED_TRACE(k.name);
        // Mode 0 makes the existing file unreadable to its owner.
        const std::string path = home_dir.write(k.file + 1, "old-secret\n");
        ::chmod(path.c_str(), 0);
        VelmorConfig c;
        k.enable(c);
        std::string log = capture_log([&] { k.ensure(c); });
        ASSERT_TRUE(is_hex64(k.value(c)));
        // The warning names the path, the system error text for the failed read, and where the old
        // file was moved; only_copy finds that single kept copy.
        EXPECT_NE(log.find("[WARN] [Config] Secret file " + path + " cannot be read (Permission denied); kept as " +
                           velmor::testing::only_copy(path)),
                  std::string::npos)
            << log;
        // The new secret now sits at the original path, with the usual trailing newline.
        EXPECT_EQ(read_file(path), k.value(c) + "\n");
        ::chmod(velmor::testing::only_copy(path).c_str(), 0600);
        EXPECT_EQ(read_file(velmor::testing::only_copy(path)), "old-secret\n");
    }
}

// A value from the environment is used as given, and no file is needed when the secret is off. In
// both cases the test expects no secret file.
TEST_F(ConfigSecrets, GivenOrUnneededSecretTouchesNoFile) {
    for (const auto& k : secret_kinds()) {
        SCOPED_TRACE(k.name);
        {
            // The inner scope restores the variable before the config below runs and before the
            // next kind's iteration.
            EnvGuard local;
            local.set(k.env_var, "from-env");
            VelmorConfig c;
            k.enable(c);
            // apply_env runs before ensure, so ensure finds the value already set and keeps it.
            c.apply_env();
            k.ensure(c);
            EXPECT_EQ(k.value(c), "from-env");
        }
        VelmorConfig off;  // web off and IPC authentication off by default for the IPC secret
        off.web_enabled = false;
        off.ipc_auth_required = false;
        // Both are called for each kind, so the check covers whichever kind k is.
        off.ensure_api_token();
        off.ensure_ipc_secret();
        EXPECT_EQ(k.value(off), "");
        EXPECT_FALSE(std::filesystem::exists(home(k.file)));
    }
}

}  // namespace
}  // namespace velmor
