// The episodic memory: episodes in a table keyed by id, which every change
// and query uses, and a bounded history of copies in arrival order, which is
// what the episode history file keeps between runs. No thread; every
// operation runs on its caller's thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "perception/episode.h"
#include "perception/history_file.h"
#include "perception/pattern_library.h"
#include "util/clock.h"

namespace velmor::event_bus {
class EventBus;
}
namespace velmor::intelligence {
class BeliefEngine;
class WorldModel;
class InvestigationEngine;
}  // namespace velmor::intelligence

namespace velmor::memory {

class MemoryEngine {
public:
    // Entries the history keeps as episodes arrive (a longer file loads whole).
    static constexpr std::size_t kMaxHistoryEntries = 1000;
    // Episodes the table keeps; the lowest id leaves first.
    static constexpr std::size_t kMaxTableEpisodes = 10000;
    // Ids from here on are refused, so the id counter can never wrap to 0.
    static constexpr std::uint64_t kFirstRefusedId = 1ULL << 63;
    // Neither read nor written above this size.
    static constexpr std::uint64_t kMaxHistoryFileBytes = 64ULL << 20;

    // The history file's size cap is smaller only in tests.
    MemoryEngine(event_bus::EventBus& bus, std::string memory_path,
                 const util::Clock& clock = util::SystemClock::instance(),
                 std::uint64_t max_history_file_bytes = kMaxHistoryFileBytes);
    ~MemoryEngine();
    MemoryEngine(const MemoryEngine&) = delete;
    MemoryEngine& operator=(const MemoryEngine&) = delete;

    void start();
    void stop();
    bool is_running() const { return running_.load(); }

    void set_belief_engine(intelligence::BeliefEngine* engine);
    void set_world_model(intelligence::WorldModel* model);
    void set_investigation_engine(intelligence::InvestigationEngine* engine);

    std::uint64_t create_episode(const std::string& title, const std::string& description);
    void add_belief_to_episode(std::uint64_t episode_id, std::uint64_t belief_id);
    void add_investigation_to_episode(std::uint64_t episode_id, std::uint64_t investigation_id);
    void close_episode(std::uint64_t episode_id, const std::string& conclusion);

    // Lists come in ascending id order.
    std::vector<Episode> get_open_episodes() const;
    std::vector<Episode> get_all_episodes() const;
    std::optional<Episode> get_episode(std::uint64_t id) const;
    std::vector<Episode> get_episodes_by_entity(std::uint64_t entity_id) const;
    std::vector<Episode> find_similar_episodes(std::uint64_t episode_id, float threshold) const;
    std::string generate_experience_signature(std::uint64_t episode_id) const;

    // False for id 0, an id of 2^63 or above, or an id already in the table.
    bool import_episode(const Episode& episode);
    // What a batch import did: the ids it inserted, and of those the ones that
    // the table or the history no longer held once the batch was in (the
    // history file keeps only what the history holds).
    struct EpisodeImport {
        std::vector<std::uint64_t> inserted;
        std::vector<std::uint64_t> not_kept;
    };
    // import_episode for each, in order, under one hold of both locks.
    EpisodeImport import_episodes(const std::vector<Episode>& episodes);
    void clear_all();

    // The episode history file. A save says whether the file holds the
    // history (true when no path is set): false, errno set, when it could not
    // be written, the episodes staying in memory for the next save.
    bool save_episodes(const std::string& path);
    void load_episodes(const std::string& path);
    bool save_to_disk();
    void load_from_disk();
    void set_persist_path(const std::string& path);
    std::string persist_path() const;

    // Copies of the history, oldest first.
    std::vector<Episode> get_history() const;
    const std::string& memory_path() const { return memory_path_; }
    const PatternLibrary& pattern_library() const { return pattern_library_; }

private:
    // Table lock held exclusively.
    void insert_into_table_locked(const Episode& episode);
    // History lock held exclusively.
    void append_to_history_locked(const Episode& episode);

    event_bus::EventBus& bus_;
    const std::string memory_path_;
    const util::Clock& clock_;
    PatternLibrary pattern_library_;
    std::atomic<bool> running_{false};

    std::atomic<intelligence::BeliefEngine*> belief_engine_{nullptr};
    std::atomic<intelligence::WorldModel*> world_model_{nullptr};
    std::atomic<intelligence::InvestigationEngine*> investigation_engine_{nullptr};

    // Lock order: save_mutex_, then history_mutex_, then table_mutex_.
    mutable std::shared_mutex table_mutex_;
    // Ordered by id so the lowest leaves in O(log n) when the table is full.
    std::map<std::uint64_t, Episode> episodes_;
    std::atomic<std::uint64_t> next_episode_id_{1};

    mutable std::shared_mutex history_mutex_;
    std::deque<Episode> episode_history_;

    // Orders the file operations, so the last save to start is the one the
    // file holds; guards the path and the history file below.
    mutable std::mutex save_mutex_;
    std::string persist_path_;
    perception::HistoryFile history_file_;
};

// An episode as the episode history file holds it, and the bytes that record
// takes written compact (counted, not built).
nlohmann::json episode_to_history_json(const Episode& episode);
std::uint64_t episode_written_bytes(const Episode& episode);

}  // namespace velmor::memory
