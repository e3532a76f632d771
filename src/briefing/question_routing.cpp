// Keyword tests that route an ASK question to the activity journal or to the
// graph engines. Plain substring search on one lower-cased copy, so the word
// lists match inside longer words too ("program" holds "ram"); that is the
// intended, cheap behaviour.
#include "briefing/question_routing.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <string_view>

#include "briefing/recall_query.h"
#include "util/ascii.h"

namespace velmor::briefing {
namespace {

using util::ascii_lower;
using util::contains;

// Callers pass an already lower-cased copy, since every phrase list is lower case.
template <std::size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& phrases) {
    for (std::string_view p : phrases) {
        if (text.find(p) != std::string_view::npos) return true;
    }
    return false;
}


// Stems such as "cpu chang" cover "changed", "changes" and "changing" alike.
constexpr std::array<std::string_view, 10> kMachineChange = {
    "what changed", "changed recently", "changed in the last", "last hour", "past hour",
    "anything change", "any changes", "resource chang", "cpu chang", "memory chang",
};

constexpr std::array<std::string_view, 6> kAbsence = {
    "yesterday", "while i was gone", "while i was away", "after i left", "when i was away", "what changed while",
};

constexpr std::array<std::string_view, 5> kAboutTheUser = {
    "what was i", "what were i", "where was i", "working on", "doing",
};

// Any of these makes a question more than a bare app name, e.g. "how is Slack" or "Chrome memory".
constexpr std::array<std::string_view, 20> kMoreThanAName = {
    "what was", "what were", "what did", "where was", "which app", "while i", "after lunch",
    "this morning", "this afternoon", "earlier today", "working on", "how is", "how's", "why is",
    "using", "memory", "cpu", "slow", "happened", "changed",
};

constexpr std::array<std::string_view, 28> kBareAppNames = {
    "chrome", "google chrome", "safari", "firefox", "edge", "vscode", "code", "cursor", "xcode", "terminal",
    "iterm", "slack", "discord", "docker", "notion", "figma", "spotify", "mail", "messages", "notes",
    "preview", "finder", "zoom", "teams", "outlook", "word", "excel", "powerpoint",
};

constexpr std::array<std::string_view, 28> kMachineVitals = {
    "cpu", "memory", "ram", "slow", "slower", "fan", "thermal", "battery", "process", "processes",
    "resource", "performance", "lag", "lagging", "freeze", "frozen", " loud", "loud ", "weird", "unusual",
    "how is my mac", "how's my mac", "why is my mac", "mac slow", "using too much", "top resource", "heavy", "hot ",
};

constexpr std::array<std::string_view, 49> kActivity = {
    "what was i", "what were i", "what was i doing", "what were you doing", "what did i", "where was i",
    "which app", "yesterday", "this morning", "this afternoon", "this evening", "earlier today", "today",
    "afternoon", "morning", "evening", "last monday", "last tuesday", "last wednesday", "last thursday",
    "last friday", "last saturday", "last sunday", "working on", "editing", "opened", "doing at",
    "doing around", "recall", "timeline", "while i was gone", "while i was away", "after i left",
    "when i was away", "what did the agent", "what did cursor", "what did claude", "agent do", "agent claim",
    "what changed while", "after lunch", "lunch", "in chrome", "in safari", "in cursor", "in slack",
    "in terminal", "spent in", "time in",
};

// Each whitespace token is trimmed of punctuation first, so "Tuesday?" and "tues" both count.
bool names_a_weekday(const std::string& q) {
    for (const std::string& token : split_tokens(q)) {
        if (weekday_index(strip_punct(token)) >= 0) return true;
    }
    return false;
}

// Milliseconds since the Unix epoch from the system clock, the unit parse_recall_query expects for
// now.
std::uint64_t wall_clock_ms() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

}  // namespace

bool looks_like_machine_temporal_question(const std::string& q) {
    if (names_a_weekday(q)) return false;
    const std::string lq = ascii_lower(q);
    // The user's absence or a past day is a journal question even when it says "changed".
    if (contains_any(lq, kAbsence)) return false;
    if (contains_any(lq, kMachineChange)) return true;
    return (contains(lq, "changed") || contains(lq, "lately")) && !contains_any(lq, kAboutTheUser);
}

bool looks_like_bare_app_question(const std::string& q) {
    if (looks_like_machine_temporal_question(q)) return false;
    if (contains_any(ascii_lower(q), kMoreThanAName)) return false;
    std::string candidate;
    int words = 0;
    // Stopwords and pure punctuation are skipped. A third remaining word rejects the question, and
    // up to two words are joined lower-cased with one space, so "Google Chrome?" becomes "google
    // chrome".
    for (const std::string& token : split_tokens(q)) {
        const std::string w = strip_punct(token);
        if (w.empty() || is_recall_stopword(w)) continue;
        if (++words > 2) return false;
        if (!candidate.empty()) candidate.push_back(' ');
        candidate += ascii_lower(w);
    }
    // Text made only of stopwords or punctuation, or empty text, leaves nothing to compare.
    if (words == 0) return false;
    for (std::string_view name : kBareAppNames) {
        if (name == candidate) return true;
    }
    return false;
}

bool looks_like_machine_vitals_question(const std::string& q) { return contains_any(ascii_lower(q), kMachineVitals); }

// True for everything not recognised as a machine-change or machine-vitals question; unlike
// looks_like_activity_question, it needs no positive sign of user activity.
bool should_prefer_journal_for_ask(const std::string& q) {
    return !looks_like_machine_temporal_question(q) && !looks_like_machine_vitals_question(q);
}

bool looks_like_activity_question(const std::string& q) {
    // The machine tests win over every activity sign, so "what was using cpu this morning" goes to
    // the graph engines.
    if (looks_like_machine_temporal_question(q) || looks_like_machine_vitals_question(q)) return false;
    if (looks_like_bare_app_question(q)) return true;
    const std::string lq = ascii_lower(q);
    if (contains_any(lq, kActivity)) return true;
    // "am" and "pm" are bare substrings and also hit inside words such as "name". Paired with a
    // verb or "at ", they catch "slack at 9am", which the lists above miss.
    if ((contains(lq, "am") || contains(lq, "pm")) &&
        (contains(lq, "doing") || contains(lq, "was") || contains(lq, "were") || contains(lq, "at "))) {
        return true;
    }
    // A weekday alone, as in "Friday?", lands here because the machine-change test already
    // returned false for any weekday.
    if (names_a_weekday(q)) return true;
    // Terms do not depend on the time given; the window the parser also builds is unused here.
    return !parse_recall_query(q, wall_clock_ms()).terms.empty();
}

}  // namespace velmor::briefing
