#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <regex>

#include "logging/logging.h"
#include "support/temp_dir.h"

namespace velmor {
namespace {

class LoggerTest : public ::testing::Test {
protected:
    void TearDown() override {
        Logger::enable_file_logging(false);
        Logger::set_log_file("");
        Logger::set_json_format(false);
        Logger::set_min_level(LogLevel::INFO);
    }
    static std::string capture(const std::function<void()>& f) {
        ::testing::internal::CaptureStdout();
        f();
        return ::testing::internal::GetCapturedStdout();
    }
};

TEST_F(LoggerTest, FiltersByLevelAndFormatsTextLines) {
    Logger::set_min_level(LogLevel::WARN);
    EXPECT_EQ(capture([] { Logger::log(LogLevel::INFO, "Wal", "x"); }), "");
    std::string out = capture([] { Logger::log(LogLevel::ERROR, "Wal", "x"); });
    EXPECT_TRUE(std::regex_match(out, std::regex(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] \[ERROR\] \[Wal\] x\n)")))
        << out;
    // Out-of-range levels never write.
    Logger::set_min_level(LogLevel::DEBUG);
    EXPECT_EQ(capture([] { Logger::log(static_cast<LogLevel>(4), "Wal", "x"); }), "");
    EXPECT_EQ(capture([] { Logger::log(static_cast<LogLevel>(-1), "Wal", "x"); }), "");
}

TEST_F(LoggerTest, ShortFormsHaveNoComponent) {
    std::string out = capture([] { Logger::info("banner"); });
    EXPECT_NE(out.find("] [INFO] banner\n"), std::string::npos) << out;
    EXPECT_EQ(capture([] { Logger::debug("hidden"); }), "");
}

TEST_F(LoggerTest, JsonLinesParseBackToTheSameText) {
    Logger::set_json_format(true);
    std::string out = capture([] { Logger::log(LogLevel::WARN, "Config", "say \"hi\" \\ now\nbad\xff"); });
    ASSERT_EQ(out.back(), '\n');
    ASSERT_EQ(out.find('\n'), out.size() - 1);
    auto j = nlohmann::json::parse(out);
    EXPECT_EQ(out.rfind("{\"timestamp\":\"", 0), 0u);
    EXPECT_NE(out.find("\",\"level\":\"WARN\",\"message\":\""), std::string::npos);
    EXPECT_EQ(j["message"], "[Config] say \"hi\" \\ now\nbad\xEF\xBF\xBD");
}

TEST_F(LoggerTest, TimestampAlwaysHasThreeDigitMilliseconds) {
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
    Logger::enable_file_logging(true);  // reopening keeps appending
    capture([] { Logger::log(LogLevel::INFO, "Daemon", "two"); });

    // A new path takes effect only at the next enable.
    Logger::set_log_file(dir.file("other.log"));
    capture([] { Logger::log(LogLevel::INFO, "Daemon", "three"); });
    std::string content = velmor::testing::read_file(path);
    EXPECT_EQ(content.rfind("earlier\n", 0), 0u);
    EXPECT_NE(content.find("[Daemon] one"), std::string::npos);
    EXPECT_NE(content.find("[Daemon] two"), std::string::npos);
    EXPECT_NE(content.find("[Daemon] three"), std::string::npos);

    std::string missing = dir.file("no/such/dir/x.log");
    Logger::set_log_file(missing);
    ::testing::internal::CaptureStderr();
    Logger::enable_file_logging(true);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[Logger] Failed to open log file: " + missing + "\n");
    EXPECT_NE(capture([] { Logger::log(LogLevel::INFO, "Daemon", "still"); }).find("still"), std::string::npos);
}

TEST_F(LoggerTest, LevelNames) {
    EXPECT_STREQ(Logger::level_to_string(static_cast<LogLevel>(9)), "UNKNOWN");
    EXPECT_EQ(Logger::level_from_string("WARN"), LogLevel::WARN);
    EXPECT_EQ(Logger::level_from_string("warn"), LogLevel::INFO);
}

}  // namespace
}  // namespace velmor
