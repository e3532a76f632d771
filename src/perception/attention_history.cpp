// The attention history file: saved once at shutdown, read back once at
// start-up, through the history file's reading, keeping aside and writing.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "perception/attention_engine.h"
#include "util/guarded_json.h"

namespace velmor::attention {

namespace history_detail {

using json = nlohmann::json;

using util::read_json_float;
using util::read_json_i32;
using util::read_json_u64;

// at() and get() throw for a missing member or a wrong type. load_attention_history catches such
// exceptions only for its out-of-memory check and rethrows the rest.
AttentionPriority record_from_json(const json& record) {
    AttentionPriority p;
    p.id = read_json_u64(record, "id");
    p.target_type = read_json_i32(record, "target_type");
    p.attention_score = read_json_float(record, "attention_score");
    p.novelty = read_json_float(record, "novelty");
    p.uncertainty = read_json_float(record, "uncertainty");
    p.importance = read_json_float(record, "importance");
    p.time_sensitivity = read_json_float(record, "time_sensitivity");
    p.timestamp_ns = read_json_u64(record, "timestamp_ns");
    p.entity_id = read_json_u64(record, "entity_id");
    p.description = record.at("description").get<std::string>();
    p.contributing_factors = record.at("contributing_factors").get<std::vector<std::string>>();
    p.is_processed = record.at("is_processed").get<bool>();
    p.processed_at_ns = read_json_u64(record, "processed_at_ns");
    return p;
}

json record_to_json(const AttentionPriority& p) {
    // An object keeps its members sorted by name: the file's member order.
    return json{
        {"attention_score", p.attention_score},
        {"contributing_factors", p.contributing_factors},
        {"description", p.description},
        {"entity_id", p.entity_id},
        {"id", p.id},
        {"importance", p.importance},
        {"is_processed", p.is_processed},
        {"novelty", p.novelty},
        {"processed_at_ns", p.processed_at_ns},
        {"target_type", p.target_type},
        {"time_sensitivity", p.time_sensitivity},
        {"timestamp_ns", p.timestamp_ns},
        {"uncertainty", p.uncertainty},
    };
}

}  // namespace history_detail

// The compact size of a record, counted member by member in the same sorted order as
// record_to_json, without serializing. A boolean counts 4 bytes for "true" and 5 for "false".
std::uint64_t attention_history_written_bytes(const AttentionPriority& p) {
    namespace bytes = perception::compact_bytes;
    return bytes::of_object({
        {"attention_score", bytes::of_number(p.attention_score)},
        {"contributing_factors", bytes::of_texts(p.contributing_factors)},
        {"description", bytes::of_text(p.description)},
        {"entity_id", bytes::of_unsigned(p.entity_id)},
        {"id", bytes::of_unsigned(p.id)},
        {"importance", bytes::of_number(p.importance)},
        {"is_processed", p.is_processed ? 4u : 5u},
        {"novelty", bytes::of_number(p.novelty)},
        {"processed_at_ns", bytes::of_unsigned(p.processed_at_ns)},
        {"target_type", bytes::of_signed(p.target_type)},
        {"time_sensitivity", bytes::of_number(p.time_sensitivity)},
        {"timestamp_ns", bytes::of_unsigned(p.timestamp_ns)},
        {"uncertainty", bytes::of_number(p.uncertainty)},
    });
}

void AttentionEngine::save_attention_history(const std::string& path) {
    // The exclusive lock also guards the history file's unusable-file note, which the write may
    // set.
    std::unique_lock lock(history_mutex_);
    history_detail::json doc = history_detail::json::array();
    for (const auto& record : history_) doc.push_back(history_detail::record_to_json(record));
    history_file_.write(path, doc);
}

void AttentionEngine::load_attention_history(const std::string& path) {
    std::unique_lock lock(history_mutex_);
    // Kept apart until the whole file has parsed.
    decltype(history_) loaded;
    bool whole = false;
    try {
        const auto read =
            history_file_.read_records(path, [&](const history_detail::json& element) -> std::optional<std::uint64_t> {
                // Each record is parsed as it arrives. Its compact size is handed back to the
                // history file's reading.
                loaded.push_back(history_detail::record_from_json(element));
                return attention_history_written_bytes(loaded.back());
            });
        // With no result the current history is left as it was.
        if (!read) return;
        // The first left_out records, in file order, are the ones removed.
        loaded.erase(loaded.begin(), loaded.begin() + static_cast<std::ptrdiff_t>(read->left_out));
        whole = read->whole;
    } catch (const std::exception& e) {
        // Any other exception propagates. history_ is untouched because only the local copy was
        // filled.
        if (!util::is_out_of_memory(e)) throw;
        history_file_.note_out_of_memory(path, e);
        return;
    }
    // A swap: nothing is allocated once the history starts to change.
    history_.swap(loaded);
    // The load is noted only when the whole file was taken in.
    if (whole) history_file_.note_loaded(path, history_.size());
}

}  // namespace velmor::attention
