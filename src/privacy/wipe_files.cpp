// The file work of a complete data wipe. Every removal goes through a folder
// descriptor with unlinkat and never follows the last component, so a link
// planted among the data is removed as a link and nothing outside is touched.

#include "privacy/wipe_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "logging/logging.h"
#include "util/file_io.h"
#include "util/json_escape.h"

namespace velmor::privacy {

namespace {

// Component name that every removal warning carries.
constexpr const char* kRemovalComponent = "Privacy";

// Returns HOME, or empty when it is unset or set to an empty string; callers treat empty as "no
// data folder".
std::string home() {
    const char* h = std::getenv("HOME");
    return h && *h ? std::string(h) : std::string();
}

// A non-empty XDG_CONFIG_HOME replaces home_dir + "/.config" as the base; either way "velmor" is
// appended.
std::string config_dir(const std::string& home_dir) {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg && *xdg) return std::string(xdg) + "/velmor";
    return home_dir + "/.config/velmor";
}

// Without trailing slashes and "//" runs, so "claims/" and "claims" are one target.
std::string tidy(std::string path) {
    std::string out;
    out.reserve(path.size());
    for (char c : path) {
        // A slash is dropped only when the last kept character is already a slash, so any run
        // collapses to one.
        if (c == '/' && !out.empty() && out.back() == '/') continue;
        out += c;
    }
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    return out;
}

bool ends_with(const std::string& text, const char* suffix) {
    const std::size_t n = std::strlen(suffix);
    return text.size() >= n && text.compare(text.size() - n, n, suffix) == 0;
}

// Empty paths are ignored, and the rest are tidied before the duplicate check, so "x/" and "x"
// count once and the first one keeps its place.
void add_unique(std::vector<std::string>& list, const std::string& path) {
    if (path.empty()) return;
    std::string p = tidy(path);
    if (std::find(list.begin(), list.end(), p) == list.end()) list.push_back(std::move(p));
}

// Walks targets through folder descriptors and collects what could not be removed. It holds a
// reference to the keep list, so that list must outlive it. The shown paths it builds are compared
// with keep_ as exact strings, so targets and keep entries must be tidied alike.
class Remover {
public:
    explicit Remover(const std::vector<std::string>& keep) : keep_(keep) {}

    bool kept(const std::string& path) const { return std::find(keep_.begin(), keep_.end(), path) != keep_.end(); }

    // Whether a kept path lies inside `folder`.
    bool holds_kept(const std::string& folder) const {
        // The added slash stops a sibling that shares the prefix from matching: kept "/h/d/warm/x"
        // makes "/h/d/warm" hold it, but not "/h/d/war". The root case avoids "//".
        const std::string prefix = folder == "/" ? folder : folder + "/";
        return std::any_of(keep_.begin(), keep_.end(),
                           [&](const std::string& k) { return k.compare(0, prefix.size(), prefix) == 0; });
    }

    void fail(const std::string& path, const std::string& reason) {
        // Each path is recorded and logged once, even when several rules reach it.
        if (std::find(failed.begin(), failed.end(), path) != failed.end()) return;
        failed.push_back(path);
        Logger::log(LogLevel::WARN, kRemovalComponent, "Could not remove " + util::log_safe(path) + ": " + reason);
    }

