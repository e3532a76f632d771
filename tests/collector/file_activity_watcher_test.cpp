// The file-activity watcher: path lists, the noise filter and debounce as
// tables with given times, and real inotify over a temporary HOME (folders
// created, renamed and removed after start, links, noise folders, the watch cap).

#include "collector/file_activity_watcher.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "activity/activity_store.h"
#include "privacy/privacy_manager.h"
#include "support/temp_dir.h"

namespace velmor {
namespace {

namespace fs = std::filesystem;

// Collects watcher callbacks under a lock and wakes waiters on each one, since reports arrive from
// the watcher's side while the test waits.
struct Reports {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::pair<std::string, std::uint64_t>> seen;
    FileActivityWatcher::Callback callback() {
        return [this](const std::string& path, std::uint64_t t) {
            std::lock_guard lock(m);
            seen.emplace_back(path, t);
            cv.notify_all();
        };
    }
    bool wait_for(const std::string& path) {
        std::unique_lock lock(m);
        // Waits at most 10 s, rescanning every report so far at each wake, so a path reported
        // before the wait began also counts.
        return cv.wait_for(lock, std::chrono::seconds(10), [&] {
            for (const auto& s : seen) {
                if (s.first == path) return true;
            }
            return false;
        });
    }
    std::vector<std::string> paths() {
        std::lock_guard lock(m);
        std::vector<std::string> out;
        for (const auto& s : seen) out.push_back(s.first);
        return out;
    }
};

// HOME points at a fresh folder for each test; privacy settings are the defaults.
class WatcherTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (const char* h = std::getenv("HOME")) saved_home = h;
        ::setenv("HOME", home.path().c_str(), 1);
        // PrivacyManager is a singleton whose settings persist across tests, so both SetUp and
        // TearDown reset it.
        PrivacyManager::get_instance().configure(PrivacyConfig{});
    }
    void TearDown() override {
        PrivacyManager::get_instance().configure(PrivacyConfig{});
        ::setenv("HOME", saved_home.c_str(), 1);
    }
    // Gives the absolute form of a path under the fake HOME.
    std::string h(const std::string& rel) const { return home.path().string() + "/" + rel; }

    testing::TempDir home;
    std::string saved_home;
};

TEST_F(WatcherTest, PathLists) {
    // Leading spaces are trimmed but trailing ones kept, so " ~/Documents " becomes h("Documents
    // ").
    EXPECT_EQ(FileActivityWatcher::parse_path_list(" ~/Documents , ~/Projects "),
              (std::vector<std::string>{h("Documents "), h("Projects ")}));
    // Empty and blank entries are dropped and ~user stays as written; only a leading ~/ expands to
    // HOME.
    EXPECT_EQ(FileActivityWatcher::parse_path_list("/a,,  ,/b c,~user/x"),
              (std::vector<std::string>{"/a", "/b c", "~user/x"}));
    EXPECT_TRUE(FileActivityWatcher::parse_path_list("").empty());
    // With no list, these four folders under HOME are the defaults, in this order.
    EXPECT_EQ(FileActivityWatcher::default_watch_paths(),
              (std::vector<std::string>{h("Documents"), h("Desktop"), h("Developer"), h("Projects")}));
}

// Noise means dot-named files, an empty basename, Thumbs.db matched case-sensitively, and anything
// under a build, .build, node_modules, .git, .Trash, DerivedData or Library/Caches folder. builder
// and .config are not noise.
TEST(NoiseTest, Paths) {
    struct Case {
        const char* path;
        bool noise;
    } cases[] = {
        {"/h/a.txt", false},
        {"/h/.DS_Store", true},
        {"/h/.hidden.txt", true},
        {"/h/Thumbs.db", true},
        {"/h/thumbs.db", false},
        {"/h/", true},
        {"/h/build/a.txt", true},
        {"/h/builder/a.txt", false},
        {"/h/.build/a.txt", true},
        {"/h/node_modules/x/index.js", true},
        {"/h/.git/config", true},
        {"/h/Library/Caches/x", true},
        {"/h/.Trash/x", true},
        {"/h/DerivedData/x", true},
        {"/h/.config/app.toml", false},
    };
    for (const auto& c : cases) EXPECT_EQ(FileActivityWatcher::is_noise_path(c.path), c.noise) << c.path;

    // Caches is skipped only under Library, and folder names match whole, so builder is entered.
    EXPECT_TRUE(FileActivityWatcher::is_skipped_folder("/h", "node_modules"));
    EXPECT_TRUE(FileActivityWatcher::is_skipped_folder("/h/Library", "Caches"));
    EXPECT_FALSE(FileActivityWatcher::is_skipped_folder("/h/Other", "Caches"));
    EXPECT_FALSE(FileActivityWatcher::is_skipped_folder("/h", "builder"));
}

