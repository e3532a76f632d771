// The knowledge store's items: list and search, one item, its history and
// its provenance chain.

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "intelligence/knowledge/knowledge_store.h"
#include "util/ascii.h"
#include "util/json_escape.h"
#include "web/record_json.h"
#include "web/web_handler.h"

namespace velmor::web {

namespace knowledge_json {

using intelligence::KnowledgeItem;

// Lowers only the ASCII letters 'A' to 'Z'; every other byte, including each byte of a multi-byte
// UTF-8 character, passes through unchanged, so a search folds case for ASCII letters only.
char lower_byte(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// `needle` is already lower case; a search walks every item of the store, so
// no field is copied to compare it.
bool mentions(const KnowledgeItem& item, const std::string& needle) {
    // Only the byte from the field is lowered, so an upper-case letter in the needle could never
    // match; for example, the needle "abc" is found in "xABCy".
    const auto same = [](char a, char b) { return lower_byte(a) == b; };
    // The fields are tried in the order description, subject, predicate, object, and the first hit
    // returns true. An empty needle makes std::search return the field's begin, so it matches any
    // item with at least one non-empty field.
    for (const std::string* field : {&item.description, &item.subject, &item.predicate, &item.object}) {
        if (std::search(field->begin(), field->end(), needle.begin(), needle.end(), same) != field->end()) return true;
    }
    return false;
}

// Members shared by the list element and the item, up to "created_at_ns".
std::string item_head(const KnowledgeItem& item) {
    // The object is left open, with no closing brace, so each caller must append its own trailing
    // members and the final '}'.
    std::string out = "{\"id\":" + std::to_string(item.id);
    out += ",\"type\":" + std::to_string(static_cast<unsigned>(item.type));
    out += ",\"subject\":\"" + util::json_escape(item.subject) + "\"";
    out += ",\"predicate\":\"" + util::json_escape(item.predicate) + "\"";
    out += ",\"object\":\"" + util::json_escape(item.object) + "\"";
    out += ",\"description\":\"" + util::json_escape(item.description) + "\"";
    out += ",\"confidence\":" + record_json::three_decimals(item.confidence);
    out += ",\"uncertainty\":" + record_json::three_decimals(item.uncertainty);
    out += ",\"created_at_ns\":" + std::to_string(item.created_at_ns);
    return out;
}

// Builds the single-item view: the shared head, then the evidence ids as a JSON array of numbers,
// then the provenance source as its numeric enum value and the escaped source id. It closes the
// object itself, and an item with no evidence gives "[]".
std::string full_item(const KnowledgeItem& item) {
    std::string out = item_head(item) + ",\"evidence_ids\":[";
    for (std::size_t i = 0; i < item.evidence_ids.size(); ++i) {
        // A comma goes before every element except the first, so the array never ends in a
        // trailing comma.
        if (i) out += ',';
        out += std::to_string(item.evidence_ids[i]);
    }
    out += "],\"provenance_source\":" + std::to_string(static_cast<std::uint32_t>(item.provenance.source));
    out += ",\"provenance_source_id\":\"" + util::json_escape(item.provenance.source_id) + "\"}";
    return out;
}

}  // namespace knowledge_json

// Dispatches on the sub-path. An empty rest or "search" gives the list. Any other rest needs a
// parsable id that names an existing item; the action then picks its history, its provenance, or
// the full item. Each error goes back through json_response as a record_route_error body.
WebResponse WebHandler::handle_knowledge_api(const WebRequest& request) {
    // A null store answers every route with this error before the path is even parsed.
    if (!knowledge_store) return json_response(record_json::record_route_error("knowledge store offline"));
    const record_json::SubPath sub = record_json::split_sub_path(request.path);

    if (sub.rest.empty() || sub.rest == "search") {
        intelligence::KnowledgeStore::QueryFilter filter;
        std::uint64_t limit = 50;
        // The limit defaults to 50, and a limit that is present but does not parse also falls back
        // to 50; for example, "limit=abc" gives 50.
        if (auto text = record_json::query_value(sub.query, "limit")) limit = record_json::standard_unsigned(*text).value_or(50);
        if (auto text = record_json::query_value(sub.query, "type")) {
            if (auto v = record_json::standard_int(*text)) {
                // The parsed int is cut to 8 bits before it becomes the enum, so "type=257"
                // filters on 1. A value that does not parse leaves filter.type unset.
                filter.type = static_cast<intelligence::KnowledgeItem::Type>(static_cast<std::uint8_t>(*v));
            }
        }
        if (auto text = record_json::query_value(sub.query, "min_confidence")) {
            if (auto v = record_json::standard_double(*text)) filter.min_confidence = *v;
        }
        // The subject is taken as raw text, with no parsing and no case folding.
        if (auto text = record_json::query_value(sub.query, "subject")) filter.subject = *text;

        // A search is a further test the store makes while it walks, so a
        // match behind the first `limit` items is still found and only the
        // items returned are copied. The cut is the store's own: tested after
        // each kept item, so a limit of 0 keeps one, as the list does.
        filter.limit = limit;
        if (const auto q = record_json::query_value(sub.query, "q")) {
            // The needle is lowered once and captured by value. This meets the lower-case
            // precondition of mentions, and the lambda keeps its own copy after q goes out of
            // scope.
            filter.matches = [needle = util::ascii_lower(*q)](const intelligence::KnowledgeItem& item) {
                return knowledge_json::mentions(item, needle);
            };
        }
        const std::vector<intelligence::KnowledgeItem> items = knowledge_store->query(filter);
        // "count" is the number of items returned after the limit is applied, not the total number
        // of matches.
        std::string out = "{\"status\":\"ok\",\"count\":" + std::to_string(items.size()) + ",\"items\":[";
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (i) out += ',';
            out += knowledge_json::item_head(items[i]);
            // A list element ends with the number of evidence ids instead of the ids themselves,
            // so the list never carries those arrays.
            out += ",\"evidence_count\":" + std::to_string(items[i].evidence_ids.size()) + "}";
        }
        return json_response(out + "]}");
    }