    // Removes the entry `name` of the open folder `dir` (shown as `path`).
    // True when nothing is left at it.
    bool remove_at(int dir, const std::string& name, const std::string& path) {
        struct stat st {};
        // AT_SYMLINK_NOFOLLOW reports a link as a link, so the folder branch never descends
        // through one.
        if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) return true;
            fail(path, std::strerror(errno));
            return false;
        }
        // A kept path is left without a report, but the false return still marks any enclosing
        // folder as not emptied.
        if (kept(path)) return false;
        if (S_ISDIR(st.st_mode)) {
            // Checked before descending, so a folder above a kept file is reported once and
            // nothing inside it is touched.
            if (holds_kept(path)) {
                fail(path, "it holds files a wipe keeps");
                return false;
            }
            if (!empty_folder(dir, name, path)) return false;
            if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
                fail(path, std::strerror(errno));
                return false;
            }
            return true;
        }
        // Any entry that is not a folder, links included, is unlinked by name, and a link's target
        // stays.
        if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) {
            fail(path, std::strerror(errno));
            return false;
        }
        return true;
    }

    // Removes everything inside; false when something stayed (reported).
    bool empty_folder(int parent, const std::string& name, const std::string& path) {
        // The folder is opened relative to its parent, and O_NOFOLLOW refuses a link that replaced
        // it after fstatat.
        int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            fail(path, std::strerror(errno));
            return false;
        }
        DIR* d = ::fdopendir(fd);
        if (!d) {
            fail(path, std::strerror(errno));
            ::close(fd);
            return false;
        }
        // Names first, removal after: removing while reading may skip entries.
        std::vector<std::string> names;
        // readdir returns null both at the end and on error, so errno is cleared first to tell the
        // two apart afterwards.
        errno = 0;
        while (dirent* e = ::readdir(d)) {
            const std::string n = e->d_name;
            if (n != "." && n != "..") names.push_back(n);
        }
        const int read_error = errno;
        bool all = read_error == 0;
        if (!all) fail(path, std::strerror(read_error));
        // remove_at comes before "&& all" so that every entry is still tried after a failure.
        for (const std::string& n : names) all = remove_at(::dirfd(d), n, path + "/" + n) && all;
        ::closedir(d);
        return all;
    }

    // Opens the folder a path lies in (following links above the last
    // component, as the stores themselves do); -1 when it is absent.
    static int open_parent(const std::string& path, std::string& name) {
        // Example: "/h/.velmor/memory.json" splits into "/h/.velmor" and "memory.json", "/x" into
        // "/" and "x", and "x" into "." and "x".
        const std::size_t slash = path.rfind('/');
        const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
        name = slash == std::string::npos ? path : path.substr(slash + 1);
        return ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }

    void remove_path(const std::string& path) {
        std::string name;
        int dir = open_parent(path, name);
        if (dir < 0) {
            // A missing parent, or a file where a folder was expected, means the target is absent,
            // which is not a failure.
            if (errno != ENOENT && errno != ENOTDIR) fail(path, std::strerror(errno));
            return;
        }
        // name is empty only for "/", since tidy strips every other trailing slash, and "/" is
        // left alone.
        if (!name.empty()) remove_at(dir, name, path);
        ::close(dir);
    }

    // The file and its generations: the entries named after it followed by one
    // of the endings the daemon's own writers give them (a kept-aside copy's
    // stamp follows its ending: ".bad-<UTC>-2"). Nothing else beside it
    // is touched, so a store pointed at a shared folder takes no neighbour along.
    static bool is_generation(const std::string& entry, const std::string& name) {
        if (entry.size() <= name.size() || entry.compare(0, name.size(), name) != 0) return false;
        const std::string rest = entry.substr(name.size());
        // Only the start of the rest is compared. For "memory.json", the entry
        // "memory.json.bad-<UTC>-2" leaves ".bad-<UTC>-2" and matches; "memory.jsonx" leaves "x"
        // and does not; the bare name fails the length check.
        for (const char* ending : {".1", ".pre-snapshot", ".damaged-", ".untrusted-", ".v1-", ".tmp", ".seal", ".bad"}) {
            if (rest.compare(0, std::strlen(ending), ending) == 0) return true;
        }
        return false;
    }

    void remove_file_family(const std::string& path) {
        std::string name;
        int dir = open_parent(path, name);
        if (dir < 0) {
            if (errno != ENOENT && errno != ENOTDIR) fail(path, std::strerror(errno));
            return;
        }
        // The folder keeps its trailing slash, so folder + n is the shown path:
        // "/h/.velmor/memory.json" gives "/h/.velmor/".
        const std::string folder = path.substr(0, path.size() - name.size());
        remove_at(dir, name, path);
        // Generations go through remove_at, so one that is a folder is emptied, and kept paths are
        // still spared.
        for (const std::string& n : list(dir, folder)) {
            if (is_generation(n, name)) remove_at(dir, n, folder + n);
        }
        ::close(dir);
    }

    // Entries of the data folder the fixed rules name by their ending.
    void remove_by_suffix(const std::string& folder_path) {
        int dir = ::open(folder_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir < 0) return;
        for (const std::string& n : list(dir, folder_path + "/")) {
            // Any entry ending in ".wal" or ".tmp" matches, folders included; an absent data
            // folder was skipped above without a report.
            if (ends_with(n, ".wal") || ends_with(n, ".tmp")) remove_at(dir, n, folder_path + "/" + n);
        }
        ::close(dir);
    }

    // Paths that stayed, each once, in the order they were first reported.
    std::vector<std::string> failed;

