// knowledge_store.json: the store's file form, its reader and its writer. A
// file that could not be loaded whole is never replaced unseen: the first save
// over it keeps it as "<path>.bad-<UTC>".
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <vector>
#include <unordered_map>
#include <unordered_set>

#include "intelligence/knowledge/json_number.h"
#include "intelligence/knowledge/knowledge_store.h"
#include "logging/logging.h"
#include "util/atomic_write.h"
#include "util/file_io.h"
#include "util/guarded_json.h"
#include "util/json_escape.h"

namespace velmor::intelligence {

namespace store_file_detail {

using json = nlohmann::json;

constexpr const char* kComponent = "KnowledgeStore";
constexpr std::uint64_t kFirstUnkeptId = 1ULL << 63;
constexpr const char* kNotAnObject = "an element of \"items\" is not an object";

// A member of another JSON type than the file's fails its element, which is
// skipped; the others are still read.
struct SkipElement : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A document of more elements than any file the writer writes: it ends the
// read.
struct TooManyItems : std::runtime_error {
    using std::runtime_error::runtime_error;
};

[[noreturn]] void mistyped(const char* key) {
    throw SkipElement(std::string("member \"") + key + "\" has the wrong type");
}

const json* member(const json& element, const char* key) {
    auto it = element.find(key);
    return it == element.end() ? nullptr : &*it;
}

std::uint64_t read_u64(const json& element, const char* key) {
    const json* value = member(element, key);
    if (!value) return 0;
    // Negative numbers parse as signed, fractions and numbers past 2^64 as floats.
    if (!value->is_number_unsigned()) mistyped(key);
    return value->get<std::uint64_t>();
}

double read_double(const json& element, const char* key, double missing) {
    const json* value = member(element, key);
    if (!value) return missing;
    if (!value->is_number()) mistyped(key);
    return value->get<double>();
}

// Moves the text out of the parsed document, which is dropped after reading.
std::string take_string(json& element, const char* key, const char* missing) {
    auto it = element.find(key);
    if (it == element.end()) return missing;
    if (!it->is_string()) mistyped(key);
    return std::move(it->get_ref<std::string&>());
}

KnowledgeItem::Type type_from_name(const std::string& name) {
    if (name == "BELIEF") return KnowledgeItem::Type::BELIEF;
    if (name == "PATTERN") return KnowledgeItem::Type::PATTERN;
    if (name == "OBSERVATION") return KnowledgeItem::Type::OBSERVATION;
    if (name == "INFERENCE") return KnowledgeItem::Type::INFERENCE;
    if (name == "USER_CLAIM") return KnowledgeItem::Type::USER_CLAIM;
    return KnowledgeItem::Type::FACT;
}

const char* type_name_for_file(KnowledgeItem::Type type) {
    switch (type) {
        case KnowledgeItem::Type::BELIEF:
        case KnowledgeItem::Type::PATTERN:
        case KnowledgeItem::Type::OBSERVATION:
        case KnowledgeItem::Type::INFERENCE:
        case KnowledgeItem::Type::USER_CLAIM: return knowledge_type_to_string(type);
        default: return "FACT";
    }
}

ProvenanceSource source_from_name(const std::string& name) {
    static const std::unordered_map<std::string, ProvenanceSource> names = [] {
        std::unordered_map<std::string, ProvenanceSource> m;
        for (std::uint32_t v = 0; v <= static_cast<std::uint32_t>(ProvenanceSource::AI_AGENT); ++v) {
            const auto source = static_cast<ProvenanceSource>(v);
            m.emplace(provenance_source_to_string(source), source);
        }
        // Upper-case names that older writers used.
        m.emplace("COLLECTOR", ProvenanceSource::COLLECTOR);
        m.emplace("INFERENCE_ENGINE", ProvenanceSource::INFERENCE_ENGINE);
        m.emplace("ATTENTION_ENGINE", ProvenanceSource::ATTENTION_ENGINE);
        m.emplace("MEMORY_ENGINE", ProvenanceSource::MEMORY_ENGINE);
        m.emplace("REASONING_ENGINE", ProvenanceSource::REASONING_ENGINE);
        m.emplace("LEARNING_ENGINE", ProvenanceSource::LEARNING_ENGINE);
        m.emplace("BELIEF_ENGINE", ProvenanceSource::BELIEF_ENGINE);
        m.emplace("USER_FEEDBACK", ProvenanceSource::USER_FEEDBACK);
        return m;
    }();
    auto it = names.find(name);
    return it == names.end() ? ProvenanceSource::UNKNOWN : it->second;
}

struct ParsedElement {
    std::uint64_t file_id = 0;
    KnowledgeItem item;
};

ParsedElement element_from_json(json& element) {
    if (!element.is_object()) throw SkipElement(kNotAnObject);
    ParsedElement parsed;
    KnowledgeItem& item = parsed.item;
    parsed.file_id = read_u64(element, "id");
    item.type = type_from_name(take_string(element, "type", "FACT"));
    item.subject = take_string(element, "subject", "");
    item.predicate = take_string(element, "predicate", "");
    item.object = take_string(element, "object", "");
    item.description = take_string(element, "description", "");
    item.confidence = read_double(element, "confidence", 1.0);
    item.uncertainty = read_double(element, "uncertainty", 0.0);
    item.created_at_ns = read_u64(element, "created_at_ns");
    item.updated_at_ns = read_u64(element, "updated_at_ns");
    if (const json* evidence = member(element, "evidence_ids"); evidence && evidence->is_array()) {
        item.evidence_ids.reserve(evidence->size());
        for (const json& entry : *evidence) {
            if (!entry.is_number_unsigned()) mistyped("evidence_ids");
            item.evidence_ids.push_back(entry.get<std::uint64_t>());
        }
    }
    item.provenance.source = source_from_name(take_string(element, "provenance_source", "UNKNOWN"));
    item.provenance.description = take_string(element, "provenance_description", "");
    item.provenance.confidence = read_double(element, "provenance_confidence", 0.8);
    return parsed;
}

void append_string(std::string& out, const std::string& text) {
    out += '"';
    out += util::json_escape(text);
    out += '"';
}

// One element of "items", as the file holds it.
void append_item(std::string& out, std::uint64_t id, const KnowledgeItem& item) {
    using json_number::append_double;
    using json_number::append_u64;
    out += "{\"id\":";
    append_u64(out, id);
    out += ",\"type\":\"";
    out += type_name_for_file(item.type);
    out += "\",\"subject\":";
    append_string(out, item.subject);
    out += ",\"predicate\":";
    append_string(out, item.predicate);
    out += ",\"object\":";
    append_string(out, item.object);
    out += ",\"description\":";
    append_string(out, item.description);
    out += ",\"confidence\":";
    append_double(out, item.confidence);
    out += ",\"uncertainty\":";
    append_double(out, item.uncertainty);
    out += ",\"created_at_ns\":";
    append_u64(out, item.created_at_ns);
    out += ",\"updated_at_ns\":";
    append_u64(out, item.updated_at_ns);
    out += ",\"evidence_ids\":[";
    for (std::size_t i = 0; i < item.evidence_ids.size(); ++i) {
        if (i) out += ',';
        append_u64(out, item.evidence_ids[i]);
    }
    out += "],\"provenance_source\":\"";
    out += provenance_source_to_string(item.provenance.source);
    out += "\",\"provenance_description\":";
    append_string(out, item.provenance.description);
    out += ",\"provenance_confidence\":";
    append_double(out, item.provenance.confidence);
    out += '}';
}

// The bytes append_item gives the item, counted rather than written: its
// texts, which may be long, are never escaped to be measured.
std::uint64_t written_item_bytes(std::uint64_t id, const KnowledgeItem& item) {
    KnowledgeItem bare;
    bare.type = item.type;
    bare.confidence = item.confidence;
    bare.uncertainty = item.uncertainty;
    bare.created_at_ns = item.created_at_ns;
    bare.updated_at_ns = item.updated_at_ns;
    bare.provenance.source = item.provenance.source;
    bare.provenance.confidence = item.provenance.confidence;
    std::string head;
    append_item(head, id, bare);
    std::uint64_t bytes = head.size();
    for (const std::string* text :
         {&item.subject, &item.predicate, &item.object, &item.description, &item.provenance.description}) {
        bytes += util::json_escaped_length(*text);
    }
    if (!item.evidence_ids.empty()) bytes += item.evidence_ids.size() - 1;
    char digits[24];
    for (const std::uint64_t cited : item.evidence_ids) {
        bytes += static_cast<std::uint64_t>(std::to_chars(digits, digits + sizeof digits, cited).ptr - digits);
    }
    return bytes;
}

// The fewest bytes the writer ever gives an item: the shortest type and
// source names, one-digit numbers, no texts, no evidence.
std::size_t smallest_written_item() {
    KnowledgeItem item;
    std::size_t shortest_type = SIZE_MAX;
    for (std::int32_t t = 0; t <= static_cast<std::int32_t>(KnowledgeItem::Type::USER_CLAIM); ++t) {
        const std::size_t n = std::strlen(type_name_for_file(static_cast<KnowledgeItem::Type>(t)));
        if (n < shortest_type) {
            shortest_type = n;
            item.type = static_cast<KnowledgeItem::Type>(t);
        }
    }
    std::size_t shortest_source = SIZE_MAX;
    for (std::uint32_t v = 0; v <= static_cast<std::uint32_t>(ProvenanceSource::UNKNOWN); ++v) {
        const auto source = static_cast<ProvenanceSource>(v);
        const std::size_t n = std::strlen(provenance_source_to_string(source));
        if (n < shortest_source) {
            shortest_source = n;
            item.provenance.source = source;
        }
    }
    item.confidence = 0.0;
    item.uncertainty = 0.0;
    item.provenance.confidence = 0.0;
    item.created_at_ns = 0;
    item.updated_at_ns = 0;
    std::string out;
    append_item(out, 0, item);
    return out.size();
}

}  // namespace store_file_detail

std::size_t KnowledgeStore::max_document_items(std::uint64_t max_file_bytes) {
    static const std::size_t smallest = store_file_detail::smallest_written_item();
    return static_cast<std::size_t>(max_file_bytes / smallest);
}

std::string KnowledgeStore::export_json() const { return export_text(nullptr); }

std::string KnowledgeStore::export_text(std::vector<std::size_t>* item_starts) const {
    std::shared_lock lock(mutex_);
    std::string out;
    out.reserve(64 + items_.size() * 320);
    out += "{\"version\":1,\"item_count\":";
    json_number::append_u64(out, items_.size());
    out += ",\"items\":[";
    if (item_starts) item_starts->reserve(items_.size());
    bool first = true;
    for (const auto& [id, stored] : items_) {
        if (!first) out += ',';
        first = false;
        if (item_starts) item_starts->push_back(out.size());
        store_file_detail::append_item(out, id, stored.item);
    }
    out += "]}";
    return out;
}

std::uint64_t KnowledgeStore::import_json(const std::string& json) {
    std::string problem;
    bool out_of_memory = false;
    return import_document(json, problem, out_of_memory);
}

std::uint64_t KnowledgeStore::import_document(const std::string& text, std::string& problem, bool& out_of_memory) {
    using store_file_detail::json;
    // Read item by item: what is held is the parsed items, never the whole
    // document built at once.
    std::vector<store_file_detail::ParsedElement> parsed;
    // No file the writer writes within the cap holds more.
    const std::size_t max_items_in_document = max_document_items(max_file_bytes_);
    std::size_t skipped = 0;
    std::string first_skip;
    auto take = [&](std::string_view list, json&& element) {
        if (list != "items") return;
        // Skipped elements count too: each costs its parse and, but for the
        // commonest kind, a throw.
        if (parsed.size() + skipped == max_items_in_document)
            throw store_file_detail::TooManyItems("more than " + std::to_string(max_items_in_document) + " items");
        if (!element.is_object()) {
            if (skipped++ == 0) first_skip = store_file_detail::kNotAnObject;
            return;
        }
        try {
            parsed.push_back(store_file_detail::element_from_json(element));
        } catch (const std::exception& e) {
            if (util::is_out_of_memory(e)) throw;  // no fault of the element
            if (skipped++ == 0) first_skip = e.what();
        }
    };
    json rest;
    struct Released {
        json& doc;
        ~Released() { util::release_json(doc); }
    } released{rest};
    try {
        rest = util::parse_json_records(text, kMaxNesting, 2, take);
    } catch (const std::exception& e) {
        out_of_memory = util::is_out_of_memory(e);
        problem = out_of_memory ? std::string("ran out of memory (") + e.what() + ")" : e.what();
        return 0;
    }
    const auto items = rest.is_object() ? rest.find("items") : rest.end();
    if (!rest.is_object() || items == rest.end() || !items->is_array()) {
        problem = "no \"items\" array";
        return 0;
    }
    if (skipped > 0) problem = std::to_string(skipped) + " element(s) skipped, the first: " + first_skip;

    // One exclusive section for the whole document: the ids are chosen for
    // every element before any evidence is rewritten to them.
    std::unique_lock lock(mutex_);
    std::unordered_map<std::uint64_t, std::uint64_t> file_to_store;
    file_to_store.reserve(parsed.size());
    // Store ids given to earlier elements: a fresh id handed to one element
    // is not in the table yet, and a later element asking for it must not get it.
    std::unordered_set<std::uint64_t> chosen;
    chosen.reserve(parsed.size());
    // Every id held is below next_id_: ids rising from there, as a saved
    // file's are, go one by one to the end of the store.
    bool ascending = true;
    std::uint64_t last = next_id_ - 1;
    for (auto& element : parsed) {
        const std::uint64_t wanted = element.file_id;
        std::uint64_t id;
        if (wanted != 0 && wanted < store_file_detail::kFirstUnkeptId && !items_.count(wanted) &&
            !chosen.count(wanted)) {
            id = wanted;
            next_id_ = std::max(next_id_, wanted + 1);
        } else {
            id = next_id_++;
        }
        chosen.insert(id);
        ascending = ascending && id > last;
        last = id;
        element.item.id = id;
        // Of two elements with one id, citations name the first.
        if (wanted != 0) file_to_store.emplace(wanted, id);
    }
    // The store keeps its highest ids: an item that would leave again at once
    // is not put in, which for a document of many items saves building what
    // the cap then takes down.
    const std::uint64_t lowest_kept = lowest_kept_id_locked(chosen);
    const std::uint64_t now = clock_.now_ns();
    std::vector<KnowledgeItem> unordered;
    for (auto& element : parsed) {
        KnowledgeItem& item = element.item;
        if (item.id < lowest_kept) continue;
        for (std::uint64_t& cited : item.evidence_ids) {
            auto to = file_to_store.find(cited);
            if (to != file_to_store.end()) cited = to->second;
        }
        if (item.created_at_ns == 0) item.created_at_ns = now;
        if (item.updated_at_ns == 0) item.updated_at_ns = item.created_at_ns;
        item.confidence_history.push_back({item.confidence, item.uncertainty, item.created_at_ns, "initial"});
        if (ascending) {
            insert_locked(std::move(item));
        } else {
            unordered.push_back(std::move(item));
        }
    }
    // Ids out of order, or between ids held, would each shift the store's
    // ring: they are merged with it in one pass instead.
    if (!ascending) merge_locked(std::move(unordered));
    evict_lowest_locked();
    return parsed.size();
}

std::uint64_t KnowledgeStore::lowest_kept_id_locked(const std::unordered_set<std::uint64_t>& added) const {
    if (items_.size() + added.size() <= max_items_) return 0;
    // The max_items_ highest of the store's ids and the added ones, which are
    // all distinct: walk both from the top.
    std::vector<std::uint64_t> ids(added.begin(), added.end());
    std::sort(ids.begin(), ids.end(), std::greater<>());
    // The store's ids rise with their position: `held` counts those not yet walked.
    std::size_t held = items_.size();
    auto held_id = [&] { return ItemMap::const_iterator(&items_, held - 1)->first; };
    auto fresh = ids.begin();
    std::uint64_t last = 0;
    for (std::size_t kept = 0; kept < max_items_; ++kept) {
        if (fresh == ids.end() || (held > 0 && held_id() > *fresh)) {
            last = held_id();
            --held;
        } else {
            last = *fresh;
            ++fresh;
        }
    }
    return last;
}

util::JsonStateLimits KnowledgeStore::file_limits() const {
    return {max_file_bytes_, kMaxNesting, 2, util::kMaxJsonDocumentBytes};
}

namespace store_file_detail {

std::string document_head(std::size_t items) {
    return "{\"version\":1,\"item_count\":" + std::to_string(items) + ",\"items\":[";
}

}  // namespace store_file_detail

std::size_t KnowledgeStore::first_fitting_item(const std::vector<std::uint64_t>& sizes,
                                               const std::vector<std::uint64_t>& costs) const {
    using store_file_detail::document_head;
    const std::size_t n = sizes.size();
    const std::size_t max_items_in_document = max_document_items(max_file_bytes_);
    // The document: its head, the items with a comma between each two, "]}".
    std::uint64_t items_bytes = 0;
    for (const std::uint64_t size : sizes) items_bytes += size;
    auto total = [&](std::size_t first) {
        const std::size_t kept = n - first;
        return document_head(kept).size() + items_bytes + (kept > 0 ? kept - 1 : 0) + 2;
    };
    // The lowest ids go, as they leave the store first: until the rest is
    // within the cap and the item limit, and past every item that alone
    // costs more than the reader may hold beside the document's frame.
    std::size_t first = 0;
    while (first < n && (total(first) > max_file_bytes_ || n - first > max_items_in_document)) {
        items_bytes -= sizes[first];
        ++first;
    }
    const std::uint64_t frame =
        util::measure_json(document_head(n) + "]}", kMaxNesting, 2).document_bytes;
    const std::uint64_t budget = util::kMaxJsonDocumentBytes > frame ? util::kMaxJsonDocumentBytes - frame : 0;
    for (std::size_t i = n; i-- > first;) {
        if (costs[i] > budget) return i + 1;
    }
    return first;
}

std::size_t KnowledgeStore::items_left_out_when_written() const {
    std::vector<std::uint64_t> sizes;
    std::vector<std::uint64_t> costs;
    {
        // Counted item by item: the check costs no file's worth of memory,
        // and an item's text is built only when it might be too costly.
        std::shared_lock lock(mutex_);
        sizes.reserve(items_.size());
        costs.reserve(items_.size());
        std::string item_text;
        for (const auto& [id, stored] : items_) {
            const std::uint64_t size = store_file_detail::written_item_bytes(id, stored.item);
            std::uint64_t cost = util::json_cost_bound(size);
            if (cost > util::kMaxJsonDocumentBytes / 2) {
                item_text.clear();
                store_file_detail::append_item(item_text, id, stored.item);
                cost = util::measure_json_record(item_text, kMaxNesting);
            }
            sizes.push_back(size);
            costs.push_back(cost);
        }
    }
    return first_fitting_item(sizes, costs);
}

std::optional<std::string> KnowledgeStore::fitting_file_text(std::size_t& left_out, std::string& why) const {
    std::vector<std::size_t> starts;
    std::string text = export_text(&starts);
    const std::size_t n = starts.size();
    const util::JsonStateLimits limits = file_limits();
    const std::size_t max_items_in_document = max_document_items(max_file_bytes_);
    auto refusal = [&](const std::string& t, std::size_t items) {
        if (items > max_items_in_document)
            return "would hold more than " + std::to_string(max_items_in_document) + " items";
        return util::json_state_refusal(t, limits);
    };
    left_out = 0;
    why = refusal(text, n);
    if (why.empty()) return text;

    // Each item's bytes without the comma before it, and what it costs the
    // reader to hold.
    std::vector<std::uint64_t> sizes(n);
    std::vector<std::uint64_t> costs(n);
    for (std::size_t i = 0; i < n; ++i) {
        sizes[i] = (i + 1 < n ? starts[i + 1] - 1 : text.size() - 2) - starts[i];
        costs[i] = util::measure_json_record(std::string_view(text).substr(starts[i], sizes[i]), kMaxNesting);
    }
    // The reader's own checks decide; the choice only saves trying every
    // count.
    std::string kept;
    for (std::size_t first = first_fitting_item(sizes, costs);; ++first) {
        kept = store_file_detail::document_head(n - first);
        if (first < n)
            kept.append(text, starts[first], std::string::npos);
        else
            kept += "]}";
        const std::string refused = refusal(kept, n - first);
        if (refused.empty()) {
            left_out = first;
            return kept;
        }
        if (first >= n) {
            why = refused;
            return std::nullopt;
        }
    }
}

bool KnowledgeStore::save_to_file(const std::string& path) const {
    using store_file_detail::kComponent;
    std::lock_guard file_lock(file_mutex_);
    std::size_t left_out = 0;
    std::string why;
    const std::optional<std::string> text = fitting_file_text(left_out, why);
    // The text has passed the reader's own checks: no file it would refuse is
    // written.
    if (!text) {
        Logger::log(LogLevel::ERROR, kComponent, "Knowledge store not saved to " + util::log_safe(path) + ": it " + why);
        return false;
    }
    if (left_out > 0) {
        Logger::log(LogLevel::WARN, kComponent,
                    "Left the " + std::to_string(left_out) + " oldest knowledge items out of " + util::log_safe(path) +
                        ": with them it " + why);
    }
    // The unusable file is kept aside in the same step as the new text takes
    // its place: a kill between the two leaves one of them there.
    const bool keep_unusable = !unusable_path_.empty() && unusable_path_ == path;
    util::KeepReplaced keep{path + ".bad-", kComponent, util::SystemClock::instance().now_ns()};
    util::AtomicWriteOptions options;
    options.keep_replaced = keep_unusable ? &keep : nullptr;
    if (!util::atomic_write_bytes(path, text->data(), text->size(), options)) {
        if (keep.error != 0) {
            Logger::log(LogLevel::ERROR, kComponent,
                        "Knowledge store not saved to " + util::log_safe(path) +
                            ": the unusable file there could not be kept aside (" + std::strerror(keep.error) + ")");
        } else {
            Logger::log(LogLevel::ERROR, kComponent, "Failed to save knowledge store to " + util::log_safe(path));
        }
        return false;
    }
    if (keep_unusable) {
        if (!keep.kept.empty())
            Logger::log(LogLevel::WARN, kComponent, "Unusable knowledge store kept as " + util::log_safe(keep.kept));
        unusable_path_.clear();
    }
    return true;
}

std::uint64_t KnowledgeStore::load_from_file(const std::string& path) {
    using store_file_detail::kComponent;
    std::lock_guard file_lock(file_mutex_);
    std::uint64_t loaded = 0;
    std::string problem;
    bool out_of_memory = false;
    // Of the items taken, how many the writer would leave out.
    std::size_t left_out = 0;
    try {
        {
            std::string text;
            const util::GuardedRead read = util::read_guarded(path, max_file_bytes_, text);
            if (read.status == util::ReadStatus::MISSING) return 0;
            if (read.status == util::ReadStatus::REFUSED) {
                Logger::log(LogLevel::WARN, kComponent,
                            "Knowledge store not loaded: " + util::log_safe(path) + " " + read.refusal);
                // A link, FIFO or folder stays where it is: the save replaces
                // the entry, never writes through it.
                if (util::is_regular_file(path)) unusable_path_ = path;
                return 0;
            }
            loaded = import_document(text, problem, out_of_memory);
        }
        // What was taken must go back into a file its reader takes.
        if (loaded > 0) left_out = items_left_out_when_written();
    } catch (const std::exception& e) {
        if (!util::is_out_of_memory(e)) throw;
        // Part-way through storing the items, or checking them: the load runs
        // once, on the empty store at start-up, and emptying it again is what
        // leaves it whole.
        clear_all();
        out_of_memory = true;
        problem = std::string("ran out of memory (") + e.what() + ")";
        loaded = 0;
    }
    if (out_of_memory) {
        Logger::log(LogLevel::ERROR, kComponent,
                    "Knowledge store not loaded from " + util::log_safe(path) + ": " + util::log_safe(problem));
        unusable_path_ = path;
        return 0;
    }
    if (!problem.empty()) {
        Logger::log(LogLevel::WARN, kComponent,
                    "Knowledge store " + util::log_safe(path) + " not loaded whole: " + util::log_safe(problem));
        unusable_path_ = path;
    } else if (unusable_path_ == path) {
        unusable_path_.clear();
    }
    // Items the writer would have to leave out are said now, and the file
    // stays as it is until the save keeps it aside.
    if (left_out > 0) {
        Logger::log(LogLevel::WARN, kComponent,
                    "Knowledge store " + util::log_safe(path) + " does not fit its file of at most " +
                        util::describe_size(max_file_bytes_) + " when written back: the " + std::to_string(left_out) +
                        " oldest items will be left out of the next save");
        unusable_path_ = path;
    }
    return loaded;
}

}  // namespace velmor::intelligence
