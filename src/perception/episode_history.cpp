// The episode history file: read once at start-up, written at shutdown and
// after a data import. A file that could not be used whole is never replaced
// unseen: the first save keeps it as "<path>.bad".
#include <sys/stat.h>

#include <cfloat>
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

// The library's typed conversions, except where they would cast a number that
// does not fit (undefined behaviour): such a member fails its element.
[[noreturn]] void out_of_range(const char* key, const json& value) {
    throw std::out_of_range(std::string("value of '") + key + "' is out of range: " + value.dump());
}

std::uint64_t read_u64(const json& value, const char* key) {
    if (value.is_number_float()) {
        const double d = value.get<double>();
        if (!(d > -1.0 && d < 18446744073709551616.0)) out_of_range(key, value);
    } else if (value.is_number_integer() && !value.is_number_unsigned() && value.get<std::int64_t>() < 0) {
        out_of_range(key, value);
    }
    return value.get<std::uint64_t>();
}

std::uint64_t read_u64(const json& record, const char* key, int) { return read_u64(record.at(key), key); }

std::vector<std::uint64_t> read_ids(const json& record, const char* key) {
    const json& value = record.at(key);
    if (!value.is_array()) return value.get<std::vector<std::uint64_t>>();  // throws the library's type error
    std::vector<std::uint64_t> out;
    out.reserve(value.size());
    for (const auto& element : value) out.push_back(read_u64(element, key));
    return out;
}

std::int32_t read_i32(const json& record, const char* key) {
    const json& value = record.at(key);
    if (value.is_number_float()) {
        const double d = value.get<double>();
        if (!(d > -2147483649.0 && d < 2147483648.0)) out_of_range(key, value);
    } else if (value.is_number_integer()) {
        if (value.is_number_unsigned() ? value.get<std::uint64_t>() > 2147483647ULL
                                       : (value.get<std::int64_t>() < -2147483648LL ||
                                          value.get<std::int64_t>() > 2147483647LL)) {
            out_of_range(key, value);
        }
    }
    return value.get<std::int32_t>();
}

// A number beyond the float range would come back as infinity, which the next
// save could only write as 0.
float read_float(const json& record, const char* key) {
    const json& value = record.at(key);
    if (value.is_number_float() && !(std::fabs(value.get<double>()) <= FLT_MAX)) out_of_range(key, value);
    return value.get<float>();
}

Episode episode_from_json(const json& record) {
    Episode e;
    e.belief_ids = read_ids(record, "belief_ids");
    e.causal_chain = record.at("causal_chain").get<std::vector<std::string>>();
    e.conclusion = record.at("conclusion").get<std::string>();
    e.description = record.at("description").get<std::string>();
    e.end_time_ns = read_u64(record, "end_time_ns", 0);
    e.entity_ids = read_ids(record, "entity_ids");
    e.experience_signature = record.at("experience_signature").get<std::string>();
    e.id = read_u64(record, "id", 0);
    e.investigation_ids = read_ids(record, "investigation_ids");
    e.lessons_learned = record.at("lessons_learned").get<std::vector<std::string>>();
    e.patterns_discovered = record.at("patterns_discovered").get<std::vector<std::string>>();
    e.relationship_ids = read_ids(record, "relationship_ids");
    e.severity = read_float(record, "severity");
    e.similar_episode_ids = read_ids(record, "similar_episode_ids");
    e.similarity_score = read_float(record, "similarity_score");
    e.start_time_ns = read_u64(record, "start_time_ns", 0);
    e.status = read_i32(record, "status");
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
