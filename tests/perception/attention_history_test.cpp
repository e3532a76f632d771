// The attention history file: the exact text it is saved as, records in any
// member order loading, and every kind of unusable file leaving the history
// sound, start-up going on and the user's file kept.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "event_bus/event_bus.h"
#include "perception/attention_engine.h"
#include "support/kept_copies.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"

namespace velmor::attention {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using velmor::testing::ManualClock;
using velmor::testing::TempDir;

// One record in the file's own layout: indent 2 inside an array, members
// sorted, as the save must write it.
struct HistoryRecordText {
    // The default score is written into the canonical text; a test that needs a different loaded
    // number passes it to scrambled and leaves this field as an empty string.
    std::string score = "0.5";
    std::string description = "d";
    std::uint64_t id = 1;
    bool processed = false;

    // Derived members follow the id so each record is distinct: for id 9, entity_id is 63,
    // target_type is 9 % 4 + 1 = 2 and timestamp_ns is 1700000000000000009. Members are in key
    // order, indented 4 within the record, 6 within the factor array, and the record itself by 2.
    std::string canonical() const {
        return std::string("  {\n") + "    \"attention_score\": " + score + ",\n" +
               "    \"contributing_factors\": [\n      \"novelty:0.500000\",\n      \"importance:0.250000\"\n    ],\n" +
               "    \"description\": \"" + description + "\",\n" + "    \"entity_id\": " + std::to_string(id * 7) +
               ",\n" + "    \"id\": " + std::to_string(id) + ",\n" + "    \"importance\": 0.25,\n" +
               "    \"is_processed\": " + (processed ? "true" : "false") + ",\n" + "    \"novelty\": 0.125,\n" +
               "    \"processed_at_ns\": " + (processed ? "1700000000000000123" : "0") + ",\n" +
               "    \"target_type\": " + std::to_string(static_cast<int>(id % 4) + 1) + ",\n" +
               "    \"time_sensitivity\": 1.0,\n" + "    \"timestamp_ns\": " +
               std::to_string(1'700'000'000'000'000'000ULL + id) + ",\n" + "    \"uncertainty\": 0.75\n" + "  }";
    }
    // The same record compact, members in reverse order, numbers as a person
    // might write them.
    std::string scrambled(const std::string& written_score) const {
        // Time sensitivity is written as 1 rather than 1.0, so a load followed by a save must
        // print the number again instead of copying its text.
        return "{\"uncertainty\":0.75,\"timestamp_ns\":" + std::to_string(1'700'000'000'000'000'000ULL + id) +
               ",\"time_sensitivity\":1,\"target_type\":" + std::to_string(static_cast<int>(id % 4) + 1) +
               ",\"processed_at_ns\":" + (processed ? "1700000000000000123" : "0") +
               ",\"novelty\":0.125,\"is_processed\":" + (processed ? "true" : "false") +
               ",\"importance\":0.25,\"id\":" + std::to_string(id) + ",\"entity_id\":" + std::to_string(id * 7) +
               ",\"description\":\"" + description +
               "\",\"contributing_factors\":[\"novelty:0.500000\",\"importance:0.250000\"],\"attention_score\":" +
               written_score + "}";
    }
};

// An empty list gives a bare "[]"; otherwise the records go one after another, separated by ",\n",
// and no newline follows the closing bracket.
std::string history_canonical_file(const std::vector<HistoryRecordText>& records) {
    if (records.empty()) return "[]";
    std::string out = "[\n";
    for (std::size_t i = 0; i < records.size(); ++i) {
        out += records[i].canonical();
        out += i + 1 < records.size() ? ",\n" : "\n";
    }
    return out + "]";
}

// Two valid records in scrambled form: the first is unprocessed and the second processed, so both
// kinds of processed_at_ns appear.
const std::string kHistoryGood1 = HistoryRecordText{"0.5", "first", 1, false}.scrambled("0.5");
const std::string kHistoryGood2 = HistoryRecordText{"0.5", "second", 2, true}.scrambled("0.5");

// The fixture's engine reads and writes one file under a state subfolder of a fresh temporary
// directory.
struct AttentionHistory : ::testing::Test {
    TempDir dir;
    ManualClock clock;
    event_bus::EventBus bus;
    AttentionEngine engine{bus, clock};
    std::string path = dir.file("state/attention_history.json");

