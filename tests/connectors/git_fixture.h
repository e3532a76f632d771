// Real git repositories for the git connector's tests and benchmark, made with
// the real git at chosen commit times, so nothing depends on the user's own
// git configuration or on the wall clock.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/child_process.h"

namespace velmor::testing {

// Runs git with the arguments; throws when it fails, so a broken fixture
// shows as such rather than as a connector fault.
inline std::string run_git(const std::vector<std::string>& args, std::uint64_t time_s = 1'700'000'000) {
    std::vector<std::string> argv{"git"};
    argv.insert(argv.end(), args.begin(), args.end());
    platform::ChildOptions options;
    const std::string date = "@" + std::to_string(time_s) + " +0000";
    options.environment = {{"GIT_AUTHOR_NAME", "Fixture"},   {"GIT_AUTHOR_EMAIL", "fixture@example.invalid"},
                           {"GIT_COMMITTER_NAME", "Fixture"}, {"GIT_COMMITTER_EMAIL", "fixture@example.invalid"},
                           {"GIT_AUTHOR_DATE", date},         {"GIT_COMMITTER_DATE", date},
                           {"GIT_CONFIG_NOSYSTEM", "1"},      {"GIT_CONFIG_GLOBAL", "/dev/null"}};
    const auto result = platform::run_child(argv, options);
    if (!result.succeeded()) throw std::runtime_error("git fixture command failed: " + args.at(0));
    return result.output;
}

// A repository at dir (created) with one commit per (subject, time), oldest first.
inline void make_repo(const std::string& dir, const std::vector<std::pair<std::string, std::uint64_t>>& commits) {
    std::filesystem::create_directories(dir);
    run_git({"init", "-q", dir});
    for (const auto& [subject, time_s] : commits) {
        run_git({"-C", dir, "commit", "-q", "--allow-empty", "--allow-empty-message", "-m", subject}, time_s);
    }
}

// Commit hashes, newest first.
inline std::vector<std::string> commit_hashes(const std::string& dir) {
    const std::string out = run_git({"-C", dir, "log", "--format=%H"});
    std::vector<std::string> hashes;
    std::size_t pos = 0;
    while (pos < out.size()) {
        const auto end = out.find('\n', pos);
        hashes.push_back(out.substr(pos, end - pos));
        pos = end == std::string::npos ? out.size() : end + 1;
    }
    return hashes;
}

// A repository whose HEAD is a FIFO: git waits for a writer for ever.
inline void make_hanging_repo(const std::string& dir) {
    make_repo(dir, {{"never read", 1'700'000'000}});
    std::filesystem::remove(dir + "/.git/HEAD");
    if (::mkfifo((dir + "/.git/HEAD").c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
}

// The partial clone that fetches what it lacks: HEAD's commit object is gone,
// and the promisor remote it would be fetched from is the repository itself,
// with an upload-pack command that creates marker. Any git that reads HEAD's
// commit and may fetch runs that command.
inline void make_lazy_fetching_repo(const std::string& dir, const std::string& marker) {
    make_repo(dir, {{"first", 1'700'000'000}, {"second", 1'700'000'060}});
    const std::string head = commit_hashes(dir).at(0);
    std::filesystem::remove(dir + "/.git/objects/" + head.substr(0, 2) + "/" + head.substr(2));
    for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
             {"core.repositoryformatversion", "1"},
             {"extensions.partialClone", "origin"},
             {"remote.origin.url", dir},
             {"remote.origin.promisor", "true"},
             {"remote.origin.uploadpack", "touch '" + marker + "'; false"},
         }) {
        run_git({"-C", dir, "config", key, value});
    }
}

}  // namespace velmor::testing
