// The episode history file: read once at start-up, written at shutdown and
// after a data import, through the history file's reading, keeping aside and
// writing.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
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

std::uint64_t episode_written_bytes(const Episode& e) {
    namespace bytes = perception::compact_bytes;
    using episode_history_detail::finite_or_zero;
    return bytes::of_object({
        {"belief_ids", bytes::of_unsigneds(e.belief_ids)},
        {"causal_chain", bytes::of_texts(e.causal_chain)},
        {"conclusion", bytes::of_text(e.conclusion)},
        {"description", bytes::of_text(e.description)},
        {"end_time_ns", bytes::of_unsigned(e.end_time_ns)},
        {"entity_ids", bytes::of_unsigneds(e.entity_ids)},
        {"experience_signature", bytes::of_text(e.experience_signature)},
        {"id", bytes::of_unsigned(e.id)},
        {"investigation_ids", bytes::of_unsigneds(e.investigation_ids)},
        {"lessons_learned", bytes::of_texts(e.lessons_learned)},
        {"patterns_discovered", bytes::of_texts(e.patterns_discovered)},
        {"relationship_ids", bytes::of_unsigneds(e.relationship_ids)},
        {"severity", bytes::of_number(finite_or_zero(e.severity))},
        {"similar_episode_ids", bytes::of_unsigneds(e.similar_episode_ids)},
        {"similarity_score", bytes::of_number(finite_or_zero(e.similarity_score))},
        {"start_time_ns", bytes::of_unsigned(e.start_time_ns)},
        {"status", bytes::of_signed(e.status)},
        {"title", bytes::of_text(e.title)},
    });
}

nlohmann::json episode_to_history_json(const Episode& e) { return episode_history_detail::episode_to_json(e); }

bool MemoryEngine::save_episodes(const std::string& path) {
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
    history.clear();
    return history_file_.write(path, doc);
}

void MemoryEngine::load_episodes(const std::string& path) {
    using episode_history_detail::json;
    std::lock_guard save_lock(save_mutex_);
    // Kept apart until the whole file has parsed, and everything the history
    // and the table will hold is built before either changes: running out of
    // memory on the way leaves both as they were.
    std::vector<Episode> loaded;
    std::map<std::uint64_t, Episode> for_table;
    std::deque<Episode> history;
    bool whole = false;
    try {
        const auto read =
            history_file_.read_records(path, [&](const json& element) -> std::optional<std::uint64_t> {
                Episode e = episode_history_detail::episode_from_json(element);
                if (e.id >= kFirstRefusedId) {
                    // Such an id could wrap the counter to 0; the entry is skipped and
                    // the file kept aside at the first save.
                    Logger::log(LogLevel::WARN, episode_history_detail::kComponent,
                                "Skipped episode history entry with id " + std::to_string(e.id) + " in " +
                                    util::log_safe(path));
                    return std::nullopt;
                }
                loaded.push_back(std::move(e));
                return episode_written_bytes(loaded.back());
            });
        if (!read) return;
        whole = read->whole;
        const auto kept = loaded.begin() + static_cast<std::ptrdiff_t>(read->left_out);
        // Only the ids the capped table can keep are copied for it: a file of
        // many small episodes costs the table no more than its cap.
        std::vector<std::uint64_t> ids;
        ids.reserve(static_cast<std::size_t>(loaded.end() - kept));
        for (auto it = kept; it != loaded.end(); ++it) ids.push_back(it->id);
        std::sort(ids.begin(), ids.end());
        ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
        const std::uint64_t lowest_kept =
            ids.size() > kMaxTableEpisodes ? ids[ids.size() - kMaxTableEpisodes] : 0;
        // A later entry of the same id replaces an earlier one.
        for (auto it = kept; it != loaded.end(); ++it) {
            if (it->id >= lowest_kept) for_table.insert_or_assign(it->id, *it);
        }
        history.assign(std::make_move_iterator(kept), std::make_move_iterator(loaded.end()));
    } catch (const std::exception& e) {
        if (!util::is_out_of_memory(e)) throw;
        history_file_.note_out_of_memory(path, e);
        return;
    }

    std::unique_lock history_lock(history_mutex_);
    episode_history_.swap(history);
    std::unique_lock table_lock(table_mutex_);
    // Nodes move from one map to the other: nothing is allocated here.
    while (!for_table.empty()) {
        auto node = for_table.extract(for_table.begin());
        const std::uint64_t id = node.key();
        const auto held = episodes_.find(id);
        if (held != episodes_.end())
            held->second = std::move(node.mapped());
        else
            episodes_.insert(std::move(node));
        if (id >= next_episode_id_.load()) next_episode_id_.store(id + 1);
    }
    while (episodes_.size() > kMaxTableEpisodes) episodes_.erase(episodes_.begin());
    table_lock.unlock();
    if (whole) history_file_.note_loaded(path, episode_history_.size());
}

}  // namespace velmor::memory
