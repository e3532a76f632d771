// The summary file round-trips: what the tier reads it can write back, what it
// writes the next start reads whole, and a file it could not write back whole
// is kept aside with its bytes by the save that replaces it.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <set>

#include "storage/summarized_storage.h"
#include "support/kept_copies.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"

namespace velmor::storage::summary_file_test {
namespace {

using testing::LogCapture;
using testing::TempDir;
namespace fs = std::filesystem;

constexpr std::uint64_t kCap = 4096;

// Written back, each of these short lines takes 133 bytes: 32 of them (as
// many lines as a 4 KiB file of the writer's shortest holds) take 4,256.
std::string short_line(std::uint64_t id, std::uint64_t last_seen) {
    return "{\"edge_id\":" + std::to_string(id) + ",\"last_seen_ns\":" + std::to_string(last_seen) + "}\n";
}

std::string saved_line(std::uint64_t id, std::uint64_t last_seen) {
    return SummarizedStorage::format_line(EdgeSummary{id, 0.25f, 0.75f, 0.5f, 3, 100, last_seen}) + "\n";
}

std::set<std::uint64_t> ids_in(const std::string& text) {
    std::set<std::uint64_t> ids;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t nl = std::min(text.find('\n', at), text.size());
        ids.insert(SummarizedStorage::parse_line(std::string_view(text).substr(at, nl - at)).edge_id);
        at = nl + 1;
    }
    return ids;
}

std::set<std::uint64_t> id_range(std::uint64_t first, std::uint64_t last) {
    std::set<std::uint64_t> ids;
    for (std::uint64_t i = first; i <= last; ++i) ids.insert(i);
    return ids;
}

// The counts of every "were not saved" WARN in the text, added up.
std::uint64_t reported_dropped(const std::string& logs) {
    const std::string head = "[WARN] [SummarizedStorage] Summaries would take more than ";
    const std::string tail = " last seen longest ago were not saved";
    std::uint64_t sum = 0;
    for (std::size_t at = logs.find(head); at != std::string::npos; at = logs.find(head, at + 1)) {
        const std::size_t the = logs.find(": the ", at);
        const std::size_t end = logs.find(tail, at);
        if (the == std::string::npos || end == std::string::npos) break;
        sum += std::stoull(logs.substr(the + 6, end - the - 6));
    }
    return sum;
}

TEST(SummaryFile, WrittenBytesAreTheLinesAndNoLineIsShorterThanTheLimitAssumes) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const EdgeSummary shortest{1, 0, 0, 0, 0, 0, 0};
    const EdgeSummary cases[] = {
        shortest,
        {UINT64_MAX, -FLT_MIN, FLT_MAX, nan, UINT32_MAX, UINT64_MAX, UINT64_MAX},
        {123, 0.123457f, 1e-05f, -0.0f, 7, 1, 10},
        {9, inf, -inf, 0.85f, 0, 0, 0},
        {10, 1.0f / 3.0f, 2.0f / 3.0f, 100000.0f, 42, 1'700'000'000'000'000'000ULL, 1'700'000'000'000'000'001ULL},
    };
    for (const EdgeSummary& s : cases) {
        const std::string line = SummarizedStorage::format_line(s);
        SCOPED_TRACE(line);
        EXPECT_EQ(SummarizedStorage::written_bytes(s), line.size() + 1);
        EXPECT_GE(SummarizedStorage::written_bytes(s), SummarizedStorage::written_bytes(shortest));
        // Read back and written again, the line is the same text.
        EXPECT_EQ(SummarizedStorage::format_line(SummarizedStorage::parse_line(line)), line);
    }
    TempDir dir;
    SummarizedStorage tier(dir.file("s"), kCap);
    EXPECT_EQ(tier.max_summaries(), kCap / 128);
}

