// Registrations, the knowledge store's load and saves, and the lifecycle marks.

#include "intelligence/orchestration/intelligence_orchestrator.h"

#include <chrono>

#include "intelligence/knowledge/knowledge_store.h"
#include "logging/logging.h"
#include "util/json_escape.h"

namespace velmor::intelligence {

namespace {

constexpr const char* kOrchestratorComponent = "IntelligenceOrchestrator";

std::uint64_t monotonic_ns() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// Stores the pointer under the lock; only a real collaborator is announced.
template <class T>
void enter(std::mutex& mutex, T*& slot, T* value, const char* line) {
    std::lock_guard<std::mutex> lock(mutex);
    slot = value;
    if (value != nullptr && line != nullptr) Logger::log(LogLevel::INFO, kOrchestratorComponent, line);
}

}  // namespace

IntelligenceOrchestrator& IntelligenceOrchestrator::get_instance() {
    static IntelligenceOrchestrator instance;
    return instance;
}

IntelligenceOrchestrator::IntelligenceOrchestrator() {
    Logger::log(LogLevel::INFO, kOrchestratorComponent, "IntelligenceOrchestrator initialized");
}

IntelligenceOrchestrator::~IntelligenceOrchestrator() {
    stop();
    // Built on the daemon's first call, after the logger's own state, so the
    // logger is still whole when this runs at process exit.
    Logger::log(LogLevel::INFO, kOrchestratorComponent,
                "IntelligenceOrchestrator shutting down. Total cycles: " + std::to_string(total_cycles_));
}

void IntelligenceOrchestrator::start() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (running_.exchange(true)) return;
    active_ = true;
}

void IntelligenceOrchestrator::stop() {
    if (!running_.exchange(false)) return;
    std::lock_guard<std::mutex> lock(mutex_);
    active_ = false;
}

void IntelligenceOrchestrator::register_context_service(context::ContextService* service) {
    enter(mutex_, context_service_, service, "ContextService registered");
}
void IntelligenceOrchestrator::register_working_memory(perception::WorkingMemory* memory) {
    enter(mutex_, working_memory_, memory, "WorkingMemory registered");
}
void IntelligenceOrchestrator::register_inference_engine(inference::InferenceEngine* engine) {
    enter(mutex_, inference_engine_, engine, "InferenceEngine registered");
}
void IntelligenceOrchestrator::register_attention_engine(attention::AttentionEngine* engine) {
    enter(mutex_, attention_engine_, engine, "AttentionEngine registered");
}
void IntelligenceOrchestrator::register_memory_engine(memory::MemoryEngine* engine) {
    enter(mutex_, memory_engine_, engine, "MemoryEngine registered");
}
void IntelligenceOrchestrator::register_storage_engine(storage::StorageEngine* engine) {
    enter(mutex_, storage_engine_, engine, "StorageEngine registered");
}
void IntelligenceOrchestrator::register_world_model(WorldModel* model) {
    enter(mutex_, world_model_, model, "WorldModel registered");
}
void IntelligenceOrchestrator::register_belief_engine(BeliefEngine* engine) {
    enter(mutex_, belief_engine_, engine, "BeliefEngine registered");
}
void IntelligenceOrchestrator::register_graph(TemporalGraph* graph) {
    enter(mutex_, graph_, graph, "TemporalGraph registered");
}
void IntelligenceOrchestrator::register_knowledge_store(KnowledgeStore* store) {
    enter(mutex_, knowledge_store_, store, nullptr);
}
void IntelligenceOrchestrator::register_uncertainty_manager(UncertaintyManager* manager) {
    enter(mutex_, uncertainty_manager_, manager, nullptr);
}
void IntelligenceOrchestrator::register_identity_model(IdentityModel* model) {
    enter(mutex_, identity_model_, model, nullptr);
}
void IntelligenceOrchestrator::register_evidence_narrator(EvidenceNarrator* narrator) {
    enter(mutex_, evidence_narrator_, narrator, nullptr);
}
void IntelligenceOrchestrator::register_memory_layer(memory::MemoryLayer* layer) {
    enter(mutex_, memory_layer_, layer, nullptr);
}

void IntelligenceOrchestrator::set_autosave_config(const std::string& path, std::uint64_t interval_seconds) {
    std::lock_guard<std::mutex> lock(mutex_);
    autosave_path_ = path;
    autosave_interval_seconds_ = interval_seconds;
    last_save_ns_ = monotonic_ns();
    Logger::log(LogLevel::INFO, kOrchestratorComponent,
                "Auto-save configured: " + util::log_safe(path) + " every " + std::to_string(interval_seconds) + "s");
}

IntelligenceOrchestrator::StoreFile IntelligenceOrchestrator::store_file() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return {knowledge_store_, autosave_path_};
}

void IntelligenceOrchestrator::load_from_disk() {
    const auto [store, path] = store_file();
    if (store == nullptr || path.empty()) return;
    // The store takes its own lock; holding ours through file work would stall
    // every getter for as long as the disk does.
    const std::uint64_t count = store->load_from_file(path);
    if (count > 0)
        Logger::log(LogLevel::INFO, kOrchestratorComponent,
                    "Loaded " + std::to_string(count) + " items from " + util::log_safe(path));
}

void IntelligenceOrchestrator::save_now() {
    const auto [store, path] = store_file();
    if (store == nullptr || path.empty()) return;
    if (store->save_to_file(path)) {
        Logger::log(LogLevel::INFO, kOrchestratorComponent,
                    "Knowledge store saved to " + util::log_safe(path) + " (" +
                        std::to_string(store->get_item_count()) + " items)");
    } else {
        Logger::log(LogLevel::WARN, kOrchestratorComponent, "Failed to save knowledge store to " + util::log_safe(path));
    }
    std::lock_guard<std::mutex> lock(mutex_);
    last_save_ns_ = monotonic_ns();
}

KnowledgeStore* IntelligenceOrchestrator::knowledge_store() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return knowledge_store_;
}

std::string IntelligenceOrchestrator::autosave_path() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return autosave_path_;
}

std::uint64_t IntelligenceOrchestrator::autosave_interval_seconds() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return autosave_interval_seconds_;
}

}  // namespace velmor::intelligence
