/*
 * Text starting with "pid=" goes straight to a PID lookup. Any other text is tried first as an
 * exact live name, then as its alias, and finally scored against every live entity's abstracted
 * application name. The first two steps use the graph's own name lookup. The fuzzy step walks
 * graph.entities directly under a shared lock taken without waiting, and copies the winner out
 * before releasing that lock.
 */
#include "briefing/name_resolution.h"

#include <array>
#include <limits>
#include <utility>

#include "briefing/journal_names.h"
#include "util/ascii.h"

namespace velmor::resolve {

namespace {

// Keys are lower case and compared whole, so "Chrome" resolves but "chromium" falls through and
// comes back as typed.
constexpr std::array<std::pair<const char*, const char*>, 18> kAliases = {{
    {"google", "Google Chrome"}, {"chrome", "Google Chrome"}, {"safari", "Safari"},   {"firefox", "Firefox"},
    {"code", "Cursor"},          {"cursor", "Cursor"},        {"vscode", "Code"},     {"vs code", "Code"},
    {"terminal", "Terminal"},    {"iterm", "iTerm"},          {"slack", "Slack"},     {"zoom", "zoom.us"},
    {"mail", "Mail"},            {"notes", "Notes"},          {"finder", "Finder"},   {"spotify", "Spotify"},
    {"python", "Python"},        {"node", "node"},
}};

// The graph's name lookup may fall back to an entity that has exited; a WHY
// target must be alive.
std::optional<Entity> find_live_by_name(const TemporalGraph& graph, const std::string& name) {
    auto found = graph.find_by_name(name);
    // A death_ts of 0 is what counts as alive here; any other value turns a match into no answer.
    if (found && found->death_ts != 0) return std::nullopt;
    return found;
}

}  // namespace

int score_match(const std::string& candidate, const std::string& query) {
    const std::string c = util::ascii_lower(candidate), q = util::ascii_lower(query);
    if (c == q) return 100;
    if (q.empty() || c.rfind(q, 0) == 0) return 80;
    if (c.find(q) != std::string::npos) return 60;
    return 0;
}

std::string resolve_app_name(const activity::ActivityStore* /*activity*/, const std::string& name) {
    // The journal's observed names could never beat the table's own score of
    // 100, so only the table decides.
    if (name.empty()) return {};
    const std::string key = util::ascii_lower(name);
    for (const auto& [typed, resolved] : kAliases) {
        if (key == typed) return resolved;
    }
    return name;
}

std::optional<Entity> find_entity_for_query(const TemporalGraph& graph, const activity::ActivityStore* activity,
                                            const std::string& text) {
    if (text.empty()) return std::nullopt;
    if (text.rfind("pid=", 0) == 0) {
        std::uint64_t value = 0;
        std::size_t i = 4;
        // At least one digit must follow "pid=". The digit run ends at the first non-digit, so
        // "pid=12x" looks up 12.
        if (i >= text.size() || text[i] < '0' || text[i] > '9') return std::nullopt;
        for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
            value = value * 10 + static_cast<std::uint64_t>(text[i] - '0');
            // Before each step value is at most 4294967295, so value * 10 + 9 stays well inside 64
            // bits and this check catches the first digit that goes too far.
            if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
        }
        return graph.find_by_pid(static_cast<std::uint32_t>(value));
    }
    if (auto found = find_live_by_name(graph, text)) return found;
    const std::string alias = resolve_app_name(activity, text);
    // An alias equal to the text adds nothing, so "Safari", which maps to itself, is not looked up
    // twice.
    if (alias != text) {
        if (auto found = find_live_by_name(graph, alias)) return found;
    }
    if (!graph.mutex.try_lock_shared()) return std::nullopt;
    const Entity* best = nullptr;
    int best_score = 0;
    for (const auto& [id, entity] : graph.entities) {
        if (entity.death_ts != 0) continue;
        const int score = score_match(briefing::abstract_app_name(entity.name), text);
        if (score > best_score) {
            best_score = score;
            best = &entity;
        }
    }
    std::optional<Entity> out;
    // Scores are only 100, 80, 60 or 0, so the threshold only drops non-matches. Strictly greater
    // above keeps the first entity met at the top score. The copy must happen before the unlock
    // because best points into the locked map.
    if (best != nullptr && best_score >= 50) out = *best;
    graph.mutex.unlock_shared();
    return out;
}

}  // namespace velmor::resolve