    // Load and save capture standard output and return it, so each test can match the engine's log
    // lines.
    std::string load() {
        ::testing::internal::CaptureStdout();
        engine.load_attention_history(path);
        return ::testing::internal::GetCapturedStdout();
    }
    std::string save() {
        ::testing::internal::CaptureStdout();
        engine.save_attention_history(path);
        return ::testing::internal::GetCapturedStdout();
    }
    void write(const std::string& text) { dir.write("state/attention_history.json", text); }
};

// With nothing at the path, the load should log a plain INFO line and no ERROR, and the history
// should stay empty.
TEST_F(AttentionHistory, FirstStartSaysSoWithoutAnErrorAndSavesAnEmptyArray) {
    const std::string log = load();
    EXPECT_THAT(log, HasSubstr("[INFO] [AttentionEngine] No attention history at " + path + " yet, starting empty"));
    EXPECT_THAT(log, Not(HasSubstr("ERROR")));
    EXPECT_TRUE(engine.history().empty());

    EXPECT_THAT(save(), HasSubstr("Saved attention history to " + path));
    // An empty history is saved as "[]" with no trailing newline.
    EXPECT_EQ(testing::read_file(path), "[]");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // Only the permission bits are compared; the saved file must be readable and writable by its
    // owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // With no earlier file at the path, the save should keep no copy aside.
    EXPECT_FALSE(!velmor::testing::kept_copies(path).empty());
}

TEST_F(AttentionHistory, RecordInAnyMemberOrderIsSavedSortedIndentedWidenedAndUnescaped) {
    // 0.3 is no float: its widening carries the float's digits. Non-ASCII text
    // stays as it is; a quote and a line break are escaped.
    const std::string description = "caf\xC3\xA9 \xE2\x80\x94 \\\"q\\\"\\n";
    // The record's own score field is unused here because the score written is given directly.
    write("[" + HistoryRecordText{"", description, 9, true}.scrambled("0.3") + "]");
    EXPECT_THAT(load(), HasSubstr("Loaded 1 attention history entries from " + path));

    const auto history = engine.history();
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0].id, 9u);
    EXPECT_EQ(history[0].entity_id, 63u);
    EXPECT_EQ(history[0].target_type, 2);
    EXPECT_FLOAT_EQ(history[0].attention_score, 0.3f);
    EXPECT_EQ(history[0].description, "caf\xC3\xA9 \xE2\x80\x94 \"q\"\n");
    EXPECT_TRUE(history[0].is_processed);
    EXPECT_EQ(history[0].processed_at_ns, 1'700'000'000'000'000'123ULL);

    save();
    const std::string text = testing::read_file(path);
    // 0.3 read into a float and widened to double prints as 0.30000001192092896, which is what the
    // saved file must hold.
    EXPECT_EQ(text, history_canonical_file({{"0.30000001192092896", description, 9, true}}));
    EXPECT_NE(text.back(), '\n');
}

