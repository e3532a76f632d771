// The episode history file: read once at start-up, written at shutdown and
// after a data import. A file that could not be used whole is never replaced
// unseen: the first save keeps it as "<path>.bad".
#include <sys/stat.h>

#include <cmath>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "logging/logging.h"
#include "perception/memory_engine.h"
#include "util/atomic_write.h"
#include "util/file_io.h"
#include "util/json_escape.h"
#include "util/guarded_json.h"

namespace velmor::memory {

namespace episode_history_detail {

using json = nlohmann::json;

constexpr const char* kComponent = "MemoryEngine";
constexpr int kMaxNesting = 64;

using util::read_json_float;
using util::read_json_i32;
using util::read_json_u64;
using util::read_json_u64_list;

Episode episode_from_json(const json& record) {
    Episode e;
    e.belief_ids = read_json_u64_list(record, "belief_ids");
    e.causal_chain = record.at("causal_chain").get<std::vector<std::string>>();
    e.conclusion = record.at("conclusion").get<std::string>();
    e.description = record.at("description").get<std::string>();
    e.end_time_ns = read_json_u64(record, "end_time_ns");
    e.entity_ids = read_json_u64_list(record, "entity_ids");
    e.experience_signature = record.at("experience_signature").get<std::string>();
    e.id = read_json_u64(record, "id");
    e.investigation_ids = read_json_u64_list(record, "investigation_ids");
    e.lessons_learned = record.at("lessons_learned").get<std::vector<std::string>>();
    e.patterns_discovered = record.at("patterns_discovered").get<std::vector<std::string>>();
    e.relationship_ids = read_json_u64_list(record, "relationship_ids");
    e.severity = read_json_float(record, "severity");
    e.similar_episode_ids = read_json_u64_list(record, "similar_episode_ids");
    e.similarity_score = read_json_float(record, "similarity_score");
    e.start_time_ns = read_json_u64(record, "start_time_ns");
    e.status = read_json_i32(record, "status");
    e.title = record.at("title").get<std::string>();
    return e;
}

// NaN or infinity would be written as null, which no load can read back.
double finite_or_zero(float value) { return std::isfinite(value) ? static_cast<double>(value) : 0.0; }

json episode_to_json(const Episode& e) {
    // An object keeps its members sorted by name: the file's member order.
    return json{
        {"belief_ids", e.belief_ids},
        {"causal_chain", e.causal_chain},
        {"conclusion", e.conclusion},
        {"description", e.description},
        {"end_time_ns", e.end_time_ns},
        {"entity_ids", e.entity_ids},
        {"experience_signature", e.experience_signature},
        {"id", e.id},
        {"investigation_ids", e.investigation_ids},
        {"lessons_learned", e.lessons_learned},
        {"patterns_discovered", e.patterns_discovered},
        {"relationship_ids", e.relationship_ids},
        {"severity", finite_or_zero(e.severity)},
        {"similar_episode_ids", e.similar_episode_ids},
        {"similarity_score", finite_or_zero(e.similarity_score)},
        {"start_time_ns", e.start_time_ns},
        {"status", e.status},
        {"title", e.title},
    };
}

}  // namespace episode_history_detail

void MemoryEngine::save_episodes(const std::string& path) {
    using episode_history_detail::json;
    using episode_history_detail::kComponent;
    // Held across the write, so saves reach the file in the order they copied.
    std::lock_guard save_lock(save_mutex_);
    std::deque<Episode> history;
    {
        // Only the copy is made under the history lock: creations and imports
        // do not wait for the serialisation and the fsync.
        std::shared_lock lock(history_mutex_);
        history = episode_history_;
    }
    try {
        json doc = json::array();
        for (const auto& e : history) doc.push_back(episode_history_detail::episode_to_json(e));
        // Invalid UTF-8 in a title or description is written as U+FFFD rather
        // than throwing out of the shutdown save; valid text is not touched.
        const std::string text = doc.dump(2, ' ', false, json::error_handler_t::replace);
        if (text.size() > kMaxHistoryFileBytes) {
            Logger::log(LogLevel::ERROR, kComponent,
                        "Failed to write episode history: " + util::log_safe(path) + " would be larger than " +
                            util::describe_size(kMaxHistoryFileBytes));
            return;
        }
        if (!unusable_history_path_.empty() && unusable_history_path_ == path) {
            if (!util::move_aside(path)) {
                Logger::log(LogLevel::ERROR, kComponent,
                            "Failed to write episode history: the unusable file at " + util::log_safe(path) +
                                " could not be kept as " + util::log_safe(path + ".bad"));
                return;
            }
            Logger::log(LogLevel::WARN, kComponent,
                        "Unusable episode history kept as " + util::log_safe(path + ".bad"));
            unusable_history_path_.clear();
        }
        if (util::atomic_write_json(path, text)) {
            Logger::log(LogLevel::INFO, kComponent, "Saved episode history to " + util::log_safe(path));
        } else {
            Logger::log(LogLevel::ERROR, kComponent, "Failed to write episode history");
        }
    } catch (const std::exception& e) {
        Logger::log(LogLevel::ERROR, kComponent, "Failed to write episode history: " + util::log_safe(e.what()));
    }
}

void MemoryEngine::load_episodes(const std::string& path) {
    using episode_history_detail::json;
    using episode_history_detail::kComponent;
    std::lock_guard save_lock(save_mutex_);

    util::JsonStateRead read =
        util::read_json_state(path, kMaxHistoryFileBytes, episode_history_detail::kMaxNesting);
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
        Logger::log(LogLevel::ERROR, kComponent, "Failed to parse episode history: " + util::log_safe(read.problem));
        unusable_history_path_ = path;
        return;
    }
    const json& doc = read.doc;

    std::unique_lock history_lock(history_mutex_);
    episode_history_.clear();
    bool whole = true;
    auto take = [&](const json& element) {
        Episode e = episode_history_detail::episode_from_json(element);
        if (e.id >= kFirstRefusedId) {
            // Such an id could wrap the counter to 0; the entry
            // is skipped and the file kept aside at the first save.
            Logger::log(LogLevel::WARN, kComponent,
                        "Skipped episode history entry with id " + std::to_string(e.id) + " in " +
                            util::log_safe(path));
            whole = false;
            return;
        }
        {
            std::unique_lock table_lock(table_mutex_);
            insert_into_table_locked(e);
        }
        episode_history_.push_back(std::move(e));
    };
    try {
        if (doc.is_array() || doc.is_object()) {
            for (const auto& element : doc) take(element);
        } else if (!doc.is_null()) {
            take(doc);
        }
    } catch (const std::exception& e) {
        // The entries read before the bad element stay; the file is kept.
        Logger::log(LogLevel::ERROR, kComponent, "Failed to parse episode history: " + util::log_safe(e.what()));
        unusable_history_path_ = path;
        return;
    }
    if (whole) {
        if (unusable_history_path_ == path) unusable_history_path_.clear();
    } else {
        unusable_history_path_ = path;
    }
    Logger::log(LogLevel::INFO, kComponent,
                "Loaded " + std::to_string(episode_history_.size()) + " episode history entries from " +
                    util::log_safe(path));
}

}  // namespace velmor::memory
