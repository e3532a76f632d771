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
#include "util/fd.h"
#include "util/file_io.h"
#include "util/json_escape.h"
#include "util/paths.h"

namespace velmor::util {

namespace {

constexpr std::size_t kStampLength = 16;  // "20261214T124520Z"
// The highest N a copy's name can carry: parse_tail reads at most nine digits.
constexpr std::uint64_t kMaxCounter = 999'999'999ULL;
// Each round lists the folder once and tries the one name it found free: only
// another writer taking that very name in between makes a round fail, so a
// few rounds are plenty, and nothing in the folder can make the search loop.
constexpr int kMaxRounds = 8;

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

// Calls `each` with the name of every entry of the folder `dir`. The listing
// has a descriptor of its own, so `dir` stays free for the caller's calls.
template <typename Each>
bool list_folder(int dir, Each each) {
    const int own = ::dup(dir);
    if (own < 0) return false;
    DIR* d = ::fdopendir(own);
    if (d == nullptr) {
        ::close(own);
        return false;
    }
    ::rewinddir(d);  // the duplicate shares the offset of an earlier listing
    while (const dirent* e = ::readdir(d)) each(std::string(e->d_name));
    ::closedir(d);
    return true;
}

// The counters the names "<stamped>" (0) and "<stamped>-N" in the folder hold.
struct TakenCounters {
    bool any = false;
    std::uint64_t highest = 0;
    std::vector<std::uint64_t> all;
};

bool list_taken(int dir, const std::string& stamped, TakenCounters& taken) {
    const std::string prefix = stamped.substr(0, stamped.size() - kStampLength);
    return list_folder(dir, [&](const std::string& name) {
        if (name.size() < stamped.size() || name.compare(0, stamped.size(), stamped) != 0) return;
        std::string stamp;
        std::uint64_t n = 0;
        if (!parse_tail(name.substr(prefix.size()), stamp, n)) return;
        taken.any = true;
        taken.highest = std::max(taken.highest, n);
        taken.all.push_back(n);
    });
}

// Past the newest copy of this second, never into a gap pruning left: a name
// reused there would sort as the oldest and be the next one pruned. Only once
// names planted ahead have used up the counters is the lowest free one taken;
// a folder holds far fewer names than there are counters, so one is free.
std::string free_name(const std::string& stamped, TakenCounters& taken) {
    if (!taken.any) return stamped;
    if (taken.highest < kMaxCounter) return stamped + "-" + std::to_string(taken.highest + 1);
    std::sort(taken.all.begin(), taken.all.end());
    std::uint64_t n = 1;
    for (std::uint64_t used : taken.all) {
        if (used > n) break;
        if (used == n) ++n;
    }
    return stamped + "-" + std::to_string(n);
}

// Tries the first free name "<prefix><UTC>[-N]" in the folder `dir` with
// `make`, which answers false with errno EEXIST when the name is taken; syncs
// the folder once it is made. The name made (no folder part), or "".
template <typename Make>
std::string first_free_name(int dir, const std::string& prefix, std::uint64_t wall_ns, Make make) {
    if (const int error = kept_aside_failure.load(std::memory_order_relaxed); error != 0) {
        errno = error;
        return std::string();
    }
    const std::string stamped = prefix + utc_stamp(wall_ns);
    for (int round = 0; round < kMaxRounds; ++round) {
        TakenCounters taken;
        std::string name;
        if (list_taken(dir, stamped, taken)) {
            name = free_name(stamped, taken);
        } else {
            // A folder that cannot be listed: the names in turn, as far as the rounds go.
            name = round == 0 ? stamped : stamped + "-" + std::to_string(round);
        }
        if (make(name)) {
            (void)sync_file(dir);
            return name;
        }
        if (errno != EEXIST) return std::string();
    }
    errno = EEXIST;
    return std::string();
}

// The path of the copy `name` made for `base`: base's folder part as given.
std::string copy_path(const std::string& base, const std::string& name) {
    return base.substr(0, base.size() - base_name(base).size()) + name;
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
    const Fd dir(open_folder(parent_dir(base)));
    if (dir.get() < 0) return std::string();
    const std::string name = first_free_name(dir.get(), base_name(base), wall_ns, [&](const std::string& to) {
        return ::renameat2(AT_FDCWD, from.c_str(), dir.get(), to.c_str(), RENAME_NOREPLACE) == 0;
    });
    return name.empty() ? name : copy_path(base, name);
}

std::string rename_aside_at(int from_dir, const std::string& from_name, int to_dir, const std::string& prefix,
                            std::uint64_t wall_ns) {
    return first_free_name(to_dir, prefix, wall_ns, [&](const std::string& to) {
        return ::renameat2(from_dir, from_name.c_str(), to_dir, to.c_str(), RENAME_NOREPLACE) == 0;
    });
}

std::string link_aside(const std::string& from, const std::string& base, std::uint64_t wall_ns) {
    const Fd dir(open_folder(parent_dir(base)));
    if (dir.get() < 0) return std::string();
    // linkat without AT_SYMLINK_FOLLOW names the entry itself, a link included.
    const std::string name = first_free_name(dir.get(), base_name(base), wall_ns, [&](const std::string& to) {
        return ::linkat(AT_FDCWD, from.c_str(), dir.get(), to.c_str(), 0) == 0;
    });
    return name.empty() ? name : copy_path(base, name);
}

std::size_t prune_kept_aside(const std::string& base, const std::string& component,
                             const std::vector<std::string>& side_suffixes, std::size_t keep) {
    const std::string dir_path = parent_dir(base);
    const Fd dir(open_folder(dir_path));
    if (dir.get() < 0) return 0;
    return prune_kept_aside_at(dir.get(), dir_path, base_name(base), component, side_suffixes, keep);
}

std::size_t prune_kept_aside_at(int dir, const std::string& dir_path, const std::string& prefix,
                                const std::string& component, const std::vector<std::string>& side_suffixes,
                                std::size_t keep) {
    struct Copy {
        std::string stamp;
        std::uint64_t n;
        std::string name;
    };
    std::vector<Copy> copies;
    // Listed and removed in the one folder held open: a name never reaches
    // through a link put in the folder's place meanwhile, and unlinkat removes
    // a copy that is itself a link, never what it points at.
    const bool listed = list_folder(dir, [&](const std::string& name) {
        if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) return;
        Copy c;
        if (parse_tail(name.substr(prefix.size()), c.stamp, c.n)) {
            c.name = name;
            copies.push_back(std::move(c));
        }
    });
    if (!listed || copies.size() <= keep) return 0;
    std::sort(copies.begin(), copies.end(), [](const Copy& a, const Copy& b) {
        return a.stamp != b.stamp ? a.stamp < b.stamp : a.n < b.n;
    });
    std::size_t removed = 0;
    for (std::size_t i = 0; i + keep < copies.size(); ++i) {
        if (::unlinkat(dir, copies[i].name.c_str(), 0) != 0 && errno != ENOENT) continue;
        for (const std::string& side : side_suffixes) (void)::unlinkat(dir, (copies[i].name + side).c_str(), 0);
        ++removed;
        Logger::log(LogLevel::WARN, component,
                    "Removed the oldest kept-aside copy " + log_safe(dir_path + "/" + copies[i].name) + " (the newest " +
                        std::to_string(keep) + " are kept)");
    }
    if (removed > 0) (void)sync_file(dir);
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
