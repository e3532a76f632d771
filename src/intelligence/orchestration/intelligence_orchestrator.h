// The process-wide registry of the analysis engines. The daemon hands it
// non-owning pointers to what it builds; the orchestrator keeps the knowledge
// store's file: the start-up load, the autosave settings and the save at
// shutdown. Its cognitive cycle is not run yet, so start and stop only mark
// the state that the cycle will use.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

namespace velmor {
class TemporalGraph;
namespace context { class ContextService; }
namespace perception { class WorkingMemory; }
namespace inference { class InferenceEngine; }
namespace attention { class AttentionEngine; }
namespace memory {
class MemoryEngine;
class MemoryLayer;
}  // namespace memory
namespace storage { class StorageEngine; }
}  // namespace velmor

namespace velmor::intelligence {

class KnowledgeStore;
class WorldModel;
class BeliefEngine;
class UncertaintyManager;
class IdentityModel;
class EvidenceNarrator;

class IntelligenceOrchestrator {
public:
    static IntelligenceOrchestrator& get_instance();

    ~IntelligenceOrchestrator();
    IntelligenceOrchestrator(const IntelligenceOrchestrator&) = delete;
    IntelligenceOrchestrator& operator=(const IntelligenceOrchestrator&) = delete;

    void start();
    void stop();
    bool is_running() const { return running_.load(); }

    // Each stores the pointer (null included); a non-null one is logged.
    void register_context_service(context::ContextService* service);
    void register_working_memory(perception::WorkingMemory* memory);
    void register_inference_engine(inference::InferenceEngine* engine);
    void register_attention_engine(attention::AttentionEngine* engine);
    void register_memory_engine(memory::MemoryEngine* engine);
    void register_storage_engine(storage::StorageEngine* engine);
    void register_world_model(WorldModel* model);
    void register_belief_engine(BeliefEngine* engine);
    void register_graph(TemporalGraph* graph);
    void register_knowledge_store(KnowledgeStore* store);
    void register_uncertainty_manager(UncertaintyManager* manager);
    void register_identity_model(IdentityModel* model);
    void register_evidence_narrator(EvidenceNarrator* narrator);
    void register_memory_layer(memory::MemoryLayer* layer);

    void set_autosave_config(const std::string& path, std::uint64_t interval_seconds);
    // The registered store from the autosave path; logs a count above 0.
    void load_from_disk();
    // The registered store to the autosave path, with its line either way.
    void save_now();

    KnowledgeStore* knowledge_store() const;
    std::string autosave_path() const;
    std::uint64_t autosave_interval_seconds() const;

private:
    IntelligenceOrchestrator();

    // The registered store and the autosave path, read together under the
    // mutex; the file work itself runs without it.
    struct StoreFile {
        KnowledgeStore* store;
        std::string path;
    };
    StoreFile store_file() const;

    mutable std::mutex mutex_;
    std::atomic<bool> running_{false};
    bool active_ = false;

    context::ContextService* context_service_ = nullptr;
    perception::WorkingMemory* working_memory_ = nullptr;
    inference::InferenceEngine* inference_engine_ = nullptr;
    attention::AttentionEngine* attention_engine_ = nullptr;
    memory::MemoryEngine* memory_engine_ = nullptr;
    storage::StorageEngine* storage_engine_ = nullptr;
    WorldModel* world_model_ = nullptr;
    BeliefEngine* belief_engine_ = nullptr;
    TemporalGraph* graph_ = nullptr;
    KnowledgeStore* knowledge_store_ = nullptr;
    UncertaintyManager* uncertainty_manager_ = nullptr;
    IdentityModel* identity_model_ = nullptr;
    EvidenceNarrator* evidence_narrator_ = nullptr;
    memory::MemoryLayer* memory_layer_ = nullptr;

    std::string autosave_path_;
    std::uint64_t autosave_interval_seconds_ = 300;
    // Monotonic ns of the last save or configuration; the cycle's autosave
    // counts from it.
    std::uint64_t last_save_ns_ = 0;
    std::uint64_t total_cycles_ = 0;
};

}  // namespace velmor::intelligence
