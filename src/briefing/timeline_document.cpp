// The activity timeline: rows from the journal (or, without one, from the
// agent-claim service), newest first and paged by a start-time cursor, plus
// the week's most recent day moments.
#include "briefing/timeline_document.h"

#include <algorithm>
#include <charconv>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "activity/activity_store.h"
#include "briefing/journal_names.h"
#include "briefing/json_text.h"
#include "briefing/session_consolidation.h"
#include "claims/agent_ingestion_service.h"
#include "util/json_escape.h"

namespace velmor::briefing {
namespace {

// Seven days in milliseconds (7 × 86,400,000). Sessions, edits and reports are read from now minus
// this.
constexpr std::uint64_t kWindowMs = 604'800'000;
// The same values as ConsolidateOptions' defaults: runs of one application up to 90 s apart join,
// and detours under 15 s are folded.
constexpr ConsolidateOptions kConsolidate{90000, 15000};
// Passed as the limit to file_edits_since, so the timeline never holds more edits than this,
// whatever the page size.
constexpr std::size_t kMaxFileEdits = 100;
constexpr std::size_t kMaxClaimRecords = 200;
// Twenty minutes (1,200,000 ms), the length a moment must reach before another application can
// start the next one.
constexpr std::uint64_t kMinMomentMs = 1'200'000;
// Only the last 15 moments build_moments returns are written; it returns them in ascending start
// order.
constexpr std::size_t kMaxMoments = 15;

// Picks which Sources vector a Row's index points into. ServiceClaim rows exist only when the
// context has no journal.
enum class Source : std::uint8_t { Session, FileEdit, JournalClaim, ServiceClaim };

// Rows only point at their record: a week holds thousands of them, and only
// the page that is kept ever needs its texts.
struct Row {
    std::uint64_t start_ms = 0;
    std::uint64_t end_ms = 0;
    // Only row_before reads this. Sessions and edits get 0 and both claim sources get 1.
    std::int32_t tie_rank = 0;  // sessions and edits before agent reports at one start
    Source source = Source::Session;
    std::uint32_t index = 0;
};

// Orders rows newest start first, then by lower tie_rank. Rows equal in both compare equal, and
// sort does not keep their input order, so a session and an edit at one millisecond may come out
// either way.
bool row_before(const Row& a, const Row& b) {
    if (a.start_ms != b.start_ms) return a.start_ms > b.start_ms;
    return a.tie_rank < b.tie_rank;
}

using detail::append_text;
using detail::append_uint;

// Gives "src/a/b.cpp" → "b.cpp" and a path with no slash unchanged. A trailing slash yields an
// empty name, which append_entry skips.
std::string_view last_component(std::string_view path) {
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Rows hold only indexes into these vectors, so these must stay unchanged until every entry is
// written.
struct Sources {
    std::vector<ConsolidatedSession> sessions;
    std::vector<activity::FileEdit> edits;
    std::vector<activity::AgentClaimRecord> records;
    std::vector<AgentClaim> claims;
};

// Writes one entry object. Kind stays "agent_activity" for both claim sources. A record without an
// id gets one built from its time.
void append_entry(std::string& out, const Row& row, const Sources& src, std::uint64_t now_ms) {
    std::string id;
    const char* kind = "agent_activity";
    std::string title;
    std::string subtitle;
    switch (row.source) {
        case Source::Session: {
            const auto& c = src.sessions[row.index];
            // A session's id comes from its run's start time alone.
            id = "sess-" + std::to_string(c.start_ms);
            kind = "app_session";
            title = human_app_session_title(c.app_name);
            subtitle = human_session_subtitle(c.start_ms, c.end_ms, now_ms);
            break;
        }
        case Source::FileEdit: {
            const auto& f = src.edits[row.index];
            id = f.id.empty() ? "file-" + std::to_string(f.touched_ms) : f.id;
            kind = "file_edit";
            title = "Edited " + f.basename;
            subtitle = f.path;
            break;
        }
        case Source::JournalClaim: {
            const auto& r = src.records[row.index];
            id = r.id.empty() ? "agent-" + std::to_string(r.reported_at_ms) : r.id;
            title = r.agent_id.empty() ? std::string("Agent reported activity") : r.agent_id + " reported activity";
            // Joins the non-empty parts among grade, claim type and file name, with a separator
            // only between parts. If only the type is set, the subtitle is the type alone.
            for (std::string_view part : {std::string_view(r.grade), std::string_view(r.claim_type),
                                          last_component(r.path)}) {
                if (part.empty()) continue;
                if (!subtitle.empty()) subtitle += " \xC2\xB7 ";
                subtitle += part;
            }
            break;
        }
        case Source::ServiceClaim: {
            const auto& c = src.claims[row.index];
            id = c.claim_id.empty() ? "agent-" + std::to_string(row.start_ms) : c.claim_id;
            title = c.agent_id + " reported activity";
            // Unlike journal reports, both status and type always appear here, even when one of
            // them is empty.
            subtitle = std::string(claim_status_str(c.status)) + " \xC2\xB7 " + claim_type_str(c.claim_type);
            break;
        }
    }
    out += "{\"id\":";
    append_text(out, id);
    out += ",\"kind\":\"";
    out += kind;
    out += "\",\"title\":";
    append_text(out, title);
    out += ",\"subtitle\":";
    append_text(out, subtitle);
    out += ",\"start_ms\":";
    append_uint(out, row.start_ms);
    // The end is omitted when it is 0. Edits and reports always set 0, and an open session's run
    // also has end 0.
    if (row.end_ms != 0) {
        out += ",\"end_ms\":";
        append_uint(out, row.end_ms);
    }
    out += '}';
}

// A label's abstract name, plain and escaped. A moment of a busy day holds
// thousands of sessions under a few dozen labels, so each label is reduced
// and escaped once per document.
class AppNames {
public:
    // The label reduced by abstract_app_name, and that reduction JSON-escaped.
    struct Name {
        std::string plain;
        std::string escaped;
    };
    // The returned reference stays valid across later calls, because unordered_map does not move
    // its elements on insert. append_moments depends on this: it holds `primary` while it keeps
    // calling of().
    const Name& of(const std::string& label) {
        auto [it, inserted] = names_.try_emplace(label);
        if (inserted) {
            it->second.plain = abstract_app_name(label);
            it->second.escaped = util::json_escape(it->second.plain);
        }
        return it->second;
    }

private:
    std::unordered_map<std::string, Name> names_;
};

// Moments are built from the whole week's runs, not just this page. The cap of 15 is applied
// before the cursor filter, so a paged request can write fewer than 15.
void append_moments(std::string& out, const std::vector<ConsolidatedSession>& consolidated, std::uint64_t now_ms,
                    std::uint64_t before_ms) {
    out += ",\"moments\":[";
    const auto moments = build_moments(consolidated, now_ms, kMinMomentMs);
    // With 40 moments, first is 25, so moments 25 to 39 are written.
    const std::size_t first = moments.size() > kMaxMoments ? moments.size() - kMaxMoments : 0;
    AppNames names;
    bool any = false;
    for (std::size_t m = first; m < moments.size(); ++m) {
        const DayMoment& moment = moments[m];
        // A before_ms of 0 means no cursor. Otherwise moments starting at or after it are left
        // out.
        if (before_ms != 0 && moment.start_ms >= before_ms) continue;
        const AppNames::Name& primary = names.of(moment.primary_app);
        // Example: primary "Mail" with a run of "Notes" gives "mostly Mail, with time in Notes".
        // Only the first other application in start order is named.
        std::string title = "mostly " + primary.plain;
        for (const auto& s : moment.sessions) {
            const AppNames::Name& app = names.of(s.app_name);
            if (app.plain != primary.plain) {
                title += ", with time in " + app.plain;
                break;
            }
        }

        if (any) out += ',';
        any = true;
        out += "{\"start_ms\":";
        append_uint(out, moment.start_ms);
        out += ",\"end_ms\":";
        append_uint(out, moment.end_ms);
        // This is already escaped, so it goes straight between literal quotes rather than through
        // append_text.
        out += ",\"primary_app\":\"";
        out += primary.escaped;
        out += "\",\"primary_ms\":";
        append_uint(out, moment.primary_ms);
        out += ",\"title\":";
        append_text(out, title);
        out += ",\"session_count\":";
        // Counts the moment's runs, not the journal sessions folded into them.
        append_uint(out, moment.sessions.size());
        out += ",\"sessions\":[";
        for (std::size_t i = 0; i < moment.sessions.size(); ++i) {
            const ConsolidatedSession& s = moment.sessions[i];
            if (i != 0) out += ',';
            out += "{\"app\":\"";
            out += names.of(s.app_name).escaped;
            out += "\",\"start_ms\":";
            append_uint(out, s.start_ms);
            // An open run omits its end, even though the moment's end_ms counts it as now.
            if (s.end_ms != 0) {
                out += ",\"end_ms\":";
                append_uint(out, s.end_ms);
            }
            out += '}';
        }
        out += "]}";
    }
    out += ']';
}

}  // namespace

// Gathers rows from one source, keeps the newest page older than before_ms, and writes entries,
// then the cursor, then optionally moments, all in one JSON object.
std::string build_timeline_json(const BriefingContext& context, std::int32_t limit, std::uint64_t before_ms,
                                bool include_moments) {
    const util::Clock& clock = context.clock != nullptr ? *context.clock : util::SystemClock::instance();
    const std::uint64_t now = clock.now_ns() / 1'000'000;
    // A clock set before 1970 + 7 days (a test or a broken RTC) must not wrap
    // the window round to the far future.
    const std::uint64_t since = now > kWindowMs ? now - kWindowMs : 0;
    // Keeps only starts strictly older than the cursor, so the next page begins below the previous
    // page's last start.
    const auto wanted = [before_ms](std::uint64_t start) { return before_ms == 0 || start < before_ms; };

    Sources src;
    std::vector<Row> rows;
    // The journal is preferred. Agent-service claims are read only when there is no journal.
    if (context.activity != nullptr) {
        // Consolidation runs inside the callback, and its result holds its own copies of names,
        // not the lent pointers.
        context.activity->read_sessions_since(since, [&](const std::vector<const activity::AppSession*>& sessions) {
            src.sessions = consolidate_sessions(sessions, now, kConsolidate);
        });
        src.edits = context.activity->file_edits_since(since, kMaxFileEdits);
        src.records = context.activity->agent_claims_since(since, kMaxClaimRecords);
        rows.reserve(src.sessions.size() + src.edits.size() + src.records.size());
        // Every run stays in src.sessions even when it is filtered out of rows, because
        // append_moments uses the whole week.
        for (std::uint32_t i = 0; i < src.sessions.size(); ++i) {
            const auto& c = src.sessions[i];
            if (wanted(c.start_ms)) rows.push_back({c.start_ms, c.end_ms, 0, Source::Session, i});
        }
        for (std::uint32_t i = 0; i < src.edits.size(); ++i) {
            const auto t = src.edits[i].touched_ms;
            if (wanted(t)) rows.push_back({t, 0, 0, Source::FileEdit, i});
        }
        for (std::uint32_t i = 0; i < src.records.size(); ++i) {
            const auto t = src.records[i].reported_at_ms;
            if (wanted(t)) rows.push_back({t, 0, 1, Source::JournalClaim, i});
        }
    } else if (context.agents != nullptr) {
        src.claims = context.agents->query_claims("", since * 1'000'000, "");
        rows.reserve(src.claims.size());
        for (std::uint32_t i = 0; i < src.claims.size(); ++i) {
            const auto t = src.claims[i].reported_at_ns / 1'000'000;
            if (wanted(t)) rows.push_back({t, 0, 1, Source::ServiceClaim, i});
        }
    }

    // Any limit below 2 gives a page of 1: limit 0 or -5 → 1 row, limit 50 → 50.
    const std::size_t page = limit < 2 ? 1 : static_cast<std::size_t>(limit);
    bool has_more = false;
    std::uint64_t cursor = 0;
    // The cursor is the start of the page's oldest row. Passing it back as before_ms returns only
    // rows that are strictly older.
    if (page < rows.size()) {
        // Paging back through a week orders only the page, not the whole week.
        std::partial_sort(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(page), rows.end(), row_before);
        rows.resize(page);
        has_more = true;
        cursor = rows.back().start_ms;
    } else {
        // Everything fits on one page, so has_more stays false and no cursor is written.
        std::sort(rows.begin(), rows.end(), row_before);
    }

    std::string out;
    // Moments list their sessions: on a busy week they are most of the text.
    out.reserve(128 + rows.size() * 160 + (include_moments ? src.sessions.size() * 72 : 0));
    out += "{\"version\":1,\"entries\":[";
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (i != 0) out += ',';
        append_entry(out, rows[i], src, now);
    }
    out += "],\"cursor\":{\"has_more\":";
    out += has_more ? "true" : "false";
    // The cursor is omitted when the last row started at 0, even though has_more is true.
    if (has_more && cursor != 0) {
        out += ",\"next_before_ms\":";
        append_uint(out, cursor);
    }
    out += '}';
    if (include_moments) append_moments(out, src.sessions, now, before_ms);
    out += '}';
    return out;
}

}  // namespace velmor::briefing
