// The kept-aside copies of a file ("<path><kind><UTC>[-N]"), oldest first, and
// a scope in which no copy can be made: what tests of the stores that keep
// files aside check and need, shared so each reads the names the same way.
#pragma once

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "util/kept_aside.h"

namespace velmor::testing {

inline std::vector<std::string> kept_copies(const std::string& path, const std::string& kind = ".bad-") {
    namespace fs = std::filesystem;
    const fs::path p(path);
    const std::string prefix = p.filename().string() + kind;
    std::vector<std::tuple<std::string, unsigned long, std::string>> found;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(p.parent_path(), ec)) {
        const std::string name = e.path().filename().string();
        if (name.size() < prefix.size() + 16 || name.compare(0, prefix.size(), prefix) != 0) continue;
        const std::string tail = name.substr(prefix.size());
        if (tail[8] != 'T' || tail[15] != 'Z') continue;
        // A side file (".seal") is no copy of its own.
        if (tail.size() > 16 && (tail[16] != '-' || tail.find('.') != std::string::npos)) continue;
        const unsigned long n = tail.size() > 17 ? std::stoul(tail.substr(17)) : 0;
        found.emplace_back(tail.substr(0, 16), n, e.path().string());
    }
    std::sort(found.begin(), found.end());
    std::vector<std::string> out;
    for (auto& f : found) out.push_back(std::get<2>(f));
    return out;
}

// The one copy a test expects: "" when there is none or more than one.
inline std::string only_copy(const std::string& path, const std::string& kind = ".bad-") {
    const auto copies = kept_copies(path, kind);
    return copies.size() == 1 ? copies[0] : std::string();
}

// While it lives, no copy can be kept aside (the file system refuses it).
class KeptAsideRefused {
public:
    explicit KeptAsideRefused(int error = ENOSPC) { util::set_kept_aside_failure(error); }
    ~KeptAsideRefused() { util::set_kept_aside_failure(0); }
    KeptAsideRefused(const KeptAsideRefused&) = delete;
    KeptAsideRefused& operator=(const KeptAsideRefused&) = delete;
};

}  // namespace velmor::testing