TEST_F(AttentionHistory, FifteenHundredSeededRecordsLoadAndSaveBackByteForByte) {
    std::vector<HistoryRecordText> records;
    // The seven scores include the widened float form and whole numbers written with ".0", so each
    // form has to print back exactly as seeded.
    const char* scores[] = {"0.125", "0.25", "0.5", "0.75", "1.0", "0.30000001192092896", "0.0"};
    for (std::uint64_t id = 1; id <= 1500; ++id) {
        // Every third id is processed, so both values of is_processed and processed_at_ns occur
        // throughout.
        records.push_back({scores[id % 7], "record " + std::to_string(id), id, id % 3 == 0});
    }
    // The canonical text is the expected save output, so loading and saving it must reproduce it
    // byte for byte.
    const std::string seeded = history_canonical_file(records);
    write(seeded);
    EXPECT_THAT(load(), HasSubstr("Loaded 1500 attention history entries from " + path));
    ASSERT_EQ(engine.history().size(), 1500u);
    EXPECT_THAT(save(), HasSubstr("Saved attention history to " + path));
    EXPECT_EQ(testing::read_file(path), seeded);

    // The same records written compact with members reversed come out the same.
    std::string scrambled = "[";
    for (std::size_t i = 0; i < records.size(); ++i) {
        scrambled += (i ? "," : "") + records[i].scrambled(records[i].score);
    }
    // Loading the compact, reversed form must give the same records, and therefore the same saved
    // file, as the canonical form.
    write(scrambled + "]");
    EXPECT_THAT(load(), HasSubstr("Loaded 1500 attention history entries from " + path));
    save();
    EXPECT_EQ(testing::read_file(path), seeded);
}

TEST_F(AttentionHistory, AnObjectIsWalkedByItsMemberValuesInKeyOrderAndNullHoldsNothing) {
    // The object lists b before a, yet the records come out as first then second, which shows its
    // values are taken in key order.
    write("{\"b\":" + kHistoryGood2 + ",\"a\":" + kHistoryGood1 + "}");
    EXPECT_THAT(load(), HasSubstr("Loaded 2 attention history entries from " + path));
    const auto history = engine.history();
    ASSERT_EQ(history.size(), 2u);
    EXPECT_EQ(history[0].description, "first");
    EXPECT_EQ(history[1].description, "second");

    // A null document loads as zero records, and the next save writes "[]" with no copy kept
    // aside.
    write("null");
    EXPECT_THAT(load(), HasSubstr("Loaded 0 attention history entries from " + path));
    EXPECT_TRUE(engine.history().empty());
    save();
    EXPECT_EQ(testing::read_file(path), "[]");
    EXPECT_FALSE(!velmor::testing::kept_copies(path).empty());
}

TEST_F(AttentionHistory, AMalformedDocumentLeavesTheHistoryAsItWas) {
    write("[" + kHistoryGood1 + "," + kHistoryGood2 + "]");
    load();
    // The second document is cut off after a comma. Its parse failure must leave the two records
    // from the earlier load in place.
    write("[" + kHistoryGood1 + ",");
    EXPECT_THAT(load(), HasSubstr("Failed to parse attention history: [json.exception.parse_error"));
    EXPECT_EQ(engine.history().size(), 2u);
}

// What sits at the path, what the load must say, how many records it keeps,
// and whether the save keeps the file aside first.
struct BadHistoryCase {
    const char* name;
    std::function<void(AttentionHistory&)> place;
    const char* log;
    std::size_t kept_records;
    bool kept_aside;
};

// Printing only the name keeps gtest from trying to print the std::function member.
void PrintTo(const BadHistoryCase& c, std::ostream* os) { *os << c.name; }

class AttentionHistoryBadInput : public AttentionHistory,
                                 public ::testing::WithParamInterface<BadHistoryCase> {};

