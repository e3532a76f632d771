#include "briefing/recall_query.h"

// Placeholder until the parser lands.
namespace velmor::briefing {
RecallQuery parse_recall_query(const std::string&, std::uint64_t) { return {}; }
std::vector<std::string> split_tokens(const std::string&) { return {}; }
std::string strip_punct(const std::string& text) { return text; }
int weekday_index(const std::string&) { return -1; }
bool parse_time_token(const std::string&, std::uint64_t&, std::uint64_t&, bool&, bool&) { return false; }
bool is_recall_stopword(const std::string&) { return false; }
}  // namespace velmor::briefing
