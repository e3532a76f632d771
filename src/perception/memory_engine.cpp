// Episodes in a table keyed by id and a history of copies in arrival order.
// The table is capped (lowest id leaves) and ids stay below 2^63, so neither
// the table nor the id counter can run away in a long-lived daemon.
#include "perception/memory_engine.h"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "logging/logging.h"
#include "util/json_escape.h"

namespace velmor::memory {

namespace memory_engine_detail {
constexpr const char* kComponent = "MemoryEngine";
}

MemoryEngine::MemoryEngine(event_bus::EventBus& bus, std::string memory_path, const util::Clock& clock,
                           std::uint64_t max_history_file_bytes)
    : bus_(bus),
      memory_path_(std::move(memory_path)),
      clock_(clock),
      pattern_library_(clock),
      history_file_({"MemoryEngine", "episode history", "Failed to write episode history"}, max_history_file_bytes) {}

MemoryEngine::~MemoryEngine() { stop(); }

void MemoryEngine::start() {
    if (!running_.exchange(true)) Logger::log(LogLevel::INFO, memory_engine_detail::kComponent, "Started");
}

void MemoryEngine::stop() {
    if (running_.exchange(false)) Logger::log(LogLevel::INFO, memory_engine_detail::kComponent, "Stopped");
}

void MemoryEngine::set_belief_engine(intelligence::BeliefEngine* engine) {
    belief_engine_.store(engine);
    Logger::log(LogLevel::INFO, memory_engine_detail::kComponent, "BeliefEngine integration set");
}

void MemoryEngine::set_world_model(intelligence::WorldModel* model) {
    world_model_.store(model);
    Logger::log(LogLevel::INFO, memory_engine_detail::kComponent, "WorldModel integration set");
}

void MemoryEngine::set_investigation_engine(intelligence::InvestigationEngine* engine) {
    investigation_engine_.store(engine);
    Logger::log(LogLevel::INFO, memory_engine_detail::kComponent, "InvestigationEngine integration set");
}

// Assigning by id replaces any episode already under that id. The counter is raised past every
// inserted id so a later create_episode cannot reuse it: importing id 500 while the counter is 3
// sets it to 501. The map is ordered, so begin() is the lowest id, and with the table full an
// inserted episode whose id is the lowest is itself the one erased.
void MemoryEngine::insert_into_table_locked(const Episode& episode) {
    episodes_[episode.id] = episode;
    if (episode.id >= next_episode_id_.load()) next_episode_id_.store(episode.id + 1);
    while (episodes_.size() > kMaxTableEpisodes) episodes_.erase(episodes_.begin());
}

// The history is bounded apart from the table, so an episode can outlive its table entry here or
// leave here while the table keeps it. Only the oldest arrival is dropped, one per append.
void MemoryEngine::append_to_history_locked(const Episode& episode) {
    episode_history_.push_back(episode);
    if (episode_history_.size() > kMaxHistoryEntries) episode_history_.pop_front();
}

std::uint64_t MemoryEngine::create_episode(const std::string& title, const std::string& description) {
    Episode episode;
    // Truncated to whole microseconds: 1234567 ns is stored as 1234000.
    episode.start_time_ns = clock_.now_ns() / 1000 * 1000;
    episode.title = title;
    episode.description = description;
    {
        // Taken under the table lock, so an import raising the counter
        // between the draw and the insertion cannot hand out its id again.
        std::unique_lock lock(table_mutex_);
        // fetch_add hands out the value before the increment, so the first id after a clear is 1.
        episode.id = next_episode_id_.fetch_add(1);
        insert_into_table_locked(episode);
    }
    {
        std::unique_lock lock(history_mutex_);
        // Appended under its own lock after the table lock is released, so a reader can briefly
        // find the episode in the table but not yet in the history.
        append_to_history_locked(episode);
    }
    Logger::log(LogLevel::INFO, memory_engine_detail::kComponent,
                "Created episode " + std::to_string(episode.id) + ": " + util::log_safe(title));
    return episode.id;
}

void MemoryEngine::add_belief_to_episode(std::uint64_t episode_id, std::uint64_t belief_id) {
    {
        std::unique_lock lock(table_mutex_);
        auto it = episodes_.find(episode_id);
        if (it == episodes_.end()) return;
        auto& ids = it->second.belief_ids;
        // An unknown episode or a belief already listed returns before the log line, so a repeated
        // add logs nothing and stores nothing.
        if (std::find(ids.begin(), ids.end(), belief_id) != ids.end()) return;
        ids.push_back(belief_id);
    }
    Logger::log(LogLevel::INFO, memory_engine_detail::kComponent,
                "Added belief " + std::to_string(belief_id) + " to episode " + std::to_string(episode_id));
}

void MemoryEngine::add_investigation_to_episode(std::uint64_t episode_id, std::uint64_t investigation_id) {
    {
        std::unique_lock lock(table_mutex_);
        auto it = episodes_.find(episode_id);
        if (it == episodes_.end()) return;
        auto& ids = it->second.investigation_ids;
        if (std::find(ids.begin(), ids.end(), investigation_id) != ids.end()) return;
        ids.push_back(investigation_id);
    }
    Logger::log(LogLevel::INFO, memory_engine_detail::kComponent,
                "Added investigation " + std::to_string(investigation_id) + " to episode " +
                    std::to_string(episode_id));
}

// Only the table entry changes; the copy taken into the history at creation keeps its old status
// and conclusion. Closing again overwrites the conclusion and the end time.
void MemoryEngine::close_episode(std::uint64_t episode_id, const std::string& conclusion) {
    {
        std::unique_lock lock(table_mutex_);
        auto it = episodes_.find(episode_id);
        if (it == episodes_.end()) return;
        Episode& e = it->second;
        e.status = 2;
        e.conclusion = conclusion;
        e.end_time_ns = clock_.now_ns();
        // This stored signature counts beliefs only, unlike generate_experience_signature: title
        // "scan" with 3 beliefs gives "scan|3".
        e.experience_signature = e.title + "|" + std::to_string(e.belief_ids.size());
    }
    Logger::log(LogLevel::INFO, memory_engine_detail::kComponent,
                "Closed episode " + std::to_string(episode_id) + ": " + util::log_safe(conclusion));
}

std::vector<Episode> MemoryEngine::get_open_episodes() const {
    std::shared_lock lock(table_mutex_);
    std::vector<Episode> out;
    for (const auto& [id, e] : episodes_) {
        if (e.is_open()) out.push_back(e);
    }
    return out;
}

std::vector<Episode> MemoryEngine::get_all_episodes() const {
    std::shared_lock lock(table_mutex_);
    std::vector<Episode> out;
    out.reserve(episodes_.size());
    for (const auto& [id, e] : episodes_) out.push_back(e);
    return out;
}

std::optional<Episode> MemoryEngine::get_episode(std::uint64_t id) const {
    std::shared_lock lock(table_mutex_);
    auto it = episodes_.find(id);
    if (it == episodes_.end()) return std::nullopt;
    return it->second;
}

std::vector<Episode> MemoryEngine::get_episodes_by_entity(std::uint64_t entity_id) const {
    std::shared_lock lock(table_mutex_);
    std::vector<Episode> out;
    for (const auto& [id, e] : episodes_) {
        if (std::find(e.entity_ids.begin(), e.entity_ids.end(), entity_id) != e.entity_ids.end()) out.push_back(e);
    }
    return out;
}

// Similarity is shared entities over the larger list's size: reference {1,2,3} and candidate {2,3}
// give 2/3, about 0.67. An empty list on one side only gives 0, which still matches a threshold of
// 0 or below. An unknown reference id yields an empty result.
std::vector<Episode> MemoryEngine::find_similar_episodes(std::uint64_t episode_id, float threshold) const {
    std::shared_lock lock(table_mutex_);
    std::vector<Episode> out;
    auto ref_it = episodes_.find(episode_id);
    if (ref_it == episodes_.end()) return out;
    const auto& ref_ids = ref_it->second.entity_ids;
    for (const auto& [id, candidate] : episodes_) {
        if (id == episode_id) continue;
        const auto& ids = candidate.entity_ids;
        // Both empty: 0/0 has no similarity, so such a candidate never matches.
        if (ids.empty() && ref_ids.empty()) continue;
        std::size_t shared = 0;
        if (!ref_ids.empty()) {
            // Each candidate entry is checked, so a repeated entity in the candidate is counted
            // each time it appears.
            for (const auto entity : ids) {
                if (std::find(ref_ids.begin(), ref_ids.end(), entity) != ref_ids.end()) ++shared;
            }
        }
        const float similarity =
            static_cast<float>(shared) / static_cast<float>(std::max(ids.size(), ref_ids.size()));
        if (similarity >= threshold) out.push_back(candidate);
    }
    return out;
}

std::string MemoryEngine::generate_experience_signature(std::uint64_t episode_id) const {
    std::shared_lock lock(table_mutex_);
    auto it = episodes_.find(episode_id);
    if (it == episodes_.end()) return {};
    const Episode& e = it->second;
    // Counts both beliefs and investigations, so for one episode this string differs from the
    // signature close_episode stores.
    return e.title + "|" + std::to_string(e.belief_ids.size()) + "|" + std::to_string(e.investigation_ids.size());
}

bool MemoryEngine::import_episode(const Episode& episode) {
    // Refused before any lock is taken; an existing id is refused too, so an import never
    // overwrites an episode.
    if (episode.id == 0 || episode.id >= kFirstRefusedId) return false;
    {
        std::unique_lock lock(table_mutex_);
        if (episodes_.count(episode.id) != 0) return false;
        insert_into_table_locked(episode);
    }
    {
        std::unique_lock lock(history_mutex_);
        append_to_history_locked(episode);
    }
    return true;
}

MemoryEngine::EpisodeImport MemoryEngine::import_episodes(const std::vector<Episode>& episodes) {
    EpisodeImport result;
    // History first, as clear_all and the load take them.
    std::unique_lock history_lock(history_mutex_);
    std::unique_lock table_lock(table_mutex_);
    for (const Episode& episode : episodes) {
        if (episode.id == 0 || episode.id >= kFirstRefusedId || episodes_.count(episode.id) != 0) continue;
        insert_into_table_locked(episode);
        append_to_history_locked(episode);
        result.inserted.push_back(episode.id);
    }
    // Built only once the whole batch is in, since later entries can push earlier ones out. With
    // 1200 new ids, the first 200 leave the 1000-entry history and are reported in not_kept, as
    // are any ids the table cap evicted.
    std::unordered_set<std::uint64_t> in_history;
    in_history.reserve(episode_history_.size());
    for (const Episode& e : episode_history_) in_history.insert(e.id);
    for (const std::uint64_t id : result.inserted) {
        if (episodes_.count(id) == 0 || in_history.count(id) == 0) result.not_kept.push_back(id);
    }
    return result;
}

// Taking both locks keeps any reader from seeing a cleared table beside a full history.
void MemoryEngine::clear_all() {
    // Both locks, history first as the load takes them, so no save copies a
    // history that still holds what the table has already forgotten.
    std::unique_lock history_lock(history_mutex_);
    std::unique_lock table_lock(table_mutex_);
    episodes_.clear();
    // Reset so ids restart at 1 after a clear.
    next_episode_id_.store(1);
    episode_history_.clear();
}

std::vector<Episode> MemoryEngine::get_history() const {
    std::shared_lock lock(history_mutex_);
    // Returned as copies, so the caller holds no lock and later changes do not reach the returned
    // list.
    return {episode_history_.begin(), episode_history_.end()};
}

void MemoryEngine::set_persist_path(const std::string& path) {
    std::lock_guard lock(save_mutex_);
    persist_path_ = path;
}

std::string MemoryEngine::persist_path() const {
    std::lock_guard lock(save_mutex_);
    return persist_path_;
}

bool MemoryEngine::save_to_disk() {
    // The path is copied under the save lock, which is released before save_episodes runs. With no
    // path set, the call reports true without writing anything.
    const std::string path = persist_path();
    return path.empty() || save_episodes(path);
}

void MemoryEngine::load_from_disk() {
    const std::string path = persist_path();
    // Without a path, nothing is loaded and the memory stays as it is.
    if (!path.empty()) load_episodes(path);
}

}  // namespace velmor::memory
