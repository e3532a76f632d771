// The history file on its own: what its writer writes, its reader takes back
// whole, in the file's indented form while that fits, compact when only that
// does, and without the oldest records (one WARN) when even that does not;
// an absent file is no error; running out of memory while reading keeps the
// file aside and takes nothing.
#include "perception/history_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <new>
#include <string>
#include <vector>

#include "support/kept_copies.h"
#include "support/temp_dir.h"

namespace velmor::perception {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using velmor::testing::TempDir;
using json = nlohmann::json;

const HistoryFile::Words kWords{"Tester", "test history", "Failed to save test history"};

// A record with a text of `length` bytes and `ids` numbers.
json history_record(std::uint64_t id, std::size_t length = 10, std::size_t ids = 0) {
    json numbers = json::array();
    for (std::size_t i = 0; i < ids; ++i) numbers.push_back(1000 + i);
    return json{{"id", id}, {"ids", numbers}, {"text", std::string(length, 't')}};
}

std::string compact(const json& record) { return record.dump(); }

struct HistoryFileTest : ::testing::Test {
    TempDir dir;
    std::string path = dir.file("history.json");

    std::string write(HistoryFile& file, const json& doc) {
        ::testing::internal::CaptureStdout();
        file.write(path, doc);
        return ::testing::internal::GetCapturedStdout();
    }
    // Reads with a taker that keeps each record's id; the log it wrote.
    std::string read(HistoryFile& file, std::vector<std::uint64_t>& ids, std::optional<std::size_t>& left_out) {
        ids.clear();
        ::testing::internal::CaptureStdout();
        const auto read = file.read_records(path, [&](const json& record) -> std::optional<std::uint64_t> {
            ids.push_back(record.at("id").get<std::uint64_t>());
            return compact(record).size();
        });
        left_out.reset();
        if (read) {
            EXPECT_TRUE(read->whole);
            left_out = read->left_out;
        }
        return ::testing::internal::GetCapturedStdout();
    }
};

TEST_F(HistoryFileTest, WhatIsWrittenIsReadBackWholeInTheSmallestChangeThatFits) {
    // Each record is 30 to 40 bytes compact, a few more indented.
    auto records = [](std::size_t n, std::size_t costly_at = SIZE_MAX) {
        json doc = json::array();
        for (std::size_t i = 0; i < n; ++i) doc.push_back(history_record(i + 1, 10, i == costly_at ? 40 : 0));
        return doc;
    };
    struct Case {
        const char* name;
        json doc;
        std::uint64_t max_bytes;
        std::uint64_t max_memory;
        bool indented;
        std::size_t left_out;
        std::string warning;  // the WARN's reason; empty: none
    };
    const Case cases[] = {
        {"indented fits", records(10), 1 << 10, 1 << 20, true, 0, ""},
        {"only compact fits", records(10), 400, 1 << 20, false, 0, ""},
        {"the oldest go", records(30), 400, 1 << 20, false, 0, "would be larger than 400 bytes"},
        {"one record too large alone", json::array({history_record(1), history_record(2, 1000)}), 400, 1 << 20,
         false, 2, "would be larger than 400 bytes"},
        // A record of many small values costs the reader far more than its
        // bytes: it goes with every record before it, however small.
        {"a costly record", records(10, 6), 1 << 20, 2 << 10, false, 7,
         "would take more than 2 KiB of memory to read"},
        {"empty", json::array(), 16, 1 << 20, true, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(path);
        HistoryFile file(kWords, c.max_bytes, c.max_memory);
        const std::string log = write(file, c.doc);
        EXPECT_THAT(log, HasSubstr("[INFO] [Tester] Saved test history to " + path));
        EXPECT_THAT(log, Not(HasSubstr("ERROR")));
        const std::string text = velmor::testing::read_file(path);
        EXPECT_LE(text.size(), c.max_bytes);
        EXPECT_EQ(text.find('\n') != std::string::npos, c.indented && !c.doc.empty()) << text;

        std::size_t left_out = c.left_out;
        if (!c.warning.empty()) {
            ASSERT_THAT(log, HasSubstr("[WARN] [Tester] Left the "));
            left_out = std::stoul(log.substr(log.find("Left the ") + 9));
            EXPECT_THAT(log, HasSubstr("Left the " + std::to_string(left_out) + " oldest of " +
                                       std::to_string(c.doc.size()) + " test history entries out of " + path +
                                       ": with them it " + c.warning));
            EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << "one WARN, one INFO:\n" << log;
            if (c.left_out > 0) {
                EXPECT_EQ(left_out, c.left_out);
            } else {
                // No more than needed: one more record would not have fitted.
                ASSERT_GT(left_out, 0u);
                EXPECT_GT(text.size() + compact(c.doc[left_out - 1]).size() + 1, c.max_bytes);
            }
        } else {
            EXPECT_THAT(log, Not(HasSubstr("WARN")));
        }
        // The newest records, whole, and the reader takes them without a word.
        EXPECT_EQ(json::parse(text), json(json::array_t(c.doc.begin() + static_cast<std::ptrdiff_t>(left_out),
                                                          c.doc.end())));
        std::vector<std::uint64_t> ids;
        std::optional<std::size_t> read_left_out;
        const std::string read_log = read(file, ids, read_left_out);
        EXPECT_EQ(read_left_out, std::optional<std::size_t>(0)) << read_log;
        EXPECT_EQ(ids.size(), c.doc.size() - left_out);
        EXPECT_THAT(read_log, Not(HasSubstr("WARN")));
        EXPECT_THAT(read_log, Not(HasSubstr("ERROR")));
    }
}

TEST_F(HistoryFileTest, RecordsThatWouldNotFitWrittenBackAreLeftOutAndTheFileKeptAside) {
    // Three records of 100 bytes in a file of 350 bytes, which the taker says
    // come back as 150 bytes each: only the newest two fit 350 bytes again.
    std::string original = "[";
    for (int i = 1; i <= 3; ++i) {
        if (i > 1) original += ',';
        std::string record = compact(history_record(static_cast<std::uint64_t>(i)));
        original += record + std::string(100 - record.size(), ' ');
    }
    original += "]";
    dir.write("history.json", original);
    HistoryFile file(kWords, 350);
    std::vector<std::uint64_t> ids;
    ::testing::internal::CaptureStdout();
    const auto read = file.read_records(path, [&](const json& record) -> std::optional<std::uint64_t> {
        ids.push_back(record.at("id").get<std::uint64_t>());
        return 150;
    });
    const std::string log = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(read);
    EXPECT_EQ(read->left_out, 1u);
    EXPECT_TRUE(read->whole);
    EXPECT_THAT(log, HasSubstr("[WARN] [Tester] Left out the 1 oldest of 3 test history entries of " + path +
                               ": written back with the newer ones they would make it larger than 350 bytes"));

    const std::string saved = write(file, json::array({history_record(2), history_record(3)}));
    EXPECT_THAT(saved, HasSubstr("[WARN] [Tester] Unusable test history kept as " + velmor::testing::only_copy(path)));
    EXPECT_EQ(velmor::testing::read_file(velmor::testing::only_copy(path)), original);
}

TEST_F(HistoryFileTest, AnAbsentFileIsNoErrorAndRunningOutOfMemoryTakesNothing) {
    HistoryFile file(kWords, 1 << 20);
    std::vector<std::uint64_t> ids;
    std::optional<std::size_t> left_out;
    std::string log = read(file, ids, left_out);
    EXPECT_FALSE(left_out);
    EXPECT_THAT(log, HasSubstr("[INFO] [Tester] No test history at " + path + " yet, starting empty\n"));
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;

    const std::string original = "[" + compact(history_record(1)) + "," + compact(history_record(2)) + "]";
    dir.write("history.json", original);
    for (const bool in_rest : {false, true}) {
        SCOPED_TRACE(in_rest ? "the members of an object" : "the elements of an array");
        if (in_rest) dir.write("history.json", "{\"a\":" + compact(history_record(1)) + ",\"b\":" +
                                                    compact(history_record(2)) + "}");
        const std::string on_disk = velmor::testing::read_file(path);
        std::size_t calls = 0;
        ::testing::internal::CaptureStdout();
        const auto read = file.read_records(path, [&](const json&) -> std::optional<std::uint64_t> {
            if (++calls == 2) throw std::bad_alloc();
            return 10;
        });
        log = ::testing::internal::GetCapturedStdout();
        EXPECT_FALSE(read) << "the record taken before is dropped too";
        EXPECT_THAT(log, HasSubstr("[ERROR] [Tester] Failed to load test history from " + path +
                                   ": ran out of memory (std::bad_alloc)"));
        EXPECT_THAT(log, Not(HasSubstr("Loaded")));
        log = write(file, json::array());
        // Each set-aside is a copy of its own: the second does not replace the first.
        const auto copies = velmor::testing::kept_copies(path);
        ASSERT_EQ(copies.size(), in_rest ? 2u : 1u);
        EXPECT_THAT(log, HasSubstr("Unusable test history kept as " + copies.back() + "\n"));
        EXPECT_EQ(velmor::testing::read_file(copies.back()), on_disk);
        EXPECT_EQ(velmor::testing::read_file(copies.front()), original);
        EXPECT_EQ(velmor::testing::read_file(path), "[]");
    }
}

}  // namespace
}  // namespace velmor::perception
