// The learning file: its exact eight lines, the key scanner, and every
// hostile thing that may sit at its path: start-up stays quick, bad keys take
// their defaults with a WARN, a bad regular file is kept aside once, and no
// nan is ever written.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cfloat>
#include <chrono>
#include <limits>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "reasoning/learning_file.h"
#include "reasoning/learning_fixture.h"

#include "support/kept_copies.h"

namespace velmor::learning {
namespace {

using testing::feedback;
using testing::scorer_now;
using velmor::testing::read_file;
using namespace std::string_literals;

// Floats are printed with six significant digits, switching to exponents as %g does (1.23457e+07,
// 1e-07); the count is printed in full up to the largest 64-bit value.
TEST(LearningFileFormat, WritesEightLinesInShortestForm) {
    EXPECT_EQ(format_learning_file(ScorerWeights{}, 0),
              "{\n  \"weights\": {\n    \"w1_temporal\": 0.4,\n    \"w2_hold\": 0.35,\n"
              "    \"w3_resource\": 0.25,\n    \"lambda\": 0.1\n  },\n  \"feedback_count\": 0\n}\n");
    const std::string third = format_learning_file({1.0f / 3, 1e-7f, 0, 12345678}, 18446744073709551615ULL);
    EXPECT_NE(third.find("\"w1_temporal\": 0.333333,"), std::string::npos);
    EXPECT_NE(third.find("\"w2_hold\": 1e-07,"), std::string::npos);
    EXPECT_NE(third.find("\"w3_resource\": 0,"), std::string::npos);
    EXPECT_NE(third.find("\"lambda\": 1.23457e+07\n"), std::string::npos);
    EXPECT_NE(third.find("\"feedback_count\": 18446744073709551615\n"), std::string::npos);
}

// A quoted key that is not followed by a colon is passed over and the search goes on, so "lambda"
// as a value is skipped; the first key with a colon decides, text after the number is ignored, and
// a quoted value, nan, inf, a negative value, or a value that overflows or rounds to zero is
// refused.
TEST(LearningFileScanner, ReadsTheNumberAfterTheFirstQuotedKey) {
    struct Case {
        const char* text;
        bool readable;
        float value;
    };
    const Case cases[] = {
        {R"({"lambda": 0.5})", true, 0.5f},
        {R"("lambda"   :   2.5e-1 trailing junk)", true, 0.25f},
        {"\"lambda\"\n:\n 7", true, 7.0f},
        {R"({"lambda": 1, "lambda": 2})", true, 1.0f},
        {R"({"x": "lambda", "lambda": 3})", true, 3.0f},  // unquoted-looking text is not the key
        {R"({lambda: 1})", false, 0},
        {R"({"lambda" 1})", false, 0},
        {R"({"lambda": })", false, 0},
        {R"({"lambda": "0.5"})", false, 0},
        {R"({"lambda": nan})", false, 0},
        {R"({"lambda": inf})", false, 0},
        {R"({"lambda": -1})", false, 0},
        {R"({"lambda": 1e999})", false, 0},
        {R"({"lambda": -1e999})", false, 0},
        {R"({"lambda": 1e-999})", false, 0},
        // Below the normal range but not below the float's: strtof marks
        // them, and still gives them back as they are.
        {R"({"lambda": 1.17549e-38})", true, 1.17549e-38f},
        {R"({"lambda": 1.4013e-45})", true, 1.4013e-45f},
        {R"({"lambda": 1e-46})", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The 42 shows that a refused value leaves the output untouched.
        float v = 42.0f;
        EXPECT_EQ(scan_learning_value(c.text, "lambda", v), c.readable);
        EXPECT_FLOAT_EQ(v, c.readable ? c.value : 42.0f);
    }
}

class LearningFileLoadTest : public testing::LearningFixture {
protected:
    struct Outcome {
        std::string log;
        double start_seconds = 0;
    };
    // Captures stdout only around start() and times it, so the log and the duration belong to
    // loading alone.
    Outcome start_and_stop(LearningEngine& engine) {
        Outcome out;
        ::testing::internal::CaptureStdout();
        const auto t0 = std::chrono::steady_clock::now();
        engine.start();
        out.start_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        out.log = ::testing::internal::GetCapturedStdout();
        return out;
    }
};

// Each key that can't be read takes its own default, with one WARN naming the path and every key
// that failed; keys that could be read keep their values, as lambda 0.2 does beside a nan w1.
TEST_F(LearningFileLoadTest, ReadableFilesLoadAsWrittenAndNormalised) {
    struct Case {
        const char* name;
        std::optional<std::string> text;  // none: no file
        ScorerWeights expect;
        const char* line;
        const char* unreadable;  // null: no WARN, nothing kept aside
    };
    const Case cases[] = {
        {"no file", std::nullopt, {0.4f, 0.35f, 0.25f, 0.1f}, "No existing learning file, starting fresh", nullptr},
        {"2, 1, 1", R"({"weights": {"w1_temporal": 2, "w2_hold": 1, "w3_resource": 1, "lambda": 0.3}})",
         {0.5f, 0.25f, 0.25f, 0.3f}, "Loaded weights from ", nullptr},
        {"zeros stay zeros", R"({"w1_temporal": 0, "w2_hold": 0, "w3_resource": 0, "lambda": 0})",
         {0, 0, 0, 0}, "Loaded weights from ", nullptr},
        {"empty", "", {0.4f, 0.35f, 0.25f, 0.1f}, "Loaded weights from ",
         "w1_temporal, w2_hold, w3_resource, lambda"},
        {"unrelated", R"({"hello": [1, 2, 3]})", {0.4f, 0.35f, 0.25f, 0.1f}, "Loaded weights from ",
         "w1_temporal, w2_hold, w3_resource, lambda"},
        {"one key missing", R"({"w1_temporal": 0.4, "w2_hold": 0.35, "w3_resource": 0.25})",
         {0.4f, 0.35f, 0.25f, 0.1f}, "Loaded weights from ", "lambda"},
        {"nan, inf, -1, 1e999", R"({"w1_temporal": nan, "w2_hold": inf, "w3_resource": -1, "lambda": 1e999})",
         {0.4f, 0.35f, 0.25f, 0.1f}, "Loaded weights from ", "w1_temporal, w2_hold, w3_resource, lambda"},
        {"one nan among good values", R"({"w1_temporal": nan, "w2_hold": 0.35, "w3_resource": 0.25, "lambda": 0.2})",
         {0.4f, 0.35f, 0.25f, 0.2f}, "Loaded weights from ", "w1_temporal"},
        {"binary", "\x7f" "ELF\x02\x01\x01\0\0\0\"w1_temporal\"\0:\xff\xfe"s, {0.4f, 0.35f, 0.25f, 0.1f},
         "Loaded weights from ", "w1_temporal, w2_hold, w3_resource, lambda"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the file and any copy left by the previous case, so the kept-copy checks see only
        // this case.
        std::filesystem::remove(path);
        for (const auto& kept : velmor::testing::kept_copies(path)) std::filesystem::remove_all(kept);
        const std::string original = c.text.value_or("");
        if (c.text) dir.write("learning.json", original);
        // Values of 9 that the engine must overwrite, so that a scorer left untouched by start()
        // would fail.
        query::Scorer::set_weights(9, 9, 9, 9);
        LearningEngine engine(bus, path);
        const Outcome out = start_and_stop(engine);
        EXPECT_NE(out.log.find(c.line), std::string::npos) << out.log;
        EXPECT_WEIGHTS_NEAR(engine.get_weights(), c.expect.w1_temporal, c.expect.w2_hold, c.expect.w3_resource,
                            c.expect.lambda);
        EXPECT_WEIGHTS_NEAR(scorer_now(), c.expect.w1_temporal, c.expect.w2_hold, c.expect.w3_resource,
                            c.expect.lambda);
        if (c.unreadable == nullptr) {
            EXPECT_EQ(out.log.find("WARN"), std::string::npos) << out.log;
        } else {
            EXPECT_NE(out.log.find("WARN"), std::string::npos) << out.log;
            EXPECT_NE(out.log.find(path), std::string::npos) << out.log;
            EXPECT_NE(out.log.find(c.unreadable), std::string::npos) << out.log;
        }

        // The first save keeps a file with unreadable values aside, once.
        ::testing::internal::CaptureStdout();
        engine.add_feedback(feedback(FeedbackVerdict::CORRECT));
        engine.add_feedback(feedback(FeedbackVerdict::CORRECT));
        const std::string save_log = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(!velmor::testing::kept_copies(path).empty(), c.unreadable != nullptr);
        if (c.unreadable != nullptr) {
            EXPECT_EQ(read_file(velmor::testing::only_copy(path)), original);
            EXPECT_NE(save_log.find("kept as " + velmor::testing::only_copy(path)), std::string::npos) << save_log;
        }
        engine.stop();
        const std::string written = read_file(path);
        // The file is rewritten from what the engine holds, with a count of 2, and never with a
        // nan or inf.
        EXPECT_EQ(written, format_learning_file(engine.get_weights(), 2));
        EXPECT_EQ(written.find("nan"), std::string::npos);
        EXPECT_EQ(written.find("inf"), std::string::npos);
    }
}

// Each object is refused before any read: opening a FIFO for reading would block until a writer
// appeared, and the sparse file would be 2 GiB of reading; either would break the one-second
// limit.
TEST_F(LearningFileLoadTest, HostileThingsAtThePathAreNotReadAndStartUpStaysQuick) {
    const std::string good = R"({"w1_temporal": 2, "w2_hold": 1, "w3_resource": 1, "lambda": 0.3})";
    struct Case {
        const char* name;
        std::function<void()> plant;
        const char* refusal;
        bool kept_aside;  // a regular file is moved to .bad; a link, FIFO or folder never is
        bool saves;       // a folder in the way makes every save fail
    };
    const Case cases[] = {
        {"FIFO", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, "is not a regular file", false, true},
        {"symbolic link to a good file",
         [&] {
             dir.write("elsewhere.json", good);
             std::filesystem::create_symlink(dir.file("elsewhere.json"), path);
         },
         "is a symbolic link", false, true},
        {"folder", [&] { std::filesystem::create_directory(path); }, "is not a regular file", false, false},
        {"2 GB sparse file",
         [&] {
             dir.write("learning.json", good);
             std::filesystem::resize_file(path, 2ULL << 30);
         },
         "is larger than 1 MiB", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // remove_all because the folder case leaves a directory at the path.
        std::filesystem::remove_all(path);
        for (const auto& kept : velmor::testing::kept_copies(path)) std::filesystem::remove_all(kept);
        c.plant();
        query::Scorer::set_weights(9, 9, 9, 9);
        LearningEngine engine(bus, path);
        const Outcome out = start_and_stop(engine);
        EXPECT_LT(out.start_seconds, 1.0);
        EXPECT_NE(out.log.find("WARN"), std::string::npos) << out.log;
        EXPECT_NE(out.log.find(path + " " + c.refusal), std::string::npos) << out.log;
        EXPECT_NE(out.log.find("No existing learning file, starting fresh"), std::string::npos) << out.log;
        EXPECT_WEIGHTS_NEAR(scorer_now(), 0.4f, 0.35f, 0.25f, 0.1f);

        ::testing::internal::CaptureStdout();
        // Stop saves the defaults: only the oversized regular file is moved aside, with its size
        // intact; the link is replaced by a regular file, and the folder makes the write fail with
        // a logged error.
        engine.stop();
        const std::string stop_log = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(!velmor::testing::kept_copies(path).empty(), c.kept_aside);
        if (c.kept_aside) {
            EXPECT_EQ(std::filesystem::file_size(velmor::testing::only_copy(path)), 2ULL << 30);
        }
        if (c.saves) {
            EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(path)));
            EXPECT_EQ(read_file(path), format_learning_file(ScorerWeights{}, 0));
        } else {
            EXPECT_TRUE(std::filesystem::is_directory(path));
            EXPECT_NE(stop_log.find("Failed to write learning file: " + path), std::string::npos) << stop_log;
        }
    }
    // Nothing was written through the link.
    EXPECT_EQ(read_file(dir.file("elsewhere.json")), good);
}

// Every weight the engine holds is written so that the next start reads it
// back: the file never takes its defaults or is kept aside for what its own
// writer wrote (the smallest floats were, as out of range).
TEST_F(LearningFileLoadTest, WhatTheWriterWritesTheNextStartReadsBack) {
    // Values at the edges of float: the smallest normal value, a subnormal value, the smallest
    // subnormal value, the largest finite value, all zeros, and a tiny lambda.
    const ScorerWeights cases[] = {
        {1.0f, 0.0f, 0.0f, FLT_MIN},
        {1.0f, 1e-40f, 0.0f, std::numeric_limits<float>::denorm_min()},
        {1.0f, 0.0f, 0.0f, FLT_MAX},
        {0.0f, 0.0f, 0.0f, 0.0f},
        {0.5f, 0.25f, 0.25f, 1e-30f},
    };
    for (const ScorerWeights& w : cases) {
        SCOPED_TRACE(format_learning_file(w, 0));
        std::filesystem::remove(path);
        for (const auto& kept : velmor::testing::kept_copies(path)) std::filesystem::remove_all(kept);
        {
            LearningEngine writer(bus, path);
            ::testing::internal::CaptureStdout();
            // set_weights saves at once, so the file exists when the writer goes out of scope.
            writer.set_weights(w);
            ::testing::internal::GetCapturedStdout();
        }
        const std::string text = read_file(path);
        LearningEngine reader(bus, path);
        const Outcome out = start_and_stop(reader);
        EXPECT_EQ(out.log.find("WARN"), std::string::npos) << out.log;
        ::testing::internal::CaptureStdout();
        reader.stop();
        ::testing::internal::GetCapturedStdout();
        // A clean read keeps nothing aside, and the save at stop writes the same bytes again.
        EXPECT_FALSE(!velmor::testing::kept_copies(path).empty());
        // Read back as written, and written again the same.
        EXPECT_EQ(read_file(path), text);
    }
}

}  // namespace
}  // namespace velmor::learning
