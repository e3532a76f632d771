// How an investigation reads the text of a question: plain substring search on
// the lower-cased text, no tokenising, so "lag" is found inside "flag".
#pragma once

#include <string>
#include <vector>

namespace velmor::intelligence {

struct QuestionAnalysis {
    std::string target_app;  // first application name (list order) in the question; empty when none
    bool about_changes = false;
    bool about_slowness = false;
    bool about_memory = false;
    bool about_cpu = false;
    bool about_overview = false;
};

// The 15 keywords whose graph entities a question can name, in list order.
const std::vector<std::string>& investigation_query_keywords();
// The 22 application names (the keywords, then seven more), in list order.
const std::vector<std::string>& investigation_application_names();

// The analysis of an already lower-cased question.
QuestionAnalysis analyze_question(const std::string& lowered_question);

}  // namespace velmor::intelligence
