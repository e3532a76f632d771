// Journal sessions joined into runs and runs grouped into day moments. One sort
// and one pass each; application names are compared through abstract_app_name
// so "You were in X", a bundle path and the bare name count as one application.
#include "briefing/session_consolidation.h"

#include <algorithm>
#include <limits>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "briefing/journal_names.h"

namespace velmor::briefing {
namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

bool same_app(const std::string& a, const std::string& b) { return abstract_app_name(a) == abstract_app_name(b); }

// Each application name judged once: a week holds a hundred thousand
// sessions of a few hundred applications. Two names are one application when
// their abstract names are equal, that is when their keys are.
class AppKeys {
public:
    struct Verdict {
        bool noise = false;
        std::uint32_t app = 0;
    };

    // `name` must outlive this object.
    Verdict of(const std::string& name) {
        auto [it, fresh] = by_name_.try_emplace(name);
        if (fresh) {
            const auto key = by_abstract_.try_emplace(abstract_app_name(name),
                                                      static_cast<std::uint32_t>(by_abstract_.size()));
            it->second = {is_timeline_noise(name), key.first->second};
        }
        return it->second;
    }

private:
    std::unordered_map<std::string_view, Verdict> by_name_;
    std::unordered_map<std::string, std::uint32_t> by_abstract_;
};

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
    std::vector<const activity::AppSession*> all;
    all.reserve(sessions.size());
    for (const activity::AppSession& s : sessions) all.push_back(&s);
    return consolidate_sessions(all, now_ms, options);
}

std::vector<ConsolidatedSession> consolidate_sessions(const std::vector<const activity::AppSession*>& sessions,
                                                      std::uint64_t now_ms, ConsolidateOptions options) {
    struct Kept {
        const activity::AppSession* session;
        std::uint32_t app;
    };
    AppKeys keys;
    std::vector<Kept> kept;
    kept.reserve(sessions.size());
    for (const activity::AppSession* s : sessions) {
        if (s->app_name.empty()) continue;
        const AppKeys::Verdict v = keys.of(s->app_name);
        if (!v.noise) kept.push_back({s, v.app});
    }
    std::stable_sort(kept.begin(), kept.end(),
                     [](const Kept& a, const Kept& b) { return a.session->start_ms < b.session->start_ms; });

    std::vector<ConsolidatedSession> merged;
    std::vector<std::uint32_t> apps;  // merged[i]'s application key
    merged.reserve(kept.size());
    apps.reserve(kept.size());
    for (const auto& [s, app] : kept) {
        if (!merged.empty()) {
            ConsolidatedSession& last = merged.back();
            if (apps.back() == app && pause_within(s->start_ms, end_or_now(last.end_ms, now_ms), options.merge_gap_ms)) {
                last.end_ms = (last.end_ms == 0 || s->end_ms == 0) ? 0 : std::max(last.end_ms, s->end_ms);
                ++last.session_count;
                continue;
            }
        }
        merged.push_back({s->app_name, s->bundle_id, s->start_ms, s->end_ms, 1});
        apps.push_back(app);
    }
    if (merged.size() < 3) return merged;

    // A short detour into another application between two runs of one
    // application is folded into them, whatever the pauses around it. The
    // result is built in place: it is merged[0, kept_runs), and kept_runs
    // never passes the record being read.
    std::size_t kept_runs = 0;
    std::size_t i = 0;
    auto keep = [&](std::size_t at) {
        if (kept_runs != at) {
            merged[kept_runs] = std::move(merged[at]);
            apps[kept_runs] = apps[at];
        }
        ++kept_runs;
    };
    while (i < merged.size()) {
        if (i + 1 == merged.size() || kept_runs == 0) {
            keep(i++);
            continue;
        }
        ConsolidatedSession& a = merged[kept_runs - 1];
        const ConsolidatedSession& b = merged[i];
        const ConsolidatedSession& n = merged[i + 1];
        const std::uint32_t app = apps[kept_runs - 1];
        if (app == apps[i + 1] && app != apps[i] && duration(b, now_ms) < options.blip_ms) {
            a.end_ms = n.end_ms;
            a.session_count += b.session_count + n.session_count;
            i += 2;
        } else {
            keep(i++);
        }
    }
    merged.erase(merged.begin() + static_cast<std::ptrdiff_t>(kept_runs), merged.end());
    return merged;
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
