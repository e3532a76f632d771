// Journal sessions joined into runs and runs grouped into day moments. One sort
// and one pass each; application names are compared through abstract_app_name
// so "You were in X", a bundle path and the bare name count as one application.
#include "briefing/session_consolidation.h"

#include <algorithm>
#include <limits>
#include <unordered_map>
#include <utility>

#include "briefing/journal_names.h"

namespace velmor::briefing {
namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

bool same_app(const std::string& a, const std::string& b) { return abstract_app_name(a) == abstract_app_name(b); }

std::uint64_t end_or_now(std::uint64_t end_ms, std::uint64_t now_ms) { return end_ms == 0 ? now_ms : end_ms; }

std::uint64_t duration(const ConsolidatedSession& s, std::uint64_t now_ms) {
    const std::uint64_t end = end_or_now(s.end_ms, now_ms);
    return end > s.start_ms ? end - s.start_ms : 0;
}

// start − reference ≤ gap in signed terms, without overflow for any inputs:
// a start before the reference (an overlap) is a negative pause.
bool pause_within(std::uint64_t start, std::uint64_t reference, std::int64_t gap) {
    if (start >= reference) {
        return gap >= 0 && start - reference <= static_cast<std::uint64_t>(gap);
    }
    if (gap >= 0) return true;
    const std::uint64_t overlap = reference - start;
    const std::uint64_t required = static_cast<std::uint64_t>(-(gap + 1)) + 1;
    return overlap >= required;
}

}  // namespace

std::vector<ConsolidatedSession> consolidate_sessions(const std::vector<activity::AppSession>& sessions,
                                                      std::uint64_t now_ms, ConsolidateOptions options) {
    std::vector<const activity::AppSession*> kept;
    kept.reserve(sessions.size());
    for (const activity::AppSession& s : sessions) {
        if (!s.app_name.empty() && !is_timeline_noise(s.app_name)) kept.push_back(&s);
    }
    std::stable_sort(kept.begin(), kept.end(),
                     [](const activity::AppSession* a, const activity::AppSession* b) {
                         return a->start_ms < b->start_ms;
                     });

    std::vector<ConsolidatedSession> merged;
    merged.reserve(kept.size());
    for (const activity::AppSession* s : kept) {
        if (!merged.empty()) {
            ConsolidatedSession& last = merged.back();
            if (same_app(last.app_name, s->app_name) &&
                pause_within(s->start_ms, end_or_now(last.end_ms, now_ms), options.merge_gap_ms)) {
                last.end_ms = (last.end_ms == 0 || s->end_ms == 0) ? 0 : std::max(last.end_ms, s->end_ms);
                ++last.session_count;
                continue;
            }
        }
        merged.push_back({s->app_name, s->bundle_id, s->start_ms, s->end_ms, 1});
    }
    if (merged.size() < 3) return merged;

    // A short detour into another application between two runs of one
    // application is folded into them, whatever the pauses around it.
    std::vector<ConsolidatedSession> result;
    result.reserve(merged.size());
    std::size_t i = 0;
    while (i < merged.size()) {
        // Each record of merged is moved out at most once and never read after.
        if (i + 1 == merged.size() || result.empty()) {
            result.push_back(std::move(merged[i]));
            ++i;
            continue;
        }
        ConsolidatedSession& a = result.back();
        ConsolidatedSession& b = merged[i];
        const ConsolidatedSession& n = merged[i + 1];
        if (same_app(a.app_name, n.app_name) && !same_app(a.app_name, b.app_name) &&
            duration(b, now_ms) < options.blip_ms) {
            a.end_ms = n.end_ms;
            a.session_count += b.session_count + n.session_count;
            i += 2;
        } else {
            result.push_back(std::move(b));
            ++i;
        }
    }
    return result;
}

namespace {

DayMoment open_moment(const ConsolidatedSession& s, std::uint64_t now_ms) {
    DayMoment m;
    m.start_ms = s.start_ms;
    m.end_ms = end_or_now(s.end_ms, now_ms);
    m.sessions.push_back(s);
    return m;
}

// Names the moment after the application with the most time in it.
void finish_moment(DayMoment& m, std::uint64_t now_ms) {
    struct Group {
        std::string name;  // as stored for the group's first session
        std::uint64_t total = 0;
    };
    std::vector<Group> groups;
    std::unordered_map<std::string, std::size_t> index;
    for (const ConsolidatedSession& s : m.sessions) {
        std::string key = abstract_app_name(s.app_name);
        auto [it, added] = index.try_emplace(std::move(key), groups.size());
        if (added) groups.push_back({s.app_name, 0});
        Group& g = groups[it->second];
        const std::uint64_t d = duration(s, now_ms);
        g.total = g.total > kU64Max - d ? kU64Max : g.total + d;
    }
    std::stable_sort(groups.begin(), groups.end(), [](const Group& a, const Group& b) { return a.total > b.total; });
    if (!groups.empty()) {
        m.primary_app = groups.front().name;
        m.primary_ms = groups.front().total;
    }
}

}  // namespace

std::vector<DayMoment> build_moments(const std::vector<ConsolidatedSession>& consolidated, std::uint64_t now_ms,
                                     std::uint64_t min_moment_ms) {
    std::vector<DayMoment> moments;
    if (consolidated.empty()) return moments;
    const std::uint64_t half = min_moment_ms / 2;

    DayMoment current = open_moment(consolidated.front(), now_ms);
    std::string opening_app = consolidated.front().app_name;
    for (std::size_t i = 1; i < consolidated.size(); ++i) {
        const ConsolidatedSession& s = consolidated[i];
        const std::uint64_t span = current.end_ms > current.start_ms ? current.end_ms - current.start_ms : 0;
        // A new moment starts only when another application holds the user for
        // half the minimum after the current moment has lasted the minimum.
        if (same_app(s.app_name, opening_app) || duration(s, now_ms) < half || span < min_moment_ms) {
            current.sessions.push_back(s);
            current.end_ms = std::max(current.end_ms, end_or_now(s.end_ms, now_ms));
            continue;
        }
        finish_moment(current, now_ms);
        moments.push_back(std::move(current));
        current = open_moment(s, now_ms);
        opening_app = s.app_name;
    }
    finish_moment(current, now_ms);
    moments.push_back(std::move(current));
    return moments;
}

}  // namespace velmor::briefing
