// An export document merged into the live stores, checked whole before
// anything is applied: a document with any fault changes nothing, so an import
// is never left half-merged. The graph reaches disk through the daemon's own
// snapshot, which notes the log position it covers. A record counts as kept
// only once it is on disk: what a failed save left in memory is named in the
// errors, the reply is a failed request's, and the store's next save writes it.

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include <malloc.h>

#include <nlohmann/json.hpp>

#include "activity/activity_store.h"
#include "graph/temporal_graph.h"
#include "intelligence/knowledge/belief_engine.h"
#include "perception/memory_engine.h"
#include "privacy/privacy_manager.h"
#include "reasoning/learning_engine.h"
#include "util/checked_number.h"
#include "util/file_io.h"
#include "util/json_escape.h"
#include "util/json_nesting.h"
#include "web/graph_kind_names.h"
#include "web/privacy_body.h"
#include "web/privacy_settings.h"
#include "web/save_failure.h"
#include "web/web_handler.h"

namespace velmor::web {

namespace {

using Json = nlohmann::json;

// An export document nests four levels; anything near this is not one, and the
// parser's recursion stays shallow.
constexpr int kImportMaxNesting = 64;
// A document with thousands of faults is answered with the first of them.
constexpr std::size_t kImportMaxListedFaults = 100;

// The JSON types the export document's members are written with.
enum class Kind : std::uint8_t {
    text,
    unsigned64,
    unsigned32,
    integer32,
    number,
    number32,      // a number a 32-bit float can hold
    weight,        // the same, at least 0: the scorer refuses anything else
    count,         // a number of at least 0, a fraction truncated (privacy counts)
    boolean,
    unsigned_list,
    text_list,
};

struct MemberRule {
    const char* name;
    Kind kind;
};

constexpr MemberRule kImportSessionRules[] = {
    {"id", Kind::text}, {"app_name", Kind::text}, {"bundle_id", Kind::text},
    {"start_ms", Kind::unsigned64}, {"end_ms", Kind::unsigned64}};
constexpr MemberRule kImportEditRules[] = {
    {"id", Kind::text}, {"path", Kind::text}, {"basename", Kind::text}, {"touched_ms", Kind::unsigned64}};
constexpr MemberRule kImportWeightRules[] = {
    {"w1_temporal", Kind::weight}, {"w2_hold", Kind::weight}, {"w3_resource", Kind::weight}, {"lambda", Kind::weight}};
constexpr MemberRule kImportBeliefRules[] = {
    {"id", Kind::unsigned64},           {"subject", Kind::text},
    {"predicate", Kind::text},          {"object", Kind::text},
    {"confidence", Kind::number},       {"uncertainty", Kind::number},
    {"created_at_ns", Kind::unsigned64}, {"updated_at_ns", Kind::unsigned64},
    {"evidence_fact_ids", Kind::unsigned_list}, {"evidence_belief_ids", Kind::unsigned_list},
    {"dependency_belief_ids", Kind::unsigned_list}, {"dependent_belief_ids", Kind::unsigned_list}};
constexpr MemberRule kImportEntityRules[] = {
    {"id", Kind::unsigned64},       {"pid", Kind::unsigned32},      {"name", Kind::text},
    {"birth_ts", Kind::unsigned64}, {"death_ts", Kind::unsigned64}, {"type", Kind::text}};
constexpr MemberRule kImportEdgeRules[] = {
    {"id", Kind::unsigned64},       {"src_id", Kind::unsigned64}, {"dst_id", Kind::unsigned64},
    {"type", Kind::text},           {"start_ts", Kind::unsigned64}, {"end_ts", Kind::unsigned64},
    {"metadata", Kind::unsigned64}, {"confidence", Kind::number}};
constexpr MemberRule kImportEpisodeRules[] = {
    {"id", Kind::unsigned64},
    {"title", Kind::text},
    {"description", Kind::text},
    {"start_time_ns", Kind::unsigned64},
    {"end_time_ns", Kind::unsigned64},
    {"conclusion", Kind::text},
    {"status", Kind::integer32},
    {"belief_ids", Kind::unsigned_list},
    {"investigation_ids", Kind::unsigned_list},
    {"entity_ids", Kind::unsigned_list},
    {"relationship_ids", Kind::unsigned_list},
    {"causal_chain", Kind::text_list},
    {"lessons_learned", Kind::text_list},
    {"patterns_discovered", Kind::text_list},
    {"similar_episode_ids", Kind::unsigned_list},
    {"similarity_score", Kind::number32},
    {"experience_signature", Kind::text},
    {"severity", Kind::number32}};
constexpr MemberRule kImportPrivacyRules[] = {
    {"retention_days", Kind::count},        {"max_file_edits", Kind::count},
    {"redact_file_paths", Kind::boolean},   {"excluded_apps", Kind::text_list},
    {"collect_app_focus", Kind::boolean},   {"collect_file_activity", Kind::boolean},
    {"collect_agent_claims", Kind::boolean}};

constexpr double kFloatMax = std::numeric_limits<float>::max();

bool finite_number(const Json& v) { return v.is_number() && std::isfinite(v.get<double>()); }

bool has_kind(const Json& v, Kind kind) {
    switch (kind) {
        case Kind::text: return v.is_string();
        // The parser keeps every non-negative integer literal that fits as unsigned.
        case Kind::unsigned64: return v.is_number_unsigned();
        case Kind::unsigned32:
            return v.is_number_unsigned() && v.get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max();
        case Kind::integer32:
            if (v.is_number_unsigned()) return v.get<std::uint64_t>() <= std::numeric_limits<std::int32_t>::max();
            return v.is_number_integer() && v.get<std::int64_t>() >= std::numeric_limits<std::int32_t>::min();
        case Kind::number: return finite_number(v);
        case Kind::number32: return finite_number(v) && std::fabs(v.get<double>()) <= kFloatMax;
        case Kind::weight: return finite_number(v) && v.get<double>() >= 0.0 && v.get<double>() <= kFloatMax;
        // Below 2^64, so the truncation to an unsigned count is defined.
        case Kind::count: return finite_number(v) && v.get<double>() >= 0.0 && v.get<double>() < 18446744073709551616.0;
        case Kind::boolean: return v.is_boolean();
        case Kind::unsigned_list:
        case Kind::text_list:
            if (!v.is_array()) return false;
            for (const Json& item : v) {
                if (kind == Kind::unsigned_list ? !item.is_number_unsigned() : !item.is_string()) return false;
            }
            return true;
    }
    return false;
}

const char* kind_words(Kind kind) {
    switch (kind) {
        case Kind::text: return "text";
        case Kind::unsigned64: return "a non-negative integer";
        case Kind::unsigned32: return "a non-negative integer below 2^32";
        case Kind::integer32: return "an integer of 32 bits";
        case Kind::number: return "a number";
        case Kind::number32: return "a number within a 32-bit float's range";
        case Kind::weight: return "a number of at least 0 within a 32-bit float's range";
        case Kind::count: return "a number of at least 0";
        case Kind::boolean: return "true or false";
        case Kind::unsigned_list: return "a list of non-negative integers";
        case Kind::text_list: return "a list of texts";
    }
    return "valid";
}

// Every fault of a document, each named with the prefix of where it lies.
class ImportFaults {
public:
    bool full() const { return texts_.size() >= kImportMaxListedFaults; }
    void add(std::string text) {
        if (full()) return;
        texts_.push_back(std::move(text));
        if (full()) texts_.back() += " (checking stopped at " + std::to_string(kImportMaxListedFaults) + " faults)";
    }
    const std::vector<std::string>& texts() const { return texts_; }

