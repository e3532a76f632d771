// The episode history file: the exact text it is written as, a seeded file
// loading and coming back byte for byte, and every kind of unusable file
// leaving the engine sound, start-up going on and the user's file kept.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "event_bus/event_bus.h"
#include "perception/memory_engine.h"
#include "support/kept_copies.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"

namespace velmor::memory {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using json = nlohmann::json;
using velmor::testing::ManualClock;
using velmor::testing::TempDir;

// Two entries in the file's own form: ids 4 and 9, the second closed, with
// non-ASCII text, escapes and a severity of 0.1 widened from its float.
const std::string kEpisodeSeeded = R"([
  {
    "belief_ids": [],
    "causal_chain": [],
    "conclusion": "",
    "description": "build slowed",
    "end_time_ns": 0,
    "entity_ids": [
      12
    ],
    "experience_signature": "",
    "id": 4,
    "investigation_ids": [],
    "lessons_learned": [],
    "patterns_discovered": [],
    "relationship_ids": [],
    "severity": 0.5,
    "similar_episode_ids": [],
    "similarity_score": 0.0,
    "start_time_ns": 1700000000000000000,
    "status": 0,
    "title": "slow build"
  },
  {
    "belief_ids": [
      7,
      8
    ],
    "causal_chain": [
      "cargo → linker",
      "linker waits on disk"
    ],
    "conclusion": "disk full — logs rotated",
    "description": "caf\u00e9 \"quoted\"\nnext line",
    "end_time_ns": 1700000000900000000,
    "entity_ids": [
      12,
      13
    ],
    "experience_signature": "Résumé|2",
    "id": 9,
    "investigation_ids": [
      3
    ],
    "lessons_learned": [
      "watch /var"
    ],
    "patterns_discovered": [
      "nightly"
    ],
    "relationship_ids": [
      18446744073709551615
    ],
    "severity": 0.10000000149011612,
    "similar_episode_ids": [
      4
    ],
    "similarity_score": 0.75,
    "start_time_ns": 1700000000100000000,
    "status": 2,
    "title": "Résumé"
  }
])";

// The library writes non-ASCII as it is, never as \u escapes.
std::string episode_history_seeded_canonical() {
    std::string text = kEpisodeSeeded;
    const std::string escaped = "caf\\u00e9";
    text.replace(text.find(escaped), escaped.size(), "caf\xC3\xA9");
    return text;
}

// One compact element whose members can be dropped or replaced.
std::string episode_history_element(std::uint64_t id, const std::string& replace_key = "", const std::string& value = "") {
    // The members are listed in key order, the same order the library writes. A replace_key that
    // matches no member, including the empty default, leaves the element unchanged.
    std::vector<std::pair<std::string, std::string>> members = {
        {"belief_ids", "[]"},         {"causal_chain", "[]"},        {"conclusion", "\"\""},
        {"description", "\"d\""},     {"end_time_ns", "0"},          {"entity_ids", "[]"},
        {"experience_signature", "\"\""}, {"id", std::to_string(id)}, {"investigation_ids", "[]"},
        {"lessons_learned", "[]"},    {"patterns_discovered", "[]"}, {"relationship_ids", "[]"},
        {"severity", "0.5"},          {"similar_episode_ids", "[]"}, {"similarity_score", "0"},
        {"start_time_ns", "5"},       {"status", "0"},               {"title", "\"t" + std::to_string(id) + "\""},
    };
    std::string out = "{";
    for (const auto& [key, v] : members) {
        std::string written = v;
        if (key == replace_key) {
            // An empty replacement value drops the member, which is how the missing-key cases are
            // built.
            if (value.empty()) continue;  // dropped
            written = value;
        }
        // A comma goes before every member except the first; a size above 1 means something
        // already follows the "{".
        if (out.size() > 1) out += ",";
        out += "\"" + key + "\":" + written;
    }
    return out + "}";
}

// Reads a whole file in one call: the oversize cases compare 64 MiB.
std::string episode_history_bytes(const std::string& path) {
    // Opening at the end makes tellg return the file size. A file that cannot be opened reads as
    // empty.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) return {};
    std::string out(static_cast<std::size_t>(in.tellg()), '\0');
    in.seekg(0);
    in.read(out.data(), static_cast<std::streamsize>(out.size()));
    return out;
}

struct EpisodeHistoryTest : ::testing::Test {
    TempDir dir;
    ManualClock clock;
    event_bus::EventBus bus;
    // dir is declared before engine, so the directory exists when its file paths are taken.
    MemoryEngine engine{bus, dir.file("memory.json"), clock};
    std::string path = dir.file("state/episode_history.json");