TEST_F(WatcherTest, DebounceAndFiltersOnABatch) {
    Reports reports;
    // An empty list with a 5000 ms debounce window.
    FileActivityWatcher watcher({}, 5000, reports.callback());
    std::string a = home.write("Documents/a.txt", "x");
    std::string b = home.write("Documents/b.txt", "x");
    fs::create_directories(h("Documents/folder"));
    fs::create_symlink(a, h("Documents/link.txt"));
    struct Step {
        std::uint64_t at;
        std::vector<std::string> paths;
        std::vector<std::string> reported;
    } steps[] = {
        {1000, {a, a}, {"~/Documents/a.txt"}},                  // a second save in one batch
        {5999, {a}, {}},                                        // still within 5000 ms
        {6000, {a, b}, {"~/Documents/a.txt", "~/Documents/b.txt"}},
        {6001, {h("Documents/folder"), h("Documents/link.txt"), h("Documents/gone.txt")}, {}},
    };
    // At 5999, a is 4999 ms past its report and stays quiet; at 6000 exactly 5000 ms have passed,
    // so it is reported again. Folders, symlinks and vanished paths are never reported, and
    // reports use the ~/ form.
    for (const auto& step : steps) {
        std::size_t before = reports.paths().size();
        watcher.handle_batch(step.paths, step.at);
        auto all = reports.paths();
        std::vector<std::string> got(all.begin() + static_cast<long>(before), all.end());
        EXPECT_EQ(got, step.reported) << "at " << step.at;
    }
    // The callback receives the batch's time, 6000 here.
    EXPECT_EQ(reports.seen.back().second, 6000u);

    // Old entries are dropped, so the map holds one period's files only.
    EXPECT_EQ(watcher.debounce_entries(), 2u);
    std::string c = home.write("Documents/c.txt", "x");
    // At 20000, a and b were last reported 14000 ms earlier, past the 5000 ms window, so they are
    // dropped and only c remains.
    watcher.handle_batch({c}, 20000);
    EXPECT_EQ(watcher.debounce_entries(), 1u);

    // Minimal mode reports nothing and leaves the map alone.
    PrivacyManager::get_instance().set_mode(PrivacyMode::MINIMAL);
    watcher.handle_batch({a, b}, 40000);
    EXPECT_EQ(watcher.debounce_entries(), 1u);
    // The four reports are a at 1000, a and b at 6000, and c at 20000.
    EXPECT_EQ(reports.paths().size(), 4u);
}

TEST_F(WatcherTest, StartTwiceThenStop) {
    // An empty list means the defaults, none of which exist under the fresh HOME.
    FileActivityWatcher watcher({}, 0, nullptr);
    EXPECT_TRUE(watcher.start()) << "the default folders need not exist";
    EXPECT_TRUE(watcher.start());
    watcher.stop();
    EXPECT_FALSE(watcher.running());
    // A second stop on a stopped watcher must return harmlessly.
    watcher.stop();
}

// Waits (bounded) until the watcher holds `n` folder watches.
bool wait_watches(const FileActivityWatcher& w, std::size_t n) {
    // Polls up to 1000 × 10 ms = 10 s.
    for (int i = 0; i < 1000; ++i) {
        if (w.watch_count() == n) return true;
        ::usleep(10000);
    }
    return false;
}

