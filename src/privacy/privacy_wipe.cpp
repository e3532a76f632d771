// The privacy manager's two wipes. Both run under the wipe lock only: the
// settings lock is taken just long enough to read the retention period, so
// collection queries never wait for file work.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <dirent.h>

#include "logging/logging.h"
#include "privacy/privacy_manager.h"
#include "util/json_escape.h"

namespace velmor {

namespace {

constexpr const char* kWipeComponent = "Privacy";

}  // namespace

// Collects every path that could not be handled: the marker first when it could not be written,
// then whatever the target removal reports. The marker is removed only when that list is empty and
// the caller did not ask to keep it.
std::vector<std::string> PrivacyManager::wipe_all_data(const privacy::WipeTargets& configured, bool keep_marker) {
    std::lock_guard wipe(wipe_mutex_);
    const privacy::WipeTargets targets = privacy::complete_wipe_targets(configured);
    const std::string marker = privacy::wipe_marker_path();
    // With no marker path nothing is touched and an empty list comes back, the same result as a
    // wipe with no failures.
    if (marker.empty()) return {};

    std::vector<std::string> failed;
    // Written first: a crash from here on leaves the marker, and the next
    // start removes the same things before it reads any of them.
    if (!privacy::write_wipe_marker(marker)) {
        // errno is copied before the message is built, because the string work and util::log_safe
        // run before strerror would read it.
        const int err = errno;
        Logger::log(LogLevel::WARN, kWipeComponent,
                    "Could not write " + util::log_safe(marker) + ": " + std::strerror(err));
        failed.push_back(marker);
    }
    std::vector<std::string> not_removed = privacy::remove_wipe_targets(targets);
    failed.insert(failed.end(), not_removed.begin(), not_removed.end());
    // Any earlier failure keeps the marker on disk, so the next start repeats the wipe.
    if (failed.empty() && !keep_marker && !privacy::remove_wipe_marker(marker)) {
        Logger::log(LogLevel::WARN, kWipeComponent,
                    "Could not remove " + util::log_safe(marker) + ": " + std::strerror(errno));
        failed.push_back(marker);
    }
    return failed;
}

void PrivacyManager::wipe_old_data() {
    std::lock_guard wipe(wipe_mutex_);
    std::uint64_t retention_days = 0;
    {
        // The settings lock is held only for this copy; the file work below runs under the wipe
        // lock alone.
        std::lock_guard lock(mutex_);
        retention_days = config_.retention_days;
    }
    const std::string dir = privacy::wipe_data_dir();
    struct stat dir_st {};
    // A retention of zero turns the wipe off; a missing data folder, or one that is not a folder,
    // also ends it quietly.
    if (retention_days == 0 || dir.empty() || ::stat(dir.c_str(), &dir_st) != 0 || !S_ISDIR(dir_st.st_mode)) return;

    // Saturates instead of wrapping: a huge period expires nothing.
    const std::time_t now = std::time(nullptr);
    // The comparison also keeps retention_days * 86400 from overflowing. With now = 1,700,000,000,
    // now / 86400 = 19,675: 30 days gives span 2,592,000, while 10^15 days gives span = now and
    // cutoff 0, so no file is old enough.
    const std::uint64_t span = retention_days > static_cast<std::uint64_t>(now) / 86400
                                   ? static_cast<std::uint64_t>(now)
                                   : retention_days * 86400;
    const std::time_t cutoff = now - static_cast<std::time_t>(span);
    std::uint64_t removed = 0;

    // False (after the WARN) ends the run, as any file-system error does.
    auto expire = [&](const std::string& name, const char* what) {
        const std::string path = dir + "/" + name;
        struct stat st {};
        // lstat judges a symbolic link by its own time, and unlink then removes the link, not its
        // target.
        if (::lstat(path.c_str(), &st) != 0) {
            if (errno == ENOENT) return true;
            Logger::log(LogLevel::WARN, kWipeComponent, std::string("Error during retention wipe: ") + std::strerror(errno));
            return false;
        }
        // A file changed exactly at the cutoff is kept.
        if (st.st_mtime >= cutoff) return true;
        if (::unlink(path.c_str()) != 0) {
            Logger::log(LogLevel::WARN, kWipeComponent, std::string("Error during retention wipe: ") + std::strerror(errno));
            return false;
        }
        Logger::log(LogLevel::INFO, kWipeComponent, std::string(what) + util::log_safe(name));
        ++removed;
        return true;
    };

    bool ok = true;
    for (const char* name : {"activity.json", "knowledge_store.json", "memory.json", "episode_history.json",
                             "episodes.json", "learning.json", "attention_history.json", "velmor.snapshot",
                             "privacy.json"}) {
        // privacy.json is in the list, so the saved settings expire like any other file.
        if (!(ok = expire(name, "Wiped expired file: "))) break;
    }
    if (ok) {
        std::vector<std::string> logs;
        // Names are gathered first and unlinked only after the folder is closed. The size check
        // skips a file named just ".wal".
        if (DIR* d = ::opendir(dir.c_str())) {
            while (dirent* e = ::readdir(d)) {
                const std::string n = e->d_name;
                if (n.size() > 4 && n.compare(n.size() - 4, 4, ".wal") == 0) logs.push_back(n);
            }
            ::closedir(d);
        } else {
            Logger::log(LogLevel::WARN, kWipeComponent, std::string("Error during retention wipe: ") + std::strerror(errno));
            ok = false;
        }
        for (const std::string& n : logs) {
            if (!ok || !(ok = expire(n, "Wiped expired WAL: "))) break;
        }
    }
    // The summary is logged only when at least one file went.
    if (removed > 0)
        Logger::log(LogLevel::INFO, kWipeComponent,
                    "Retention wipe complete: removed " + std::to_string(removed) + " expired files (retention: " +
                        std::to_string(retention_days) + " days)");
}

}  // namespace velmor
