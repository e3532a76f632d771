// The running daemon's data wipe; see data_wipe.h. Lock order: the wipe's own,
// a snapshot write, the pruner's hand-over, the graph, the warm tier; the
// privacy settings lock is never held across any of it.

#include "daemon/data_wipe.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "activity/activity_store.h"
#include "claims/agent_corroborator.h"
#include "claims/agent_ingestion_service.h"
#include "graph/pruner.h"
#include "graph/temporal_graph.h"
#include "intelligence/knowledge/knowledge_store.h"
#include "logging/logging.h"
#include "perception/attention_engine.h"
#include "perception/memory_engine.h"
#include "privacy/privacy_manager.h"
#include "privacy/privacy_startup.h"
#include "storage/storage_engine.h"
#include "storage/summarized_storage.h"
#include "storage/warm_storage.h"
#include "util/identity.h"
#include "util/json_escape.h"
#include "util/paths.h"
#include "wal/key_providers.h"
#include "wal/wal.h"

namespace velmor::daemon {

namespace {
constexpr const char* kWipeComponent = "Privacy";
}

privacy::WipeTargets configured_wipe_targets(const VelmorConfig& config, const std::string& config_path) {
    privacy::WipeTargets t;
    t.files = {config.wal_path,          config.snapshot_path,        config.activity_path,
               config.knowledge_store_path, config.episode_history_path, config.attention_history_path,
               config.memory_path,       config.learning_path,        config.log_file_path};
    t.folders = {config.warm_storage_path, config.archive_storage_path, config.summarized_storage_path,
                 config.agent_claims_dir};
    t.keep = {config.instance_lock_path, config.socket_path, privacy_settings_path_for(config.activity_path),
              identity::LocalIdentity::default_path(), wal::FileKeyProvider::default_key_path()};
    if (!config_path.empty()) {
        std::error_code ec;
        const std::filesystem::path absolute = std::filesystem::absolute(config_path, ec);
        t.keep.push_back(ec ? config_path : absolute.lexically_normal().string());
    }
    return t;
}

void restart_file_logging(const VelmorConfig& config) {
    if (!config.log_to_file) return;
    util::ensure_private_dir(util::parent_dir(config.log_file_path));
    Logger::enable_file_logging(true);
}

DataWipe::DataWipe(privacy::WipeTargets configured, Stores stores)
    : configured_(std::move(configured)), stores_(std::move(stores)) {}

void DataWipe::add_participant(std::string name, std::function<void()> clear) {
    std::lock_guard lock(wipe_mutex_);
    participants_.emplace_back(std::move(name), std::move(clear));
}

DataWipe::Outcome DataWipe::run() {
    std::lock_guard wipe(wipe_mutex_);
    Logger::log(LogLevel::INFO, kWipeComponent, "Wiping all collected data...");
    Outcome out;
    {
        // Each writer that copies data and writes it later is waited for and
        // held off: a snapshot between its copy and its file, a sweep between
        // the graph and warm storage. A log group in flight is discarded by the
        // log's restart, under the graph's lock its frames were sealed under.
        std::unique_lock<std::mutex> snapshot;
        if (stores_.snapshot_mutex) snapshot = std::unique_lock(*stores_.snapshot_mutex);
        std::unique_lock<std::mutex> handover;
        if (stores_.pruner) handover = std::unique_lock(stores_.pruner->handover_mutex);
        std::unique_lock<GraphMutex> graph;
        if (stores_.graph) graph = std::unique_lock(stores_.graph->mutex);
        std::unique_lock<std::mutex> warm;
        if (stores_.storage && stores_.storage->warm) warm = std::unique_lock(stores_.storage->warm->lock());

        out.not_removed = PrivacyManager::get_instance().wipe_all_data(configured_, true);
        // Without HOME nothing was removed: that is no wipe to report as done.
        if (privacy::wipe_marker_path().empty()) {
            Logger::log(LogLevel::WARN, kWipeComponent, "Could not remove the data folder: HOME is not set");
            out.not_removed.push_back("$HOME/.velmor");
        }
        if (stores_.wal) stores_.wal->start_fresh_after_wipe();
        if (stores_.restart_file_log) stores_.restart_file_log();
        // In the same hold as the log's restart: no frame of the fresh log may
        // refer to the old graph.
        if (stores_.graph) stores_.graph->clear_all_locked();
        if (stores_.storage && stores_.storage->summary) stores_.storage->summary->clear_all();
        if (stores_.ingestion) {
            stores_.ingestion->clear_claims();
            stores_.ingestion->clear_queued_claims();
        }
        if (stores_.corroborator) stores_.corroborator->clear_window();
    }
    clear_memory();

    const std::string marker = privacy::wipe_marker_path();
    if (out.complete() && !privacy::remove_wipe_marker(marker)) {
        Logger::log(LogLevel::WARN, kWipeComponent,
                    "Could not remove " + util::log_safe(marker) + ": " + std::strerror(errno));
        out.not_removed.push_back(marker);
    }
    if (out.complete())
        Logger::log(LogLevel::INFO, kWipeComponent, "Data wipe complete");
    else
        Logger::log(LogLevel::WARN, kWipeComponent,
                    "Data wipe incomplete: " + std::to_string(out.not_removed.size()) +
                        " item(s) could not be removed; the next start tries again");
    return out;
}

void DataWipe::clear_memory() {
    // The journal is written again, empty: its save replaces whatever a save
    // begun before the wipe left (both run under the journal's lock).
    if (stores_.journal) {
        stores_.journal->clear_all();
        stores_.journal->save();
    }
    if (stores_.memory) stores_.memory->clear_all();
    if (stores_.knowledge) stores_.knowledge->clear_all();
    if (stores_.attention) stores_.attention->clear_all();
    for (const auto& [name, clear] : participants_) {
        if (clear) clear();
    }
}

}  // namespace velmor::daemon