TEST_P(AttentionHistoryBadInput, LogsKeepsTheOriginalAndGoesOn) {
    const BadHistoryCase& c = GetParam();
    c.place(*this);
    // symlink_status does not follow a link, so only a real regular file is read for comparison. A
    // FIFO is never opened by the test, so the test itself cannot block on one.
    const bool regular = std::filesystem::is_regular_file(std::filesystem::symlink_status(path));
    const std::string original = regular ? testing::read_file(path) : "";

    const std::string load_log = load();  // a FIFO must not block here
    EXPECT_THAT(load_log, HasSubstr(c.log));
    EXPECT_THAT(load_log, Not(HasSubstr("Loaded ")));
    const auto history = engine.history();
    ASSERT_EQ(history.size(), c.kept_records);
    // A surviving record can only be the valid one ahead of the bad record, so its description
    // must be "first".
    if (c.kept_records == 1) {
        EXPECT_EQ(history[0].description, "first");
    }
    if (regular) {
        // The load must not change the user's file, whatever fault it found.
        EXPECT_EQ(testing::read_file(path), original);
    }

    const std::string save_log = save();
    if (c.kept_aside) {
        // The save must name the copy in its log, and the copy must hold the bytes that were at
        // the path before.
        EXPECT_THAT(save_log, HasSubstr("kept as " + velmor::testing::only_copy(path)));
        EXPECT_EQ(testing::read_file(velmor::testing::only_copy(path)), original);
        EXPECT_THAT(save_log, HasSubstr("Saved attention history to " + path));
        // Once aside, a second save does not move the new file over it.
        save();
        EXPECT_EQ(testing::read_file(velmor::testing::only_copy(path)), original);
    } else {
        // Checking with symlink_status counts even a dangling link at the copy's path as a copy.
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(velmor::testing::only_copy(path))));
    }
}

// Returns the second good record with one member's value replaced, or with the member removed when
// the value is empty.
std::string history_record_with(const std::string& replace_key, const std::string& value) {
    std::string text = HistoryRecordText{"0.5", "second", 2, false}.scrambled("0.5");
    const std::string key = "\"" + replace_key + "\":";
    const auto at = text.find(key);
    const auto value_at = at + key.size();
    // An array value ends just past its closing bracket; any other value ends at the next comma or
    // closing brace.
    const auto end = text[value_at] == '[' ? text.find(']', value_at) + 1 : text.find_first_of(",}", value_at);
    if (value.empty()) {
        // Drop the member and the comma that follows or precedes it.
        const bool last = text[end] == '}';
        // attention_score is the last member in scrambled order, so removing it also takes the
        // comma before it; any other member takes the comma after it.
        return last ? text.substr(0, at - 1) + "}" : text.substr(0, at) + text.substr(end + 1);
    }
    // Everything from the old value's end is kept, so the replacement can be any JSON text.
    return text.substr(0, at + key.size()) + value + text.substr(end);
}

// The text is captured by value, because the lambda runs later, inside the test.
auto hist_file(std::string text) {
    return [text](AttentionHistory& t) { t.write(text); };
}
// Puts the altered record second, after a good one, so the case shows whether the records before a
// bad record survive.
auto hist_second(const std::string& key, const std::string& value) {
    return hist_file("[" + kHistoryGood1 + "," + history_record_with(key, value) + "]");
}

