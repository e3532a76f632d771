// Repository discovery and commit reading for the git connector.

#include "connectors/git_local_connector.h"

#include <dirent.h>
#include <sys/stat.h>

#include <charconv>
#include <cstdlib>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <unordered_set>

#include "connectors/connector_observation_event.h"
#include "logging/logging.h"
#include "privacy/privacy_manager.h"
#include "util/json_escape.h"
#include "util/paths.h"

namespace velmor::connectors {

namespace {

constexpr const char* kComponent = "GitLocalConnector";

// At most max characters of UTF-8 text, never ending inside one.
std::string_view first_characters(std::string_view text, std::size_t max) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        if (count == max) return text.substr(0, i);
        ++count;
    }
    return text;
}

std::string join(const std::string& folder, std::string_view name) {
    std::string out = folder;
    if (out.empty() || out.back() != '/') out += '/';
    out += name;
    return out;
}

// git reading one repository and nothing more. Command-line settings outrank
// every configuration file, so the repository's own .git/config cannot turn
// these back on: no pager, no file-system monitor hook, no transport (the
// environment closes it too), and nothing that could run for a transport if
// one were ever reached.
std::vector<std::string> git_reading(const std::string& repo_path) {
    return {"git",
            "--no-pager",
            "-c", "core.fsmonitor=false",
            "-c", "protocol.allow=never",
            "-c", "core.sshCommand=false",
            "-c", "core.askPass=",
            "-c", "credential.helper=",
            "-C", repo_path};
}

// Whether HEAD names a commit, read from the refs alone (never the object).
std::vector<std::string> head_named_command(const std::string& repo_path) {
    auto argv = git_reading(repo_path);
    argv.insert(argv.end(), {"rev-parse", "-q", "--verify", "HEAD"});
    return argv;
}

// The top level of the work tree git finds from the repository (its real path).
std::vector<std::string> top_level_command(const std::string& repo_path) {
    auto argv = git_reading(repo_path);
    argv.insert(argv.end(), {"rev-parse", "--show-toplevel"});
    return argv;
}

bool is_directory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<std::string> real_path(const std::string& path) {
    const std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
    if (!real) return std::nullopt;
    return std::string(real.get());
}

// A repository's path as the journal stores it (under the user's path
// redaction), fit for a log line.
std::string shown_path(const std::string& path) {
    return util::log_safe(PrivacyManager::get_instance().redact_path(path));
}

}  // namespace

struct GitLocalConnector::Scan {
    struct FolderHash {
        std::size_t operator()(const std::pair<dev_t, ino_t>& id) const noexcept {
            return std::hash<std::uint64_t>{}(static_cast<std::uint64_t>(id.second) * 0x9E3779B97F4A7C15ULL ^
                                              static_cast<std::uint64_t>(id.first));
        }
    };
    // Every folder once per scan, however many links lead to it.
    std::unordered_set<std::pair<dev_t, ino_t>, FolderHash> visited;
    std::size_t folders = 0;
    bool over_limit = false;
};

GitLocalConnector::GitLocalConnector(activity::ActivityStore& store, event_bus::EventBus& bus,
                                     std::vector<std::string> roots, Options options)
    : store_(store),
      bus_(bus),
      roots_(std::move(roots)),
      options_(options),
      worker_(kComponent, options.poll_interval) {}

GitLocalConnector::~GitLocalConnector() { stop(); }

ConnectorManifest GitLocalConnector::manifest() const { return {"git_local", "Git commits", {}, 30}; }

void GitLocalConnector::start() {
    worker_.start([this] { scan_repos(); });
}

void GitLocalConnector::stop() {
    // The kill reaches a child in progress; the scan then sees stop_requested
    // before its next folder.
    canceller_.cancel();
    worker_.stop();
    canceller_.reset();
}

std::vector<std::string> GitLocalConnector::git_log_command(const std::string& repo_path) {
    // A signature check would run gpg.program, a diff the external diff or a
    // text conversion; the format asks for no diff, but the switches keep it so.
    auto argv = git_reading(repo_path);
    argv.insert(argv.end(), {"log", "--no-show-signature", "--no-ext-diff", "--no-textconv", "-5",
                             "--format=%ct\t%H\t%s"});
    return argv;
}

