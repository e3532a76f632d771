// The episode history file: read once at start-up, written at shutdown and
// after a data import, through the history file's reading, keeping aside and
// writing.
#include <cmath>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "logging/logging.h"
#include "perception/memory_engine.h"
#include "util/guarded_json.h"
#include "util/json_escape.h"

namespace velmor::memory {

namespace episode_history_detail {

using json = nlohmann::json;

constexpr const char* kComponent = "MemoryEngine";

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
    // Held across the write, so saves reach the file in the order they copied.
    std::lock_guard save_lock(save_mutex_);
    std::deque<Episode> history;
    {
        // Only the copy is made under the history lock: creations and imports
        // do not wait for the serialisation and the fsync.
        std::shared_lock lock(history_mutex_);
        history = episode_history_;
    }
    json doc = json::array();
    for (const auto& e : history) doc.push_back(episode_history_detail::episode_to_json(e));
    history_file_.write(path, doc);
}

void MemoryEngine::load_episodes(const std::string& path) {
    using episode_history_detail::json;
    std::lock_guard save_lock(save_mutex_);
    // Kept apart until the whole file has parsed.
    std::vector<Episode> loaded;
    const bool read = history_file_.read_records(path, [&](const json& element) {
        Episode e = episode_history_detail::episode_from_json(element);
        if (e.id >= kFirstRefusedId) {
            // Such an id could wrap the counter to 0; the entry is skipped and
            // the file kept aside at the first save.
            Logger::log(LogLevel::WARN, episode_history_detail::kComponent,
                        "Skipped episode history entry with id " + std::to_string(e.id) + " in " +
                            util::log_safe(path));
            return false;
        }
        loaded.push_back(std::move(e));
        return true;
    });
    if (!read) return;

    std::unique_lock history_lock(history_mutex_);
    episode_history_.clear();
    for (Episode& e : loaded) {
        {
            std::unique_lock table_lock(table_mutex_);
            insert_into_table_locked(e);
        }
        episode_history_.push_back(std::move(e));
    }
}

}  // namespace velmor::memory
