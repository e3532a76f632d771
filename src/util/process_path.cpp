// Executable path lookup and allowlist matching.

#include "util/process_path.h"

#include <filesystem>

#include "platform/exe_path.h"

namespace velmor::util {

namespace {

std::string normalize_path(const std::string& path) {
    try {
        std::error_code ec;
        auto canonical = std::filesystem::weakly_canonical(path, ec);
        if (ec) return path;
        return canonical.string();
    } catch (...) {
        return path;  // allocation failures and the like: keep the text as given
    }
}

}  // namespace

std::optional<std::string> process_exe_path(int pid) {
    if (pid <= 0) return std::nullopt;
    return platform::exe_path(pid);
}

bool exe_matches_allowlist(const std::string& exe, const std::vector<std::string>& allowlist) {
    if (allowlist.empty()) return false;
    const std::string normalized_exe = normalize_path(exe);
    for (const auto& entry : allowlist) {
        if (entry.empty()) continue;
        std::string normalized = normalize_path(entry);
        if (normalized.empty()) continue;
        if (normalized_exe == normalized) return true;
        // The "/" boundary keeps /opt/tools from admitting /opt/toolsX.
        if (normalized.back() != '/') normalized += '/';
        if (normalized_exe.starts_with(normalized)) return true;
    }
    return false;
}

}  // namespace velmor::util
