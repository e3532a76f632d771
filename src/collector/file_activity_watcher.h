// Notices which files the user creates, renames or modifies in a few chosen
// folders (and their subfolders) and reports each at most once per debounce
// period with the wall-clock time in ms, after dropping noise and asking the
// privacy manager. The Darwin backend records each report in the journal.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "util/clock.h"

namespace velmor {

class FileActivityWatcher {
public:
    // (redacted path, wall-clock ms)
    using Callback = std::function<void(const std::string& path, std::uint64_t time_ms)>;

    // Paths get their "~" expanded; a debounce of 0 becomes 5000 ms.
    FileActivityWatcher(std::vector<std::string> paths, std::uint32_t debounce_ms, Callback callback,
                        const util::Clock& clock = util::SystemClock::instance());
    ~FileActivityWatcher();
    FileActivityWatcher(const FileActivityWatcher&) = delete;
    FileActivityWatcher& operator=(const FileActivityWatcher&) = delete;

    // Comma-separated folders: blanks before each item dropped, empty items
    // dropped, "~" expanded.
    static std::vector<std::string> parse_path_list(const std::string& text);
    // ~/Documents, ~/Desktop, ~/Developer, ~/Projects; empty without a home.
    static std::vector<std::string> default_watch_paths();

    bool start();
    void stop();
    bool running() const { return running_.load(); }

    // A stand-in for the kernel's watch limit, for tests; set before start().
    void set_max_watches(std::size_t n) { max_watches_ = n; }
    std::size_t watch_count() const { return watch_count_.load(); }

    // True for paths never reported: hidden names, "Thumbs.db", caches,
    // trash, dependency, build and version-control folders.
    static bool is_noise_path(const std::string& path);
    // True for folders whose every file would be noise, so they are not entered.
    static bool is_skipped_folder(const std::string& parent, const std::string& name);

    // Reports what deserves it of one batch of file paths seen at now_ms: the
    // thread's step, called directly by tests.
    void handle_batch(const std::vector<std::string>& paths, std::uint64_t now_ms);
    std::size_t debounce_entries() const;

private:
    void run_loop();

    std::vector<std::string> paths_;
    std::uint32_t debounce_ms_;
    Callback callback_;
    const util::Clock* clock_;
    std::size_t max_watches_ = static_cast<std::size_t>(-1);
    std::atomic<std::size_t> watch_count_{0};
    std::atomic<bool> running_{false};
    std::thread thread_;

    mutable std::mutex debounce_mutex_;
    // Unredacted path → time of its last report. Entries older than the
    // debounce period are dropped at each batch, so the map holds only the
    // files touched within one period.
    std::unordered_map<std::string, std::uint64_t> last_report_;
};

}  // namespace velmor
