// The attention history file: saved once at shutdown, read back once at
// start-up. A file that cannot be used whole is never replaced unseen: it is
// kept as "<path>.bad" before the first save writes over it.
#include <sys/stat.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "logging/logging.h"
#include "perception/attention_engine.h"
#include "util/atomic_write.h"
#include "util/file_io.h"
#include "util/json_escape.h"
#include "util/guarded_json.h"

namespace velmor::attention {

namespace history_detail {

using json = nlohmann::json;

constexpr const char* kComponent = "AttentionEngine";
constexpr int kMaxNesting = 64;

using util::read_json_float;
using util::read_json_i32;
using util::read_json_u64;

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

void AttentionEngine::save_attention_history(const std::string& path) {
    using history_detail::kComponent;
    std::unique_lock lock(history_mutex_);
    try {
        if (!unusable_history_path_.empty() && unusable_history_path_ == path) {
            if (!util::keep_aside(path, kComponent, "Unusable attention history " + util::log_safe(path))) {
                Logger::log(LogLevel::ERROR, kComponent,
                            "Attention history not saved to " + util::log_safe(path) +
                                ": the unusable file there could not be kept aside");
                return;
            }
            unusable_history_path_.clear();
        }
        history_detail::json doc = history_detail::json::array();
        for (const auto& record : history_) doc.push_back(history_detail::record_to_json(record));
        // A description with invalid UTF-8 (from an event) must not throw out
        // of the shutdown save: it is written with U+FFFD; valid text is not
        // touched.
        const std::string text = doc.dump(2, ' ', false, history_detail::json::error_handler_t::replace);
        if (util::atomic_write_json(path, text)) {
            Logger::log(LogLevel::INFO, kComponent, "Saved attention history to " + util::log_safe(path));
        } else {
            Logger::log(LogLevel::ERROR, kComponent, "Failed to save attention history to " + util::log_safe(path));
        }
    } catch (const std::exception& e) {
        Logger::log(LogLevel::ERROR, kComponent, "Failed to save attention history: " + util::log_safe(e.what()));
    }
}

void AttentionEngine::load_attention_history(const std::string& path) {
    using history_detail::json;
    using history_detail::kComponent;
    std::unique_lock lock(history_mutex_);

    util::JsonStateRead read = util::read_json_state(path, kMaxHistoryFileBytes, history_detail::kMaxNesting);
    if (read.status == util::JsonStateRead::Status::MISSING) {
        Logger::log(LogLevel::ERROR, kComponent, "Failed to open file for reading: " + util::log_safe(path));
        return;
    }
    if (read.status == util::JsonStateRead::Status::REFUSED) {
        Logger::log(LogLevel::ERROR, kComponent,
                    "Failed to open file for reading: " + util::log_safe(path) + " " + read.problem);
        if (read.regular_file) unusable_history_path_ = path;
        return;
    }
    if (read.status == util::JsonStateRead::Status::MALFORMED) {
        Logger::log(LogLevel::ERROR, kComponent, "Failed to parse attention history: " + util::log_safe(read.problem));
        unusable_history_path_ = path;
        return;
    }
    const json& doc = read.doc;

    history_.clear();
    try {
        if (doc.is_array() || doc.is_object()) {
            for (const auto& element : doc) history_.push_back(history_detail::record_from_json(element));
        } else if (!doc.is_null()) {
            history_.push_back(history_detail::record_from_json(doc));
        }
    } catch (const std::exception& e) {
        // The records read before the bad element stay.
        Logger::log(LogLevel::ERROR, kComponent, "Failed to parse attention history: " + util::log_safe(e.what()));
        unusable_history_path_ = path;
        return;
    }
    if (unusable_history_path_ == path) unusable_history_path_.clear();
    Logger::log(LogLevel::INFO, kComponent,
                "Loaded " + std::to_string(history_.size()) + " attention history entries from " +
                    util::log_safe(path));
}

}  // namespace velmor::attention