// Failures while parsing leave no records, while a bad member or element leaves the good first
// record. Faults in the file's contents keep the original aside at save, but a FIFO, folder or
// link at the path is not.
const BadHistoryCase kBadHistoryCases[] = {
    {"Malformed", hist_file("[{\"id\": 1,"), "Failed to parse attention history: [json.exception.parse_error", 0, true},
    {"Empty", hist_file(""), "Failed to parse attention history: [json.exception.parse_error", 0, true},
    {"MissingMember", hist_second("is_processed", ""), "key 'is_processed' not found", 1, true},
    {"StringForNumber", hist_second("id", "\"12\""), "type must be number, but is string", 1, true},
    {"NumberForString", hist_second("description", "5"), "type must be string, but is number", 1, true},
    {"NumberForBool", hist_second("is_processed", "1"), "type must be boolean, but is number", 1, true},
    {"FactorNotText", hist_second("contributing_factors", "[\"a\",2]"), "type must be string, but is number", 1,
     true},
    {"ElementNotObject", hist_file("[" + kHistoryGood1 + ",[1,2]]"), "cannot use at() with array", 1, true},
    {"TopLevelScalar", hist_file("42"), "cannot use at() with number", 0, true},
    {"TopLevelString", hist_file("\"[]\""), "cannot use at() with string", 0, true},
    {"InvalidUtf8", hist_file("[" + kHistoryGood1 + ",{\"description\":\"a\xFF\"}]"), "ill-formed UTF-8", 0, true},
    {"ScoreBeyondFloat", hist_second("attention_score", "1e300"), "'attention_score' is out of range", 1, true},
    {"NegativeScoreBeyondFloat", hist_second("novelty", "-3.5e38"), "'novelty' is out of range", 1, true},
    {"NumberBeyondDouble", hist_second("importance", "1e400"), "number overflow", 0, true},
    {"IdBeyondU64", hist_second("id", "1.9e19"), "'id' is out of range", 1, true},
    {"NegativeFractionalId", hist_second("timestamp_ns", "-2.5"), "'timestamp_ns' is out of range", 1, true},
    {"TargetTypeBeyondI32", hist_second("target_type", "3e9"), "'target_type' is out of range", 1, true},
    // Whole numbers are checked as fractions are, not wrapped into the field.
    {"NegativeWholeId", hist_second("entity_id", "-1"), "'entity_id' is out of range", 1, true},
    {"WholeTargetTypeBeyondI32", hist_second("target_type", "3000000000"), "'target_type' is out of range", 1, true},
    {"NegativeWholeTargetTypeBeyondI32", hist_second("target_type", "-2147483649"), "'target_type' is out of range", 1,
     true},
    {"TooDeep", hist_file(std::string(100, '[') + std::string(100, ']')), "nesting deeper than 64 levels", 0, true},
    {"Oversize",
     [](AttentionHistory& t) {
         // The valid "[]" is padded with zero bytes to one byte over the cap, so only the size
         // check can refuse it.
         t.write("[]");
         // truncate lengthens the file in place without writing the bytes from the test.
         ASSERT_EQ(::truncate(t.path.c_str(), AttentionEngine::kMaxHistoryFileBytes + 1), 0);
     },
     "is larger than 16 MiB", 0, true},
    {"Fifo",
     [](AttentionHistory& t) {
         // The folder has to exist before mkfifo can create a node inside it.
         std::filesystem::create_directories(t.dir.file("state"));
         // A FIFO with no writer would block an ordinary open for reading, so this case shows the
         // load refuses it without waiting.
         ASSERT_EQ(::mkfifo(t.path.c_str(), 0600), 0);
     },
     "is not a regular file", 0, false},
    {"Folder", [](AttentionHistory& t) { std::filesystem::create_directories(t.path); }, "is not a regular file", 0,
     false},
    {"Link",
     [](AttentionHistory& t) {
         // The target holds a good record, so zero records kept shows the load did not read
         // through the link.
         t.dir.write("elsewhere.json", "[" + kHistoryGood1 + "]");
         std::filesystem::create_directories(t.dir.file("state"));
         std::filesystem::create_symlink(t.dir.file("elsewhere.json"), t.path);
     },
     "is a symbolic link", 0, false},
};

