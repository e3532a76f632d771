/*
 * Checks the process-wide Logger by capturing what it prints to stdout and stderr: level
 * filtering, the text and JSON line shapes, timestamps, and the log file's append, permission,
 * refusal, rollover and length-cut rules. Every test changes global Logger settings, and the
 * fixture's TearDown sets file logging, path, format and level back to the values the other tests
 * start from. File tests log into a temporary directory and read the file back afterwards.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <filesystem>
#include <regex>

#include "logging/logging.h"
#include "support/temp_dir.h"
#include "util/json_escape.h"

namespace velmor {
namespace {

class LoggerTest : public ::testing::Test {
protected:
    // Logger settings outlive a test, so each test's changes are undone here; without this a later
    // test could inherit JSON output, a raised level or a file in a removed directory.
    void TearDown() override {
        Logger::enable_file_logging(false);
        Logger::set_log_file("");
        Logger::set_json_format(false);
        Logger::set_min_level(LogLevel::INFO);
    }
    // Returns only what went to stdout while f ran; what the logger writes to its file is not in
    // the result.
    static std::string capture(const std::function<void()>& f) {
        ::testing::internal::CaptureStdout();
        f();
        return ::testing::internal::GetCapturedStdout();
    }
};

TEST_F(LoggerTest, FiltersByLevelAndFormatsTextLines) {
    // With the minimum at WARN, INFO is dropped and ERROR passes; the regex fixes the whole text
    // line: timestamp with three-digit milliseconds, level, component, message and one newline.
    Logger::set_min_level(LogLevel::WARN);
    EXPECT_EQ(capture([] { Logger::log(LogLevel::INFO, "Wal", "x"); }), "");
    std::string out = capture([] { Logger::log(LogLevel::ERROR, "Wal", "x"); });
    EXPECT_TRUE(std::regex_match(out, std::regex(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[ERROR\] \[Wal\] x\n)")))
        << out;
    // Out-of-range levels never write.
    Logger::set_min_level(LogLevel::DEBUG);
    // Casts to values outside the enum are dropped even at the lowest minimum level, so an unknown
    // level never reaches the formatter.
    EXPECT_EQ(capture([] { Logger::log(static_cast<LogLevel>(4), "Wal", "x"); }), "");
    EXPECT_EQ(capture([] { Logger::log(static_cast<LogLevel>(-1), "Wal", "x"); }), "");
}

// The short forms print the level then the message with no component bracket; debug stays hidden
// because TearDown leaves the minimum at INFO.
TEST_F(LoggerTest, ShortFormsHaveNoComponent) {
    std::string out = capture([] { Logger::info("banner"); });
    EXPECT_NE(out.find("] [INFO] banner\n"), std::string::npos) << out;
    EXPECT_EQ(capture([] { Logger::debug("hidden"); }), "");
}

TEST_F(LoggerTest, JsonLinesParseBackToTheSameText) {
    Logger::set_json_format(true);
    // The message holds quotes, a backslash, a newline and the invalid byte 0xFF; the line must
    // still be one JSON object on one line, so the embedded newline has to be escaped.
    std::string out = capture([] { Logger::log(LogLevel::WARN, "Config", "say \"hi\" \\ now\nbad\xff"); });
    ASSERT_EQ(out.back(), '\n');
    ASSERT_EQ(out.find('\n'), out.size() - 1);
    auto j = nlohmann::json::parse(out);
    EXPECT_EQ(out.rfind("{\"timestamp\":\"", 0), 0u);
    EXPECT_NE(out.find("\",\"level\":\"WARN\",\"message\":\""), std::string::npos);
    // The parsed message carries the component prefix, and the 0xFF byte comes back as U+FFFD,
    // encoded EF BF BD.
    EXPECT_EQ(j["message"], "[Config] say \"hi\" \\ now\nbad\xEF\xBF\xBD");
}

TEST_F(LoggerTest, TimestampAlwaysHasThreeDigitMilliseconds) {
    // Fifty stamps make it likely that one falls on a millisecond value below 100, which catches
    // missing zero padding.
    for (int i = 0; i < 50; ++i) {
        std::string ts = Logger::get_timestamp();
        ASSERT_TRUE(std::regex_match(ts, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3})"))) << ts;
    }
}

TEST_F(LoggerTest, FileLoggingAppendsAndReportsOpenFailure) {
    velmor::testing::TempDir dir;
    std::string path = dir.write("velmor.log", "earlier\n");
    Logger::set_log_file(path);
    Logger::enable_file_logging(true);
    capture([] { Logger::log(LogLevel::INFO, "Daemon", "one"); });
    // A second enable reopens the same path; the "earlier" line checked below shows neither open
    // truncated the file.
    Logger::enable_file_logging(true);  // reopening keeps appending
    capture([] { Logger::log(LogLevel::INFO, "Daemon", "two"); });

    // A new path takes effect only at the next enable.
    Logger::set_log_file(dir.file("other.log"));
    // "three" still lands in the first file, because set_log_file alone does not reopen.
    capture([] { Logger::log(LogLevel::INFO, "Daemon", "three"); });
    std::string content = velmor::testing::read_file(path);
    EXPECT_EQ(content.rfind("earlier\n", 0), 0u);
    EXPECT_NE(content.find("[Daemon] one"), std::string::npos);
    EXPECT_NE(content.find("[Daemon] two"), std::string::npos);
    EXPECT_NE(content.find("[Daemon] three"), std::string::npos);

    std::string missing = dir.file("no/such/dir/x.log");
    Logger::set_log_file(missing);
    ::testing::internal::CaptureStderr();
    // A missing directory makes the open fail; the failure is one stderr line, and console logging
    // goes on.
    Logger::enable_file_logging(true);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[Logger] Failed to open log file: " + missing + "\n");
    EXPECT_NE(capture([] { Logger::log(LogLevel::INFO, "Daemon", "still"); }).find("still"), std::string::npos);
}

// lstat reports a link itself rather than its target; the mask keeps only permission bits, and a
// failed lstat gives 0 so a missing file never matches 0600.
mode_t mode_of(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The log names processes, files and agents: private from its first byte,
// whatever the umask, and narrowed when an older log was left wider.
TEST_F(LoggerTest, LogFileIsPrivate) {
    velmor::testing::TempDir dir;
    // With a zero umask a file created with default permissions would come out world-readable, so
    // 0600 here shows the logger sets the mode itself; the umask is restored right after the open.
    const mode_t old_umask = ::umask(0);
    const std::string fresh = dir.file("fresh.log");
    Logger::set_log_file(fresh);
    Logger::enable_file_logging(true);
    ::umask(old_umask);
    capture([] { Logger::log(LogLevel::INFO, "Daemon", "one"); });
    EXPECT_EQ(mode_of(fresh), 0600u);

    const std::string wide = dir.write("wide.log", "earlier\n");
    ::chmod(wide.c_str(), 0644);
    Logger::set_log_file(wide);
    // An existing 0644 log is narrowed to 0600 when opened, and its contents are kept.
    Logger::enable_file_logging(true);
    EXPECT_EQ(mode_of(wide), 0600u);
    EXPECT_EQ(velmor::testing::read_file(wide), "earlier\n");
}

// A link or a FIFO where the log should be is refused: nothing written through
// the link, no start-up held by a FIFO without a reader.
TEST_F(LoggerTest, LinkOrFifoInPlaceOfTheLogIsRefused) {
    velmor::testing::TempDir dir;
    const std::string target = dir.write("target", "untouched\n");
    const std::string link = dir.file("link.log");
    std::filesystem::create_symlink(target, link);
    const std::string fifo = dir.file("fifo.log");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& path : {link, fifo}) {
        SCOPED_TRACE(path);
        Logger::set_log_file(path);
        ::testing::internal::CaptureStderr();
        Logger::enable_file_logging(true);
        // The link and the FIFO are refused with the same stderr line as a missing directory; the
        // target staying "untouched" shows nothing was written through the link.
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[Logger] Failed to open log file: " + path + "\n");
        capture([] { Logger::log(LogLevel::INFO, "Daemon", "line"); });
    }
    EXPECT_EQ(velmor::testing::read_file(target), "untouched\n");
}

// At 10 MiB the log rolls over to one ".1"; the next roll replaces it.
TEST_F(LoggerTest, LogRollsOverAtTenMebibytesToOneOlderFile) {
    velmor::testing::TempDir dir;
    const std::string path = dir.file("velmor.log");
    const std::string older = path + ".1";
    // 10 MiB is 10,485,760 bytes.
    const std::uint64_t limit = 10ULL * 1024 * 1024;
    // A log just short of the limit, as a long run leaves it.
    dir.write("velmor.log", std::string(limit - 100, 'a'));
    Logger::set_log_file(path);
    Logger::enable_file_logging(true);

    const std::string short_line(40, 's');  // fits: the file reaches limit - 100 + 40 + stamp
    capture([&] { Logger::log(LogLevel::INFO, "T", short_line); });
    EXPECT_FALSE(std::filesystem::exists(older));
    const std::uint64_t before = std::filesystem::file_size(path);
    EXPECT_LE(before, limit);

    // The 200-byte line would take the file past the limit, so the file is moved to ".1" first:
    // ".1" has exactly the earlier size, the new file has no 'a' and is again 0600.
    capture([] { Logger::log(LogLevel::INFO, "T", std::string(200, 'n')); });
    ASSERT_TRUE(std::filesystem::exists(older));
    EXPECT_EQ(std::filesystem::file_size(older), before);
    const std::string current = velmor::testing::read_file(path);
    EXPECT_EQ(current.find('a'), std::string::npos);
    EXPECT_NE(current.find(std::string(200, 'n')), std::string::npos);
    EXPECT_EQ(mode_of(path), 0600u);

    // A second roll keeps only the newest older file.
    Logger::enable_file_logging(false);
    // File logging is off while the file is rewritten at exactly the limit; after re-enabling, the
    // first line rolls it over, replacing the old ".1", and no ".2" appears.
    dir.write("velmor.log", std::string(limit, 'b'));
    Logger::enable_file_logging(true);
    capture([] { Logger::log(LogLevel::INFO, "T", "after"); });
    EXPECT_EQ(std::filesystem::file_size(older), limit);
    EXPECT_EQ(velmor::testing::read_file(older), std::string(limit, 'b'));
    EXPECT_NE(velmor::testing::read_file(path).find("[T] after"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(path + ".2"));
}

// A caller that quotes a huge value without log_safe still makes one short
// line, on the console and in the file alike, cut between characters (UTF-8
// in the text form, escapes in the JSON form) and ending in the cut mark.
TEST_F(LoggerTest, AHugeTextIsCutBetweenCharactersInBothForms) {
    velmor::testing::TempDir dir;
    Logger::set_log_file(dir.file("velmor.log"));
    Logger::enable_file_logging(true);
    const std::size_t bound = Logger::kMaxTextBytes;
    // Keeps what follows "] [INFO] " (9 characters), that is "[Tx] " and the message.
    const auto text_of = [](const std::string& line) { return line.substr(line.find("] [INFO] ") + 9); };

    std::string euros;
    for (int i = 0; i < 100'000; ++i) euros += "\xE2\x82\xAC";  // three bytes each
    const std::string whole = "[Tx] " + euros;                    // the bound falls inside a character
    ASSERT_NE((bound - 5) % 3, 0u);
    std::string out = capture([&] { Logger::log(LogLevel::INFO, "Tx", euros); });
    // The cut backs up to the last whole character: if the bound were 4096, 4091 bytes after "[Tx]
    // " hold 1363 euros (4089 bytes), so 4094 bytes are kept, and then comes the cut mark built
    // from the full length.
    EXPECT_EQ(text_of(out), whole.substr(0, 5 + (bound - 5) / 3 * 3) + util::log_cut_mark(whole.size()) + "\n");

    const std::string fits(bound - 5, 'f');
    out = capture([&] { Logger::log(LogLevel::INFO, "Tx", fits); });
    // A message that, with its prefix, is exactly the bound is written whole: the bound is
    // inclusive.
    EXPECT_EQ(text_of(out), "[Tx] " + fits + "\n");

    Logger::set_json_format(true);
    const std::string controls(10'000, '\x01');  // six bytes each once escaped
    out = capture([&] { Logger::log(LogLevel::INFO, "Tx", controls); });
    ASSERT_EQ(out.find('\n'), out.size() - 1) << out.substr(0, 200);
    const auto line = nlohmann::json::parse(out);
    // The JSON form counts escaped bytes: each \x01 becomes a six-byte escape, so (bound - 5) / 6
    // controls fit, and the cut mark gives the unescaped length 5 + 10,000.
    EXPECT_EQ(line["message"], "[Tx] " + std::string((bound - 5) / 6, '\x01') + util::log_cut_mark(5 + controls.size()));

    Logger::enable_file_logging(false);
    const std::string file = velmor::testing::read_file(dir.file("velmor.log"));
    std::size_t lines = 0;
    for (std::size_t pos = 0, end; pos < file.size(); pos = end + 1, ++lines) {
        end = file.find('\n', pos);
        ASSERT_NE(end, std::string::npos);
        // The file got the same three lines as the console; each is allowed 100 bytes beyond the
        // bound for the timestamp, level and JSON keys.
        EXPECT_LE(end - pos, bound + 100) << lines;
    }
    EXPECT_EQ(lines, 3u);
    EXPECT_NE(file.find(util::log_cut_mark(whole.size()) + "\n"), std::string::npos);
}

TEST_F(LoggerTest, LevelNames) {
    // An unknown level value is named "UNKNOWN"; parsing is case-sensitive, so "warn" is not
    // recognised and gives INFO.
    EXPECT_STREQ(Logger::level_to_string(static_cast<LogLevel>(9)), "UNKNOWN");
    EXPECT_EQ(Logger::level_from_string("WARN"), LogLevel::WARN);
    EXPECT_EQ(Logger::level_from_string("warn"), LogLevel::INFO);
}

}  // namespace
}  // namespace velmor
