// The complete data wipe as the running daemon performs it: one wipe at a time,
// the writers held off so nothing they began before it lands after it, the
// files removed, the log restarted in a fresh file, then every in-memory store
// cleared so no later save brings the data back. The web route calls run().
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "config/velmor_config.h"
#include "privacy/wipe_files.h"

namespace velmor {
class TemporalGraph;
class AgentCorroborator;
class AgentIngestionService;
class Pruner;
namespace wal { class Wal; }
namespace activity { class ActivityStore; }
namespace memory { class MemoryEngine; }
namespace attention { class AttentionEngine; }
namespace intelligence { class KnowledgeStore; }
namespace storage { class StorageEngine; }
}  // namespace velmor

namespace velmor::daemon {

// Each store's configured path to wipe, and what must survive beside them: the
// lock, the settings, the identity, the log key, the socket and the
// configuration file.
privacy::WipeTargets configured_wipe_targets(const VelmorConfig& config, const std::string& config_path);

// File logging, when on, goes on in a fresh file (its folder made owner-only).
void restart_file_logging(const VelmorConfig& config);

class DataWipe {
public:
    // Every member may be null (its step is skipped); none is owned.
    struct Stores {
        // Held by every snapshot write from its copy of the graph to its file.
        std::mutex* snapshot_mutex = nullptr;
        Pruner* pruner = nullptr;
        TemporalGraph* graph = nullptr;
        wal::Wal* wal = nullptr;
        storage::StorageEngine* storage = nullptr;
        activity::ActivityStore* journal = nullptr;
        AgentIngestionService* ingestion = nullptr;
        AgentCorroborator* corroborator = nullptr;
        memory::MemoryEngine* memory = nullptr;
        intelligence::KnowledgeStore* knowledge = nullptr;
        attention::AttentionEngine* attention = nullptr;
        // Reopens file logging in a fresh file once its folder is gone.
        std::function<void()> restart_file_log;
    };

    struct Outcome {
        // Paths that could not be removed; empty for a complete wipe.
        std::vector<std::string> not_removed;
        bool complete() const { return not_removed.empty(); }
    };

    DataWipe(privacy::WipeTargets configured, Stores stores);

    // A store built later (beliefs, world model, delta tracker...): cleared
    // after the built-in ones, in registration order. Call before the first run.
    void add_participant(std::string name, std::function<void()> clear);

    // One complete wipe; a second caller waits for the first to finish. The
    // marker stays when anything could not be removed, so the next start
    // finishes the job.
    Outcome run();

private:
    void clear_memory();

    const privacy::WipeTargets configured_;
    const Stores stores_;
    std::vector<std::pair<std::string, std::function<void()>>> participants_;
    // Taken before any store's lock: the wipe's own, so a second wipe waits here.
    std::mutex wipe_mutex_;
};

}  // namespace velmor::daemon
