// The journal under threads: a reader is let in while a large import runs (it
// sees the import half done, and the sessions lent to it in order), and files written outside the journal's lock by
// many writers at once end with the newest text; two imports at once hold
// each record once.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "journal_case.h"

namespace velmor::activity::testcase {
namespace {

class JournalThreads : public JournalCase {};

TEST_F(JournalThreads, ReaderGetsInWhileALargeImportRuns) {
    ActivityStore store(file, clock);
    constexpr std::size_t kImported = 24 * ActivityStore::kImportBatch;
    std::vector<AppSession> sessions;
    for (std::uint64_t i = 0; i < kImported; ++i)
        sessions.push_back({"", "App" + std::to_string(i % 17), "", kNowMs - 500'000 + i, kNowMs - 400'000 + i});

    std::atomic<bool> reading{false};
    std::atomic<bool> imported{false};
    std::size_t partial = 0;  // answers that saw the import begun but not done
    std::size_t misordered = 0;
    std::thread reader([&] {
        reading = true;
        while (!imported.load()) {
            const std::uint64_t n = store.inventory().session_count;
            if (n > 0 && n < kImported) ++partial;
            // The sessions lent to a reader are whole and newest first while
            // the import goes on.
            store.read_sessions_since(0, [&](const std::vector<const AppSession*>& lent) {
                for (std::size_t i = 1; i < lent.size(); ++i)
                    if (lent[i - 1]->start_ms < lent[i]->start_ms || lent[i]->app_name.empty()) ++misordered;
            });
        }
    });
    while (!reading.load()) std::this_thread::yield();
    EXPECT_EQ(store.import_sessions(sessions), kImported);
    imported = true;
    reader.join();
    EXPECT_GT(partial, 0u);
    EXPECT_EQ(misordered, 0u);
    EXPECT_EQ(store.inventory().session_count, kImported);
}

// Two imports of the same edits at once, batch against batch: each finds the
// records the other added, so every path and every id is held once.
TEST_F(JournalThreads, TwoImportsAtOnceKeepEachEditOnce) {
    ActivityStore store(file, clock);
    constexpr std::size_t kEdits = 6 * ActivityStore::kImportBatch;
    std::vector<FileEdit> edits;
    for (std::size_t i = 0; i < kEdits; ++i)
        edits.push_back({"e" + std::to_string(i), "/w/f" + std::to_string(i), "", kNowMs - 500'000 + i});
    std::atomic<int> ready{0};
    std::atomic<int> done{0};
    auto import = [&] {
        ++ready;
        while (ready.load() < 3) std::this_thread::yield();
        EXPECT_EQ(store.import_file_edits(edits), kEdits);
        ++done;
    };
    // A reader waiting between batches hands the mutex on, so the two
    // imports' batches interleave.
    std::thread first(import), second(import), reader([&] {
        ++ready;
        while (done.load() < 2) (void)store.inventory();
    });
    first.join();
    second.join();
    reader.join();
    const auto held = store.all_file_edits();
    EXPECT_EQ(held.size(), kEdits);
    EXPECT_TRUE(repeated_ids(held).empty());
}

TEST_F(JournalThreads, WritersAtOnceLeaveTheNewestTextOnDisk) {
    ActivityStore store(file, clock);
    std::vector<std::thread> writers;
    for (int w = 0; w < 4; ++w) {
        writers.emplace_back([&, w] {
            for (std::uint64_t i = 0; i < 25; ++i) {
                const std::uint64_t at = kNowMs - 100'000 + i * 100 + static_cast<std::uint64_t>(w);
                store.record_app_focus("App" + std::to_string(w) + "-" + std::to_string(i), "b", at);
                store.record_agent_claim(
                    {"c" + std::to_string(w) + "-" + std::to_string(i), "agent", "s", "FILE_WRITE", "/x", "", "SUCCESS", at});
            }
        });
    }
    std::thread reader([&] {
        for (int i = 0; i < 100; ++i) {
            const auto sessions = store.sessions_since(0);
            const auto text = store.export_json();
            EXPECT_FALSE(text.empty());
            EXPECT_TRUE(repeated_ids(sessions).empty());
        }
    });
    for (auto& t : writers) t.join();
    reader.join();
    // Every change saved: the file holds the last text built.
    EXPECT_EQ(testing::read_file(file), store.export_json());
    EXPECT_TRUE(repeated_ids(store.all_sessions()).empty());
}

}  // namespace
}  // namespace velmor::activity::testcase
