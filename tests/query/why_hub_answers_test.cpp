// WHY and TRACE answers on a hub-shaped graph, pinned byte for byte: each
// answer (the chain, the reasoning path, the root causes and the dependency
// walk behind them) is rendered as JSON text and compared, through its
// FNV-1a digest and length, with the answers recorded in
// why_hub_answers_golden.h. The graph goes through closes, a prune, a snapshot
// round trip and more edges between the rounds of queries, so the walk's
// indexes are checked in every state they can be in.
//
// Set VELMOR_WHY_HUB_DUMP=<file> to write the full texts (and the digests) of
// a run, to see what changed or to record new answers deliberately.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "event_bus/event_bus.h"
#include "query_fixture.h"
#include "reasoning/hub_graph.h"
#include "reasoning/reasoning_engine.h"
#include "support/temp_dir.h"
#include "why_hub_answers_golden.h"

namespace velmor::query {
namespace {

using Json = nlohmann::ordered_json;
using velmor::testing::HubGraph;

std::uint64_t fnv1a(const std::string& s) {
    std::uint64_t h = 0xCBF29CE484222325ULL;
    for (unsigned char c : s) {
        h ^= c;
        h *= 0x100000001B3ULL;
    }
    return h;
}

Json chain_json(const std::vector<ChainNode>& nodes) {
    Json out = Json::array();
    for (const ChainNode& n : nodes) {
        out.push_back(Json::array({n.entity.id, n.entity.name, n.edge_type, static_cast<double>(n.confidence)}));
    }
    return out;
}

struct Fixture : HubGraph {
    Fixture() {
        build();
        engine = std::make_unique<QueryEngine>(g(), clock);
        reasoning = std::make_unique<reasoning::ReasoningEngine>(g(), bus, clock);
        reasoning->timeout_ms = 0;
        engine->reasoning_engine = reasoning.get();
    }

    std::string answer(const std::string& text) {
        const QueryResult r = engine->execute(VqlParser::parse(text), QueryPriority::BATCH);
        Json j;
        j["query"] = text;
        j["success"] = r.success;
        j["message"] = r.message;
        j["chain_source"] = r.chain_source;
        j["root_cause"] = Json::array({r.root_cause.id, r.root_cause.pid, r.root_cause.name});
        j["root_cause_confidence"] = static_cast<double>(r.root_cause_confidence);
        j["reasoning_confidence"] = static_cast<double>(r.reasoning_confidence);
        j["chain"] = chain_json(r.chain);
        j["reasoning_chain"] = chain_json(r.reasoning_chain);
        return j.dump();
    }

    // The analysis behind the reasoning chain, in full: root causes with their
    // ranks, and every node the walk reached with its weight and path.
    std::string analysis(std::uint64_t id, std::uint64_t window) {
        const reasoning::ReasoningResult r = reasoning->analyze_root_cause(id, false, window);
        Json j;
        j["entity"] = id;
        j["window"] = window;
        j["root_causes"] = r.root_causes;
        Json nodes = Json::array();
        for (const reasoning::DependencyNode& n : r.dependency_graph.nodes) {
            nodes.push_back(Json::array({n.entity_id, static_cast<double>(n.weight), n.path}));
        }
        j["nodes"] = nodes;
        return j.dump();
    }

    // Which edges the searches touched, and how often.
    std::string touches() {
        std::vector<std::pair<std::uint64_t, std::uint64_t>> t;
        for (const auto& [id, e] : g().edges) t.emplace_back(id, e.touch_count.load());
        std::sort(t.begin(), t.end());
        return Json(t).dump();
    }