std::vector<std::pair<std::string, std::string>> GitLocalConnector::git_environment() {
    return {
        {"GIT_CONFIG_NOSYSTEM", "1"},
        {"GIT_TERMINAL_PROMPT", "0"},
        // A partial clone fetches what it lacks on its own, through the remote
        // the repository names and any upload-pack or transport command that
        // remote names. git from 2.39.4 on obeys the first rule; the second
        // (an empty list) admits no transport at all and, unlike
        // protocol.allow, cannot be undone by a repository's own
        // protocol.<name>.allow.
        {"GIT_NO_LAZY_FETCH", "1"},
        {"GIT_ALLOW_PROTOCOL", ""},
    };
}

std::vector<std::pair<std::string, std::uint64_t>> GitLocalConnector::commit_touches(const std::string& repo_path,
                                                                                    std::string_view output,
                                                                                    bool truncated) {
    if (truncated) {
        const auto last_newline = output.rfind('\n');
        output = last_newline == std::string_view::npos ? std::string_view{} : output.substr(0, last_newline + 1);
    }
    std::vector<std::pair<std::string, std::uint64_t>> touches;
    std::size_t pos = 0;
    while (pos < output.size()) {
        std::size_t end = output.find('\n', pos);
        if (end == std::string_view::npos) end = output.size();
        const std::string_view line = output.substr(pos, end - pos);
        pos = end + 1;
        const auto tab1 = line.find('\t');
        if (line.empty() || tab1 == std::string_view::npos) continue;
        const auto tab2 = line.find('\t', tab1 + 1);
        if (tab2 == std::string_view::npos) continue;
        std::uint64_t seconds = 0;
        const auto [ptr, ec] = std::from_chars(line.data(), line.data() + tab1, seconds);
        if (tab1 == 0 || ec != std::errc{} || ptr != line.data() + tab1) continue;
        if (seconds > std::numeric_limits<std::uint64_t>::max() / 1000) continue;
        const std::string_view hash = line.substr(tab1 + 1, tab2 - tab1 - 1);
        const std::string_view subject = line.substr(tab2 + 1);
        std::string path = repo_path + "/.git/commits/";
        path += hash;
        if (!subject.empty()) {
            path += ' ';
            path += first_characters(subject, kMaxSubjectCharacters);
        }
        touches.emplace_back(std::move(path), seconds * 1000);
    }
    return touches;
}

void GitLocalConnector::scan_repos() {
    if (!PrivacyManager::get_instance().should_collect_file_paths()) return;
    Scan scan;
    for (const auto& root : roots_) {
        if (worker_.stop_requested() || scan.over_limit) return;
        const std::string path = util::expand_home(root);
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) continue;
        scan_folder(scan, path, 0);
    }
}

void GitLocalConnector::scan_folder(Scan& scan, const std::string& path, int depth) {
    if (depth > kMaxDepth || scan.over_limit || worker_.stop_requested()) return;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return;
    if (!scan.visited.insert({st.st_dev, st.st_ino}).second) return;
    if (++scan.folders > options_.max_folders) {
        scan.over_limit = true;
        if (!folder_limit_logged_) {
            folder_limit_logged_ = true;
            Logger::log(LogLevel::WARN, kComponent,
                        "Stopped a scan after " + std::to_string(options_.max_folders) +
                            " folders; the git roots should be project folders, not whole trees");
        }
        return;
    }
    const std::string dot_git = join(path, ".git");
    struct stat git_st {};
    if (::stat(dot_git.c_str(), &git_st) == 0 && (S_ISDIR(git_st.st_mode) || S_ISREG(git_st.st_mode))) {
        process_repository(path);
        return;
    }
    if (!S_ISDIR(st.st_mode)) return;
    std::vector<std::string> children;
    if (DIR* dir = ::opendir(path.c_str())) {
        while (const dirent* e = ::readdir(dir)) {
            const std::string_view name = e->d_name;
            if (name == "." || name == "..") continue;
            std::string child = join(path, name);
            const bool dir_entry = e->d_type == DT_DIR ||
                                   ((e->d_type == DT_LNK || e->d_type == DT_UNKNOWN) && is_directory(child));
            if (dir_entry) children.push_back(std::move(child));
        }
        ::closedir(dir);
    }
    for (const auto& child : children) scan_folder(scan, child, depth + 1);
}