    // One object's members against their rules; `where` names the object.
    template <std::size_t N>
    void check_members(const Json& object, const MemberRule (&rules)[N], const std::string& where) {
        for (const MemberRule& rule : rules) {
            const auto it = object.find(rule.name);
            if (it != object.end() && !has_kind(*it, rule.kind))
                add(where + "\"" + rule.name + "\" is not " + kind_words(rule.kind));
        }
    }

    // A list of objects, each against the rules.
    template <std::size_t N>
    void check_list(const Json& parent, const char* key, const MemberRule (&rules)[N], const std::string& prefix,
                    const char* element) {
        const auto it = parent.find(key);
        if (it == parent.end()) return;
        if (!it->is_array()) {
            add(prefix + "\"" + key + "\" is not a list");
            return;
        }
        std::size_t index = 0;
        for (const Json& item : *it) {
            if (full()) return;
            const std::string where = prefix + element + " " + std::to_string(index++);
            if (!item.is_object()) {
                add(where + " is not an object");
                continue;
            }
            check_members(item, rules, where + ": ");
        }
    }

private:
    std::vector<std::string> texts_;
};

// Ids at or above 2^63 are refused whole, in every section that keys its
// records by number: each store's id counter continues past the highest id it
// restores, and from there it would wrap onto ids in use. Checked here, a
// document holding one changes nothing; the stores alone would refuse only
// that record, after the rest had been merged.
constexpr std::uint64_t kFirstRefusedImportId = 1ULL << 63;
static_assert(TemporalGraph::kEdgeIdLimit == kFirstRefusedImportId);
static_assert(intelligence::BeliefEngine::kMaxRestoredId + 1 == kFirstRefusedImportId);
static_assert(memory::MemoryEngine::kFirstRefusedId == kFirstRefusedImportId);

void check_ids(const Json& parent, const char* key, const std::string& prefix, const char* element,
               const char* whose, ImportFaults& faults) {
    const auto list = parent.find(key);
    if (list == parent.end() || !list->is_array()) return;
    std::size_t index = 0;
    for (const Json& item : *list) {
        if (faults.full()) return;
        const std::size_t at = index++;
        if (!item.is_object()) continue;
        const auto id = item.find("id");
        if (id == item.end() || !id->is_number_unsigned()) continue;
        const auto value = id->get<std::uint64_t>();
        if (value >= kFirstRefusedImportId) {
            faults.add(prefix + element + " " + std::to_string(at) + ": \"id\" " + std::to_string(value) +
                       " is at or above 2^63, beyond " + whose);
        }
    }
}

void check_import_document(const Json& doc, ImportFaults& faults) {
    faults.check_list(doc, "activity_sessions", kImportSessionRules, "activity_session: ", "element");
    faults.check_list(doc, "file_edits", kImportEditRules, "file_edit: ", "element");
    if (const auto it = doc.find("learning_weights"); it != doc.end()) {
        if (it->is_object()) {
            faults.check_members(*it, kImportWeightRules, "learning_weights: ");
        } else {
            faults.add("learning_weights: \"learning_weights\" is not an object");
        }
    }
    faults.check_list(doc, "beliefs", kImportBeliefRules, "belief: ", "element");
    check_ids(doc, "beliefs", "belief: ", "element", "the belief engine's ids", faults);
    if (const auto it = doc.find("graph"); it != doc.end()) {
        if (it->is_object()) {
            faults.check_list(*it, "entities", kImportEntityRules, "graph: ", "entity");
            faults.check_list(*it, "edges", kImportEdgeRules, "graph: ", "edge");
            // Entity ids share the edges' bound (the graph makes none that high).
            check_ids(*it, "entities", "graph: ", "entity", "the graph's ids", faults);
            check_ids(*it, "edges", "graph: ", "edge", "the graph's ids", faults);
        } else {
            faults.add("graph: \"graph\" is not an object");
        }
    }
    faults.check_list(doc, "episodes", kImportEpisodeRules, "episode: ", "element");
    check_ids(doc, "episodes", "episode: ", "element", "the memory engine's ids", faults);
    if (const auto it = doc.find("privacy_config"); it != doc.end()) {
        if (it->is_object()) {
            faults.check_members(*it, kImportPrivacyRules, "privacy_config: ");
        } else {
            faults.add("privacy_config: \"privacy_config\" is not an object");
        }
    }
}

// Members of a checked object: present ones have their rule's type.
template <class T>
T member_or(const Json& object, const char* name, T fallback) {
    const auto it = object.find(name);
    return it == object.end() ? fallback : it->get<T>();
}

std::vector<std::uint64_t> id_list(const Json& object, const char* name) {
    return member_or(object, name, std::vector<std::uint64_t>{});
}

// The records of a section are moved out of the document as they are built,
// and each element is dropped once read: the parsed document is several times
// the size of its text, and it would otherwise stay whole beside the records
// while the stores merge them.
std::string take_text(Json& object, const char* name) {
    const auto it = object.find(name);
    return it == object.end() ? std::string() : std::move(it->get_ref<std::string&>());
}

std::vector<std::string> take_text_list(Json& object, const char* name) {
    std::vector<std::string> out;
    const auto it = object.find(name);
    if (it == object.end()) return out;
    out.reserve(it->size());
    for (Json& text : *it) out.push_back(std::move(text.get_ref<std::string&>()));
    return out;
}

const Json& empty_list() {
    static const Json kEmpty = Json::array();
    return kEmpty;
}

const Json& list_or_empty(const Json& parent, const char* key) {
    const auto it = parent.find(key);
    return it == parent.end() ? empty_list() : *it;
}

// The parsed document (several times its text) and the journal's save text
// are freed into the malloc arena of the worker that served the import, and
// glibc keeps an arena's free pages for its thread: five imports on five
// workers each kept their peak, over 200 MB in all. Handing the free pages back
// leaves the daemon holding what its stores hold.
struct ReturnFreedMemory {
    ReturnFreedMemory() = default;
    ReturnFreedMemory(const ReturnFreedMemory&) = delete;
    ReturnFreedMemory& operator=(const ReturnFreedMemory&) = delete;
    ~ReturnFreedMemory() { ::malloc_trim(0); }
};

WebResponse import_error(std::string_view message) {
    return WebHandler::json_response("{\"status\":\"error\",\"message\":\"" + std::string(message) + "\"}");
}

// Replies written by the library (sorted members, two-space indent), as the
// success reply is.
WebResponse import_document_reply(const Json& reply) {
    return WebHandler::json_response(reply.dump(2, ' ', false, Json::error_handler_t::replace));
}

WebResponse import_refused(const std::vector<std::string>& faults) {
    Json reply = {{"status", "error"},
                  {"message", "import refused: nothing was changed"},
                  {"errors", faults},
                  {"error_count", faults.size()}};
    return import_document_reply(reply);
}

// Records of one section that the stores did not keep, grouped by reason:
// one text each, under the section's prefix, naming the first of them.
class DroppedRecords {
public:
    DroppedRecords(const char* prefix, const char* noun, std::size_t given)
        : prefix_(prefix), noun_(noun), given_(given) {}

