// The file-activity watcher: one inotify instance, a watch per folder added
// recursively (links not followed, noise folders not entered), moves tracked
// by cookie so a renamed folder's files come under its new path, and missing
// roots retried every second so a folder created later is watched.

#include "collector/file_activity_watcher.h"

#include <array>
#include <map>
#include <string_view>
#include <unordered_set>

#include "logging/logging.h"
#include "platform/file_events.h"
#include "privacy/privacy_manager.h"
#include "util/paths.h"

namespace velmor {

namespace {

constexpr std::array<std::string_view, 7> kNoiseParts = {
    "/Library/Caches/", "/.Trash/", "/node_modules/", "/.git/", "/DerivedData/", "/build/", "/.build/",
};

constexpr int kSliceMs = 1000;

std::string base_name(const std::string& path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// True when `path` equals `folder` or lies below it. The '/' check keeps "/a/bc" from counting as
// under "/a/b".
bool is_under(const std::string& path, const std::string& folder) {
    return path == folder || (path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/');
}

// The watches of one running thread: folder paths by watch id and back.
class WatchTree {
public:
    // `count` is the owner's watch_count_, so watch_count() can be read from another thread; it is
    // republished after each change to the set of watched folders.
    WatchTree(platform::FolderWatcher& watcher, std::size_t max_watches, std::atomic<std::size_t>& count)
        : watcher_(watcher), max_(max_watches), count_(count) {}

    // Watches the folder and every real subfolder below it that is not noise.
    void add_tree(const std::string& root, bool follow_link) {
        // Depth-first walk with an explicit stack. Only the root may follow a link, because every
        // subfolder is pushed with false.
        std::vector<std::pair<std::string, bool>> todo = {{root, follow_link}};
        while (!todo.empty()) {
            auto [folder, follow] = std::move(todo.back());
            todo.pop_back();
            // A folder reached twice, or a root that is already watched, is skipped rather than
            // watched again.
            if (by_path_.contains(folder)) continue;
            // Reaching the limit ends the whole walk: folders still on the stack stay unwatched,
            // and the warning is logged once.
            if (by_path_.size() >= max_) {
                warn_limit();
                return;
            }
            int wd = watcher_.add(folder, follow);
            // `add` answers a negative errno. ENOSPC means the kernel refuses more watches, so it
            // is handled like the limit above.
            if (wd == -ENOSPC) {
                warn_limit();
                return;
            }
            // Any other failure, such as a folder that vanished or no permission, skips that
            // folder; its subfolders are never listed, so its subtree is skipped too.
            if (wd < 0) continue;
            // The kernel answers with the same id for a folder watched under
            // another name (a link followed to it); keep the first name.
            if (by_watch_.contains(wd)) continue;
            by_watch_[wd] = folder;
            by_path_[folder] = wd;
            count_.store(by_path_.size());
            for (const auto& name : platform::list_subfolders(folder)) {
                if (FileActivityWatcher::is_skipped_folder(folder, name)) continue;
                // Each child path is built from its parent's path, so the whole subtree keeps the
                // root's spelling.
                todo.emplace_back(folder + "/" + name, false);
            }
        }
    }

    // Forgets the folder and everything below it, removing the kernel watches.
    void remove_tree(const std::string& folder) {
        auto it = by_path_.lower_bound(folder);
        while (it != by_path_.end() && is_under(it->first, folder)) {
            // The kernel watch is removed before both maps forget the id; erase returns the next
            // entry, so the walk continues from there.
            watcher_.remove(it->second);
            by_watch_.erase(it->second);
            it = by_path_.erase(it);
        }
        count_.store(by_path_.size());
    }

    // A folder moved inside the tree keeps its watches; only names change.
    void rename_tree(const std::string& from, const std::string& to) {
        // The entries are collected first and reinserted afterwards, so the new names never land
        // in the range being walked. For example, from "/r/a" to "/r/b", the path "/r/a/x" becomes
        // "/r/b" + "/x" and keeps its watch id.
        std::vector<std::pair<std::string, int>> moved;
        for (auto it = by_path_.lower_bound(from); it != by_path_.end() && is_under(it->first, from);) {
            moved.emplace_back(to + it->first.substr(from.size()), it->second);
            it = by_path_.erase(it);
        }
        for (auto& [path, wd] : moved) {
            by_watch_[wd] = path;
            by_path_[path] = wd;
        }
    }

    // For a watch the kernel has already dropped: only the maps are updated and no remove call is
    // made. An unknown id is ignored.
    void forget_watch(int wd) {
        auto it = by_watch_.find(wd);
        if (it == by_watch_.end()) return;
        by_path_.erase(it->second);
        by_watch_.erase(it);
        count_.store(by_path_.size());
    }

    // Points into by_watch_, so any later change to the tree can invalidate it; callers copy the
    // string first.
    const std::string* path_of(int wd) const {
        auto it = by_watch_.find(wd);
        return it == by_watch_.end() ? nullptr : &it->second;
    }
    bool watched(const std::string& folder) const { return by_path_.contains(folder); }

private:
    // Warns once per WatchTree, which means once per run of run_loop.
    void warn_limit() {
        if (warned_) return;
        warned_ = true;
        Logger::log(LogLevel::WARN, "FileActivityWatcher",
                    "Folder watch limit reached — files in folders beyond it are not reported");
    }

    platform::FolderWatcher& watcher_;
    std::size_t max_;
    std::atomic<std::size_t>& count_;
    std::unordered_map<int, std::string> by_watch_;
    std::map<std::string, int> by_path_;  // ordered, so a folder's subtree is one range
    bool warned_ = false;
};

}  // namespace

FileActivityWatcher::FileActivityWatcher(std::vector<std::string> paths, std::uint32_t debounce_ms, Callback callback,
                                         const util::Clock& clock)
    : debounce_ms_(debounce_ms == 0 ? 5000 : debounce_ms), callback_(std::move(callback)), clock_(&clock) {
    for (auto& p : paths) paths_.push_back(util::expand_home(std::move(p)));
}

FileActivityWatcher::~FileActivityWatcher() { stop(); }

// Only leading blanks are trimmed. For example, "a , ,~/b" gives "a " and the expanded "~/b". A
// trailing comma leaves an empty final item, which is dropped; empty text gives an empty list.
std::vector<std::string> FileActivityWatcher::parse_path_list(const std::string& text) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos <= text.size()) {
        std::size_t comma = text.find(',', pos);
        std::string item = text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        std::size_t first = item.find_first_not_of(' ');
        if (first != std::string::npos) out.push_back(util::expand_home(item.substr(first)));
        if (comma == std::string::npos) break;
        pos = comma + 1;
    }
    return out;
}

std::vector<std::string> FileActivityWatcher::default_watch_paths() {
    std::string home = util::expand_home("~");
    // An unchanged "~" is taken to mean that no home directory is known.
    if (home == "~") return {};
    return {home + "/Documents", home + "/Desktop", home + "/Developer", home + "/Projects"};
}

bool FileActivityWatcher::is_noise_path(const std::string& path) {
    // A path ending in '/' has an empty base name, so it counts as noise.
    std::string base = base_name(path);
    if (base.empty() || base.front() == '.' || base == "Thumbs.db") return true;
    for (auto part : kNoiseParts) {
        if (path.find(part) != std::string::npos) return true;
    }
    return false;
}

bool FileActivityWatcher::is_skipped_folder(const std::string& parent, const std::string& name) {
    static const std::unordered_set<std::string> skipped = {".git", "node_modules", "DerivedData", "build", ".build",
                                                            ".Trash"};
    if (skipped.contains(name)) return true;
    // "Caches" is skipped only directly under a folder named "Library", matching the
    // "/Library/Caches/" noise part; any other Caches folder is walked.
    return name == "Caches" && base_name(parent) == "Library";
}

void FileActivityWatcher::handle_batch(const std::vector<std::string>& paths, std::uint64_t now_ms) {
    auto& privacy = PrivacyManager::get_instance();
    bool pruned = false;
    for (const auto& path : paths) {
        // The filters run cheapest first: string tests, then a file-system check that drops
        // folders, links and files already gone, then the privacy mode, which is asked per path so
        // a change during a batch applies to the rest of it.
        if (is_noise_path(path)) continue;
        if (!platform::is_regular_file_no_follow(path)) continue;
        if (!privacy.should_collect_file_paths()) continue;
        // The lock is held through the callback, so the callback must not call debounce_entries()
        // on this watcher.
        std::lock_guard lock(debounce_mutex_);
        // Pruning happens once per batch, on its first reportable path. Entries whose stored time
        // is ahead of now_ms are kept.
        if (!pruned) {
            pruned = true;
            std::erase_if(last_report_, [&](const auto& entry) {
                return now_ms >= entry.second && now_ms - entry.second >= debounce_ms_;
            });
        }
        auto it = last_report_.find(path);
        // With a 5000 ms debounce and a report at 10000, the same path is skipped up to 14999 and
        // reported again at 15000. A stored time ahead of now_ms, which happens when the clock
        // stepped back, also suppresses the report.
        if (it != last_report_.end() && (now_ms < it->second || now_ms - it->second < debounce_ms_)) continue;
        // The key is the unredacted path, and its time is stored before the callback runs; only
        // the callback sees the redacted form.
        last_report_[path] = now_ms;
        if (callback_) callback_(privacy.redact_path(path), now_ms);
    }
}

std::size_t FileActivityWatcher::debounce_entries() const {
    std::lock_guard lock(debounce_mutex_);
    return last_report_.size();
}

bool FileActivityWatcher::start() {
    if (running_.load()) return true;
    // Default folders are chosen only when none were configured, and they stay in paths_ for later
    // starts.
    if (paths_.empty()) paths_ = default_watch_paths();
    if (paths_.empty()) {
        Logger::log(LogLevel::WARN, "FileActivityWatcher", "No watch paths configured");
        return false;
    }
    {
        std::lock_guard lock(debounce_mutex_);
        // Clearing the map lets a restart report recently touched files again at once.
        last_report_.clear();
    }
    // running_ is set before the thread exists, so run_loop's loop condition holds on entry.
    running_.store(true);
    thread_ = std::thread([this] { run_loop(); });
    Logger::log(LogLevel::INFO, "FileActivityWatcher",
                "Started watching " + std::to_string(paths_.size()) + " path(s)");
    return true;
}

void FileActivityWatcher::stop() {
    // The exchange lets only one caller join. The thread notices the flag within one wait slice.
    if (!running_.exchange(false)) return;
    if (thread_.joinable()) thread_.join();
}

void FileActivityWatcher::run_loop() {
    // The watcher and tree are local to this thread, so each start builds fresh watches and they
    // are released when the loop returns.
    platform::FolderWatcher watcher;
    if (!watcher.ok()) {
        // Nothing to watch with: stay idle until stopped.
        while (running_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return;
    }
    WatchTree tree(watcher, max_watches_, watch_count_);
    std::vector<platform::FileEvent> events;
    std::vector<std::string> files;
    while (running_.load()) {
        // Roots missing at start, or removed since, are watched once they exist.
        for (const auto& root : paths_) {
            // Each slice, every root that is not watched but now exists as a folder is added,
            // following a link at the root itself.
            if (!tree.watched(root) && platform::is_directory(root)) tree.add_tree(root, true);
        }
        events.clear();
        // A failed wait ends the loop and the thread.
        if (!watcher.wait_and_read(kSliceMs, events)) break;
        files.clear();
        // Only a folder move whose from and to halves arrive in the same read is handled as a
        // rename; otherwise the old subtree is removed and the new one is walked afresh.
        std::unordered_map<std::uint32_t, std::string> moved_out;  // cookie → old folder path
        for (const auto& e : events) {
            if (e.overflow) continue;  // those events are lost, nothing more
            if (e.watch_gone) {
                tree.forget_watch(e.watch);
                continue;
            }
            const std::string* known = tree.path_of(e.watch);
            if (known == nullptr) continue;
            // This is a copy, because add_tree, remove_tree and rename_tree below can erase the
            // string `known` points to.
            const std::string dir = *known;  // the tree may change below
            if (e.self_deleted || e.self_moved) {
                // A watched folder renamed inside the tree is handled through
                // its parent's events; a root moved away is no longer watched.
                if (e.self_moved) {
                    // Only a root that moved itself drops its tree; a moved subfolder is handled
                    // when its parent's moved-from event arrives.
                    for (const auto& root : paths_) {
                        if (dir == root) {
                            tree.remove_tree(root);
                            break;
                        }
                    }
                }
                continue;
            }
            std::string path = dir + "/" + e.name;
            if (e.is_dir) {
                if (e.moved_from) {
                    moved_out[e.cookie] = path;
                } else if (e.moved_to) {
                    auto it = moved_out.find(e.cookie);
                    if (it != moved_out.end()) {
                        // The folder was renamed inside the tree, so its kernel watches stay and
                        // only the stored paths change.
                        tree.rename_tree(it->second, path);
                        moved_out.erase(it);
                    } else if (!is_skipped_folder(dir, e.name)) {
                        tree.add_tree(path, false);
                    }
                } else if (e.created && !is_skipped_folder(dir, e.name)) {
                    tree.add_tree(path, false);
                }
                continue;
            }
            // Deleted files and files moved away are not reported.
            if (e.created || e.written || e.moved_to) files.push_back(std::move(path));
        }
        // Folders moved out of the tree take their watches with them.
        for (const auto& [cookie, old_path] : moved_out) tree.remove_tree(old_path);
        // Wall-clock ns divided by 10^6 gives ms. The running_ check drops a batch gathered while
        // stop() was in progress.
        if (!files.empty() && running_.load()) handle_batch(files, clock_->now_ns() / 1'000'000);
    }
}

}  // namespace velmor