// A file read whole but not writable back whole: summaries that written back
// pass the cap (the shorter lines of another writer), lines that are no
// summary, or both. The tier uses it, says why once, keeps it in place until
// the save, which keeps its exact bytes aside and writes what fits; the next
// start reads exactly that and sets nothing more aside.
TEST(SummaryFile, AFileThatCannotBeWrittenBackWholeIsUsedThenKeptAsideByTheSave) {
    std::string past_room;
    for (std::uint64_t i = 0; i < 32; ++i) past_room += short_line(1000 + i, 100 + i);
    std::string both;
    for (std::uint64_t i = 0; i < 31; ++i) both += short_line(1000 + i, 100 + i);
    both += "garbage\n";
    struct Case {
        const char* name;
        std::string content;
        const char* why;
        std::size_t loaded;
        std::set<std::uint64_t> saved;
    } cases[] = {
        {"past the writer's room", past_room,
         ": its 32 summaries would take 4256 bytes written back, more than 4 KiB, so the ones last seen longest ago "
         "will not be saved",
         32, id_range(1002, 1031)},
        {"lines that are no summary",
         saved_line(5, 200) + "garbage\n{\"edge_id\":0}\n" + saved_line(6, 300) + saved_line(5, 250),
         ": 3 line(s) that are no summary, or repeat one, skipped", 2, {5, 6}},
        {"both", both,
         ": 1 line(s) that are no summary, or repeat one, skipped; its 31 summaries would take 4123 bytes",
         31, id_range(1001, 1030)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir.write("s/summaries.jsonl", c.content);
        std::string logs;
        {
            LogCapture capture;
            {
                SummarizedStorage tier(dir.file("s"), kCap);
                EXPECT_EQ(tier.get_summary_count(), c.loaded);
                // In place until the save that replaces it.
                EXPECT_EQ(testing::read_file(path), c.content);
                EXPECT_TRUE(testing::kept_copies(path).empty());
                EXPECT_EQ(capture.count("[WARN] [SummarizedStorage] Summary file " + path + ": "), 1u);
                EXPECT_EQ(capture.count(c.why), 1u) << capture.text();
                EXPECT_EQ(capture.count("the file is kept aside as " + path +
                                        ".bad-<UTC> by the save that replaces it"),
                          1u);
            }
            logs = capture.text();
        }
        const std::string aside = testing::only_copy(path);
        ASSERT_FALSE(aside.empty());
        EXPECT_EQ(testing::read_file(aside), c.content);
        EXPECT_NE(logs.find("Summary file " + path + " kept as " + aside + " as the save replaced it"),
                  std::string::npos)
            << logs;
        const std::string written = testing::read_file(path);
        EXPECT_LE(written.size(), kCap);
        EXPECT_EQ(ids_in(written), c.saved);
        EXPECT_EQ(reported_dropped(logs), c.loaded - c.saved.size()) << logs;

        LogCapture again;
        {
            SummarizedStorage tier(dir.file("s"), kCap);
            EXPECT_EQ(tier.get_summary_count(), c.saved.size());
            for (std::uint64_t id : c.saved) EXPECT_EQ(tier.get_summary(id).edge_id, id);
        }
        EXPECT_EQ(again.count("WARN"), 0u) << again.text();
        EXPECT_EQ(testing::kept_copies(path), std::vector<std::string>{aside});
        EXPECT_EQ(testing::read_file(aside), c.content);
        EXPECT_EQ(ids_in(testing::read_file(path)), c.saved);
    }
}

// While the file cannot be kept aside (the file system refuses the copy),
// nothing is saved over it; once it can, the next save keeps it and writes.
TEST(SummaryFile, NothingIsSavedOverAFileThatCouldNotBeKeptAside) {
    struct Case {
        const char* name;
        std::function<void(TempDir&, const std::string& path)> plant;
    } cases[] = {
        {"read in part", [](TempDir& d, const std::string&) { d.write("s/summaries.jsonl", saved_line(5, 1) + "x\n"); }},
        {"not read",
         [](TempDir& d, const std::string& p) { fs::create_symlink(d.write("elsewhere", saved_line(1, 2)), p); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir.file("s/summaries.jsonl");
        fs::create_directories(dir.file("s"));
        c.plant(dir, path);
        const auto type = fs::symlink_status(path).type();
        const std::string bytes = testing::read_file(path);  // through a link, its target's
        LogCapture capture;
        std::unique_ptr<SummarizedStorage> tier;
        {
            testing::KeptAsideRefused refused;
            tier = std::make_unique<SummarizedStorage>(dir.file("s"), kCap);
            tier->store_summary(EdgeSummary{9, 0, 0, 0, 1, 1, 1});
            EXPECT_FALSE(tier->save());
        }
        EXPECT_EQ(capture.count("[WARN] [SummarizedStorage] Summary file " + path +
                                " could not be kept aside (No space left on device); the summaries are not saved "
                                "over it"),
                  1u)
            << capture.text();
        EXPECT_EQ(fs::symlink_status(path).type(), type);
        EXPECT_EQ(testing::read_file(path), bytes);
        EXPECT_FALSE(fs::exists(path + ".tmp"));
        EXPECT_TRUE(testing::kept_copies(path).empty());

        EXPECT_TRUE(tier->save());
        const std::string kept = testing::only_copy(path);
        EXPECT_EQ(fs::symlink_status(kept).type(), type);
        EXPECT_EQ(testing::read_file(kept), bytes);
        EXPECT_TRUE(ids_in(testing::read_file(path)).count(9));
        EXPECT_EQ(testing::read_file(dir.file("elsewhere")), type == fs::file_type::symlink ? saved_line(1, 2) : "");
    }
}

// A line the writer could not have written (a number out of its member's
// range or of another type, a member it does not write, however large) is
// read in part, as a skipped line is: one WARN, the values read as far as
// they go, and the file's bytes kept aside by the save that replaces it.
// Nothing a line holds crashes the load.
TEST(SummaryFile, LinesTheWriterCouldNotHaveWrittenAreReadInPart) {
    const std::string good = saved_line(8, 9);
    struct Case {
        const char* name;
        std::string line;
        std::uint64_t id;  // the summary it reads as
    } cases[] = {
        {"count past 32 bits", "{\"edge_id\":7,\"occurrence_count\":4294967297}", 7},
        {"negative count", "{\"edge_id\":7,\"occurrence_count\":-3}", 7},
        {"time as a fraction", "{\"edge_id\":7,\"last_seen_ns\":1.5e18}", 7},
        {"time as text", "{\"edge_id\":7,\"first_seen_ns\":\"soon\"}", 7},
        {"id past 64 bits", "{\"edge_id\":18446744073709551616}", 0},
        {"confidence past a float", "{\"edge_id\":7,\"min_confidence\":1e39}", 7},
        {"confidence as text", "{\"edge_id\":7,\"mean_confidence\":\"high\"}", 7},
        {"member repeated", "{\"edge_id\":7,\"edge_id\":7}", 7},
        {"unknown member", "{\"edge_id\":7,\"note\":\"x\"}", 7},
        {"huge unknown member", "{\"note\":\"" + std::string(3u << 20, 'x') + "\",\"edge_id\":7}", 7},
        {"text after the object", "{\"edge_id\":7} trailing", 7},
        {"control bytes", std::string("{\"edge_id\":7,\"\x01\":\x00}", 19), 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string content = c.line + "\n" + good;
        const std::string path = dir.write("s/summaries.jsonl", content);
        {
            LogCapture capture;
            SummarizedStorage tier(dir.file("s"));
            EXPECT_EQ(tier.get_summary(8).last_seen_ns, 9u);
            EXPECT_EQ(tier.get_summary_count(), c.id == 0 ? 1u : 2u);
            EXPECT_EQ(capture.count("[WARN]"), 1u) << capture.text();
            EXPECT_EQ(capture.count(c.id == 0 ? "1 line(s) that are no summary, or repeat one, skipped"
                                              : "1 line(s) with a member or value the daemon does not write"),
                      1u)
                << capture.text();
        }
        EXPECT_EQ(testing::read_file(testing::only_copy(path)), content);
        // What was written back reads back whole.
        LogCapture again;
        SummarizedStorage tier(dir.file("s"));
        EXPECT_EQ(again.count("WARN"), 0u) << again.text();
    }
}

// Each summary a save leaves out is forgotten and counted once: the WARN lines
// of a run, held back within the hour or not, add up to every one of them, the
// last reported at destruction.
TEST(SummaryFile, DroppedSummariesAreReportedOnceEachAndTheLinesAddUp) {
    TempDir dir;
    testing::ManualClock clock;
    constexpr std::uint64_t kSmall = 2048;
    const std::size_t fit = kSmall / (saved_line(100, 1000).size());
    std::uint64_t stored = 0;
    auto store = [&](std::uint64_t first, std::uint64_t count, SummarizedStorage& tier) {
        for (std::uint64_t i = first; i < first + count; ++i, ++stored)
            tier.store_summary(EdgeSummary{i, 0.25f, 0.75f, 0.5f, 3, 100, 1000 + i});
    };
    std::uint64_t final_count = 0;
    LogCapture capture;
    {
        SummarizedStorage tier(dir.file("s"), kSmall, clock);
        tier.store_summary(EdgeSummary{0, 1, 1, 1, 1, 1, 1});  // no summary: not stored
        EXPECT_EQ(tier.get_summary_count(), 0u);
        store(100, 50, tier);
        ASSERT_TRUE(tier.save());
        EXPECT_EQ(tier.get_summary_count(), fit);
        EXPECT_EQ(reported_dropped(capture.text()), 50 - fit);
        // Newer ones push out older ones; within the hour the count is held back.
        store(200, 10, tier);
        ASSERT_TRUE(tier.save());
        EXPECT_EQ(reported_dropped(capture.text()), 50 - fit);
        // The next save after the hour reports it, dropping nothing itself.
        clock.advance_ns(SummarizedStorage::kDropReportIntervalNs);
        ASSERT_TRUE(tier.save());
        EXPECT_EQ(reported_dropped(capture.text()), 60 - fit);
        // Held back again, until destruction.
        store(300, 5, tier);
        ASSERT_TRUE(tier.save());
        EXPECT_EQ(reported_dropped(capture.text()), 60 - fit);
        final_count = tier.get_summary_count();
    }
    EXPECT_EQ(final_count, fit);
    EXPECT_EQ(reported_dropped(capture.text()), stored - fit) << capture.text();
    EXPECT_EQ(ids_in(testing::read_file(dir.file("s/summaries.jsonl"))).size(), fit);
}

// The file is read and written in blocks: lines across a block's end, and a
// line longer than a block, are read as any other.
TEST(SummaryFile, LinesAcrossAndLongerThanAReadBlockAreRead) {
    TempDir dir;
    std::vector<EdgeSummary> stored;
    std::uint64_t bytes = 0;
    {
        SummarizedStorage tier(dir.file("s"));
        for (std::uint64_t i = 1; i <= 20'000; ++i) {
            const float c = static_cast<float>(i) / 7.0f;
            stored.push_back(EdgeSummary{i * 7919, c, c * 3, c / 3, static_cast<std::uint32_t>(i), i, i * i * i});
            tier.store_summary(stored.back());
            bytes += SummarizedStorage::written_bytes(stored.back());
        }
    }
    const std::string path = dir.file("s/summaries.jsonl");
    EXPECT_EQ(fs::file_size(path), bytes);
    ASSERT_GT(bytes, 2u << 20);
    {
        LogCapture capture;
        SummarizedStorage tier(dir.file("s"));
        EXPECT_EQ(tier.get_summary_count(), stored.size());
        for (const EdgeSummary& s : stored)
            EXPECT_EQ(SummarizedStorage::format_line(tier.get_summary(s.edge_id)), SummarizedStorage::format_line(s));
        EXPECT_EQ(capture.count("WARN"), 0u) << capture.text();
    }

    // A line longer than a block, the writer's own.
    const std::string wide = "{\"edge_id\":7," + std::string(3u << 20, ' ') + "\"occurrence_count\":2}\n";
    dir.write("s/summaries.jsonl", wide + saved_line(8, 9));
    LogCapture capture;
    SummarizedStorage tier(dir.file("s"));
    EXPECT_EQ(tier.get_summary_count(), 2u);
    EXPECT_EQ(tier.get_summary(7).occurrence_count, 2u);
    EXPECT_EQ(tier.get_summary(8).last_seen_ns, 9u);
    EXPECT_EQ(capture.count("WARN"), 0u) << capture.text();
}

}  // namespace
}  // namespace velmor::storage::summary_file_test