    event_bus::EventBus bus;
    std::unique_ptr<QueryEngine> engine;
    std::unique_ptr<reasoning::ReasoningEngine> reasoning;
};

struct Line {
    std::string state, label, text;
};

void run_round(Fixture& f, const std::string& state, std::vector<Line>& out) {
    const std::vector<std::uint64_t> windows = {0, 60, 900, 2400};
    const std::vector<std::uint32_t> why_targets = {100, 101, 103, 106, 115, 118, 121, 123};
    for (std::uint32_t pid : why_targets) {
        for (std::uint64_t w : windows) {
            std::string q = "WHY pid=" + std::to_string(pid);
            if (w != 0) q += " WINDOW=" + std::to_string(w);
            out.push_back({state, q, f.answer(q)});
        }
    }
    for (const char* q : {"TRACE pid=102", "TRACE pid=121 WINDOW=900", "TRACE hub1", "WHY pid=99999"}) {
        out.push_back({state, q, f.answer(q)});
    }
    std::vector<std::uint64_t> ids;
    ids.insert(ids.end(), f.hubs.begin(), f.hubs.end());
    ids.insert(ids.end(), f.sources.begin(), f.sources.begin() + 4);
    ids.insert(ids.end(), f.chain.begin(), f.chain.end());
    for (std::uint64_t id : ids) {
        for (std::uint64_t w : windows) {
            out.push_back({state, "analysis " + std::to_string(id) + " " + std::to_string(w), f.analysis(id, w)});
        }
    }
    out.push_back({state, "touches", f.touches()});
}

std::vector<Line> all_answers() {
    Fixture f;
    std::vector<Line> out;
    run_round(f, "fresh", out);

    {
        // Close the open relations into the first hub: their grade and key now
        // decide whether the walk may use them.
        std::unique_lock<GraphMutex> lock(f.g().mutex);
        std::vector<CausalEdge> open;
        for (std::uint64_t id : f.g().in_edges.at(f.hubs[0])) {
            const CausalEdge& e = f.g().edges.at(id);
            if (e.is_open()) open.push_back(e);
        }
        for (const CausalEdge& e : open) {
            f.g().close_edge_by_entities(e.src_id, e.dst_id, e.type, e.metadata, HubGraph::kNow - 30 * HubGraph::kSec);
        }
    }
    run_round(f, "closed", out);

    {
        std::unique_lock<GraphMutex> lock(f.g().mutex);
        f.g().max_finished_edges = 1500;
        f.g().prune(HubGraph::kNow - 1800 * HubGraph::kSec);
    }
    run_round(f, "pruned", out);

    velmor::testing::TempDir dir;
    const std::string path = dir.file("graph.snap");
    EXPECT_TRUE(f.g().snapshot(path, [] { return std::uint64_t{0}; }, TemporalGraph::kNoSnapshotBudget));
    EXPECT_TRUE(f.g().load_snapshot(path));
    run_round(f, "reloaded", out);

    {
        // New relations after the reload land behind the rebuilt lists.
        std::unique_lock<GraphMutex> lock(f.g().mutex);
        HubGraph::Rng r{77};
        for (int i = 0; i < 150; ++i) {
            f.mixed_edge(r, f.sources[r.below(HubGraph::kSources)], f.hubs[r.below(HubGraph::kHubs)]);
        }
        for (int i = 0; i < 10; ++i) f.mixed_edge(r, f.upstream[r.below(HubGraph::kUpstream)], f.hubs[2]);
    }
    run_round(f, "grown", out);
    return out;
}

std::string digest_line(const Line& l) {
    std::ostringstream s;
    s << l.state << '|' << l.label << '|' << std::hex << fnv1a(l.text) << std::dec << '|' << l.text.size();
    return s.str();
}

TEST(WhyHubAnswers, EveryAnswerMatchesTheRecordedOne) {
    const std::vector<Line> answers = all_answers();
    if (const char* dump = std::getenv("VELMOR_WHY_HUB_DUMP")) {
        std::ofstream out(dump);
        for (const Line& l : answers) out << digest_line(l) << '\n' << l.text << '\n';
    }
    std::istringstream in(testing::kWhyHubAnswers);
    std::vector<std::string> expected;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) expected.push_back(line);
    }
    ASSERT_EQ(expected.size(), answers.size());
    for (std::size_t i = 0; i < answers.size(); ++i) {
        EXPECT_EQ(digest_line(answers[i]), expected[i]) << answers[i].text;
    }
    // The snapshot keeps what each edge was (its grade among it): the graph
    // reloaded from it answers every question as before, byte for byte; only
    // the touch counts of the queries in between have moved on.
    for (const Line& reloaded : answers) {
        if (reloaded.state != "reloaded" || reloaded.label == "touches") continue;
        auto before = std::find_if(answers.begin(), answers.end(), [&](const Line& l) {
            return l.state == "pruned" && l.label == reloaded.label;
        });
        ASSERT_NE(before, answers.end()) << reloaded.label;
        EXPECT_EQ(reloaded.text, before->text) << reloaded.label;
    }
}

}  // namespace
}  // namespace velmor::query