platform::ChildResult GitLocalConnector::run_git(const std::vector<std::string>& argv, const std::string& ceiling) {
    platform::ChildOptions child;
    child.time_limit = options_.git_time_limit;
    child.environment = git_environment();
    if (!ceiling.empty()) child.environment.emplace_back("GIT_CEILING_DIRECTORIES", ceiling);
    child.canceller = &canceller_;
    return platform::run_child(argv, child);
}

bool GitLocalConnector::ended_without_answer(const platform::ChildResult& result, const std::string& path) {
    if (result.cancelled) return true;
    if (!result.timed_out) return false;
    if (!warned_recently(timeout_warned_, path)) {
        note_warning(timeout_warned_, path);
        Logger::log(LogLevel::WARN, kComponent,
                    "git gave no answer in time for " + shown_path(path) + "; the repository was skipped");
    }
    return true;
}

bool GitLocalConnector::warned_recently(const std::unordered_map<std::string, std::uint64_t>& warned,
                                        const std::string& path) const {
    const auto it = warned.find(path);
    return it != warned.end() && options_.clock->monotonic_ns() - it->second < kSkipWarningIntervalNs;
}

void GitLocalConnector::note_warning(std::unordered_map<std::string, std::uint64_t>& warned, const std::string& path) {
    const std::uint64_t now = options_.clock->monotonic_ns();
    // Bounded by the repositories warned about within one interval.
    if (warned.size() >= 256) {
        std::erase_if(warned, [now](const auto& entry) { return now - entry.second >= kSkipWarningIntervalNs; });
    }
    warned[path] = now;
}

void GitLocalConnector::process_repository(const std::string& path) {
    if (!PrivacyManager::get_instance().should_collect_file_paths()) return;
    // git that finds no repository in path/.git (an empty .git folder, one
    // left half made) goes on up and reads the enclosing repository, whose
    // commits would then be recorded under this folder's name. A ceiling at
    // the parent keeps its search to path, at no cost of its own; git
    // compares it with the real path it works in, so it is the real parent.
    const auto real = real_path(path);
    if (!real) return;
    const auto slash = real->rfind('/');
    std::string ceiling = slash == std::string::npos ? std::string() : real->substr(0, slash);
    if (ceiling.find(':') != std::string::npos) {
        // A ceiling list is split at colons, so this parent cannot be one:
        // the rare repository below such a folder asks git for its top level.
        ceiling.clear();
        const auto top = run_git(top_level_command(path), ceiling);
        if (ended_without_answer(top, path)) return;
        if (!top.succeeded() || top.output != *real + "\n") return;
    }
    const auto result = run_git(git_log_command(path), ceiling);
    if (ended_without_answer(result, path)) return;
    if (!result.succeeded()) {
        // A repository without commits fails too and is no fault. One whose
        // HEAD names a commit git cannot read lacks objects (a partial clone,
        // most often, which git is never let fetch): skipped until the next
        // scan, and said at most once an interval.
        if (!warned_recently(unreadable_warned_, path) && run_git(head_named_command(path), ceiling).succeeded()) {
            note_warning(unreadable_warned_, path);
            Logger::log(LogLevel::WARN, kComponent,
                        "Skipped the repository " + shown_path(path) +
                            " for this scan: git cannot read its commits without fetching missing objects, "
                            "which is never done");
        }
        return;
    }
    for (const auto& [touch, ms] : commit_touches(path, result.output, result.truncated)) {
        store_.record_file_touch(touch, ms);
    }
    auto event = std::make_unique<intelligence::ConnectorObservationEvent>();
    event->connector_id = "git_local";
    event->entity_name = util::base_name(path);
    event->entity_id = "git_repo_" + event->entity_name;
    event->entity_type = "Repository";
    event->properties = {{"path", path}, {"latest_commit", "detected"}};
    event->timestamp_ns = options_.clock->now_ns();
    event->confidence = 0.9;
    bus_.publish(std::move(event));
}

}  // namespace velmor::connectors