    // The engine logs to stdout, so load and save capture it and return the log for assertions.
    std::string load() {
        ::testing::internal::CaptureStdout();
        engine.load_episodes(path);
        return ::testing::internal::GetCapturedStdout();
    }
    std::string save() {
        ::testing::internal::CaptureStdout();
        engine.save_episodes(path);
        return ::testing::internal::GetCapturedStdout();
    }
    void write(const std::string& text) { dir.write("state/episode_history.json", text); }
};

TEST_F(EpisodeHistoryTest, FirstStartSaysSoWithoutAnErrorAndSavesAnEmptyArrayPrivately) {
    const std::string log = load();
    EXPECT_THAT(log, HasSubstr("[INFO] [MemoryEngine] No episode history at " + path + " yet, starting empty"));
    EXPECT_THAT(log, Not(HasSubstr("ERROR")));
    EXPECT_TRUE(engine.get_all_episodes().empty());
    // With nothing loaded, ids start at 1.
    EXPECT_EQ(engine.create_episode("x", "y"), 1u);
    // The table and history are emptied, so the save below writes an empty history.
    engine.clear_all();

    EXPECT_THAT(save(), HasSubstr("Saved episode history to " + path));
    // An empty history is written as "[]" with no newline.
    EXPECT_EQ(testing::read_file(path), "[]");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The file is written with owner-only permissions, 0600.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A usable file, or none at all, means no copy is kept aside.
    EXPECT_FALSE(!velmor::testing::kept_copies(path).empty());
}

TEST_F(EpisodeHistoryTest, SeededHistoryLoadsAndIsRewrittenByteForByte) {
    write(kEpisodeSeeded);
    EXPECT_THAT(load(), HasSubstr("Loaded 2 episode history entries from " + path));

    const auto nine = engine.get_episode(9);
    ASSERT_TRUE(nine);
    EXPECT_EQ(nine->title, "R\xC3\xA9sum\xC3\xA9");
    EXPECT_EQ(nine->description, "caf\xC3\xA9 \"quoted\"\nnext line");
    EXPECT_EQ(nine->status, 2);
    // The file's 0.10000000149011612 is the float 0.1 widened, so a float comparison is used.
    EXPECT_FLOAT_EQ(nine->severity, 0.1f);
    // The largest uint64 id survives the load.
    EXPECT_EQ(nine->relationship_ids, std::vector<std::uint64_t>{18446744073709551615ULL});
    EXPECT_EQ(nine->end_time_ns, 1'700'000'000'900'000'000ULL);
    ASSERT_TRUE(engine.get_episode(4));
    EXPECT_EQ(engine.get_history().size(), 2u);
    // The next created id is one above the highest loaded id: 9 plus 1 gives 10.
    EXPECT_EQ(engine.create_episode("next", "d"), 10u);

    // The table and history are cleared, and the seeded file loaded again, so the save writes
    // exactly the two seeded entries and not the one just created.
    engine.clear_all();
    load();
    EXPECT_THAT(save(), HasSubstr("Saved episode history to " + path));
    const std::string text = testing::read_file(path);
    // The written form is indented by two spaces with keys in order and raw UTF-8; it differs from
    // the seed only in the café escape.
    EXPECT_EQ(text, episode_history_seeded_canonical());
    EXPECT_NE(text.back(), '\n');
    EXPECT_FALSE(!velmor::testing::kept_copies(path).empty());
}

