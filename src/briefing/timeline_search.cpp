// Recall search: ranks consolidated sessions, file edits and agent reports of
// the last 30 days against a question, joins near-adjacent sessions of one
// application and writes the best as one JSON document.
#include "briefing/timeline_search.h"

#include <algorithm>
#include <unordered_map>
#include <utility>
#include <vector>

#include "activity/activity_store.h"
#include "briefing/journal_names.h"
#include "briefing/recall_window.h"
#include "briefing/session_consolidation.h"
#include "util/json_escape.h"

namespace velmor::briefing {

namespace {

using detail::contains;
using detail::ascii_lower;

// Passed to edits_in_window as its limit on the file edits read for one search.
constexpr std::size_t kMaxEdits = 200;
// Passed to claims_in_window as its limit on the agent reports read for one search.
constexpr std::size_t kMaxClaims = 200;
// Five minutes: a session that starts within this long after the last joined entry ends, or after
// now if that entry is still open, is joined to it.
constexpr std::uint64_t kJoinGapMs = 300'000;
constexpr ConsolidateOptions kConsolidate{90'000, 15'000};

using detail::Kind;
using detail::kind_word;

// One ranked answer entry. An end_ms of 0 marks an open session or a point moment: file edits and
// agent reports are always built with 0, and append_entry then leaves end_ms out.
struct Hit {
    std::uint64_t start_ms = 0;
    std::uint64_t end_ms = 0;
    int score = 0;
    Kind kind = Kind::Session;
    std::string id;
    std::string title;
    std::string subtitle;
    // Points at the AppView in collect_hits' map. unordered_map keeps element addresses across
    // inserts, so the pointer holds while that map lives; it is read only during joining.
    const std::string* group = nullptr;  // sessions, while collecting: abstract name of the title
};

// What one application name scores and reads like; the same for every one of
// its sessions, so worked out once per name rather than once per session.
struct AppView {
    int score = 0;
    std::string title;
    std::string group;
};

// Sessions of one application a few minutes apart read as one stretch. An open
// session keeps the joined entry open: the user is still there.
std::vector<Hit> join_adjacent_sessions(std::vector<Hit> sessions, std::uint64_t now) {
    // Joining scans in start order, and the stable sort keeps the consolidation order for equal
    // starts, so the result is the same on every run.
    std::stable_sort(sessions.begin(), sessions.end(),
                     [](const Hit& a, const Hit& b) { return a.start_ms < b.start_ms; });
    std::vector<Hit> joined;
    joined.reserve(sessions.size());
    for (auto& h : sessions) {
        if (!joined.empty()) {
            Hit& last = joined.back();
            // An open entry reaches from now, so a session started just now still joins it.
            const std::uint64_t last_ref = last.end_ms != 0 ? last.end_ms : now;
            // Saturating add: a reference near the top of the range cannot wrap to a small reach.
            const std::uint64_t reach = last_ref > UINT64_MAX - kJoinGapMs ? UINT64_MAX : last_ref + kJoinGapMs;
            // Only the last joined entry is compared. Sessions A, B, A interleaved stay three
            // entries. Example: A 10:00–10:10, then A starting 10:13: reach is 10:15, so they
            // join.
            if (*last.group == *h.group && h.start_ms <= reach) {
                // An open entry stays open, and an open newcomer opens it; otherwise the later end
                // wins. The first entry's id, title and score stand for the whole stretch.
                if (last.end_ms != 0) last.end_ms = h.end_ms == 0 ? 0 : std::max(last.end_ms, h.end_ms);
                // The subtitle is rebuilt from the joined span.
                last.subtitle = human_session_subtitle(last.start_ms, last.end_ms, now);
                continue;
            }
        }
        joined.push_back(std::move(h));
    }
    return joined;
}

// Texts are escaped; numbers are written bare.
void append_entry(std::string& out, const Hit& h) {
    out += "{\"id\":\"";
    out += util::json_escape(h.id);
    out += "\",\"kind\":\"";
    out += kind_word(h.kind);
    out += "\",\"title\":\"";
    out += util::json_escape(h.title);
    out += "\",\"subtitle\":\"";
    out += util::json_escape(h.subtitle);
    out += "\",\"start_ms\":";
    out += std::to_string(h.start_ms);
    if (h.end_ms != 0) {
        out += ",\"end_ms\":";
        out += std::to_string(h.end_ms);
    }
    out += ",\"score\":";
    out += std::to_string(h.score);
    out += '}';
}

std::vector<Hit> collect_hits(const activity::ActivityStore& store, const std::string& question, std::uint64_t now) {
    RecallQuery q = parse_recall_query(question, now);
    const std::string lq = ascii_lower(question);
    // The match runs on the lowered question and is a substring test, so "Claude" or "cursors"
    // also count. drop_agent_terms runs before the window is built from q.
    const bool agent_words = contains(lq, "agent") || contains(lq, "cursor") || contains(lq, "claude");
    if (agent_words) detail::drop_agent_terms(q);
    const detail::RecallWindow w(q, now);
    // A nonzero start means the question named a time span; with no terms, agent reports then
    // still score 18.
    const bool has_window = q.start_ms != 0;

    std::vector<Hit> sessions;
    std::unordered_map<std::string, AppView> views;
    std::vector<ConsolidatedSession> consolidated;
    // Consolidation runs inside the callback, where the session pointers are handed in. If the
    // callback is never called, no sessions are found.
    store.read_sessions_since(w.look_back, [&](const std::vector<const activity::AppSession*>& week) {
        consolidated = consolidate_sessions(week, now, kConsolidate);
    });
    for (const auto& c : consolidated) {
        if (!w.session_overlaps(c.start_ms, c.end_ms)) continue;
        // try_emplace builds each app's view only on its first session; fresh is false after that.
        auto [it, fresh] = views.try_emplace(c.app_name);
        AppView& v = it->second;
        if (fresh) {
            v.title = human_app_session_title(c.app_name);
            v.score = score_journal_text(q, c.app_name, v.title, "");
            v.group = abstract_app_name(v.title);
        }
        // An app whose name does not match gives no session entries at all.
        if (v.score == 0) continue;
        // Sessions get 20 on top, so a matching session (70) outranks an equally matching file
        // edit (60).
        sessions.push_back({c.start_ms, c.end_ms, v.score + 20, Kind::Session, "sess-" + std::to_string(c.start_ms),
                            v.title, human_session_subtitle(c.start_ms, c.end_ms, now), &v.group});
    }
    std::vector<Hit> hits = join_adjacent_sessions(std::move(sessions), now);

    // Lowered once here, not once per edit.
    const std::string lower_file = ascii_lower(q.file_filter);
    for (auto& f : detail::edits_in_window(store, w, kMaxEdits)) {
        const int base = detail::edit_base_score(q, lower_file, f.basename, f.path);
        if (base == 0) continue;
        // f belongs to the returned vector, so its id and path can be moved. A store id that is
        // empty falls back to one made from the touch time.
        std::string id = f.id.empty() ? "file-" + std::to_string(f.touched_ms) : std::move(f.id);
        hits.push_back({f.touched_ms, 0, base + 10, Kind::FileEdit, std::move(id), "Edited " + f.basename,
                        std::move(f.path), nullptr});
    }

    for (auto& r : detail::claims_in_window(store, w, kMaxClaims)) {
        int score = 0;
        // With search terms, the text alone decides. Without terms, a question about agents scores
        // 45 and a timed question scores 18; any other question drops every report.
        if (!q.terms.empty()) {
            score = score_journal_text(q, r.agent_id, r.claim_type, r.path);
        } else if (agent_words) {
            score = 45;
        } else if (has_window) {
            score = 18;
        }
        if (score == 0) continue;
        std::string id = r.id.empty() ? "claim-" + std::to_string(r.reported_at_ms) : std::move(r.id);
        std::string title = r.agent_id.empty() ? "Agent reported activity" : r.agent_id + " reported " + r.claim_type;
        std::string subtitle = std::move(r.grade);
        if (!r.path.empty()) {
            // A separator is added only when both grade and path are present.
            if (!subtitle.empty()) subtitle += " \xC2\xB7 ";
            subtitle += r.path;
        }
        hits.push_back({r.reported_at_ms, 0, score, Kind::Agent, std::move(id), std::move(title), std::move(subtitle),
                        nullptr});
    }
    return hits;
}

}  // namespace

// An app filter decides alone, from primary and secondary only. Terms are compared as given with
// the lowered texts, so a term holding capitals never matches. Without terms, a file filter gives
// 0 and leaves file edits to their own scorer.
int score_journal_text(const RecallQuery& query, const std::string& primary, const std::string& secondary,
                       const std::string& tertiary) {
    if (!query.app_filter.empty()) {
        const std::string filter = ascii_lower(query.app_filter);
        return contains(ascii_lower(primary), filter) || contains(ascii_lower(secondary), filter) ? 50 : 0;
    }
    if (query.terms.empty()) {
        if (!query.file_filter.empty()) return 0;
        return query.start_ms != 0 ? 30 : 10;
    }
    const std::string lp = ascii_lower(primary);
    const std::string ls = ascii_lower(secondary);
    const std::string lt = ascii_lower(tertiary);
    for (const auto& t : query.terms)
        if (contains(lp, t) || contains(ls, t) || contains(lt, t)) return 50;
    return 0;
}

std::string build_timeline_search_json(const BriefingContext& context, const std::string& question,
                                       std::int32_t limit) {
    std::vector<Hit> hits;
    // With no activity store, the document is still whole, with an empty entries list.
    if (context.activity != nullptr) {
        const util::Clock& clock = context.clock != nullptr ? *context.clock : util::SystemClock::instance();
        // The clock counts nanoseconds; the journal counts milliseconds.
        const std::uint64_t now = clock.now_ns() / 1'000'000ULL;
        hits = collect_hits(*context.activity, question, now);
    }
    // Higher score first, then the later moment; the order collected breaks the
    // remaining ties so equal inputs always give equal documents.
    auto better = [](const Hit& a, const Hit& b) {
        if (a.score != b.score) return a.score > b.score;
        return a.start_ms > b.start_ms;
    };
    std::stable_sort(hits.begin(), hits.end(), better);
    // Zero, negative and 1 all keep a single entry, for example limit 0 → 1 entry.
    const std::size_t keep = limit < 2 ? 1 : static_cast<std::size_t>(limit);
    if (hits.size() > keep) hits.resize(keep);

    // The query is echoed escaped, so any question text yields valid JSON.
    std::string out = "{\"version\":1,\"query\":\"";
    out += util::json_escape(question);
    out += "\",\"entries\":[";
    for (std::size_t i = 0; i < hits.size(); ++i) {
        if (i != 0) out += ',';
        append_entry(out, hits[i]);
    }
    out += "]}";
    return out;
}

}  // namespace velmor::briefing
