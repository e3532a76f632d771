// The orchestrator's registrations and the knowledge store's file as the
// daemon drives them: which registrations are announced, the load's line, the
// save's two outcomes, and nothing done without a store or a path.

#include "intelligence/orchestration/intelligence_orchestrator.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "graph/temporal_graph.h"
#include "intelligence/knowledge/knowledge_store.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"

namespace velmor::intelligence {
namespace {

class Orchestrator : public ::testing::Test {
protected:
    Orchestrator() { clock.set_now_ns(1'700'000'000'000'000'000ULL); }
    // The instance is process-wide: every test leaves it as it found it.
    ~Orchestrator() override {
        ::testing::internal::CaptureStdout();
        orchestrator.register_knowledge_store(nullptr);
        orchestrator.set_autosave_config("", 300);
        ::testing::internal::GetCapturedStdout();
    }

    template <class Fn>
    static std::string logged(Fn fn) {
        ::testing::internal::CaptureStdout();
        fn();
        return ::testing::internal::GetCapturedStdout();
    }

    IntelligenceOrchestrator& orchestrator = IntelligenceOrchestrator::get_instance();
    velmor::testing::TempDir dir;
    velmor::testing::ManualClock clock;
    KnowledgeStore store{clock};
};

TEST_F(Orchestrator, OnlyARealCollaboratorIsAnnouncedAndTheStoreIsNot) {
    EXPECT_EQ(logged([&] { orchestrator.register_graph(nullptr); }), "");
    TemporalGraph graph{3600, 0.01f};
    EXPECT_NE(logged([&] { orchestrator.register_graph(&graph); })
                  .find("[IntelligenceOrchestrator] TemporalGraph registered"),
              std::string::npos);
    orchestrator.register_graph(nullptr);
    EXPECT_EQ(logged([&] { orchestrator.register_knowledge_store(&store); }), "");
    EXPECT_EQ(orchestrator.knowledge_store(), &store);
}

TEST_F(Orchestrator, NoStoreOrNoPathMeansNoFileAndNoLine) {
    const std::string path = dir.file("knowledge_store.json");
    struct Case {
        const char* name;
        KnowledgeStore* store;
        std::string path;
    } cases[] = {{"no store", nullptr, path}, {"no path", &store, ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logged([&] {
            orchestrator.register_knowledge_store(c.store);
            orchestrator.set_autosave_config(c.path, 300);
        });
        EXPECT_EQ(logged([&] {
                      orchestrator.load_from_disk();
                      orchestrator.save_now();
                  }),
                  "");
        struct stat st{};
        EXPECT_NE(::stat(path.c_str(), &st), 0);
    }
}

TEST_F(Orchestrator, SaveAndLoadThroughTheAutosavePath) {
    const std::string path = dir.file("knowledge_store.json");
    orchestrator.register_knowledge_store(&store);
    EXPECT_NE(logged([&] { orchestrator.set_autosave_config(path, 42); })
                  .find("[IntelligenceOrchestrator] Auto-save configured: " + path + " every 42s"),
              std::string::npos);
    EXPECT_EQ(orchestrator.autosave_interval_seconds(), 42u);
    // A missing file loads nothing and says nothing.
    EXPECT_EQ(logged([&] { orchestrator.load_from_disk(); }).find("IntelligenceOrchestrator"), std::string::npos);

    KnowledgeItem item;
    item.subject = "cargo";
    store.store(item);
    store.store(item);
    EXPECT_NE(logged([&] { orchestrator.save_now(); })
                  .find("[INFO] [IntelligenceOrchestrator] Knowledge store saved to " + path + " (2 items)"),
              std::string::npos);

    KnowledgeStore fresh{clock};
    orchestrator.register_knowledge_store(&fresh);
    EXPECT_NE(logged([&] { orchestrator.load_from_disk(); })
                  .find("[IntelligenceOrchestrator] Loaded 2 items from " + path),
              std::string::npos);
    EXPECT_EQ(fresh.export_json(), store.export_json());

    // A path whose folder is a file cannot be written.
    logged([&] { orchestrator.set_autosave_config(dir.write("plain", "x") + "/knowledge_store.json", 300); });
    EXPECT_NE(logged([&] { orchestrator.save_now(); })
                  .find("[WARN] [IntelligenceOrchestrator] Failed to save knowledge store to " + dir.file("plain") +
                        "/knowledge_store.json"),
              std::string::npos);
}

}  // namespace
}  // namespace velmor::intelligence