private:
    std::vector<std::string> list(int dir, const std::string& shown) {
        std::vector<std::string> names;
        // A fresh descriptor is opened because closedir closes the one fdopendir takes, and dir
        // stays open for the caller's unlinkat calls.
        int fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        DIR* d = fd >= 0 ? ::fdopendir(fd) : nullptr;
        if (!d) {
            if (fd >= 0) ::close(fd);
            fail(shown, std::strerror(errno));
            return names;
        }
        while (dirent* e = ::readdir(d)) {
            const std::string n = e->d_name;
            if (n != "." && n != "..") names.push_back(n);
        }
        ::closedir(d);
        return names;
    }

    const std::vector<std::string>& keep_;
};

// Syncs the folder that holds path so that its entry change reaches the disk; a path with no slash
// or a folder that cannot be opened does nothing, and the sync result is ignored.
void sync_folder_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return;
    int fd = ::open(slash == 0 ? "/" : path.substr(0, slash).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)util::sync_file(fd);
    ::close(fd);
}

}  // namespace

std::string wipe_data_dir() {
    const std::string h = home();
    return h.empty() ? std::string() : h + "/.velmor";
}

std::string wipe_marker_path() {
    const std::string dir = wipe_data_dir();
    return dir.empty() ? std::string() : dir + "/wipe.pending";
}

// Fixed names come before configured ones and add_unique drops repeats. Without HOME all three
// lists come back empty, configured entries included.
WipeTargets complete_wipe_targets(const WipeTargets& configured) {
    WipeTargets t;
    const std::string h = home();
    if (h.empty()) return t;
    const std::string data = h + "/.velmor";
    for (const char* name : {"activity.json", "knowledge_store.json", "memory.json", "learning.json",
                             "recommendations.json", "episode_history.json", "episodes.json",
                             "attention_history.json", "velmor.snapshot", "velmor.wal"})
        add_unique(t.files, data + "/" + name);
    for (const std::string& f : configured.files) add_unique(t.files, f);
    for (const char* name : {"warm", "archive", "summary", "var/log"}) add_unique(t.folders, data + "/" + name);
    add_unique(t.folders, config_dir(h) + "/claims");
    for (const std::string& f : configured.folders) add_unique(t.folders, f);

    // wipe.pending is kept so that no rule removes the marker while the wipe runs.
    for (const char* name : {"privacy.json", "identity.json", "api.token", "ipc.secret", "velmord.lock",
                             "wipe.pending"})
        add_unique(t.keep, data + "/" + name);
    add_unique(t.keep, h + "/.config/velmor/hmac.key");
    // The variable's value is kept as a path, as given.
    if (const char* key = std::getenv("VELMOR_HMAC_KEY"); key && *key) add_unique(t.keep, key);
    for (const std::string& k : configured.keep) add_unique(t.keep, k);
    return t;
}

bool write_wipe_marker(const std::string& path) {
    if (path.empty()) {
        errno = ENOENT;
        return false;
    }
    const std::size_t slash = path.rfind('/');
    // Only the immediate parent is created, not its ancestors.
    if (slash != std::string::npos && slash > 0) {
        // The data folder is the daemon's own: created private when missing.
        if (::mkdir(path.substr(0, slash).c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    // O_NOFOLLOW makes open fail on a link at the marker path, and O_NONBLOCK makes it fail on a
    // FIFO with no reader instead of blocking.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    static const char kText[] = "a data wipe is under way\n";
    bool ok = util::write_all(fd, kText, sizeof kText - 1);
    ok = ok && util::sync_file(fd);
    // errno is saved before close, which may change it.
    const int err = errno;
    ::close(fd);
    if (!ok) {
        errno = err;
        return false;
    }
    sync_folder_of(path);
    return true;
}

bool remove_wipe_marker(const std::string& path) {
    if (path.empty()) return true;
    // A marker that is already absent counts as removed.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return false;
    sync_folder_of(path);
    return true;
}

bool wipe_marker_present(const std::string& path) {
    struct stat st {};
    // lstat keeps a link from counting, even one that points to a regular file.
    return !path.empty() && ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::vector<std::string> remove_wipe_targets(const WipeTargets& targets) {
    std::vector<std::string> keep;
    // Keep paths are tidied here too, because the Remover matches them as exact strings.
    for (const std::string& k : targets.keep) add_unique(keep, k);
    Remover r(keep);
    // Order: files with their generations, then the ".wal"/".tmp" sweep of the data folder (only
    // with HOME), then whole folders.
    for (const std::string& f : targets.files) r.remove_file_family(tidy(f));
    const std::string data = wipe_data_dir();
    if (!data.empty()) r.remove_by_suffix(data);
    for (const std::string& f : targets.folders) r.remove_path(tidy(f));
    return std::move(r.failed);
}

}  // namespace velmor::privacy