TEST_F(EpisodeHistoryTest, SaveThenLoadRestoresTheHistoryAsEachEntryArrived) {
    const auto id = engine.create_episode("t", "d");
    engine.add_belief_to_episode(id, 3);
    // The belief is linked and the episode closed after the episode entered the history.
    engine.close_episode(id, "done");
    Episode imported;
    imported.id = 30;
    imported.title = "imported";
    imported.causal_chain = {"a", "b"};
    imported.severity = 0.25f;
    imported.status = -4;
    imported.provenance.description = "from an import";
    imported.provenance.evidence_ids = {5};
    ASSERT_TRUE(engine.import_episode(imported));
    save();
    // Provenance is not part of the written record.
    EXPECT_THAT(testing::read_file(path), Not(HasSubstr("provenance")));

    MemoryEngine reloaded(bus, "", clock);
    ::testing::internal::CaptureStdout();
    reloaded.load_episodes(path);
    ::testing::internal::GetCapturedStdout();
    const auto history = reloaded.get_history();
    ASSERT_EQ(history.size(), 2u);
    // The closed episode comes back as it entered the history: open, unlinked.
    EXPECT_EQ(history[0].id, id);
    EXPECT_EQ(history[0].status, 0);
    EXPECT_TRUE(history[0].belief_ids.empty());
    // Start times come back rounded down to whole microseconds: for example, 1,234,567 ns reads
    // back as 1,234,000 ns.
    EXPECT_EQ(history[0].start_time_ns, clock.now_ns() / 1000 * 1000);
    EXPECT_EQ(history[1].causal_chain, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(history[1].status, -4);
    EXPECT_FLOAT_EQ(history[1].severity, 0.25f);
    EXPECT_TRUE(history[1].provenance.description.empty());
    EXPECT_TRUE(history[1].provenance.evidence_ids.empty());
    // The next id follows the highest loaded id, 30, giving 31.
    EXPECT_EQ(reloaded.create_episode("n", "d"), 31u);
}

TEST_F(EpisodeHistoryTest, DuplicateIdsObjectsAndNull) {
    // The same id twice: both in the history, the later one in the table.
    write("[" + episode_history_element(3) + "," + episode_history_element(3, "title", "\"later\"") + "]");
    EXPECT_THAT(load(), HasSubstr("Loaded 2 episode history entries from " + path));
    EXPECT_EQ(engine.get_episode(3)->title, "later");

    // An object is walked by its member values in key order.
    engine.clear_all();
    // The values of a top-level object are taken in key order, so "a" (id 1) comes before "b" (id
    // 2) even though it is written second.
    write("{\"b\":" + episode_history_element(2) + ",\"a\":" + episode_history_element(1) + "}");
    EXPECT_THAT(load(), HasSubstr("Loaded 2 episode history entries from " + path));
    const auto history = engine.get_history();
    ASSERT_EQ(history.size(), 2u);
    EXPECT_EQ(history[0].id, 1u);
    EXPECT_EQ(history[1].id, 2u);

    // A null document loads as zero entries.
    write("null");
    EXPECT_THAT(load(), HasSubstr("Loaded 0 episode history entries from " + path));
    EXPECT_TRUE(engine.get_history().empty());
    // The table is not emptied by a load.
    EXPECT_EQ(engine.get_all_episodes().size(), 2u);
    save();
    // Only the history is written, so the file is "[]" although the table holds two episodes.
    EXPECT_EQ(testing::read_file(path), "[]");
    EXPECT_FALSE(!velmor::testing::kept_copies(path).empty());
}

TEST_F(EpisodeHistoryTest, InvalidUtf8AndNonFiniteNumbersAreWrittenSoTheyLoadBack) {
    Episode e;
    e.id = 1;
    e.title = "bad \xFF byte";
    e.lessons_learned = {"\xC3"};
    e.severity = std::numeric_limits<float>::quiet_NaN();
    e.similarity_score = std::numeric_limits<float>::infinity();
    ASSERT_TRUE(engine.import_episode(e));
    EXPECT_THAT(save(), HasSubstr("Saved episode history to " + path));
    const std::string text = testing::read_file(path);
    // The invalid byte is written as U+FFFD, the bytes EF BF BD.
    EXPECT_THAT(text, HasSubstr("\"title\": \"bad \xEF\xBF\xBD byte\""));
    // Both NaN and infinity are written as 0.0, never as null, so the file loads back.
    EXPECT_THAT(text, HasSubstr("\"severity\": 0.0"));
    EXPECT_THAT(text, HasSubstr("\"similarity_score\": 0.0"));
    EXPECT_THAT(text, Not(HasSubstr("null")));

    engine.clear_all();
    EXPECT_THAT(load(), HasSubstr("Loaded 1 episode history entries from " + path));
    // A lone lead byte also becomes U+FFFD and comes back that way after a reload.
    EXPECT_EQ(engine.get_episode(1)->lessons_learned[0], "\xEF\xBF\xBD");
}

TEST_F(EpisodeHistoryTest, IdsFromTwoToTheSixtyThreeAreSkippedAndTheFileKept) {
    // The ids 2^63 and 2^64-1 sit between the usable ids 4 and 6.
    const std::string original = "[" + episode_history_element(4) + "," + episode_history_element(9223372036854775808ULL) + "," +
                                 episode_history_element(18446744073709551615ULL) + "," + episode_history_element(6) + "]";
    write(original);
    const std::string log = load();
    // Each skipped entry is logged by its id, and the two usable ones are still loaded.
    EXPECT_THAT(log, HasSubstr("[WARN] [MemoryEngine] Skipped episode history entry with id 9223372036854775808"));
    EXPECT_THAT(log, HasSubstr("Skipped episode history entry with id 18446744073709551615"));
    EXPECT_THAT(log, HasSubstr("Loaded 2 episode history entries from " + path));
    // Skipped ids do not raise the counter: the next id follows the highest loaded id, 6.
    EXPECT_EQ(engine.create_episode("n", "d"), 7u);

    const std::string saved = save();
    // Because entries were skipped, the first save keeps the original file aside, byte for byte,
    // before writing.
    EXPECT_THAT(saved, HasSubstr("[WARN] [MemoryEngine] Unusable episode history kept as " + velmor::testing::only_copy(path)));
    EXPECT_EQ(testing::read_file(velmor::testing::only_copy(path)), original);
}

// A load that fails before it replaces the history keeps the earlier one.
constexpr int kEarlierHistory = -1;

// What sits at the path, what the load must say, which history it leaves,
// and whether the save keeps the file aside first.
struct BadEpisodeFileCase {
    // place puts something at the history path. log is text the load must print. kept_aside says
    // whether the first save copies the original aside.
    const char* name;
    std::function<void(EpisodeHistoryTest&)> place;
    const char* log;
    int kept;  // entries of the file, or kEarlierHistory
    bool kept_aside;
};

// Only the case name is printed, so gtest never tries to print the std::function member.
void PrintTo(const BadEpisodeFileCase& c, std::ostream* os) { *os << c.name; }

class EpisodeHistoryBadInput : public EpisodeHistoryTest, public ::testing::WithParamInterface<BadEpisodeFileCase> {};

TEST_P(EpisodeHistoryBadInput, LogsKeepsTheOriginalAndGoesOn) {
    const BadEpisodeFileCase& c = GetParam();
    // What the engine held before must survive a load that fails early.
    ASSERT_TRUE(engine.import_episode([] {
        Episode e;
        e.id = 100;
        return e;
    }()));
    c.place(*this);
    // symlink_status judges a link as itself rather than its target. A FIFO, a folder or a link is
    // not regular, so its original reads as "" and its bytes are not compared.
    const bool regular = std::filesystem::is_regular_file(std::filesystem::symlink_status(path));
    const std::string original = regular ? episode_history_bytes(path) : "";

    const std::string load_log = load();  // a FIFO must not block here
    EXPECT_THAT(load_log, HasSubstr(c.log));
    // No bad case reports a successful load.
    EXPECT_THAT(load_log, Not(HasSubstr("Loaded ")));
    EXPECT_TRUE(engine.get_episode(100)) << "the table is never emptied by a load";
    const auto history = engine.get_history();
    // A failure before the history is replaced leaves the history as [100]. Otherwise the history
    // holds only the entries read before the fault.
    if (c.kept == kEarlierHistory) {
        ASSERT_EQ(history.size(), 1u);
        EXPECT_EQ(history[0].id, 100u);
    } else {
        // The history was replaced; a bad element keeps the ones before it.
        ASSERT_EQ(history.size(), static_cast<std::size_t>(c.kept));
        if (c.kept == 1) {
            EXPECT_EQ(history[0].id, 1u);
        }
    }
    // A load never changes the file it reads.
    if (regular) {
        EXPECT_EQ(episode_history_bytes(path), original);
    }

    const std::string save_log = save();
    // The first save copies the original aside and then writes the new file; the second save below
    // leaves that copy untouched.
    if (c.kept_aside) {
        EXPECT_THAT(save_log, HasSubstr("[WARN] [MemoryEngine] Unusable episode history kept as " + velmor::testing::only_copy(path)));
        EXPECT_EQ(episode_history_bytes(velmor::testing::only_copy(path)), original);
        EXPECT_THAT(save_log, HasSubstr("Saved episode history to " + path));
        // Once aside, a second save does not move the new file over it.
        save();
        EXPECT_EQ(episode_history_bytes(velmor::testing::only_copy(path)), original);
    } else {
        // Nothing is kept aside for a path that is not a regular file.
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(velmor::testing::only_copy(path))));
    }
}

