// A save that keeps the file it replaces aside, stopped after each of its
// file-system steps (a forked writer that _exits there, as a kill would stop
// it): the next load finds the original in place, or the new file and the
// original's copy, never neither. One table for every store that keeps a file
// aside through the shared replace.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>

#include "activity/activity_store.h"
#include "storage/summarized_storage.h"
#include "support/journal_fixture.h"
#include "support/kept_copies.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"
#include "util/atomic_write.h"
#include "util/kept_aside.h"

namespace velmor::storage::save_aside_steps_test {
namespace {

using testing::read_file;
using testing::TempDir;
namespace fs = std::filesystem;

// The step the forked writer stops after; set before the fork.
const char* stop_at = "";
void stop_here(const char* step) {
    if (std::strcmp(step, stop_at) == 0) ::_exit(0);
}

// A store as the test drives it: a file it reads only in part, a load and a
// save that adds one record (run in the forked writer), and how many records
// a later load finds.
struct Store {
    const char* name;
    std::string file;
    std::string original;
    std::size_t original_records;
    std::function<void(const std::string& path)> load_add_save;
    std::function<std::size_t(const std::string& path)> records_at_load;
};

std::vector<Store> stores() {
    // Two summaries and a line that is none: read in part.
    const std::string summaries =
        SummarizedStorage::format_line(EdgeSummary{5, 0.25f, 0.75f, 0.5f, 3, 100, 200}) + "\n" +
        SummarizedStorage::format_line(EdgeSummary{6, 0.25f, 0.75f, 0.5f, 3, 100, 300}) + "\n" + "not a summary\n";
    // Two sessions, one with a member the journal does not write.
    const std::string journal =
        "{\"app_sessions\":[{\"id\":\"a\",\"app_name\":\"Editor\",\"bundle_id\":\"e\",\"start_ms\":1000,\"end_ms\":2000},"
        "{\"id\":\"b\",\"app_name\":\"Shell\",\"bundle_id\":\"s\",\"start_ms\":3000,\"end_ms\":4000,\"extra\":1}],"
        "\"file_edits\":[],\"agent_claims\":[]}";
    return {
        {"summaries", "summary/summaries.jsonl", summaries, 2,
         [](const std::string& path) {
             SummarizedStorage tier(fs::path(path).parent_path().string());
             tier.store_summary(EdgeSummary{7, 1, 1, 1, 1, 1, 1});
             tier.save();
         },
         [](const std::string& path) {
             return static_cast<std::size_t>(
                 SummarizedStorage(fs::path(path).parent_path().string()).get_summary_count());
         }},
        {"journal", "activity.json", journal, 2,
         [](const std::string& path) {
             testing::ManualClock clock;
             clock.set_now_ns(10'000'000'000ULL);
             activity::ActivityStore store(path, clock);
             store.load();
             store.record_file_touch("/home/u/notes.txt", 5000);
             store.save();
         },
         [](const std::string& path) {
             testing::ManualClock clock;
             clock.set_now_ns(10'000'000'000ULL);
             activity::ActivityStore store(path, clock);
             store.load();
             const auto doc = nlohmann::json::parse(store.export_json());
             return doc["app_sessions"].size() + doc["file_edits"].size() + doc["agent_claims"].size();
         }},
    };
}

TEST(SaveAside, AWriterStoppedAfterAnyStepLeavesTheOriginalOrTheNewFileAndItsCopy) {
    struct Step {
        const char* name;
        const char* stop;
        bool stops;
        bool new_in_place;
        bool copy_made;
    } steps[] = {
        {"new file synced, nothing else done", "replacement synced", true, false, false},
        {"original linked to its copy", "original linked to its copy", true, false, true},
        {"new file renamed into place", "replacement renamed", true, true, true},
        {"save complete", "", false, true, true},
    };
    for (const Store& store : stores()) {
        for (const Step& step : steps) {
            SCOPED_TRACE(std::string(store.name) + ": " + step.name);
            TempDir dir;
            const std::string path = dir.write(store.file, store.original);
            stop_at = step.stop;
            const pid_t child = ::fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                if (step.stops) util::set_write_step_hook(stop_here);
                store.load_add_save(path);
                ::_exit(step.stops ? 3 : 0);  // a stopping writer never gets here
            }
            int status = 0;
            ASSERT_EQ(::waitpid(child, &status, 0), child);
            ASSERT_TRUE(WIFEXITED(status));
            ASSERT_EQ(WEXITSTATUS(status), 0) << "the writer did not reach the step";

            ASSERT_TRUE(fs::exists(path));
            EXPECT_EQ(read_file(path) == store.original, !step.new_in_place);
            const auto copies = testing::kept_copies(path);
            ASSERT_EQ(copies.size(), step.copy_made ? 1u : 0u);
            if (step.copy_made) {
                EXPECT_EQ(read_file(copies[0]), store.original);
            }
            // The original's records are never lost: in place, or beside the new file.
            EXPECT_EQ(store.records_at_load(path), store.original_records + (step.new_in_place ? 1 : 0));
        }
    }
}

}  // namespace
}  // namespace velmor::storage::save_aside_steps_test