// Each instance is named after its case, so a failure reports which kind of file caused it.
INSTANTIATE_TEST_SUITE_P(Files, AttentionHistoryBadInput, ::testing::ValuesIn(kBadHistoryCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(AttentionHistory, ALinkIsNeverWrittenThroughAndAFolderIsLeftStanding) {
    dir.write("elsewhere.json", "[" + kHistoryGood1 + "]");
    std::filesystem::create_directories(dir.file("state"));
    std::filesystem::create_symlink(dir.file("elsewhere.json"), path);
    load();
    save();
    EXPECT_EQ(testing::read_file(dir.file("elsewhere.json")), "[" + kHistoryGood1 + "]");
    // The save replaces the link itself: the target keeps its text and the path is no longer a
    // link.
    EXPECT_FALSE(std::filesystem::is_symlink(path));

    std::filesystem::remove(path);
    // When a folder stands at the path, the save must fail with an error and leave the folder in
    // place.
    std::filesystem::create_directories(path);
    load();
    const std::string log = save();
    EXPECT_THAT(log, HasSubstr("Failed to save attention history to " + path));
    EXPECT_THAT(log, Not(HasSubstr("Saved attention history")));
    EXPECT_TRUE(std::filesystem::is_directory(path));
}

TEST_F(AttentionHistory, AnUnreadableFileIsKeptAside) {
    // Root bypasses permission bits and could still read the file, so the case would not arise.
    if (::geteuid() == 0) GTEST_SKIP() << "root reads a file of mode 0000";
    write("[" + kHistoryGood1 + "]");
    // Mode 0000 makes the open fail while the file still exists, so the save keeps it aside.
    ASSERT_EQ(::chmod(path.c_str(), 0), 0);
    EXPECT_THAT(load(), HasSubstr("Failed to open file for reading: " + path + " cannot be read"));
    EXPECT_THAT(save(), HasSubstr("kept as " + velmor::testing::only_copy(path)));
    EXPECT_TRUE(!velmor::testing::kept_copies(path).empty());
}

TEST_F(AttentionHistory, PathsAndLibraryMessagesReachTheLogEscaped) {
    // A line break in the path must reach the log as the two characters backslash and n, so one
    // log line cannot become two.
    path = dir.file("odd\nname.json");
    std::ofstream(path) << "[]";
    std::string log = load();
    EXPECT_THAT(log, HasSubstr("Loaded 0 attention history entries from " + dir.file("odd\\nname.json")));
    EXPECT_THAT(log, Not(HasSubstr("odd\nname")));

    // The parser's error text must not copy the invalid byte into the log.
    std::ofstream(path) << "[\"a\xFF\"]";
    log = load();
    EXPECT_THAT(log, HasSubstr("ill-formed UTF-8"));
    EXPECT_THAT(log, Not(HasSubstr("\xFF")));
}

TEST_F(AttentionHistory, InvalidUtf8FromAnEventIsSavedReplacedWithoutThrowing) {
    normalization::UnifiedEvent event("test", event_bus::EventPriority::NORMAL);
    event.set_category(normalization::SemanticCategory::DataFlow);
    // 0xFF is never valid in UTF-8 and 0xC3 lacks its continuation byte, so the save should write
    // each as U+FFFD, which is EF BF BD in UTF-8.
    event.set_operation("op\xFF\xC3");
    event.set_source_actor({0, "pid:12", "p", {}});
    // The description is built from the category name and operation, and the scored event enters
    // the history without any load.
    engine.score_event(event);

    EXPECT_THAT(save(), HasSubstr("Saved attention history to " + path));
    const std::string text = testing::read_file(path);
    EXPECT_THAT(text, HasSubstr("\"description\": \"Event: DataFlow op\xEF\xBF\xBD\xEF\xBF\xBD\""));
    // Once its bytes are replaced, the saved file must load again as one record.
    EXPECT_THAT(load(), HasSubstr("Loaded 1 attention history entries from " + path));
}

// Scored through the engine past its file's cap, the history is saved
// without its oldest records (one WARN), compact, and the next start reads
// back exactly those saved.
TEST_F(AttentionHistory, FilledPastTheCapTheNewestAreSavedAndReadBackAfterARestart) {
    // 8 << 10 is 8192 bytes, which the log reports as 8 KiB.
    constexpr std::uint64_t kCap = 8 << 10;
    AttentionEngine small(bus, clock, kCap);
    // Sixty belief updates give sixty history records, enough to pass the small cap.
    for (std::uint64_t i = 1; i <= 60; ++i) small.score_belief_update(i, 0.2f, 0.9f);
    ASSERT_EQ(small.history().size(), 60u);
    ::testing::internal::CaptureStdout();
    small.save_attention_history(path);
    const std::string log = ::testing::internal::GetCapturedStdout();
    ASSERT_THAT(log, HasSubstr("[WARN] [AttentionEngine] Left the "));
    // "Left the " is 9 characters long, so the count that follows it is read straight out of the
    // warning.
    const std::size_t left_out = std::stoul(log.substr(log.find("Left the ") + 9));
    EXPECT_THAT(log, HasSubstr("Left the " + std::to_string(left_out) + " oldest of 60 attention history entries out of " +
                               path + ": with them it would be larger than 8 KiB"));
    EXPECT_THAT(log, HasSubstr("Saved attention history to " + path));
    const std::string text = testing::read_file(path);
    EXPECT_LE(text.size(), kCap);
    // The over-cap save writes compact text, so the file has no line breaks.
    EXPECT_EQ(text.find('\n'), std::string::npos) << "compact";
    ASSERT_GT(left_out, 0u);
    ASSERT_LT(left_out, 60u);

    AttentionEngine restarted(bus, clock, kCap);
    ::testing::internal::CaptureStdout();
    restarted.load_attention_history(path);
    const std::string load_log = ::testing::internal::GetCapturedStdout();
    EXPECT_THAT(load_log, HasSubstr("Loaded " + std::to_string(60 - left_out) + " attention history entries"));
    EXPECT_THAT(load_log, Not(HasSubstr("WARN")));
    const auto before = small.history();
    const auto after = restarted.history();
    ASSERT_EQ(after.size(), 60 - left_out);
    for (std::size_t i = 0; i < after.size(); ++i) {
        SCOPED_TRACE(i);
        // The records read back are the last ones saved, in order: restored record i matches
        // original record left_out + i.
        EXPECT_EQ(after[i].id, before[left_out + i].id);
        EXPECT_EQ(after[i].entity_id, before[left_out + i].entity_id);
        EXPECT_EQ(after[i].attention_score, before[left_out + i].attention_score);
        EXPECT_EQ(after[i].contributing_factors, before[left_out + i].contributing_factors);
    }
}

// The size the reader counts for a record is the length the writer gives it.
TEST_F(AttentionHistory, WrittenBytesIsTheCompactRecordsLength) {
    HistoryRecordText plain;
    // The all-ones id makes id * 7 and the timestamp wrap modulo 2 to the 64th, which still gives
    // valid unsigned values. The description holds escapes, a control character, DEL and multibyte
    // text.
    HistoryRecordText odd{"", "caf\xC3\xA9 \\\"q\\\" \\\\ \\n\\t\\u0001\x7F \xE2\x86\x92", 18446744073709551615ULL, true};
    std::string odd_text = odd.scrambled("1e-38");
    // A member's value replaced, and a member the record does not have.
    auto set = [&](const std::string& key, const std::string& value) {
        // Skipping the key's two quotes and its colon lands on the first character of the value.
        const std::size_t at = odd_text.find("\"" + key + "\":") + key.size() + 3;
        // The value runs to the next comma. For target_type the new text also adds an unknown
        // member with an array value, which the load must accept.
        odd_text.replace(at, odd_text.find(',', at) - at, value);
    };
    set("target_type", "-2147483648,\"extra\":[1,2]");
    set("novelty", "3.4e38");
    write("[" + plain.scrambled("0.3") + "," + odd_text + "]");
    ASSERT_THAT(load(), HasSubstr("Loaded 2 attention history entries"));
    save();
    const auto saved = nlohmann::json::parse(testing::read_file(path));
    const auto history = engine.history();
    ASSERT_EQ(history.size(), 2u);
    // -2147483647 - 1 spells the lowest int, since 2147483648 does not fit in an int literal.
    EXPECT_EQ(history[1].target_type, -2147483647 - 1);
    for (std::size_t i = 0; i < history.size(); ++i) {
        // For each record, the size the engine computes must equal the length of its compact dump
        // in the saved file.
        EXPECT_EQ(attention_history_written_bytes(history[i]), saved[i].dump().size()) << saved[i].dump();
    }
}

}  // namespace
}  // namespace velmor::attention