auto episode_history_text(std::string text) {
    // The text is captured by value, so each case carries its own copy.
    return [text](EpisodeHistoryTest& t) { t.write(text); };
}
// A good first element, then one with a member dropped or replaced, then a
// good third that must not be taken silently.
auto episode_history_second(const std::string& key, const std::string& value) {
    // The expected history of one entry shows that the load stops at the bad second element and
    // the good third one is not taken.
    return episode_history_text("[" + episode_history_element(1) + "," + episode_history_element(2, key, value) + "," + episode_history_element(3) +
                        "]");
}

// Parse, encoding, depth, size and file-kind failures keep the earlier history. A type or range
// fault in an element replaces the history with the elements before it, and a top-level number
// replaces it with nothing. Only regular files are kept aside.
const BadEpisodeFileCase kBadEpisodeFileCases[] = {
    {"Malformed", episode_history_text("[{\"id\": 1,"), "Failed to parse episode history: [json.exception.parse_error", kEarlierHistory,
     true},
    // Read record by record: one taken before the fault is dropped with it.
    {"MalformedAfterARecord", episode_history_text("[" + episode_history_element(1) + ",{"),
     "Failed to parse episode history: [json.exception.parse_error", kEarlierHistory, true},
    {"Empty", episode_history_text(""), "Failed to parse episode history: [json.exception.parse_error", kEarlierHistory, true},
    {"InvalidUtf8", episode_history_text("[\"a\xFF\"]"), "ill-formed UTF-8", kEarlierHistory, true},
    {"TooDeep", episode_history_text(std::string(100, '[') + std::string(100, ']')), "nesting deeper than 64 levels", kEarlierHistory,
     true},
    {"MissingSeverity", episode_history_second("severity", ""), "key 'severity' not found", 1, true},
    {"MissingTitle", episode_history_second("title", ""), "key 'title' not found", 1, true},
    {"StringForId", episode_history_second("id", "\"12\""), "type must be number, but is string", 1, true},
    {"NumberForTitle", episode_history_second("title", "5"), "type must be string, but is number", 1, true},
    {"NumberInChain", episode_history_second("causal_chain", "[\"a\",2]"), "type must be string, but is number", 1, true},
    {"StringInIds", episode_history_second("belief_ids", "[\"7\"]"), "type must be number, but is string", 1, true},
    {"NegativeId", episode_history_second("entity_ids", "[-1]"), "'entity_ids' is out of range", 1, true},
    {"FractionalTimeBeyondU64", episode_history_second("start_time_ns", "1.9e19"), "'start_time_ns' is out of range", 1,
     true},
    {"StatusBeyondI32", episode_history_second("status", "3000000000"), "'status' is out of range", 1, true},
    {"SeverityBeyondFloat", episode_history_second("severity", "1e300"), "'severity' is out of range", 1, true},
    {"ElementNotObject", episode_history_text("[" + episode_history_element(1) + ",[1,2]]"), "cannot use at() with array", 1, true},
    {"TopLevelNumber", episode_history_text("42"), "cannot use at() with number", 0, true},
    {"Oversize",
     [](EpisodeHistoryTest& t) {
         t.write("[]");
         // Truncate extends the "[]" file to one byte over the cap, so the size check trips
         // without 64 MiB being written.
         ASSERT_EQ(::truncate(t.path.c_str(), MemoryEngine::kMaxHistoryFileBytes + 1), 0);
     },
     "is larger than 64 MiB", kEarlierHistory, true},
    {"Fifo",
     [](EpisodeHistoryTest& t) {
         std::filesystem::create_directories(t.dir.file("state"));
         // A FIFO at the path; the load must reject it without blocking on a read.
         ASSERT_EQ(::mkfifo(t.path.c_str(), 0600), 0);
     },
     "is not a regular file", kEarlierHistory, false},
    {"Folder", [](EpisodeHistoryTest& t) { std::filesystem::create_directories(t.path); }, "is not a regular file", kEarlierHistory,
     false},
    {"Link",
     [](EpisodeHistoryTest& t) {
         t.dir.write("elsewhere.json", "[" + episode_history_element(1) + "]");
         std::filesystem::create_directories(t.dir.file("state"));
         // The link's target holds a valid history, yet it must still be refused.
         std::filesystem::create_symlink(t.dir.file("elsewhere.json"), t.path);
     },
     "is a symbolic link", kEarlierHistory, false},
};