TEST_F(WatcherTest, RealFoldersCreatedRenamedAndRemovedAfterStart) {
    Reports reports;
    FileActivityWatcher watcher({}, 5000, reports.callback());
    ASSERT_TRUE(watcher.start());

    // The root does not exist yet; once created it is watched.
    fs::create_directories(h("Documents"));
    // The one watch is the newly created Documents root.
    ASSERT_TRUE(wait_watches(watcher, 1));
    home.write("Documents/a.txt", "hello");
    EXPECT_TRUE(reports.wait_for("~/Documents/a.txt"));

    fs::create_directories(h("Documents/sub"));
    ASSERT_TRUE(wait_watches(watcher, 2));
    home.write("Documents/sub/b.txt", "x");
    EXPECT_TRUE(reports.wait_for("~/Documents/sub/b.txt"));

    // The renamed folder keeps its watch under the new name, so a file written into it is reported
    // with the new path.
    fs::rename(h("Documents/sub"), h("Documents/renamed"));
    home.write("Documents/renamed/c.txt", "x");
    EXPECT_TRUE(reports.wait_for("~/Documents/renamed/c.txt"));

    // Noise folders and links to folders are not entered.
    fs::create_directories(h("Documents/node_modules/pkg"));
    fs::create_directories(h("elsewhere"));
    fs::create_directory_symlink(h("elsewhere"), h("Documents/link"));
    home.write("Documents/d.txt", "x");
    // Waiting for d.txt gives the watcher time to handle the folder creations before the count is
    // read.
    EXPECT_TRUE(reports.wait_for("~/Documents/d.txt"));
    // The two watches are Documents and renamed; node_modules and the folder link added none.
    EXPECT_EQ(watcher.watch_count(), 2u);

    fs::remove_all(h("Documents/renamed"));
    // Removing a watched folder drops its watch.
    EXPECT_TRUE(wait_watches(watcher, 1));
    home.write("Documents/.hidden", "x");
    home.write("Documents/e.txt", "x");
    EXPECT_TRUE(reports.wait_for("~/Documents/e.txt"));
    watcher.stop();

    for (const auto& p : reports.paths()) {
        EXPECT_EQ(p.find("hidden"), std::string::npos);
        EXPECT_EQ(p.find("node_modules"), std::string::npos);
    }
}

TEST_F(WatcherTest, AWrittenFileReachesTheJournal) {
    fs::create_directories(h("Documents"));
    // The store file lives under the fake HOME.
    activity::ActivityStore store(h(".velmor/activity.json"));
    Reports reports;
    auto note = reports.callback();
    // With a window of 0, the callback records into the store before noting, so once wait_for sees
    // the path the store already holds it.
    FileActivityWatcher watcher({}, 0, [&](const std::string& path, std::uint64_t t) {
        store.record_file_touch(path, t);
        note(path, t);
    });
    ASSERT_TRUE(watcher.start());
    ASSERT_TRUE(wait_watches(watcher, 1));
    home.write("Documents/a.txt", "hello");
    ASSERT_TRUE(reports.wait_for("~/Documents/a.txt"));
    watcher.stop();
    auto edits = store.all_file_edits();
    ASSERT_EQ(edits.size(), 1u);
    EXPECT_EQ(edits[0].path, "~/Documents/a.txt");
    EXPECT_EQ(edits[0].basename, "a.txt");
    // The export stores the ~/ form, not the absolute path.
    EXPECT_NE(store.export_json().find(R"("path":"~/Documents/a.txt")"), std::string::npos);
}

TEST_F(WatcherTest, WatchCapWarnsOncePerStartAndGoesOn) {
    for (const char* d : {"Documents/a", "Documents/b", "Documents/c"}) fs::create_directories(h(d));
    Reports reports;
    FileActivityWatcher watcher({h("Documents")}, 5000, reports.callback());
    // The cap is set before start. Documents, a, b and c make four folders for two watches.
    watcher.set_max_watches(2);
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(watcher.start());
    ASSERT_TRUE(wait_watches(watcher, 2));
    // d is a further folder past the cap, yet the warning is expected only once per start.
    fs::create_directories(h("Documents/d"));
    // Files in the watched root are still reported after the cap is hit.
    home.write("Documents/f.txt", "x");
    bool reported = reports.wait_for("~/Documents/f.txt");
    watcher.stop();
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(reported);
    std::size_t warnings = 0;
    for (std::size_t at = out.find("watch limit"); at != std::string::npos; at = out.find("watch limit", at + 1)) {
        ++warnings;
    }
    EXPECT_EQ(warnings, 1u) << out;
}

}  // namespace
}  // namespace velmor
