// The git connector against real repositories made with the real git in a
// fixture home: which repositories a scan finds, what reaches the journal and
// the bus, how git's output is read, and how hanging git, loops, large trees,
// privacy and stop() are handled.

#include "connectors/git_local_connector.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>

#include "connectors/git_fixture.h"
#include "connectors/observation_recorder.h"
#include "support/local_time.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"

namespace velmor::connectors {
namespace {

using std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;
using Touches = std::vector<std::pair<std::string, std::uint64_t>>;

// Commit times lie just before the journal's clock, inside its retention.
constexpr std::uint64_t kNowS = 1'700'000'000;
// Commits are dated from an hour before the clock onward, so even the newest one in the first test
// (kBaseS + 360) is still older than kNowS.
constexpr std::uint64_t kBaseS = kNowS - 3600;

// Members are built in declaration order, and that order matters: home_ must exist before
// home_env_ reads its path, clock_ before store_ takes it, and bus_ before recorder_ subscribes to
// it.
class GitLocalConnectorTest : public ::testing::Test {
protected:
    // HOME points at the temporary folder so that every "~/..." root resolves inside the fixture,
    // and the manual clock starts at kNowS expressed in nanoseconds.
    GitLocalConnectorTest()
        : home_env_("HOME", home_.path().string()),
          clock_(kNowS * 1'000'000'000ULL),
          store_(home_.file("activity.json"), clock_),
          recorder_(bus_) {}

    std::string home(const std::string& rest) const { return home_.file(rest); }

    // Default options with the fixture's manual clock, so record times, event timestamps and the
    // warning throttle all follow clock_.
    GitLocalConnector::Options options() const {
        GitLocalConnector::Options o;
        o.clock = &clock_;
        return o;
    }

    // Reduces each stored edit to its (path, touched_ms) pair in a set, so identical records
    // written by a repeated scan collapse and their order does not matter.
    std::set<std::pair<std::string, std::uint64_t>> journal() const {
        std::set<std::pair<std::string, std::uint64_t>> out;
        for (const auto& e : store_.all_file_edits()) out.emplace(e.path, e.touched_ms);
        return out;
    }

    // A multiset, so a repository announced twice shows up twice and a double announcement is
    // caught.
    std::multiset<std::string> announced() const {
        std::multiset<std::string> names;
        for (const auto& e : recorder_.events()) names.insert(e.entity_name);
        return names;
    }

    // Declared first, so it is built first and destroyed last: the process-wide privacy settings
    // are at their defaults for the whole test and are put back afterwards.
    testing::ScopedPrivacy privacy_;
    velmor::testing::TempDir home_;
    velmor::testing::ScopedEnv home_env_;
    velmor::testing::ManualClock clock_;
    activity::ActivityStore store_;
    event_bus::EventBus bus_;
    testing::ObservationRecorder recorder_;
};

TEST_F(GitLocalConnectorTest, AScanRecordsTheNewestCommitsOfEachRepositoryFoundAndAnnouncesIt) {
    // The subject is 79 ASCII letters plus 21 two-byte characters, 100 characters in all, so the
    // 80-character cut ends in the middle of the multibyte run.
    const std::string subject100 = std::string(79, 'a') + [] {
        std::string s;
        for (int i = 0; i < 21; ++i) s += "\xC3\xA9";  // U+00E9, two bytes
        return s;
    }();
    // The fourth subject is empty and the sixth holds a tab; both must pass through the output
    // parsing unchanged.
    const std::vector<std::string> subjects = {"one", "two", "three", "", subject100, "six\twith a tab", "seven"};
    std::vector<std::pair<std::string, std::uint64_t>> commits;
    // Commit i is dated kBaseS + 60·i seconds, so "seven" is newest at kBaseS + 360.
    for (std::size_t i = 0; i < subjects.size(); ++i) commits.emplace_back(subjects[i], kBaseS + i * 60);
    const std::string app = home("Projects/app");
    velmor::testing::make_repo(app, commits);
    // A repository nested inside app's tree; expected lists no "nested" record.
    velmor::testing::make_repo(home("Projects/app/sub"), {{"nested", kBaseS}});
    // deep5 lies five folders below the root and is found, while deep6 at six folders is absent
    // from expected.
    velmor::testing::make_repo(home("Projects/a/b/c/d/deep5"), {{"deep five", kBaseS + 1}});
    velmor::testing::make_repo(home("Projects/a/b/c/d/e/deep6"), {{"deep six", kBaseS + 2}});
    // A repository with no commits produces neither a record nor an announcement.
    velmor::testing::make_repo(home("Projects/empty"), {});
    // Folder names with a newline or non-UTF-8 bytes must reach the journal and the event byte for
    // byte.
    velmor::testing::make_repo(home("Projects/line\nfeed"), {{"lf", kBaseS + 3}});
    velmor::testing::make_repo(home("Projects/odd\xff\x01name"), {{"odd", kBaseS + 4}});
    // The link makes a loop back to the root; the scan must still end, and each repository must
    // appear only once.
    std::filesystem::create_symlink(home("Projects"), home("Projects/a/loop"));
    std::filesystem::create_directories(home("Projects/plain/folder"));
    home_.write("notes.txt", "a root that is a file");

    // The same root twice, a file, a missing folder: each repository still once.
    GitLocalConnector connector(store_, bus_, {"~/Projects", "~/notes.txt", "~/missing", "~/Projects"}, options());
    connector.scan_repos();

    const auto app_hashes = velmor::testing::commit_hashes(app);
    ASSERT_EQ(app_hashes.size(), 7u);
    // 80 characters are the 79 letters plus the first é, which takes two bytes.
    const std::string cut100 = std::string(79, 'a') + "\xC3\xA9";
    // Only the five newest of app's seven commits are kept, "one" and "two" are dropped, and
    // commit_hashes lists the newest first. The empty subject leaves the hash with no trailing
    // space. Paths use the "~" form, and times are seconds × 1000.
    std::set<std::pair<std::string, std::uint64_t>> expected = {
        {"~/Projects/app/.git/commits/" + app_hashes[0] + " seven", (kBaseS + 360) * 1000},
        {"~/Projects/app/.git/commits/" + app_hashes[1] + " six\twith a tab", (kBaseS + 300) * 1000},
        {"~/Projects/app/.git/commits/" + app_hashes[2] + " " + cut100, (kBaseS + 240) * 1000},
        {"~/Projects/app/.git/commits/" + app_hashes[3], (kBaseS + 180) * 1000},
        {"~/Projects/app/.git/commits/" + app_hashes[4] + " three", (kBaseS + 120) * 1000},
        {"~/Projects/a/b/c/d/deep5/.git/commits/" + velmor::testing::commit_hashes(home("Projects/a/b/c/d/deep5"))[0] +
             " deep five",
         (kBaseS + 1) * 1000},
        {"~/Projects/line\nfeed/.git/commits/" + velmor::testing::commit_hashes(home("Projects/line\nfeed"))[0] + " lf",
         (kBaseS + 3) * 1000},
        {"~/Projects/odd\xff\x01name/.git/commits/" +
             velmor::testing::commit_hashes(home("Projects/odd\xff\x01name"))[0] + " odd",
         (kBaseS + 4) * 1000},
    };
    EXPECT_EQ(journal(), expected);
    EXPECT_EQ(announced(), (std::multiset<std::string>{"app", "deep5", "line\nfeed", "odd\xff\x01name"}));
    for (const auto& e : recorder_.events()) {
        if (e.entity_name != "app") continue;
        EXPECT_EQ(e.connector_id, "git_local");
        EXPECT_EQ(e.entity_id, "git_repo_app");
        EXPECT_EQ(e.entity_type, "Repository");
        // Unlike the journal path, the event's path property is the full path, not the "~" form.
        EXPECT_EQ(e.properties, (std::unordered_map<std::string, std::string>{{"path", app},
                                                                               {"latest_commit", "detected"}}));
        // The event time is the manual clock's time, not the commit's.
        EXPECT_EQ(e.timestamp_ns, kNowS * 1'000'000'000ULL);
        EXPECT_DOUBLE_EQ(e.confidence, 0.9);
        EXPECT_TRUE(e.related_entity_id.empty() && e.relationship.empty());
    }

    // No memory between scans: the same records again (merged) and every
    // repository announced once more.
    connector.scan_repos();
    EXPECT_EQ(journal(), expected);
    // Four announcements per scan over two scans.
    EXPECT_EQ(recorder_.count(), 8u);
}

TEST_F(GitLocalConnectorTest, ScansOnlyWhileFilePathsMayBeCollected) {
    velmor::testing::make_repo(home("Projects/app"), {{"one", kBaseS}});
    struct Case {
        const char* name;
        PrivacyMode mode;
        bool file_activity;
        std::size_t announced;
    };
    // Only the STANDARD and FULL modes, with file activity on, let a scan announce anything.
    const Case cases[] = {
        {"standard", PrivacyMode::STANDARD, true, 1},
        {"full", PrivacyMode::FULL, true, 1},
        {"minimal", PrivacyMode::MINIMAL, true, 0},
        {"paused", PrivacyMode::PAUSED, true, 0},
        {"file activity off", PrivacyMode::STANDARD, false, 0},
    };
    // One connector serves every case, so each case counts only the announcements added by its own
    // scan.
    GitLocalConnector connector(store_, bus_, {"~/Projects"}, options());
    for (const auto& c : cases) {
        PrivacyConfig config;
        config.mode = c.mode;
        config.file_activity = c.file_activity;
        // This changes the process-wide singleton; privacy_ restores the defaults when the test
        // ends.
        PrivacyManager::get_instance().configure(config);
        const std::size_t before = recorder_.count();
        connector.scan_repos();
        EXPECT_EQ(recorder_.count() - before, c.announced) << c.name;
    }
}

TEST_F(GitLocalConnectorTest, ARepositorysConfigurationCannotMakeGitRunAProgram) {
    const std::string repo = home("Projects/signed");
    velmor::testing::make_repo(repo, {{"base", kBaseS}});
    // A commit carrying a signature, which git log verifies through
    // gpg.program whenever log.showSignature is on.
    const std::string tree = velmor::testing::run_git({"-C", repo, "write-tree"});
    const std::string parent = velmor::testing::commit_hashes(repo)[0];
    // The commit object is written by hand with a gpgsig header; substr drops the newline that
    // write-tree prints. Its time, 1699990000, reappears as milliseconds in the journal check
    // below.
    home_.write("signed-commit",
                "tree " + tree.substr(0, tree.size() - 1) + "\nparent " + parent +
                    "\nauthor a <a@b> 1699990000 +0000\ncommitter a <a@b> 1699990000 +0000\n"
                    "gpgsig -----BEGIN PGP SIGNATURE-----\n \n iQEzBAABCAAdFiEE\n -----END PGP SIGNATURE-----\n"
                    "\nsigned subject\n");
    // hash-object -w stores the object, and pop_back strips the newline after the printed hash.
    std::string object = velmor::testing::run_git({"-C", repo, "hash-object", "-t", "commit", "-w", home("signed-commit")});
    object.pop_back();
    // Making HEAD the signed commit means any git log of the repository meets the signature.
    velmor::testing::run_git({"-C", repo, "update-ref", "HEAD", object});
    const std::string marker = home("program-ran");
    // The program leaves a marker and fails, so whether it ran can be seen afterwards.
    const std::string program = home_.write("program.sh", "#!/bin/sh\ntouch '" + marker + "'\nexit 1\n");
    ::chmod(program.c_str(), 0755);
    for (const char* key : {"gpg.program", "core.fsmonitor", "core.pager"}) {
        velmor::testing::run_git({"-C", repo, "config", key, program});
    }
    velmor::testing::run_git({"-C", repo, "config", "log.showSignature", "true"});
    // The fixture is sound: a plain git log does run the program.
    velmor::testing::run_git({"-C", repo, "log", "-1"});
    // The marker is removed after proving the fixture, so the later check sees only what the
    // connector's git did.
    ASSERT_TRUE(std::filesystem::exists(marker));
    std::filesystem::remove(marker);

    GitLocalConnector connector(store_, bus_, {"~/Projects"}, options());
    connector.scan_repos();
    EXPECT_FALSE(std::filesystem::exists(marker));
    // The signed commit is still read and announced, with its subject intact.
    EXPECT_EQ(recorder_.count(), 1u);
    EXPECT_EQ(journal().count({"~/Projects/signed/.git/commits/" + object + " signed subject", 1'699'990'000'000ULL}),
              1u);
}

TEST_F(GitLocalConnectorTest, ARepositoryCanNeitherFetchNorNameAProgramAndOneThatLacksObjectsIsSkipped) {
    // Each hostile repository names a program that creates its own marker.
    const auto marker = [&](const std::string& name) { return home("marker-" + name); };
    // A shell command that creates the named marker and then fails.
    const auto touch = [&](const std::string& name) { return "touch '" + marker(name) + "'; false"; };
    const std::string lazy = home("Projects/lazy");
    velmor::testing::make_lazy_fetching_repo(lazy, marker("lazy"));
    // The fixture is sound: a plain git log fetches, running upload-pack.
    EXPECT_THROW(velmor::testing::run_git({"-C", lazy, "log", "-1"}), std::runtime_error);
    ASSERT_TRUE(std::filesystem::exists(marker("lazy")));
    std::filesystem::remove(marker("lazy"));

    // A repository may allow a transport by name, which outranks the general
    // protocol.allow rule, and may name ext::, which runs a command itself.
    const std::string allowed = home("Projects/allowed");
    velmor::testing::make_lazy_fetching_repo(allowed, marker("allowed"));
    velmor::testing::run_git({"-C", allowed, "config", "protocol.file.allow", "always"});
    const std::string ext = home("Projects/ext");
    velmor::testing::make_lazy_fetching_repo(ext, marker("ext-upload"));
    velmor::testing::run_git({"-C", ext, "config", "protocol.ext.allow", "always"});
    // An ext:: URL runs its command directly, creating marker-ext, separately from the upload-pack
    // marker.
    velmor::testing::run_git({"-C", ext, "config", "remote.origin.url", "ext::sh -c touch% " + marker("ext")});

    const std::string tools = home("Projects/tools");
    velmor::testing::make_repo(tools, {{"readable", kBaseS}});
    // Every hook that could start a program is pointed at a command leaving its own marker, so a
    // single marker would show which one git ran.
    for (const char* key : {"core.fsmonitor", "diff.external", "core.pager", "core.sshCommand", "core.askPass",
                            "credential.helper"}) {
        velmor::testing::run_git({"-C", tools, "config", key, touch(key)});
    }
    velmor::testing::run_git({"-C", tools, "config", "pager.log", "true"});
    velmor::testing::run_git({"-C", tools, "config", "log.showSignature", "true"});

    velmor::testing::LogCapture log;
    GitLocalConnector connector(store_, bus_, {"~/Projects"}, options());
    connector.scan_repos();
    // Two scans in a row are what let the throttle show: each skipped repository should still be
    // warned about only once.
    connector.scan_repos();
    // No file in home may start with "marker-", whichever program would have created it.
    for (const auto& entry : std::filesystem::directory_iterator(home_.path())) {
        EXPECT_EQ(entry.path().filename().string().rfind("marker-", 0), std::string::npos) << entry.path();
    }
    // The readable one is read; the others are skipped, each warned about once.
    EXPECT_EQ(announced(), (std::multiset<std::string>{"tools", "tools"}));
    for (const char* repo : {"~/Projects/lazy", "~/Projects/allowed", "~/Projects/ext"}) {
        EXPECT_EQ(log.count(std::string("Skipped the repository ") + repo + " for this scan"), 1u) << repo << log.text();
    }
    // An hour on, the next scan warns again.
    clock_.advance_ns(GitLocalConnector::kSkipWarningIntervalNs - 1);
    connector.scan_repos();
    EXPECT_EQ(log.count("Skipped the repository"), 3u);
    // Reaching the full interval since the first warnings makes each of the three skipped
    // repositories warn again, for 6 in all.
    clock_.advance_ns(1);
    connector.scan_repos();
    EXPECT_EQ(log.count("Skipped the repository"), 6u);
    EXPECT_EQ(log.count("Skipped the repository ~/Projects/lazy for this scan"), 2u);
}

// A warning names the repository as the journal stores it: under the path
// redaction while it is on, in full only once the user turned it off.
TEST_F(GitLocalConnectorTest, AWarningNamesTheRepositoryAsTheJournalDoes) {
    const std::string lazy = home("Projects/lazy");
    velmor::testing::make_lazy_fetching_repo(lazy, home("marker"));
    struct Case {
        const char* name;
        bool redact;
        std::string shown;
    };
    // With redaction on, the warning uses the "~" form; with it off, the absolute path.
    const Case cases[] = {{"redaction on", true, "~/Projects/lazy"}, {"redaction off", false, lazy}};
    for (const auto& c : cases) {
        PrivacyConfig config;
        // Only redaction is set; every other privacy field keeps its default.
        config.redact_file_paths = c.redact;
        PrivacyManager::get_instance().configure(config);
        velmor::testing::LogCapture log;
        GitLocalConnector connector(store_, bus_, {"~/Projects"}, options());  // its own warning throttle
        connector.scan_repos();
        EXPECT_EQ(log.count("Skipped the repository " + c.shown + " for this scan"), 1u) << c.name << log.text();
        if (c.redact) {
            // With redaction on, the absolute path must appear nowhere in the log, not just in the
            // warning.
            EXPECT_EQ(log.count(lazy), 0u) << log.text();
        }
    }
}

// A folder is a repository only when git's top level for it is that folder.
// An empty .git folder inside another repository's tree records nothing,
// however the scan reaches it (directly, below a folder whose name holds a
// colon, through a link), while repositories of their own around and
// inside it, a linked work tree's .git file among them, are still read.
TEST_F(GitLocalConnectorTest, AnEmptyGitFolderInsideARepositoryRecordsNothing) {
    const std::string outer = home("outer");
    velmor::testing::make_repo(outer, {{"outer commit", kBaseS}});
    // Three empty .git folders inside outer's tree: one direct, one below a folder whose name
    // holds a colon, and one reached only through the link.
    for (const char* empty : {"outer/lib/inner/.git", "outer/lib/with:colon/inner/.git", "outer/deep/linked/.git"}) {
        std::filesystem::create_directories(home(empty));
    }
    const std::string own = home("outer/lib/with:colon/own");
    velmor::testing::make_repo(own, {{"own commit", kBaseS + 60}});
    // The linked work tree has a .git file rather than a folder and shares outer's history, so its
    // record carries outer's commit hash under its own path.
    velmor::testing::run_git({"-C", outer, "worktree", "add", "-q", home("outer/lib/tree")});
    std::filesystem::create_symlink(home("outer/deep"), home("link"));

    // The roots overlap, since ~/outer/lib lies inside ~/outer, yet each repository is announced
    // only once.
    GitLocalConnector connector(store_, bus_, {"~/outer", "~/outer/lib", "~/link"}, options());
    connector.scan_repos();

    EXPECT_EQ(announced(), (std::multiset<std::string>{"outer", "own", "tree"}));
    const std::string outer_hash = velmor::testing::commit_hashes(outer).at(0);
    const std::set<std::pair<std::string, std::uint64_t>> expected = {
        {"~/outer/.git/commits/" + outer_hash + " outer commit", kBaseS * 1000},
        {"~/outer/lib/tree/.git/commits/" + outer_hash + " outer commit", kBaseS * 1000},
        {"~/outer/lib/with:colon/own/.git/commits/" + velmor::testing::commit_hashes(own).at(0) + " own commit",
         (kBaseS + 60) * 1000},
    };
    EXPECT_EQ(journal(), expected);
}

TEST_F(GitLocalConnectorTest, AnEmptyRepositoryIsSkippedWithoutAWarning) {
    velmor::testing::make_repo(home("Projects/empty"), {});
    velmor::testing::LogCapture log;
    GitLocalConnector connector(store_, bus_, {"~/Projects"}, options());
    connector.scan_repos();
    EXPECT_EQ(recorder_.count(), 0u);
    EXPECT_EQ(log.count("Skipped"), 0u) << log.text();
}

// Entries of a NUL-separated list (an environ file, an argument list).
std::vector<std::string> nul_separated(const std::string& text) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto end = text.find('\0', pos);
        out.push_back(text.substr(pos, end - pos));
        // When no NUL is left, the loop jumps to the end after taking the rest as the last entry.
        pos = end == std::string::npos ? text.size() : end + 1;
    }
    return out;
}

TEST_F(GitLocalConnectorTest, GitIsGivenOnlyTheMinimalEnvironmentNeverTheDaemonsSecrets) {
    velmor::testing::make_repo(home("Projects/app"), {{"one", kBaseS}});
    // A git first on PATH that writes down what it was given.
    const std::string bin = home("bin");
    std::filesystem::create_directories(bin);
    // The fake git saves the environment it was started with, from /proc, and its arguments, each
    // followed by a NUL.
    const std::string fake = home_.write("bin/git", "#!/bin/sh\ncat /proc/$$/environ > '" + home("git-environ") +
                                                        "'\nprintf '%s\\0' \"$@\" > '" + home("git-args") + "'\n");
    ::chmod(fake.c_str(), 0755);
    const char* old_path = ::getenv("PATH");
    // The fake's folder goes first on PATH; a default list stands in only when PATH is unset.
    const std::string path = bin + ":" + (old_path ? old_path : "/usr/bin:/bin");
    velmor::testing::ScopedEnv path_env("PATH", path);
    // Secrets in the test's environment; none of them may appear in the child's environment below.
    velmor::testing::ScopedEnv token("VELMOR_API_TOKEN", "token-secret");
    velmor::testing::ScopedEnv ipc("VELMOR_IPC_SECRET", "ipc-secret");
    velmor::testing::ScopedEnv other("SOME_OTHER_SECRET", "other-secret");
    // The daemon's own git settings would undo the child's.
    velmor::testing::ScopedEnv ssh("GIT_SSH_COMMAND", "touch " + home("marker"));
    // Would inject configuration into git's child if it were passed through.
    velmor::testing::ScopedEnv params("GIT_CONFIG_PARAMETERS", "'protocol.allow'='always'");

    GitLocalConnector connector(store_, bus_, {"~/Projects"}, options());
    connector.scan_repos();

    auto environment = nul_separated(velmor::testing::read_file(home("git-environ")));
    // Sorted so it compares against the expected list, which is written in sorted order; any extra
    // variable fails the equality.
    std::sort(environment.begin(), environment.end());
    // The ceiling keeps git's search for the repository to the folder itself.
    const std::vector<std::string> expected = {
        "GIT_ALLOW_PROTOCOL=", "GIT_CEILING_DIRECTORIES=" + std::filesystem::canonical(home("Projects")).string(),
        "GIT_CONFIG_NOSYSTEM=1", "GIT_NO_LAZY_FETCH=1", "GIT_TERMINAL_PROMPT=0",
        "HOME=" + home_.path().string(), "LANG=C", "LC_ALL=C", "PATH=" + path,
    };
    EXPECT_EQ(environment, expected);
    auto argv = GitLocalConnector::git_log_command(home("Projects/app"));
    // git_log_command includes the program name, but "$@" holds only the arguments after it, so
    // the first element is dropped.
    argv.erase(argv.begin());
    EXPECT_EQ(nul_separated(velmor::testing::read_file(home("git-args"))), argv);
}

TEST_F(GitLocalConnectorTest, AHangingGitIsKilledAtTheLimitAndTheScanGoesOn) {
    velmor::testing::make_hanging_repo(home("Projects/hang"));
    velmor::testing::make_repo(home("Projects/fine"), {{"ok", kBaseS}});
    auto o = options();
    // Long enough for the sound repository's git on a busy machine.
    o.git_time_limit = milliseconds(1000);
    GitLocalConnector connector(store_, bus_, {"~/Projects"}, o);
    ::testing::internal::CaptureStdout();
    const auto start = SteadyClock::now();
    connector.scan_repos();
    const auto took = SteadyClock::now() - start;
    const std::string logs = ::testing::internal::GetCapturedStdout();
    // With a 1 s limit, the scan finishing within 3 s shows the hanging git was killed rather than
    // waited for.
    EXPECT_LT(took, milliseconds(3000));
    EXPECT_EQ(announced(), std::multiset<std::string>{"fine"});
    EXPECT_NE(logs.find("git gave no answer in time for ~/Projects/hang;"), std::string::npos) << logs;

    // Still hanging at the next scan, it is skipped again without a new warning.
    velmor::testing::LogCapture log;
    connector.scan_repos();
    EXPECT_EQ(announced(), (std::multiset<std::string>{"fine", "fine"}));
    // The manual clock has not moved, so the second scan adds no warning.
    EXPECT_EQ(log.count("git gave no answer"), 0u) << log.text();
}

TEST_F(GitLocalConnectorTest, AScanStopsAtTheFolderLimitWarningOnce) {
    for (int i = 0; i < 12; ++i) {
        velmor::testing::make_repo(home("Projects/r" + std::to_string(i)), {{"c", kBaseS}});
    }
    auto o = options();
    o.max_folders = 5;  // the root and four repositories
    // The second root adds no fifth repository to a scan: 8 announcements over two scans means
    // four each.
    GitLocalConnector connector(store_, bus_, {"~/Projects", "~/Projects/r0"}, o);
    ::testing::internal::CaptureStdout();
    connector.scan_repos();
    connector.scan_repos();
    const std::string logs = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(recorder_.count(), 8u);
    std::size_t warnings = 0;
    // Counts every occurrence of the warning in the output of both scans; only one is allowed.
    for (auto at = logs.find("Stopped a scan after 5 folders"); at != std::string::npos;
         at = logs.find("Stopped a scan after 5 folders", at + 1)) {
        ++warnings;
    }
    EXPECT_EQ(warnings, 1u) << logs;
}

TEST(GitCommitLinesTest, EachUsableLineBecomesOneTouch) {
    const std::string p = "/home/u/Projects/app";
    // 100 one-byte characters, cut to the first 80.
    const std::string hundred(100, 'x');
    std::string wide;
    // 90 three-byte characters, 270 bytes; the cut keeps 80 characters, which is 240 bytes, never
    // a partial character.
    for (int i = 0; i < 90; ++i) wide += "\xE6\x97\xA5";  // U+65E5, three bytes
    struct Case {
        const char* name;
        std::string output;
        bool truncated;
        Touches touches;
    };
    // Each line is "<seconds>\t<hash>\t<subject>"; the time must be plain digits, and only the
    // first two tabs separate fields.
    const std::vector<Case> cases = {
        {"subject", "1700000000\tabc123\tFix parser\n", false,
         {{p + "/.git/commits/abc123 Fix parser", 1'700'000'000'000}}},
        {"empty subject, no trailing blank", "5\tabc\t\n", false, {{p + "/.git/commits/abc", 5000}}},
        {"100 characters cut to 80", "5\th\t" + hundred + "\n", false,
         {{p + "/.git/commits/h " + hundred.substr(0, 80), 5000}}},
        {"cut never splits a character", "5\th\t" + wide + "\n", false,
         {{p + "/.git/commits/h " + wide.substr(0, 80 * 3), 5000}}},
        {"tabs in the subject stay", "5\th\ta\tb\n", false, {{p + "/.git/commits/h a\tb", 5000}}},
        {"junk time skipped, others kept", "x12\tbad\ts\n7\tgood\ts\n", false, {{p + "/.git/commits/good s", 7000}}},
        {"signs and blanks are not numbers", "+7\th\ts\n 7\th\ts\n7 \th\ts\n\th\ts\n", false, {}},
        {"missing tabs", "\n7\n7\tonly-one\n", false, {}},
        {"largest time whose ms fit", "18446744073709551\th\ts\n", false,
         {{p + "/.git/commits/h s", 18'446'744'073'709'551'000ULL}}},
        {"ms overflow skipped", "18446744073709552\th\ts\n18446744073709551615\th\ts\n99999999999999999999\th\ts\n",
         false, {}},
        {"last line without newline", "1\ta\tx\n2\tb\ty", false,
         {{p + "/.git/commits/a x", 1000}, {p + "/.git/commits/b y", 2000}}},
        {"line cut by the output limit dropped", "1\ta\tx\n2\tb\ty", true, {{p + "/.git/commits/a x", 1000}}},
        {"nothing whole before the limit", "1\ta\tx", true, {}},
    };
    for (const auto& c : cases) {
        // Touches compare in order, so records follow the order of git's output lines.
        EXPECT_EQ(GitLocalConnector::commit_touches(p, c.output, c.truncated), c.touches) << c.name;
    }
}

}  // namespace
}  // namespace velmor::connectors
