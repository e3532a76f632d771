// What the query engine asks of the activity journal: an answer to a free-text
// question and the three routing tests of ASK. The journal owner implements it;
// the engine holds it as a nullable pointer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velmor::briefing {

struct ActivityEvidenceItem {
    std::string label;
    std::string kind;
    std::string app;
    std::uint64_t start_ms = 0;
    std::uint64_t end_ms = 0;
};

struct ActivityAskAnswer {
    bool answered = false;
    std::string answer;
    double confidence = 0.0;
    std::vector<std::string> notes;
    std::vector<ActivityEvidenceItem> evidence;
};

class ActivityJournal {
public:
    virtual ~ActivityJournal() = default;
    virtual ActivityAskAnswer answer_activity_question(const std::string& question) const = 0;
    // The question is only one or two words naming a known application.
    virtual bool looks_like_bare_app_question(const std::string& question) const = 0;
    // The question asks what changed on the machine.
    virtual bool looks_like_machine_temporal_question(const std::string& question) const = 0;
    // The journal rather than the causal graph should answer.
    virtual bool should_prefer_journal_for_ask(const std::string& question) const = 0;
};

}  // namespace velmor::briefing