    void add(const std::string& reason, std::uint64_t id) { add(reason, "id " + std::to_string(id)); }
    void add(const std::string& reason, std::string name) {
        for (Group& g : groups_) {
            if (g.reason == reason) {
                g.names.push_back(std::move(name));
                return;
            }
        }
        groups_.push_back({reason, {std::move(name)}});
    }

    void write_to(std::vector<std::string>& errors) const {
        for (const Group& g : groups_) {
            std::string text = prefix_ + std::to_string(g.names.size()) + " of " + std::to_string(given_) + " " +
                               noun_ + " not kept: " + g.reason + " (";
            const std::size_t named = std::min(g.names.size(), kNamed);
            for (std::size_t i = 0; i < named; ++i) text += (i == 0 ? "" : ", ") + g.names[i];
            if (g.names.size() > named) text += " and " + std::to_string(g.names.size() - named) + " more";
            errors.push_back(text + ")");
        }
    }

private:
    static constexpr std::size_t kNamed = 10;
    struct Group {
        std::string reason;
        std::vector<std::string> names;  // ids, or "element N" where there is none
    };
    std::string prefix_;
    std::string noun_;
    std::size_t given_;
    std::vector<Group> groups_;
};

constexpr const char* kNoId = "they have no id";

// Why records are not counted that a store holds in memory but could not save.
std::string held_in_memory(const NotSaved& failure) { return "held in memory only, as " + describe(failure); }

// The journal's records that it did not keep, each named by its place in the
// document's list; `unsaved` says why those held in memory only are.
void note_not_kept(std::vector<std::string>& errors, const char* prefix, const char* noun, std::size_t given,
                   const activity::ActivityStore::ImportedList& list, std::uint64_t cap, const char* refused,
                   const char* same, const std::string& unsaved) {
    using NotKept = activity::ActivityStore::NotKept;
    DroppedRecords dropped(prefix, noun, given);
    const std::string repeated = std::string("a later element is the same record (") + same + ")";
    const std::string over_limit = "dropped with the journal's oldest records to keep its file within " +
                                   util::describe_size(cap);
    for (const auto& n : list.not_kept) {
        const std::string element = "element " + std::to_string(n.index);
        switch (n.reason) {
            case NotKept::refused: dropped.add(refused, element); break;
            case NotKept::repeated:
                dropped.add(repeated, element + " (as element " + std::to_string(n.same_as) + ")");
                break;
            case NotKept::removed: dropped.add("a change made while the import ran removed them", element); break;
            case NotKept::over_limit: dropped.add(over_limit, element); break;
            case NotKept::unsaved: dropped.add(unsaved, element); break;
        }
    }
    dropped.write_to(errors);
}

}  // namespace

void WebHandler::install_data_import_routes() {
    install("/api/v1/data/import", [this](const WebRequest& r) { return handle_data_import_api(r); });
}

WebResponse WebHandler::handle_data_import_api(const WebRequest& request) {
    if (request.method != "POST")
        return WebResponse(405, "application/json",
                           "{\"status\":\"error\",\"message\":\"POST required for data import\"}");
    if (!check_auth_strict(request) &&
        !(is_local_client(request) && origin_may_confirm(request) &&
          detail::body_confirms(request.body, "IMPORT", kImportMaxNesting)))
        return import_error("token or local confirm:IMPORT required");

    // Declared before the document, so it runs once everything is freed.
    const ReturnFreedMemory return_freed_memory;
    // Depth is refused before the parser recurses into it.
    if (!util::json_nesting_within(request.body, kImportMaxNesting))
        return import_refused({"document: nested deeper than " + std::to_string(kImportMaxNesting) + " levels"});
    Json doc = Json::parse(request.body, nullptr, false);
    if (!doc.is_object()) return import_error("invalid JSON body");

    std::string version;
    if (const auto it = doc.find("format_version"); it != doc.end()) {
        if (!it->is_string()) return import_error("missing format_version in import data");
        version = it->get<std::string>();
    }
    if (version.empty()) {
        const auto meta = doc.find("meta");
        if (meta != doc.end() && meta->is_object()) {
            if (const auto it = meta->find("format_version"); it != meta->end()) {
                if (!it->is_string()) return import_error("missing format_version in import data");
                version = it->get<std::string>();
            }
        }
    }
    if (version.empty()) return import_error("missing format_version in import data");
    if (version[0] != '1') return import_error("unsupported format version: " + util::json_escape(version));

    ImportFaults faults;
    check_import_document(doc, faults);
    if (!faults.texts().empty()) return import_refused(faults.texts());

    // The graph comes first, though the document lists it later: it is the one
    // section that can find its store busy, and a refusal then still changes
    // nothing. Its lock is never held while another store is called.
    const auto graph_section = doc.find("graph");
    const bool import_graph = graph != nullptr && graph_section != doc.end();
    // The ids the import added: counted once a snapshot holds them.
    std::vector<std::uint64_t> new_entities;
    std::vector<std::uint64_t> new_edges;
    const auto section_size = [&](const char* key) {
        return import_graph ? list_or_empty(*graph_section, key).size() : 0;
    };
    // Read before the section is erased below.
    const std::size_t entities_given = section_size("entities");
    const std::size_t edges_given = section_size("edges");
    DroppedRecords dropped_entities("graph: ", "entities", entities_given);
    DroppedRecords dropped_edges("graph: ", "edges", edges_given);
    if (import_graph) {
        const Json& entity_list = list_or_empty(*graph_section, "entities");
        const Json& edge_list = list_or_empty(*graph_section, "edges");
        std::unique_lock<GraphMutex> lock(graph->get_mutex(), std::defer_lock);
        if (!lock_graph_within_wait(lock)) return graph_busy_response();
        std::size_t index = 0;
        for (const Json& e : entity_list) {
            const std::size_t at = index++;
            const auto id = member_or<std::uint64_t>(e, "id", 0);
            if (id == 0) {
                dropped_entities.add(kNoId, "entity " + std::to_string(at));
                continue;
            }
            const bool existed = graph->entities.count(id) != 0;
            Entity& entity = graph->restore_entity(id, member_or<std::uint32_t>(e, "pid", 0),
                                                   member_or<std::string>(e, "name", ""),
                                                   member_or<std::uint64_t>(e, "birth_ts", 0));
            entity.type = detail::entity_kind_from_str(member_or<std::string>(e, "type", "PROCESS"));
            const auto death = member_or<std::uint64_t>(e, "death_ts", 0);
            if (death != 0) entity.death_ts = death;
            if (!existed) new_entities.push_back(id);
        }
        const std::uint64_t now_ns = clock_->now_ns();
        index = 0;
        for (const Json& e : edge_list) {
            const std::size_t at = index++;
            CausalEdge edge;
            edge.id = member_or<std::uint64_t>(e, "id", 0);
            edge.src_id = member_or<std::uint64_t>(e, "src_id", 0);
            edge.dst_id = member_or<std::uint64_t>(e, "dst_id", 0);
            edge.type = detail::edge_type_from_str(member_or<std::string>(e, "type", ""));
            edge.start_ts = member_or<std::uint64_t>(e, "start_ts", 0);
            edge.end_ts = member_or<std::uint64_t>(e, "end_ts", 0);
            edge.metadata = member_or<std::uint64_t>(e, "metadata", 0);
            // Clamped before narrowing, so no stored number is out of a float's range.
            edge.confidence = static_cast<float>(util::clamp_unit(member_or<double>(e, "confidence", 1.0)));
            edge.confidence_updated_ns = now_ns;
            const std::uint64_t id = edge.id;
            // An id already present is left as it is: that edge is kept, not dropped.
            if (id == 0) {
                dropped_edges.add(kNoId, "edge " + std::to_string(at));
            } else if (graph->edges.count(id) == 0) {
                if (graph->restore_edge(std::move(edge))) {
                    new_edges.push_back(id);
                } else {
                    dropped_edges.add("their source or target entity is not in the graph", id);
                }
            }
        }
    }
    if (graph_section != doc.end()) doc.erase(graph_section);

    Json summary = Json::object();
    std::vector<std::string> errors;
    std::uint64_t total = 0;
    // The saves that failed, each leaving what it held in memory only.
    std::vector<NotSaved> not_saved;

    // The journal's two sections are merged, fitted to the file and written in
    // one import, so their counts are what the file holds.
    bool journal_written = false;
    if (activity_store != nullptr) {
        const auto session_section = doc.find("activity_sessions");
        const auto edit_section = doc.find("file_edits");
        std::vector<activity::AppSession> sessions;
        if (session_section != doc.end()) {
            sessions.reserve(session_section->size());
            for (Json& s : *session_section) {
                sessions.push_back({take_text(s, "id"), take_text(s, "app_name"), take_text(s, "bundle_id"),
                                    member_or<std::uint64_t>(s, "start_ms", 0), member_or<std::uint64_t>(s, "end_ms", 0)});
                s = nullptr;
            }
        }
        std::vector<activity::FileEdit> edits;
        if (edit_section != doc.end()) {
            edits.reserve(edit_section->size());
            for (Json& f : *edit_section) {
                edits.push_back({take_text(f, "id"), take_text(f, "path"), take_text(f, "basename"),
                                 member_or<std::uint64_t>(f, "touched_ms", 0)});
                f = nullptr;
            }
        }
        const bool has_sessions = session_section != doc.end(), has_edits = edit_section != doc.end();
        if (has_sessions) doc.erase("activity_sessions");
        if (has_edits) doc.erase("file_edits");
        if (has_sessions || has_edits) {
            const auto outcome = activity_store->import_records(sessions, edits);
            journal_written = true;
            std::string unsaved;
            if (outcome.save_error != 0) {
                not_saved.push_back({kJournalFile, outcome.save_error});
                unsaved = held_in_memory(not_saved.back());
            }
            if (has_sessions) {
                note_not_kept(errors, "activity_session: ", "sessions", sessions.size(), outcome.sessions,
                              activity_store->max_file_bytes(),
                              "the journal takes none without an app name and a start time",
                              "the same application and start", unsaved);
                summary["activity_sessions"] = outcome.sessions.kept;
                total += outcome.sessions.kept;
            }
            if (has_edits) {
                note_not_kept(errors, "file_edit: ", "file edits", edits.size(), outcome.edits,
                              activity_store->max_file_bytes(),
                              "the journal takes none without a path and a time", "the same path", unsaved);
                summary["file_edits"] = outcome.edits.kept;
                total += outcome.edits.kept;
            }
        }
    }

    if (learning_engine != nullptr) {
        if (const auto it = doc.find("learning_weights"); it != doc.end()) {
            const learning::ScorerWeights defaults;
            learning::ScorerWeights w;
            w.w1_temporal = static_cast<float>(member_or<double>(*it, "w1_temporal", defaults.w1_temporal));
            w.w2_hold = static_cast<float>(member_or<double>(*it, "w2_hold", defaults.w2_hold));
            w.w3_resource = static_cast<float>(member_or<double>(*it, "w3_resource", defaults.w3_resource));
            w.lambda = static_cast<float>(member_or<double>(*it, "lambda", defaults.lambda));
            if (!learning::weights_usable(w)) {
                // The check above lets only usable weights through; should it
                // ever not, the scorer keeps its own.
                errors.push_back("learning_weights: the weights are not usable");
                summary["learning_weights"] = "error";
            } else if (learning_engine->set_weights(w)) {
                summary["learning_weights"] = "restored";
                ++total;
            } else {
                // In use, but restored only once the learning file holds them.
                const int error = errno;
                not_saved.push_back({kLearningFile, error});
                errors.push_back("learning_weights: the weights are " + held_in_memory(not_saved.back()));
                summary["learning_weights"] = "error";
            }
        }
    }

    if (belief_engine != nullptr) {
        if (const auto it = doc.find("beliefs"); it != doc.end()) {
            DroppedRecords dropped("belief: ", "beliefs", it->size());
            const std::string store_full = "the belief store keeps its " +
                                           std::to_string(intelligence::BeliefEngine::kMaxBeliefs) + " highest ids";
            std::vector<std::uint64_t> inserted;
            std::size_t index = 0;
            for (Json& b : *it) {
                const std::size_t at = index++;
                intelligence::Belief belief;
                belief.id = member_or<std::uint64_t>(b, "id", 0);
                belief.subject = take_text(b, "subject");
                belief.predicate = take_text(b, "predicate");
                belief.object = take_text(b, "object");
                belief.confidence = member_or<double>(b, "confidence", 0.0);
                belief.uncertainty = member_or<double>(b, "uncertainty", 1.0 - belief.confidence);
                belief.created_at_ns = member_or<std::uint64_t>(b, "created_at_ns", 0);
                belief.updated_at_ns = member_or<std::uint64_t>(b, "updated_at_ns", 0);
                belief.evidence_fact_ids = id_list(b, "evidence_fact_ids");
                belief.evidence_belief_ids = id_list(b, "evidence_belief_ids");
                belief.dependency_belief_ids = id_list(b, "dependency_belief_ids");
                belief.dependent_belief_ids = id_list(b, "dependent_belief_ids");
                b = nullptr;
                // A known id is left as it is, so that belief is kept, not
                // dropped. An id at or above 2^63 refused the whole document.
                if (belief_engine->restore_belief(belief)) {
                    inserted.push_back(belief.id);
                } else if (belief.id == 0) {
                    dropped.add(kNoId, "element " + std::to_string(at));
                } else if (!belief_engine->get_belief(belief.id)) {
                    dropped.add(store_full, belief.id);
                }
            }
            doc.erase(it);
            // A full store keeps its highest ids: a later, higher one can push
            // out one imported before it.
            std::uint64_t kept = 0;
            for (const std::uint64_t id : inserted) {
                if (belief_engine->get_belief(id)) {
                    ++kept;
                } else {
                    dropped.add(store_full, id);
                }
            }
            dropped.write_to(errors);
            summary["beliefs"] = kept;
            total += kept;
        }
    }

    if (import_graph) {
        dropped_entities.write_to(errors);
        dropped_edges.write_to(errors);
    }

    if (memory_engine != nullptr) {
        if (const auto it = doc.find("episodes"); it != doc.end()) {
            DroppedRecords dropped("episode: ", "episodes", it->size());
            std::vector<memory::Episode> episodes;
            episodes.reserve(it->size());
            for (Json& e : *it) {
                memory::Episode& episode = episodes.emplace_back();
                episode.id = member_or<std::uint64_t>(e, "id", 0);
                episode.title = take_text(e, "title");
                episode.description = take_text(e, "description");
                episode.start_time_ns = member_or<std::uint64_t>(e, "start_time_ns", 0);
                episode.end_time_ns = member_or<std::uint64_t>(e, "end_time_ns", 0);
                episode.conclusion = take_text(e, "conclusion");
                episode.status = member_or<std::int32_t>(e, "status", 0);
                episode.belief_ids = id_list(e, "belief_ids");
                episode.investigation_ids = id_list(e, "investigation_ids");
                episode.entity_ids = id_list(e, "entity_ids");
                episode.relationship_ids = id_list(e, "relationship_ids");
                episode.causal_chain = take_text_list(e, "causal_chain");
                episode.lessons_learned = take_text_list(e, "lessons_learned");
                episode.patterns_discovered = take_text_list(e, "patterns_discovered");
                episode.similar_episode_ids = id_list(e, "similar_episode_ids");
                episode.similarity_score = static_cast<float>(member_or<double>(e, "similarity_score", 0.0));
                episode.experience_signature = take_text(e, "experience_signature");
                episode.severity = static_cast<float>(member_or<double>(e, "severity", 0.5));
                e = nullptr;
                if (episode.id == 0) dropped.add(kNoId, "element " + std::to_string(episodes.size() - 1));
            }
            doc.erase(it);
            const memory::MemoryEngine::EpisodeImport outcome = memory_engine->import_episodes(episodes);
            const bool saved = outcome.inserted.empty() || memory_engine->save_to_disk();
            const int save_error = errno;
            const std::string kept_reason = "the memory engine keeps the newest " +
                                            std::to_string(memory::MemoryEngine::kMaxHistoryEntries) +
                                            " in its history and the " +
                                            std::to_string(memory::MemoryEngine::kMaxTableEpisodes) + " highest ids";
            for (const std::uint64_t id : outcome.not_kept) dropped.add(kept_reason, id);
            std::uint64_t kept = outcome.inserted.size() - outcome.not_kept.size();
            if (!saved) {
                not_saved.push_back({kEpisodeFile, save_error});
                const std::string unsaved = held_in_memory(not_saved.back());
                const std::unordered_set<std::uint64_t> gone(outcome.not_kept.begin(), outcome.not_kept.end());
                for (const std::uint64_t id : outcome.inserted) {
                    if (gone.count(id) == 0) dropped.add(unsaved, id);
                }
                kept = 0;
            }
            dropped.write_to(errors);
            summary["episodes"] = kept;
            total += kept;
        }
    }

    if (const auto it = doc.find("privacy_config"); it != doc.end()) {
        PrivacyManager& privacy = PrivacyManager::get_instance();
        PrivacyConfig settings = privacy.config();
        const auto count = [&](const char* name, std::uint64_t& field) {
            if (const auto v = it->find(name); v != it->end()) field = static_cast<std::uint64_t>(v->get<double>());
        };
        const auto flag = [&](const char* name, bool& field) { field = member_or<bool>(*it, name, field); };
        count("retention_days", settings.retention_days);
        count("max_file_edits", settings.max_file_edits);
        flag("redact_file_paths", settings.redact_file_paths);
        settings.excluded_apps = member_or(*it, "excluded_apps", settings.excluded_apps);
        flag("collect_app_focus", settings.app_focus);
        flag("collect_file_activity", settings.file_activity);
        flag("collect_agent_claims", settings.agent_claims);
        privacy.configure(settings);
        privacy.apply_privacy_runtime();
        if (detail::persist_privacy(privacy)) {
            summary["privacy_config"] = "updated";
        } else {
            // In effect, but "updated" is said only of settings on disk.
            const int error = errno;
            not_saved.push_back({kPrivacySettingsFile, error});
            errors.push_back("privacy_config: the settings are " + held_in_memory(not_saved.back()));
        }
    }

    // The import gave the journal nothing here: this save writes only what
    // it held already, and a failure is the journal's to log, not this reply's.
    if (activity_store != nullptr && !journal_written) activity_store->save();

    // The restored graph lives in memory only until a snapshot holds it: the
    // log has no frames for it.
    bool graph_saved = true;
    NotSaved snapshot_failure{kGraphSnapshotFile, 0};
    if (graph != nullptr && write_graph_snapshot) {
        // Cleared first: a writer that fails without setting errno leaves no
        // stale reason behind.
        errno = 0;
        try {
            if (!write_graph_snapshot()) {
                snapshot_failure.error = errno;
                graph_saved = false;
                errors.push_back(std::string("graph: snapshot save failed after import") +
                                 (snapshot_failure.error != 0
                                      ? std::string(" (") + std::strerror(snapshot_failure.error) + ")"
                                      : std::string()));
            }
        } catch (const std::exception& e) {
            graph_saved = false;
            snapshot_failure.reason = e.what();
            errors.push_back(std::string("graph snapshot: ") + e.what());
        }
    }
    if (import_graph) {
        if (graph_saved) {
            summary["graph"] = {{"entities", new_entities.size()}, {"edges", new_edges.size()}};
            total += new_entities.size() + new_edges.size();
        } else {
            // What the import restored, entity types and death times included,
            // waits in memory for the next snapshot.
            not_saved.push_back(snapshot_failure);
            const std::string unsaved = held_in_memory(not_saved.back());
            DroppedRecords held_entities("graph: ", "entities", entities_given);
            DroppedRecords held_edges("graph: ", "edges", edges_given);
            for (const std::uint64_t id : new_entities) held_entities.add(unsaved, id);
            for (const std::uint64_t id : new_edges) held_edges.add(unsaved, id);
            held_entities.write_to(errors);
            held_edges.write_to(errors);
            summary["graph"] = {{"entities", 0}, {"edges", 0}};
        }
    }

    if (!not_saved.empty()) {
        Json reply = {{"status", "error"},
                      {"message", not_saved_message("import", not_saved)},
                      {"total_imported", total},
                      {"summary", std::move(summary)},
                      {"error_count", errors.size()},
                      {"errors", std::move(errors)}};
        WebResponse r = import_document_reply(reply);
        r.status = not_saved_status(not_saved);
        return r;
    }
    Json reply = {{"status", "ok"},
                  {"total_imported", total},
                  {"summary", std::move(summary)},
                  {"note", "Imported activity, graph, beliefs, episodes, and learning weights into the local stores."}};
    if (!errors.empty()) {
        reply["error_count"] = errors.size();
        reply["errors"] = std::move(errors);
    }
    return import_document_reply(reply);
}

}  // namespace velmor::web
