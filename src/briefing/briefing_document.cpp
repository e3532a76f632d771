// The daily briefing: the journal's last 24 hours, one glance at the graph
// (never waited for) and the collector's sources, written as one JSON line.
#include "briefing/briefing_document.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "activity/activity_store.h"
#include "briefing/journal_names.h"
#include "briefing/json_text.h"
#include "graph/flat_index.h"
#include "graph/temporal_graph.h"
#include "util/json_escape.h"

namespace velmor::briefing {
namespace {

// The briefing covers the 24 hours before now, clamped at 0 near the epoch.
constexpr std::uint64_t kDayMs = 86'400'000;
// Records fetched for the focus and file cards; only the first kNamedInBody of each are named in a
// card's body, while its items list them all.
constexpr std::size_t kFocusRecords = 8;
constexpr std::size_t kFileRecords = 5;
constexpr std::size_t kNamedInBody = 3;

constexpr const char* kDefaultHeadline = "Velmor is watching your Mac.";
constexpr const char* kDefaultSubline = "No activity recorded yet today.";
// A fixed card always written last in the cards array, which is what lets every earlier card end
// with a comma.
constexpr const char* kRecallCard =
    "{\"id\":\"recall\",\"type\":\"recall\",\"title\":\"Recall\",\"body\":\"Ask what you were working on "
    "\xE2\x80\x94 answers come from your local timeline.\",\"action\":{\"label\":\"Open Recall\",\"kind\":"
    "\"open_recall\",\"target\":\"#recall\"}}";

using detail::append_text;
using detail::append_uint;

// Stays all zero when no graph is given or its lock is busy.
struct GraphGlance {
    std::uint64_t entities = 0;
    std::uint64_t active_links = 0;
    std::vector<std::pair<std::string, std::uint64_t>> tally;  // abstract name, ends counted; largest first
};

// How often each entity id stands at an end of an open edge. Open addressing
// on the id: counting an end costs no allocation and no entity lookup, so a
// hub at the end of thousands of open edges is looked up once.
class EndCounts {
public:
    // Grows before the load passes three quarters, which always leaves a free slot for find to
    // stop on. With 1024 slots, the 769th new id grows the table ((768 + 1) · 4 > 3072); the first
    // add on an empty table grows it to 1024.
    void add(std::uint64_t id) {
        if ((used_ + 1) * 4 > slots_.size() * 3) grow();
        // A count of 0 marks a free slot, so id 0 can still be counted.
        Slot& slot = find(slots_, id);
        if (slot.count == 0) {
            slot.id = id;
            ++used_;
        }
        ++slot.count;
    }
    template <class Visit>
    void each(Visit visit) const {
        for (const Slot& s : slots_) {
            if (s.count != 0) visit(s.id, s.count);
        }
    }

private:
    struct Slot {
        std::uint64_t id = 0;
        std::uint64_t count = 0;  // 0: free
    };
    // Linear probing from the mixed id: returns the slot holding `id`, or the first free slot met.
    // The mask works because sizes stay powers of two.
    static Slot& find(std::vector<Slot>& slots, std::uint64_t id) {
        const std::size_t mask = slots.size() - 1;
        // Entity ids keep the pid in their high bits: mixed whole, or ids of one
        // pid range would crowd into one run of slots.
        std::size_t i = static_cast<std::size_t>(graph_detail::mix64(id)) & mask;
        while (slots[i].count != 0 && slots[i].id != id) i = (i + 1) & mask;
        return slots[i];
    }
    void grow() {
        // Starts at 1024 slots and doubles, keeping the size a power of two.
        std::vector<Slot> bigger(slots_.empty() ? 1024 : slots_.size() * 2);
        for (const Slot& s : slots_) {
            if (s.count != 0) find(bigger, s.id) = s;
        }
        slots_.swap(bigger);
    }
    std::vector<Slot> slots_;
    std::size_t used_ = 0;
};

GraphGlance glance_at(TemporalGraph& graph) {
    GraphGlance g;
    // A busy graph yields an empty glance instead of blocking; with no focus records, that also
    // leaves out the graph card.
    if (!graph.mutex.try_lock_shared()) return g;
    // Counted per entity id during the walk, then per process name, and
    // reduced to application names only once the lock is released: a busy
    // machine runs thousands of processes under a few hundred names.
    std::vector<std::pair<std::string, std::uint64_t>> named;
    {
        // adopt_lock takes over the shared lock acquired just above, so it is released when this
        // block ends.
        std::shared_lock<GraphMutex> lock(graph.mutex, std::adopt_lock);
        g.entities = graph.entities.size();
        const bool any_entities = !graph.entities.empty();
        EndCounts ends;
        for (const auto& [id, edge] : graph.edges) {
            // Only open edges (end_ts 0) count as active links; closed ones are skipped.
            if (edge.end_ts != 0) continue;
            ++g.active_links;
            // With no entities, the ends could not be named, so only the links are counted.
            if (!any_entities) continue;
            ends.add(edge.src_id);
            ends.add(edge.dst_id);
        }
        // The string_view keys point into entity names held by the graph, so they are copied into
        // `named` before the lock is released.
        std::unordered_map<std::string_view, std::uint64_t> by_name;
        ends.each([&](std::uint64_t id, std::uint64_t count) {
            const auto it = graph.entities.find(id);
            // Ends whose id has no entity are dropped from the tally.
            if (it != graph.entities.end()) by_name[it->second.name] += count;
        });
        named.reserve(by_name.size());
        for (const auto& [name, count] : by_name) named.emplace_back(name, count);
    }
    std::unordered_map<std::string, std::uint64_t> by_app;
    // Several process names can map to one application name, and their counts merge here.
    for (auto& [name, count] : named) by_app[abstract_app_name(name)] += count;
    g.tally.assign(by_app.begin(), by_app.end());
    // Names break ties so that equal counts read the same on every request.
    std::sort(g.tally.begin(), g.tally.end(),
              [](const auto& a, const auto& b) { return a.second != b.second ? a.second > b.second : a.first < b.first; });
    return g;
}

std::string focus_label(const activity::AppSession& record) { return abstract_app_name(record.app_name); }

}  // namespace

std::string build_briefing_json(const BriefingContext& context) {
    // A null clock falls back to the system clock.
    const util::Clock& clock = context.clock != nullptr ? *context.clock : util::SystemClock::instance();
    const std::uint64_t now = clock.now_ns() / 1'000'000;

    std::vector<activity::AppSession> focus;
    std::vector<activity::FileEdit> files;
    if (context.activity != nullptr) {
        const std::uint64_t since = now > kDayMs ? now - kDayMs : 0;
        focus = context.activity->focus_summary_since(since, kFocusRecords);
        // Noise is removed after the fetch, so fewer than kFocusRecords may remain, and possibly
        // none.
        std::erase_if(focus, [](const activity::AppSession& s) { return is_timeline_noise(s.app_name); });
        files = context.activity->recent_files_since(since, kFileRecords);
    }

    std::string status = "all_clear";
    std::string headline = kDefaultHeadline;
    std::string subline = kDefaultSubline;
    // Simulation mode sets the texts whatever the journal holds. Next, a missing store or an empty
    // day sets "heads_up"; otherwise the headline names whichever of files and focus exist.
    if (context.collector_mode == "simulation") {
        headline = "Demo mode \xE2\x80\x94 sample graph data, not your real apps.";
        subline = "Run without --simulate on your Mac for live activity.";
    } else if (context.activity == nullptr) {
        status = "heads_up";
        subline = "Activity store unavailable \xE2\x80\x94 timeline may be limited.";
    } else if (focus.empty() && files.empty()) {
        status = "heads_up";
    } else if (focus.empty()) {
        headline = "Recently touched " + files.front().basename;
        subline = "File edits appear on your timeline.";
    } else if (files.empty()) {
        headline = "You've spent most of your time in " + focus_label(focus.front()) + " recently.";
        subline = "Activity recorded earlier today.";
    } else {
        headline = "Editing " + files.front().basename + " \xC2\xB7 focused on " + focus_label(focus.front());
        subline = "File activity and app focus feed your timeline.";
    }

    const GraphGlance glance = context.graph != nullptr ? glance_at(*context.graph) : GraphGlance{};

    std::string out;
    out.reserve(1024);
    out += "{\"version\":1,\"generated_at_ms\":";
    append_uint(out, now);
    out += ",\"health\":{\"status\":\"";
    out += status;
    out += "\",\"headline\":";
    append_text(out, headline);
    out += ",\"subline\":";
    append_text(out, subline);
    out += "},\"cards\":[";

    // With no focus, the card names up to three applications from the tally, or falls back to raw
    // counts. With no open links at all, no card is written.
    if (focus.empty()) {
        std::string body;
        if (!glance.tally.empty()) {
            body = "Process links around ";
            for (std::size_t i = 0; i < glance.tally.size() && i < kNamedInBody; ++i) {
                if (i != 0) body += ", ";
                body += glance.tally[i].first;
            }
        } else if (glance.active_links != 0) {
            body = "Tracking " + std::to_string(glance.entities) + " processes with " +
                   std::to_string(glance.active_links) + " active links.";
        }
        if (!body.empty()) {
            out += "{\"id\":\"focus-graph\",\"type\":\"yesterday_focus\",\"title\":\"System activity\",\"body\":";
            append_text(out, body);
            out += ",\"items\":[]},";
        }
    } else {
        std::string body = "Recently: ";
        for (std::size_t i = 0; i < focus.size() && i < kNamedInBody; ++i) {
            if (i != 0) body += ", ";
            body += focus_label(focus[i]);
            // focus_summary_since carries each application's total in start_ms.
            if (focus[i].start_ms >= 60000) body += " (" + std::to_string(focus[i].start_ms / 60000) + "m)";
        }
        out += "{\"id\":\"focus-recent\",\"type\":\"yesterday_focus\",\"title\":\"Your focus\",\"body\":";
        append_text(out, body);
        out += ",\"items\":[";
        for (std::size_t i = 0; i < focus.size(); ++i) {
            if (i != 0) out += ',';
            out += "{\"label\":";
            append_text(out, focus_label(focus[i]));
            out += ",\"detail\":\"";
            // Items always show a floored minute count, so a short total reads "0 min".
            append_uint(out, focus[i].start_ms / 60000);
            out += " min\"}";
        }
        out += "]},";
    }

    if (!files.empty()) {
        std::string body = "Recently touched: ";
        for (std::size_t i = 0; i < files.size() && i < kNamedInBody; ++i) {
            if (i != 0) body += ", ";
            body += files[i].basename;
        }
        out += "{\"id\":\"files-recent\",\"type\":\"files\",\"title\":\"Files\",\"body\":";
        append_text(out, body);
        out += ",\"items\":[";
        for (std::size_t i = 0; i < files.size(); ++i) {
            if (i != 0) out += ',';
            out += "{\"label\":";
            append_text(out, files[i].basename);
            out += ",\"detail\":";
            append_text(out, files[i].path);
            out += '}';
        }
        out += "]},";
    }
    out += kRecallCard;

    out += "],\"meta\":{\"daemon_mode\":";
    append_text(out, context.collector_mode);
    // "graph" is always listed. The others depend on a store being present, recent files existing,
    // and substrings of the comma-joined capabilities.
    out += ",\"connectors_active\":[\"graph\"";
    if (context.activity != nullptr) out += ",\"app_focus\"";
    if (!files.empty()) out += ",\"files\"";
    if (context.collector_capabilities.find("feeds") != std::string::npos) out += ",\"feeds\"";
    if (context.collector_capabilities.find("blocks") != std::string::npos) out += ",\"esf\"";
    out += "],\"permissions_missing\":[";
    // Without a store, both sources are reported missing; with a store but no recent file, "files"
    // alone is, even when the cause is an idle day.
    if (context.activity == nullptr) {
        out += "\"app_focus\",\"files\"";
    } else if (files.empty()) {
        out += "\"files\"";
    }
    out += "]}}";
    return out;
}

}  // namespace velmor::briefing
