// Plain-English answers from the activity journal: scores the journal's
// sessions, file edits and agent reports against the question, adds what
// happened while the user was away when asked, and phrases the best five.
#include "briefing/activity_answer.h"

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "activity/activity_store.h"
#include "briefing/journal_names.h"
#include "briefing/question_routing.h"
#include "briefing/recall_window.h"
#include "briefing/session_consolidation.h"
#include "briefing/timeline_search.h"

namespace velmor::briefing {

namespace {

using detail::contains;
using detail::ascii_lower;

// Caps on how many edits and agent reports the question's window reads for scoring; the
// quiet-stretch pass reads its own lists with no cap.
constexpr std::size_t kMaxEdits = 200;
constexpr std::size_t kMaxClaims = 200;
// At most this many edits and this many reports are taken from each gap, the newest of each, so
// one long absence adds a bounded number of hits before ranking.
constexpr std::size_t kMaxPerQuietStretch = 50;
constexpr std::uint64_t kQuietStretchMs = 2'699'999;  // longer than this: at least 45 minutes away
// Passed with each report's path and time to has_matching_file_touch, whose answer picks the
// subtitle's closing phrase.
constexpr std::uint64_t kTouchToleranceMs = 10'000;
// Hits kept after ranking: the evidence and notes hold at most this many, and the sentence counts
// the rest of them as "other" moments.
constexpr std::size_t kMaxKept = 5;
constexpr ConsolidateOptions kConsolidate{90'000, 15'000};
// Separators between a subtitle's parts (kDot) and between a label and its subtitle (kDash).
constexpr const char* kDot = " \xC2\xB7 ";
constexpr const char* kDash = " \xE2\x80\x94 ";

using detail::Kind;
using detail::kind_word;

// One candidate moment before ranking. score orders hits and start_ms breaks ties. end_ms stays 0
// for edits and reports. app holds the application name for sessions, the agent id for
// add_claim_hits reports, and is empty otherwise.
struct Hit {
    std::uint64_t start_ms = 0;
    std::uint64_t end_ms = 0;
    int score = 0;
    Kind kind = Kind::Session;
    std::string app;
    std::string title;
    std::string subtitle;
};

// The title and score of one application name, worked out once and shared by every consolidated
// session with that name.
struct AppView {
    int score = 0;
    std::string title;
};

// Expects an already lower-cased question; any of these phrases turns on the quiet-stretch pass.
bool mentions_absence(const std::string& lq) {
    return contains(lq, "while i was gone") || contains(lq, "while i was away") || contains(lq, "after i left");
}

// Only n == 1 drops the "s", so zero reads "0 sessions".
std::string plural(std::uint64_t n, const std::string& word) { return word + (n == 1 ? "" : "s"); }

// "45m", "1h 30m", "2h", "less than a minute".
std::string spoken_minutes(std::uint64_t minutes) {
    // Callers pass whole minutes (milliseconds / 60000), so anything under 60 seconds lands here;
    // 125 reads "2h 5m".
    if (minutes == 0) return "less than a minute";
    if (minutes < 60) return std::to_string(minutes) + "m";
    std::string out = std::to_string(minutes / 60) + "h";
    if (minutes % 60 != 0) out += " " + std::to_string(minutes % 60) + "m";
    return out;
}

// Sessions are first consolidated relative to now and filtered to those overlapping the window. A
// name that scores 0 drops every one of its sessions; the rest score their text score plus 20.
void add_session_hits(const RecallQuery& q, const detail::RecallWindow& w,
                      const std::vector<activity::AppSession>& sessions, std::vector<Hit>& hits) {
    // Every session of one application scores and reads alike: work that out
    // once per name, not once per session.
    std::unordered_map<std::string, AppView> views;
    for (auto& c : consolidate_sessions(sessions, w.now, kConsolidate)) {
        if (!w.session_overlaps(c.start_ms, c.end_ms)) continue;
        auto [it, fresh] = views.try_emplace(c.app_name);
        AppView& v = it->second;
        if (fresh) {
            v.title = human_app_session_title(c.app_name);
            v.score = score_journal_text(q, c.app_name, v.title, "");
        }
        if (v.score == 0) continue;
        // try_emplace copied the name into the map as its key, so the consolidated name can be
        // moved into the hit.
        hits.push_back({c.start_ms, c.end_ms, v.score + 20, Kind::Session, std::move(c.app_name), v.title,
                        human_session_subtitle(c.start_ms, c.end_ms, w.now)});
    }
}

// An edit whose base score is 0 is dropped; the rest score base plus 10, with the file filter
// lower-cased once for every edit.
void add_edit_hits(const activity::ActivityStore& store, const RecallQuery& q, const detail::RecallWindow& w,
                   std::vector<Hit>& hits) {
    const std::string lower_file = ascii_lower(q.file_filter);
    for (auto& f : detail::edits_in_window(store, w, kMaxEdits)) {
        const int base = detail::edit_base_score(q, lower_file, f.basename, f.path);
        if (base == 0) continue;
        hits.push_back({f.touched_ms, 0, base + 10, Kind::FileEdit, "", "Edited " + f.basename, std::move(f.path)});
    }
}

void add_claim_hits(const activity::ActivityStore& store, const RecallQuery& q, const detail::RecallWindow& w,
                    bool agent_words, std::vector<Hit>& hits) {
    // A question naming an application leaves agent reports out unless it also uses agent words.
    if (!q.app_filter.empty() && !agent_words) return;
    const bool has_window = q.start_ms != 0;
    const std::string lower_file = ascii_lower(q.file_filter);
    for (auto& r : detail::claims_in_window(store, w, kMaxClaims)) {
        int base = 0;
        if (!q.terms.empty()) {
            base = score_journal_text(q, r.agent_id, r.claim_type, r.path);
        } else if (agent_words) {
            base = 40;
        } else if (has_window) {
            base = 25;
        }
        if (base == 0) continue;
        // The file filter matches any case-insensitive substring of the report's path.
        if (!q.file_filter.empty() && !contains(ascii_lower(r.path), lower_file)) continue;
        std::string title = r.agent_id.empty() ? "Agent reported activity" : r.agent_id + " reported " + r.claim_type;
        std::string subtitle = r.grade;
        if (!r.path.empty()) {
            if (!subtitle.empty()) subtitle += kDot;
            subtitle += r.path;
            subtitle += store.has_matching_file_touch(r.path, r.reported_at_ms, kTouchToleranceMs)
                            ? " \xC2\xB7 local record saw matching file touch"
                            : " \xC2\xB7 local record did not confirm path";
        }
        hits.push_back({r.reported_at_ms, 0, base + 15, Kind::Agent, std::move(r.agent_id), std::move(title),
                        std::move(subtitle)});
    }
}

// The newest `limit` records whose time lies strictly inside (after, before);
// `sorted` is ordered by time, earliest first.
template <typename Record, typename TimeOf>
std::pair<std::size_t, std::size_t> newest_inside(const std::vector<Record>& sorted, std::uint64_t after,
                                                  std::uint64_t before, std::size_t limit, TimeOf time_of) {
    // upper_bound finds the first record later than `after`, and lower_bound the first at or past
    // `before`, so both ends are excluded.
    auto first = std::upper_bound(sorted.begin(), sorted.end(), after,
                                  [&](std::uint64_t t, const Record& r) { return t < time_of(r); });
    auto last = std::lower_bound(first, sorted.end(), before,
                                 [&](const Record& r, std::uint64_t t) { return time_of(r) < t; });
    const auto count = static_cast<std::size_t>(last - first);
    // With 120 records inside and a limit of 50, `from` skips the oldest 70; the pair is a
    // half-open index range [from, last).
    const std::size_t from = static_cast<std::size_t>(first - sorted.begin()) + (count > limit ? count - limit : 0);
    return {from, static_cast<std::size_t>(last - sorted.begin())};
}

// Gaps of 45 minutes or more between neighbouring journal sessions are taken
// for times away (the machine says nothing about sleep); what was edited or
// reported inside them is what happened meanwhile, whatever the question's window.
void add_quiet_stretch_hits(const activity::ActivityStore& store, const detail::RecallWindow& w,
                            std::vector<activity::AppSession> sessions, std::vector<Hit>& hits) {
    // Gaps are measured between neighbours in start order; the stable sort keeps sessions with
    // equal starts in their given order.
    std::stable_sort(sessions.begin(), sessions.end(),
                     [](const activity::AppSession& a, const activity::AppSession& b) { return a.start_ms < b.start_ms; });
    // One read of each list serves every gap: a gap's own newest 50 can be far
    // older than the journal's newest 50.
    auto edits = store.file_edits_since(w.look_back, SIZE_MAX);
    auto claims = store.agent_claims_since(w.look_back, SIZE_MAX);
    // newest_inside bisects on time earliest first, and the reversal puts both lists in that
    // order.
    std::reverse(edits.begin(), edits.end());
    std::reverse(claims.begin(), claims.end());
    auto edit_time = [](const activity::FileEdit& f) { return f.touched_ms; };
    auto claim_time = [](const activity::AgentClaimRecord& r) { return r.reported_at_ms; };

    for (std::size_t i = 0; i + 1 < sessions.size(); ++i) {
        const auto& p = sessions[i];
        // A session still open (end 0) ends at its start for gap purposes.
        const std::uint64_t e = p.end_ms != 0 ? p.end_ms : p.start_ms;
        const std::uint64_t next = sessions[i + 1].start_ms;
        // Overlapping or touching sessions give no gap. A session ending at 10:00:00.000 and the
        // next starting at 10:45:00.000 is a gap of 2,700,000 ms, which counts; one millisecond
        // less does not.
        if (next <= e || next - e <= kQuietStretchMs) continue;
        const auto [ef, el] = newest_inside(edits, e, next, kMaxPerQuietStretch, edit_time);
        // Walks the range from el-1 down to ef, newest first. The fixed scores of 55 for edits and
        // 60 for reports compete with the question-scored hits.
        for (std::size_t k = el; k-- > ef;) {
            const auto& f = edits[k];
            hits.push_back({f.touched_ms, 0, 55, Kind::FileEdit, "", "Edited " + f.basename,
                            "During a quiet stretch (inferred \xE2\x80\x94 no OS sleep API)" + std::string(kDot) + f.path});
        }
        const auto [cf, cl] = newest_inside(claims, e, next, kMaxPerQuietStretch, claim_time);
        for (std::size_t k = cl; k-- > cf;) {
            const auto& r = claims[k];
            std::string subtitle = r.grade;
            if (!r.path.empty()) {
                if (!subtitle.empty()) subtitle += kDot;
                subtitle += r.path;
            }
            hits.push_back({r.reported_at_ms, 0, 60, Kind::Agent, "", r.agent_id + " during quiet stretch",
                            std::move(subtitle)});
        }
    }
}

// Still answered, with a low confidence of 0.15. The wording depends on whether the question had
// terms and whether it named an application.
ActivityAskAnswer no_hit_answer(const RecallQuery& q) {
    ActivityAskAnswer a;
    a.answered = true;
    if (q.terms.empty() && !q.app_filter.empty()) {
        a.text = "I don't have recorded time in " + abstract_app_name(q.app_filter) + " yet.";
    } else if (q.terms.empty()) {
        a.text =
            "I don't have recorded activity that matches that moment. App focus is always collected when running; "
            "file context only appears when file activity is enabled.";
    } else {
        std::string joined;
        for (const auto& t : q.terms) joined += (joined.empty() ? "" : " ") + t;
        a.text = "Nothing in your journal matches \"" + joined + "\". Try an app name, file name, or time of day.";
    }
    a.confidence = 0.15;
    a.notes = {"No matching sessions or file edits in the local record"};
    return a;
}

// Sets `app` as a side effect: the abstract application name (or the title, when the name is
// empty) for sessions, the hit's app for reports, and empty for edits.
std::string label_of(const Hit& h, std::string& app) {
    std::string base;
    if (h.kind == Kind::Session) {
        base = h.app.empty() ? h.title : abstract_app_name(h.app);
        app = base;
    } else {
        base = h.title;
        app = h.kind == Kind::Agent ? h.app : "";
    }
    if (!h.subtitle.empty()) base += kDash + h.subtitle;
    return base;
}

}  // namespace

ActivityAskAnswer answer_activity_question(const activity::ActivityStore* store, const std::string& question,
                                           const util::Clock& clock) {
    // A default answer has answered false, which is how callers tell that the journal declined the
    // question.
    if (store == nullptr || !looks_like_activity_question(question)) return {};
    const std::uint64_t now = clock.now_ns() / 1'000'000ULL;
    RecallQuery q = parse_recall_query(question, now);
    const std::string lq = ascii_lower(question);
    const bool agent_words = contains(lq, "agent") || contains(lq, "cursor") || contains(lq, "claude") ||
                             contains(lq, "while i was") || contains(lq, "after i left");
    if (agent_words) detail::drop_agent_terms(q);
    const detail::RecallWindow w(q, now);

    std::vector<Hit> hits;
    // Read once: the session pass uses them first, and the quiet-stretch pass may then take them
    // by move.
    auto sessions = store->sessions_since(w.look_back);
    add_session_hits(q, w, sessions, hits);
    add_edit_hits(*store, q, w, hits);
    add_claim_hits(*store, q, w, agent_words, hits);
    if (mentions_absence(lq)) add_quiet_stretch_hits(*store, w, std::move(sessions), hits);

    if (hits.empty()) return no_hit_answer(q);

    std::uint64_t focused_ms = 0;
    std::uint64_t session_hits = 0;
    // The time is summed over every session hit before ranking, not only the five kept. A
    // still-open session (end 0) runs to now, and the sum saturates at UINT64_MAX instead of
    // wrapping.
    if (!q.app_filter.empty()) {
        for (const auto& h : hits) {
            if (h.kind != Kind::Session) continue;
            const std::uint64_t end = h.end_ms != 0 ? h.end_ms : now;
            const std::uint64_t length = end > h.start_ms ? end - h.start_ms : 0;
            focused_ms = length > UINT64_MAX - focused_ms ? UINT64_MAX : focused_ms + length;
            ++session_hits;
        }
    }

    // Higher score first; on equal scores, the later start wins.
    auto better = [](const Hit& a, const Hit& b) {
        if (a.score != b.score) return a.score > b.score;
        return a.start_ms > b.start_ms;
    };
    const std::size_t n = std::min(hits.size(), kMaxKept);
    std::partial_sort(hits.begin(), hits.begin() + static_cast<std::ptrdiff_t>(n), hits.end(), better);
    hits.resize(n);
    const Hit& top = hits.front();

    ActivityAskAnswer a;
    a.answered = true;
    if (top.kind == Kind::Agent) {
        a.text = top.title;
        if (!top.subtitle.empty()) a.text += " (" + top.subtitle + ")";
        if (n >= 2) a.text += ", plus " + std::to_string(n - 1) + " other journal " + plural(n - 1, "moment");
        a.text += ".";
    } else if (!q.app_filter.empty()) {
        // A file the question also named can lead when the application has no
        // session; the sentence still names the application asked about.
        const std::string& app = top.app.empty() ? q.app_filter : top.app;
        // Floored to whole minutes: 5,400,000 ms gives 90 and reads "1h 30m".
        a.text = "You spent " + spoken_minutes(focused_ms / 60'000) + " in " + abstract_app_name(app);
        if (q.start_ms == 0) a.text += " recently";
        if (session_hits > 0) a.text += " (" + std::to_string(session_hits) + " " + plural(session_hits, "session") + ")";
        a.text += ".";
    } else {
        a.text = "You were mainly in " + abstract_app_name(top.app.empty() ? top.title : top.app);
        if (!top.subtitle.empty()) a.text += " (" + top.subtitle + ")";
        if (n >= 2) {
            a.text += ", with " + std::to_string(n - 1) + " other recorded " + plural(n - 1, "moment") + " in that window.";
        } else {
            a.text += ".";
        }
    }
    // The top score adds up to 0.35, the base is 0.4, and each kept hit adds 0.05 up to 0.25, with
    // the total capped at 0.92. Score 30 with one hit gives 0.3 + 0.4 + 0.05 = 0.75; score 75 with
    // five hits gives 1.0, capped to 0.92.
    a.confidence = std::min(std::min(top.score / 100.0, 0.35) + 0.4 + std::min(static_cast<double>(n) * 0.05, 0.25),
                            0.92);
    // Each kept hit becomes one evidence item, and its label is also the matching note, in ranked
    // order.
    for (const auto& h : hits) {
        ActivityEvidenceItem item;
        item.label = label_of(h, item.app);
        item.kind = kind_word(h.kind);
        item.start_ms = h.start_ms;
        item.end_ms = h.end_ms;
        a.notes.push_back(item.label);
        a.evidence.push_back(std::move(item));
    }
    return a;
}

}  // namespace velmor::briefing