    // The id is checked before any store lookup, so "abc/history" is rejected as an invalid id.
    const auto id = record_json::standard_unsigned(sub.id);
    if (!id) return json_response(record_json::record_route_error("invalid item id"));
    // The item is fetched for every action, so an unknown id answers "item not found" even for
    // history or provenance, instead of returning an empty history or chain.
    const auto item = knowledge_store->get(*id);
    if (!item) return json_response(record_json::record_route_error("item not found"));

    if (sub.action == "history") {
        std::string out = "{\"status\":\"ok\",\"history\":[";
        // The range-for over the returned history has no index, so a flag places the commas.
        bool first = true;
        for (const auto& snap : knowledge_store->get_confidence_history(*id)) {
            if (!first) out += ',';
            first = false;
            out += "{\"confidence\":" + record_json::three_decimals(snap.confidence);
            out += ",\"uncertainty\":" + record_json::three_decimals(snap.uncertainty);
            out += ",\"timestamp_ns\":" + std::to_string(snap.timestamp_ns);
            out += ",\"reason\":\"" + util::json_escape(snap.reason) + "\"}";
        }
        return json_response(out + "]}");
    }
    if (sub.action == "provenance") {
        const intelligence::ProvenanceChain chain = knowledge_store->trace_provenance(*id);
        std::string out = "{\"status\":\"ok\",\"chain\":{\"overall_confidence\":" +
                          record_json::three_decimals(chain.overall_confidence);
        // chain_length is nodes.size(), written before the nodes so a reader has the count up
        // front.
        out += ",\"chain_length\":" + std::to_string(chain.nodes.size());
        out += ",\"narrative\":\"" + util::json_escape(chain.narrative) + "\",\"nodes\":[";
        for (std::size_t i = 0; i < chain.nodes.size(); ++i) {
            const auto& node = chain.nodes[i];
            if (i) out += ',';
            out += "{\"item_id\":" + std::to_string(node.item_id);
            out += ",\"confidence\":" + record_json::three_decimals(node.confidence);
            out += ",\"source_label\":\"" + util::json_escape(node.source_label) + "\"";
            out += ",\"description\":\"" + util::json_escape(node.description) + "\"}";
        }
        // The two closing braces end the "chain" object and then the outer object.
        return json_response(out + "]}}");
    }
    // Any action other than "history" or "provenance", including an empty one, falls through to
    // the full item.
    return json_response("{\"status\":\"ok\",\"item\":" + knowledge_json::full_item(*item) + "}");
}

}  // namespace velmor::web