// Each instance is named after its case, for example
// Files/EpisodeHistoryBadInput.LogsKeepsTheOriginalAndGoesOn/Fifo.
INSTANTIATE_TEST_SUITE_P(Files, EpisodeHistoryBadInput, ::testing::ValuesIn(kBadEpisodeFileCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(EpisodeHistoryTest, ALinksTargetIsNeverReadNorWrittenAndAFolderIsLeftStanding) {
    const std::string target_text = "[" + episode_history_element(1) + "]";
    dir.write("elsewhere.json", target_text);
    std::filesystem::create_directories(dir.file("state"));
    std::filesystem::create_symlink(dir.file("elsewhere.json"), path);
    load();
    // The target of the link was not read.
    EXPECT_FALSE(engine.get_episode(1));
    save();
    EXPECT_EQ(testing::read_file(dir.file("elsewhere.json")), target_text);
    // The save replaced the link with a regular file and left the target's bytes as they were.
    EXPECT_FALSE(std::filesystem::is_symlink(path));

    std::filesystem::remove(path);
    // With a folder at the path, the save fails, logs an error and leaves the folder standing.
    std::filesystem::create_directories(path);
    load();
    const std::string log = save();
    EXPECT_THAT(log, HasSubstr("[ERROR] [MemoryEngine] Failed to write episode history"));
    EXPECT_THAT(log, Not(HasSubstr("Saved episode history")));
    EXPECT_TRUE(std::filesystem::is_directory(path));
}

// A history filled past its file's cap through the engine's own operations
// is saved without its oldest entries, no more of them than it must, and the
// next start reads back exactly what was saved.
TEST_F(EpisodeHistoryTest, FilledPastTheCapTheNewestAreSavedAndReadBackAfterARestart) {
    // The cap is 16 KiB, 16384 bytes.
    constexpr std::uint64_t kCap = 16 << 10;
    MemoryEngine small(bus, "", clock, kCap);
    // Odd turns create episodes with the engine's own ids, and even turns import episodes with id
    // i, so entries of both kinds interleave.
    for (int i = 1; i <= 120; ++i) {
        if (i % 2) {
            small.create_episode("episode " + std::to_string(i), std::string(80, 'd'));
        } else {
            Episode e;
            e.id = static_cast<std::uint64_t>(i);
            e.title = "imported " + std::to_string(i);
            e.entity_ids = {1, 2, 3};
            e.causal_chain = {"a \u2192 b"};
            ASSERT_TRUE(small.import_episode(e));
        }
    }
    ::testing::internal::CaptureStdout();
    small.save_episodes(path);
    const std::string log = ::testing::internal::GetCapturedStdout();
    ASSERT_THAT(log, HasSubstr("[WARN] [MemoryEngine] Left the "));
    // The dropped count is read from the log, just after the 9 characters of "Left the ".
    const std::size_t left_out = std::stoul(log.substr(log.find("Left the ") + 9));
    EXPECT_THAT(log, HasSubstr("Left the " + std::to_string(left_out) + " oldest of 120 episode history entries out of " +
                               path + ": with them it would be larger than 16 KiB"));
    EXPECT_THAT(log, HasSubstr("Saved episode history to " + path));
    const std::string text = testing::read_file(path);
    EXPECT_LE(text.size(), kCap);
    // Only as many as needed went: the next older one would not have fitted.
    ASSERT_GT(left_out, 0u);
    const auto history = small.get_history();
    // The newest dropped entry, at index left_out - 1, plus its comma would push the file over the
    // cap, so no more entries were dropped than needed.
    EXPECT_GT(text.size() + 1 + episode_to_history_json(history[left_out - 1]).dump().size(), kCap);

    MemoryEngine restarted(bus, "", clock, kCap);
    ::testing::internal::CaptureStdout();
    restarted.load_episodes(path);
    const std::string load_log = ::testing::internal::GetCapturedStdout();
    EXPECT_THAT(load_log, HasSubstr("Loaded " + std::to_string(120 - left_out) + " episode history entries"));
    EXPECT_THAT(load_log, Not(HasSubstr("WARN")));
    const auto kept = restarted.get_history();
    ASSERT_EQ(kept.size(), 120 - left_out);
    for (std::size_t i = 0; i < kept.size(); ++i) {
        // Entries are compared through their history JSON, so every written field must match.
        EXPECT_EQ(episode_to_history_json(kept[i]), episode_to_history_json(history[left_out + i]));
    }
    // The next id is 121, although the oldest entries were dropped from the file.
    EXPECT_EQ(restarted.create_episode("next", "d"), 121u);
    // What was read back is written back as it was, without a word.
    ::testing::internal::CaptureStdout();
    restarted.clear_all();
    restarted.load_episodes(path);
    restarted.save_episodes(path);
    EXPECT_THAT(::testing::internal::GetCapturedStdout(), Not(HasSubstr("WARN")));
    // Loading and saving again writes the same bytes and prints no warning.
    EXPECT_EQ(testing::read_file(path), text);
    EXPECT_FALSE(!velmor::testing::kept_copies(path).empty());
}

// One episode whose file is within the cap compact but not indented (as one
// with millions of entity ids is at 64 MiB): it loads, and what is recorded
// afterwards is saved with it and there after the next start.
TEST_F(EpisodeHistoryTest, AnEpisodeTooLargeIndentedIsWrittenCompactAndLaterOnesStillSave) {
    // The cap is 64 KiB, 65536 bytes.
    constexpr std::uint64_t kCap = 64 << 10;
    Episode wide;
    wide.id = 1;
    wide.title = "wide";
    // 6000 seven-digit ids make a record that fits the cap compact but not indented; the two
    // assertions below confirm both sides.
    for (std::uint64_t i = 0; i < 6000; ++i) wide.entity_ids.push_back(1'000'000 + i);
    write("[" + episode_to_history_json(wide).dump() + "]");
    ASSERT_LT(testing::read_file(path).size(), kCap);
    ASSERT_GT(json::array({episode_to_history_json(wide)}).dump(2).size(), kCap);

    MemoryEngine small(bus, "", clock, kCap);
    ::testing::internal::CaptureStdout();
    small.load_episodes(path);
    small.create_episode("after", "recorded later");
    // The save fits under the cap with no warning, although an indented file with this record
    // would not.
    small.save_episodes(path);
    const std::string log = ::testing::internal::GetCapturedStdout();
    EXPECT_THAT(log, HasSubstr("Loaded 1 episode history entries"));
    EXPECT_THAT(log, HasSubstr("Saved episode history to " + path));
    EXPECT_THAT(log, Not(HasSubstr("WARN")));
    EXPECT_THAT(log, Not(HasSubstr("ERROR")));

    MemoryEngine restarted(bus, "", clock, kCap);
    ::testing::internal::CaptureStdout();
    restarted.load_episodes(path);
    EXPECT_THAT(::testing::internal::GetCapturedStdout(), HasSubstr("Loaded 2 episode history entries"));
    ASSERT_TRUE(restarted.get_episode(2));
    EXPECT_EQ(restarted.get_episode(2)->title, "after");
    EXPECT_EQ(restarted.get_episode(1)->entity_ids, wide.entity_ids);
}

// A record the writer could not write back within the cap is not taken
// silently: a compact file of floats written short ("0.1") grows when
// written back with the digits of their widening (0.10000000149011612), so
// the oldest are left out, said so, and the file kept aside.
TEST_F(EpisodeHistoryTest, EntriesThatWouldNotFitWrittenBackAreLeftOutSaidAndKeptAside) {
    // The cap is 8 KiB, 8192 bytes.
    constexpr std::uint64_t kCap = 8 << 10;
    std::string original = "[";
    std::size_t n = 0;
    // Elements are added until the next one, plus 2 bytes for a comma and the closing bracket,
    // would pass the cap; n ends as the count that fits.
    for (;; ++n) {
        std::string element = episode_history_element(n + 1, "similarity_score", "0.1");
        const std::string half = "\"severity\":0.5";
        // Both severity and similarity_score are written short as 0.1. Written back as
        // 0.10000000149011612, each grows, so the whole file no longer fits.
        element.replace(element.find(half), half.size(), "\"severity\":0.1");
        if (original.size() + element.size() + 2 > kCap) break;
        if (n) original += ",";
        original += element;
    }
    original += "]";
    write(original);
    MemoryEngine small(bus, "", clock, kCap);
    ::testing::internal::CaptureStdout();
    small.load_episodes(path);
    const std::string log = ::testing::internal::GetCapturedStdout();
    ASSERT_THAT(log, HasSubstr("[WARN] [MemoryEngine] Left out the "));
    // The count is read from the log, just after the 13 characters of "Left out the ".
    const std::size_t left_out = std::stoul(log.substr(log.find("Left out the ") + 13));
    EXPECT_THAT(log, HasSubstr("Left out the " + std::to_string(left_out) + " oldest of " + std::to_string(n) +
                               " episode history entries of " + path +
                               ": written back with the newer ones they would make it larger than 8 KiB"));
    EXPECT_THAT(log, HasSubstr("Loaded " + std::to_string(n - left_out) + " episode history entries"));
    ASSERT_GT(left_out, 0u);
    // Entries left out are missing from the table as well: the oldest, ids 1 through left_out, are
    // gone.
    EXPECT_FALSE(small.get_episode(left_out)) << "left out of the table too";
    ASSERT_TRUE(small.get_episode(left_out + 1));

    ::testing::internal::CaptureStdout();
    small.save_episodes(path);
    const std::string saved = ::testing::internal::GetCapturedStdout();
    EXPECT_THAT(saved, HasSubstr("[WARN] [MemoryEngine] Unusable episode history kept as " + velmor::testing::only_copy(path)));
    // The load already dropped enough entries, so the save drops none.
    EXPECT_THAT(saved, Not(HasSubstr("Left the")));
    EXPECT_EQ(testing::read_file(velmor::testing::only_copy(path)), original);
    // No more left out than needed.
    EXPECT_GT(testing::read_file(path).size() + 1 + episode_to_history_json(*small.get_episode(left_out + 1)).dump().size(),
              kCap);
    MemoryEngine restarted(bus, "", clock, kCap);
    ::testing::internal::CaptureStdout();
    restarted.load_episodes(path);
    const std::string reload = ::testing::internal::GetCapturedStdout();
    EXPECT_THAT(reload, HasSubstr("Loaded " + std::to_string(n - left_out) + " episode history entries"));
    EXPECT_THAT(reload, Not(HasSubstr("WARN")));
}

// The size the reader counts for an entry is the length the writer gives it.
TEST(EpisodeWrittenBytes, IsTheCompactRecordsLength) {
    std::vector<Episode> cases(6);
    // Ids of 1, 2, 3 and 20 digits test the digit counting.
    cases[1].id = 18446744073709551615ULL;
    cases[1].entity_ids = {0, 9, 10, 99, 100, 18446744073709551615ULL};
    cases[1].belief_ids = {7};
    cases[1].similar_episode_ids = {1, 2};
    // Quotes, a backslash and control characters are written as escapes, so they grow when
    // written.
    cases[2].title = "caf\xC3\xA9 \"q\" \\ \n\t\x01\x7F";
    cases[2].causal_chain = {"", "a \xE2\x86\x92 b"};
    // Invalid bytes count as the three-byte U+FFFD that replaces them.
    cases[3].description = "bad \xFF\xC3 bytes";
    cases[3].lessons_learned = {"\xC3"};
    cases[4].severity = std::numeric_limits<float>::quiet_NaN();
    cases[4].similarity_score = 0.1f;
    // INT_MIN is written as an expression because the literal 2147483648 does not fit in an int.
    cases[4].status = -2147483647 - 1;
    // The smallest normal float, negated, and a value near the float maximum test the longest
    // number forms.
    cases[5].severity = -1.17549435e-38f;
    cases[5].similarity_score = 3.4e38f;
    cases[5].relationship_ids.assign(1000, 12345);
    cases[5].investigation_ids = {1, 22, 333};
    for (const Episode& e : cases) {
        // The reader's count must equal the compact dump made with the replace error handler, the
        // form the writer produces.
        EXPECT_EQ(episode_written_bytes(e),
                  episode_to_history_json(e).dump(-1, ' ', false, json::error_handler_t::replace).size());
    }
}

TEST_F(EpisodeHistoryTest, PathsAndLibraryMessagesReachTheLogEscaped) {
    // The path contains a real newline.
    path = dir.file("odd\nname.json");
    std::ofstream(path) << "[]";
    std::string log = load();
    // The newline appears in the log as the two characters \n.
    EXPECT_THAT(log, HasSubstr("Loaded 0 episode history entries from " + dir.file("odd\\nname.json")));
    EXPECT_THAT(log, Not(HasSubstr("odd\nname")));
    log = save();
    EXPECT_THAT(log, HasSubstr("Saved episode history to " + dir.file("odd\\nname.json")));

    // The temporary ofstream truncates the file and writes the new text before the load.
    std::ofstream(path) << "[\"a\xFF\"]";
    log = load();
    EXPECT_THAT(log, HasSubstr("ill-formed UTF-8"));
    // The raw 0xFF byte never reaches the log.
    EXPECT_THAT(log, Not(HasSubstr("\xFF")));
}

TEST_F(EpisodeHistoryTest, PersistPathDrivesSaveAndLoadToDisk) {
    // Without a persist path both do nothing.
    engine.create_episode("a", "b");
    ::testing::internal::CaptureStdout();
    engine.save_to_disk();
    engine.load_from_disk();
    // With no persist path set, neither call prints anything.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");

    engine.set_persist_path(path);
    ::testing::internal::CaptureStdout();
    engine.save_to_disk();
    EXPECT_THAT(::testing::internal::GetCapturedStdout(), HasSubstr("Saved episode history to " + path));
    MemoryEngine other(bus, "", clock);
    // A second engine loads, through the same persist path, what the first one saved.
    other.set_persist_path(path);
    ::testing::internal::CaptureStdout();
    other.load_from_disk();
    EXPECT_THAT(::testing::internal::GetCapturedStdout(), HasSubstr("Loaded 1 episode history entries"));
    EXPECT_EQ(other.get_episode(1)->title, "a");
}

}  // namespace
}  // namespace velmor::memory
