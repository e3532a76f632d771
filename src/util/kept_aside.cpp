// Unique, bounded names for kept-aside copies; see kept_aside.h.
#include "util/kept_aside.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>

#include "logging/logging.h"
#include "util/atomic_write.h"
#include "util/file_io.h"
#include "util/json_escape.h"
#include "util/paths.h"

namespace velmor::util {

namespace {

constexpr std::size_t kStampLength = 16;  // "20261214T124520Z"
// Past this many copies in one second something is wrong; give up rather than loop.
constexpr int kMaxPerSecond = 1000;

// The copy's place in time when `tail` (what follows the base) is "<UTC>" or
// "<UTC>-N": the stamp, then N (0 without one). False for any other name.
bool parse_tail(const std::string& tail, std::string& stamp, std::uint64_t& n) {
    if (tail.size() < kStampLength) return false;
    for (std::size_t i = 0; i < kStampLength; ++i) {
        const char c = tail[i];
        const bool ok = i == 8 ? c == 'T' : i == 15 ? c == 'Z' : (c >= '0' && c <= '9');
        if (!ok) return false;
    }
    stamp = tail.substr(0, kStampLength);
    n = 0;
    if (tail.size() == kStampLength) return true;
    if (tail[kStampLength] != '-' || tail.size() == kStampLength + 1 || tail.size() > kStampLength + 10) return false;
    for (std::size_t i = kStampLength + 1; i < tail.size(); ++i) {
        if (tail[i] < '0' || tail[i] > '9') return false;
        n = n * 10 + static_cast<std::uint64_t>(tail[i] - '0');
    }
    return true;
}

std::atomic<int> kept_aside_failure{0};

// The highest N among "<stamped>" (0) and "<stamped>-N" in its folder; -1
// when there is none.
int newest_in_second(const std::string& stamped) {
    const std::string prefix = base_name(stamped);
    int newest = -1;
    DIR* d = ::opendir(parent_dir(stamped).c_str());
    if (d == nullptr) return newest;
    while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name.compare(0, prefix.size(), prefix) != 0) continue;
        std::string stamp;
        std::uint64_t n = 0;
        if (!parse_tail(name.substr(prefix.size() - kStampLength), stamp, n)) continue;
        newest = std::max(newest, static_cast<int>(std::min<std::uint64_t>(n, kMaxPerSecond)));
    }
    ::closedir(d);
    return newest;
}

// Tries "<base><UTC>", then "-1", "-2", … with `make`, which answers false with
// errno EEXIST when the name is taken.
template <typename Make>
std::string first_free_name(const std::string& base, std::uint64_t wall_ns, Make make) {
    if (const int error = kept_aside_failure.load(std::memory_order_relaxed); error != 0) {
        errno = error;
        return std::string();
    }
    const std::string stamped = base + utc_stamp(wall_ns);
    // Past the newest copy of this second, never into a gap pruning left: a
    // name reused there would sort as the oldest and be the next one pruned.
    const int after = newest_in_second(stamped);
    std::string name = after < 0 ? stamped : stamped + "-" + std::to_string(after + 1);
    for (int n = after + 2; n <= kMaxPerSecond + 1; ++n) {
        if (make(name)) {
            (void)sync_directory(parent_dir(name));
            return name;
        }
        if (errno != EEXIST) return std::string();
        name = stamped + "-" + std::to_string(n);
    }
    errno = EEXIST;
    return std::string();
}

}  // namespace

std::string utc_stamp(std::uint64_t wall_ns) {
    const std::time_t t = static_cast<std::time_t>(wall_ns / 1000000000ULL);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
    return buf;
}

std::string rename_aside(const std::string& from, const std::string& base, std::uint64_t wall_ns) {
    return first_free_name(base, wall_ns, [&from](const std::string& name) {
        return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, name.c_str(), RENAME_NOREPLACE) == 0;
    });
}

std::string link_aside(const std::string& from, const std::string& base, std::uint64_t wall_ns) {
    // linkat without AT_SYMLINK_FOLLOW names the entry itself, a link included.
    return first_free_name(base, wall_ns, [&from](const std::string& name) {
        return ::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, name.c_str(), 0) == 0;
    });
}

std::size_t prune_kept_aside(const std::string& base, const std::string& component,
                             const std::vector<std::string>& side_suffixes, std::size_t keep) {
    const std::string dir = parent_dir(base);
    const std::string prefix = base_name(base);
    struct Copy {
        std::string stamp;
        std::uint64_t n;
        std::string name;
    };
    std::vector<Copy> copies;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return 0;
    while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
        Copy c;
        if (parse_tail(name.substr(prefix.size()), c.stamp, c.n)) {
            c.name = name;
            copies.push_back(std::move(c));
        }
    }
    ::closedir(d);
    if (copies.size() <= keep) return 0;
    std::sort(copies.begin(), copies.end(), [](const Copy& a, const Copy& b) {
        return a.stamp != b.stamp ? a.stamp < b.stamp : a.n < b.n;
    });
    std::size_t removed = 0;
    for (std::size_t i = 0; i + keep < copies.size(); ++i) {
        const std::string path = dir + "/" + copies[i].name;
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) continue;
        for (const std::string& side : side_suffixes) (void)::unlink((path + side).c_str());
        ++removed;
        Logger::log(LogLevel::WARN, component,
                    "Removed the oldest kept-aside copy " + log_safe(path) + " (the newest " + std::to_string(keep) +
                        " are kept)");
    }
    if (removed > 0) (void)sync_directory(dir);
    return removed;
}

void set_kept_aside_failure(int error) { kept_aside_failure.store(error, std::memory_order_relaxed); }

bool put_in_place(const std::string& tmp, const std::string& path, KeepReplaced* keep) {
    write_step("replacement synced");
    bool moved = false;
    if (keep != nullptr) {
        keep->error = 0;
        keep->kept = link_aside(path, keep->base, keep->wall_ns);
        struct stat st {};
        if (keep->kept.empty() && errno == EPERM && ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            // A folder takes no second name, and no file is renamed over one:
            // it is moved. A kill before the rename loses nothing a store
            // reads; it could not read a folder.
            keep->kept = rename_aside(path, keep->base, keep->wall_ns);
            moved = !keep->kept.empty();
        }
        if (keep->kept.empty() && errno != ENOENT) {
            keep->error = errno != 0 ? errno : EIO;
            return false;
        }
        write_step("original linked to its copy");
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        // The original is still in place (a moved folder goes back): its
        // second name would only be one copy more for every failed save.
        const int error = errno;
        if (keep != nullptr && !keep->kept.empty())
            (void)(moved ? ::rename(keep->kept.c_str(), path.c_str()) : ::unlink(keep->kept.c_str()));
        if (keep != nullptr) keep->kept.clear();
        errno = error;
        return false;
    }
    write_step("replacement renamed");
    if (keep != nullptr && !keep->kept.empty()) (void)prune_kept_aside(keep->base, keep->component);
    return true;
}

}  // namespace velmor::util
