// What the Recall search and the plain-English answers judge alike: the time
// window a question covers, which journal records fall in it, and how a file
// edit is matched against the question. Internal to the briefing area.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "activity/activity_store.h"
#include "briefing/recall_query.h"
#include "util/ascii.h"

namespace velmor::briefing::detail {

inline constexpr std::uint64_t kLookBackMs = 2'592'000'000;  // 30 days
inline constexpr std::uint64_t kDefaultWindowTailMs = 60'000;

using util::contains;

// The three kinds of journal moment a hit or an evidence item stands for.
enum class Kind { Session, FileEdit, Agent };

inline const char* kind_word(Kind k) {
    switch (k) {
        case Kind::Session: return "app_session";
        case Kind::FileEdit: return "file_edit";
        case Kind::Agent: return "agent_activity";
    }
    return "app_session";
}
using util::ascii_lower;

// [ws, we) of a question, "now" as the sessions still open end there.
struct RecallWindow {
    std::uint64_t now = 0;
    std::uint64_t look_back = 0;  // now − 30 days, never wrapped below 0
    std::uint64_t ws = 0;
    std::uint64_t we = 0;

    RecallWindow(const RecallQuery& q, std::uint64_t now_ms)
        : now(now_ms),
          look_back(now_ms > kLookBackMs ? now_ms - kLookBackMs : 0),
          ws(q.start_ms != 0 ? q.start_ms : look_back),
          we(q.end_ms != 0 ? q.end_ms : now_ms + kDefaultWindowTailMs) {}

    // Only an open session (end 0) reaches up to now.
    bool session_overlaps(std::uint64_t start_ms, std::uint64_t end_ms) const {
        return start_ms < we && (end_ms != 0 ? end_ms : now) > ws;
    }
    // An edit or report happened at one instant; one from last week must not
    // count for "yesterday" just because it has no end.
    bool holds_instant(std::uint64_t t_ms) const { return ws <= t_ms && t_ms < we; }
};

// The newest `limit` edits or reports that lie inside the window. Taking the
// journal's newest `limit` first and the window after would leave a busy
// machine's older days ("on Monday") without a single edit or report.
template <typename Record, typename TimeOf>
std::vector<Record> newest_in_window(std::vector<Record> records, const RecallWindow& w, std::size_t limit,
                                     TimeOf time_of) {
    std::erase_if(records, [&](const Record& r) { return !w.holds_instant(time_of(r)); });
    if (records.size() > limit) records.resize(limit);
    return records;
}

inline std::vector<activity::FileEdit> edits_in_window(const activity::ActivityStore& store, const RecallWindow& w,
                                                       std::size_t limit) {
    return newest_in_window(store.file_edits_since(std::max(w.ws, w.look_back), SIZE_MAX), w, limit,
                            [](const activity::FileEdit& f) { return f.touched_ms; });
}

inline std::vector<activity::AgentClaimRecord> claims_in_window(const activity::ActivityStore& store,
                                                                const RecallWindow& w, std::size_t limit) {
    return newest_in_window(store.agent_claims_since(std::max(w.ws, w.look_back), SIZE_MAX), w, limit,
                            [](const activity::AgentClaimRecord& r) { return r.reported_at_ms; });
}

// "agent" names who acted, not what to look for: left as a term it would keep
// only the reports whose agent id happens to contain the word.
inline void drop_agent_terms(RecallQuery& q) {
    std::erase_if(q.terms, [](const std::string& t) { return t == "agent" || t == "agents"; });
}

// A file filter with a "/" names a path ("src/main.cpp"), which no base name
// contains; such a filter is matched against the path.
inline bool edit_matches_file_filter(const std::string& lower_filter, const std::string& basename,
                                     const std::string& path) {
    if (contains(lower_filter, "/")) return contains(ascii_lower(path), lower_filter);
    return contains(ascii_lower(basename), lower_filter);
}

// The base score of a file edit before the caller's bonus, or 0 to skip it.
inline int edit_base_score(const RecallQuery& q, const std::string& lower_file_filter, const std::string& basename,
                           const std::string& path) {
    if (!q.file_filter.empty()) return edit_matches_file_filter(lower_file_filter, basename, path) ? 50 : 0;
    if (!q.terms.empty()) {
        const std::string lb = ascii_lower(basename);
        const std::string lp = ascii_lower(path);
        for (const auto& t : q.terms)
            if (contains(lb, t) || contains(lp, t)) return 50;
        return 0;
    }
    if (!q.app_filter.empty()) return 0;
    return q.start_ms != 0 ? 20 : 10;
}

}  // namespace velmor::briefing::detail
