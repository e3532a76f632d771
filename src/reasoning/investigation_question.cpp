/*
 * Reads a lower-cased question by plain substring search. It takes the first application name in
 * list order as the target, and sets topic flags from fixed phrase lists. The application list is
 * the query keywords followed by seven extra names. Both lists are built once, on first use, and
 * returned by reference.
 */
#include "reasoning/investigation_question.h"

#include <initializer_list>

namespace velmor::intelligence {

namespace {

// Returns true at the first phrase found anywhere in the text; an empty phrase list gives false.
bool contains_any(const std::string& text, std::initializer_list<const char*> phrases) {
    for (const char* phrase : phrases) {
        if (text.find(phrase) != std::string::npos) return true;
    }
    return false;
}

}  // namespace

// Function-local statics: built once, thread-safely, on first use.
const std::vector<std::string>& investigation_query_keywords() {
    static const std::vector<std::string> keywords = {
        "chrome", "safari", "firefox", "vscode", "cursor", "xcode", "terminal", "slack",
        "discord", "docker", "ssh", "python", "node", "npm", "git",
    };
    return keywords;
}

const std::vector<std::string>& investigation_application_names() {
    // The keywords are copied in first, so they come before the extras; this is why "vscode" is
    // matched before "code".
    static const std::vector<std::string> names = [] {
        std::vector<std::string> all = investigation_query_keywords();
        for (const char* extra : {"opencode", "finder", "code", "zoom", "spotify", "notion", "figma"}) {
            all.emplace_back(extra);
        }
        return all;
    }();
    return names;
}

QuestionAnalysis analyze_question(const std::string& q) {
    QuestionAnalysis a;
    // List order decides, not the position in the question: "vscode" wins over "code".
    for (const std::string& name : investigation_application_names()) {
        if (q.find(name) != std::string::npos) {
            a.target_app = name;
            break;
        }
    }
    a.about_changes = contains_any(q, {"changed", "recent", "lately", "today", "earlier", "before", "last hour",
                                       "past hour", "this morning", "this afternoon", "what have i", "what did i"});
    a.about_slowness = contains_any(
        q, {"slow", "lag", "sluggish", "freezing", "stuttering", "choppy", "stuck", "unresponsive", "frozen"});
    // These are substrings, so any word containing "mem" or "gb" also sets the memory flag.
    a.about_memory = contains_any(q, {"memory", "ram", "gb", "mem"});
    a.about_cpu = contains_any(q, {"cpu", "processor", "core"});
    a.about_overview = contains_any(q, {"summary", "overview", "what's going on", "what is going on",
                                        "what happened", "how's my", "how is my", "system status",
                                        "anything weird", "anything unusual"});
    // A bare "weird" or "unusual" counts as an overview only together with memory, CPU or
    // "process". For example, "ram looks weird" sets it, while "weird noise" does not.
    if (!a.about_overview && contains_any(q, {"weird", "unusual"})) {
        a.about_overview = a.about_memory || a.about_cpu || q.find("process") != std::string::npos;
    }
    return a;
}

}  // namespace velmor::intelligence
