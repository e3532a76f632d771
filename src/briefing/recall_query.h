// Recall's reading of a plain-English question: a local-time window, an
// application or file filter and the words left to search for. Pure functions
// of the question and the time given; local days come from the C library.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velmor::briefing {

struct RecallQuery {
    std::uint64_t start_ms = 0;  // inclusive; 0 without a window
    std::uint64_t end_ms = 0;    // exclusive; a window exists exactly when not 0
    std::string app_filter;      // case as typed
    std::string file_filter;     // case as typed
    std::vector<std::string> terms;   // lower-cased, question order
    std::vector<std::string> tokens;  // as typed
};

RecallQuery parse_recall_query(const std::string& question, std::uint64_t now_ms);

// The word functions the parser shares with the routing tests.
std::vector<std::string> split_tokens(const std::string& text);
std::string strip_punct(const std::string& text);
// Sunday 0 .. Saturday 6, or -1.
int weekday_index(const std::string& word);
bool parse_time_token(const std::string& token, std::uint64_t& hour, std::uint64_t& minute, bool& am, bool& pm);
bool is_recall_stopword(const std::string& word);

}  // namespace velmor::briefing
