// Path helpers: "~" expansion, parent folders, owner-only folders.

#include "util/paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <vector>

namespace velmor::util {

namespace {

std::optional<std::string> home_directory() {
    // An empty HOME is treated as unset: it would turn "~/x" into "/x".
    if (const char* home = std::getenv("HOME"); home && *home) return std::string(home);
    long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
    struct passwd pw {};
    struct passwd* found = nullptr;
    while (true) {
        int rc = getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found);
        if (rc == ERANGE && buf.size() < (1u << 20)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        if (rc != 0 || !found || !found->pw_dir || !*found->pw_dir) return std::nullopt;
        return std::string(found->pw_dir);
    }
}

}  // namespace

std::string expand_home(std::string path) {
    if (path != "~" && !path.starts_with("~/")) return path;
    auto home = home_directory();
    if (!home) return path;
    if (path == "~") return *home;
    return *home + "/" + path.substr(2);
}

std::string home_path(const std::string& rest) {
    std::string home = home_directory().value_or("/nonexistent");
    return home + "/" + rest;
}

std::string base_name(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string parent_dir(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

bool ensure_private_dir(const std::string& path) {
    if (path.empty() || path == ".") return true;

    std::string prefix = path.front() == '/' ? "/" : "";
    std::string target;
    std::size_t pos = 0;
    while (pos <= path.size()) {
        std::size_t next = path.find('/', pos);
        if (next == std::string::npos) next = path.size();
        std::string component = path.substr(pos, next - pos);
        pos = next + 1;
        if (component.empty()) continue;
        if (!prefix.empty() && prefix.back() != '/') prefix += '/';
        prefix += component;

        if (mkdir(prefix.c_str(), 0700) == 0) {
            // The umask may have narrowed the mode below what the owner needs.
            (void)chmod(prefix.c_str(), 0700);
        } else if (errno != EEXIST) {
            // Some file systems answer EACCES or EROFS for a folder that exists.
            struct stat st {};
            if (stat(prefix.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
        }
        target = prefix;
    }
    if (target.empty()) return true;  // "/" alone: nothing to create or narrow

    // A regular file of that name is not the folder the caller asked for, and
    // must not have its mode changed.
    struct stat st {};
    if (stat(target.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    // A sticky folder is shared by design (/tmp): narrowing it would lock every
    // other user out, and it can never be private to us.
    if (st.st_mode & S_ISVTX) return false;
    (void)chmod(target.c_str(), 0700);
    return true;
}

bool is_shared_temp_path(const std::string& path) {
    std::string expanded = expand_home(path);
    return expanded == "/tmp" || expanded.starts_with("/tmp/") || expanded.starts_with("/var/tmp/");
}

}  // namespace velmor::util
