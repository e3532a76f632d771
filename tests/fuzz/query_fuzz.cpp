// Fuzz target of the query language: each input is parsed and, when it parses,
// executed at interactive priority against a small graph with the reasoning
// engine on. The answer must be a record or one of the parser's messages;
// anything else aborts.
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include "event_bus/event_bus.h"
#include "fuzz_driver.h"
#include "graph/temporal_graph.h"
#include "logging/logging.h"
#include "query/query_engine.h"
#include "query/vql_parser.h"
#include "reasoning/reasoning_engine.h"

namespace {

using namespace velmor;

struct Fixture {
    TemporalGraph graph{3600, 0.0f};
    event_bus::EventBus bus;
    reasoning::ReasoningEngine reasoning_engine{graph, bus};
    query::QueryEngine engine{graph};

    Fixture() {
        Logger::set_min_level(LogLevel::ERROR);
        reasoning_engine.timeout_ms = 0;  // inline: no thread per input
        engine.reasoning_engine = &reasoning_engine;
        engine.web_budget_ms = 50;
        std::unique_lock<GraphMutex> lock(graph.mutex);
        const std::uint64_t now = graph.clock().now_ns();
        const char* names[] = {"Safari", "firefox", "Google Chrome", "x", "y", "4242", "Slack"};
        std::uint64_t ids[7];
        for (std::uint32_t i = 0; i < 7; ++i) ids[i] = graph.get_or_create_entity(100 + i, names[i], now).id;
        auto edge = [&](int s, int d, EdgeType type, std::uint64_t key, std::uint64_t start, bool closed) {
            CausalEdge e;
            e.src_id = ids[s];
            e.dst_id = ids[d];
            e.type = type;
            e.metadata = key;
            e.start_ts = start;
            e.end_ts = closed ? start + 1000 : 0;
            graph.add_edge(e);
        };
        edge(1, 0, EdgeType::BLOCKS, 1, now - 5'000'000'000ULL, false);
        edge(2, 1, EdgeType::FEEDS, 2, now - 9'000'000'000ULL, true);
        edge(0, 1, EdgeType::CONTENDS, 3, now - 1'000'000'000ULL, false);  // a cycle
        edge(3, 0, EdgeType::SPAWNS, 0, now - 20'000'000'000ULL, true);
        edge(4, 3, EdgeType::BLOCKS, 4, 100'000'000'000ULL, true);
        edge(6, 5, EdgeType::CONTENDS, 5, now, false);
        graph.restoring = false;
    }
};

const char* const kParserMessages[] = {
    "Empty query",
    "Syntax: ",
    "Invalid PID format: ",
    "Invalid WINDOW format: ",
    "Unknown SHOW target. Use BLOCKERS or INFO.",
    "REPLAY: start time must be before end time",
    "Time must be Unix epoch seconds or HH:MM:SS, got: ",
    "Could not convert time to epoch: ",
    "Unknown AGENT command. Use AGENT ACTIVITY.",
    "Invalid SINCE value",
    "Unknown command: ",
};

bool listed(const char* message) {
    for (const char* prefix : kParserMessages) {
        if (std::strncmp(message, prefix, std::strlen(prefix)) == 0) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Fixture* fixture = new Fixture();  // lives for the whole run
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    query::ParsedQuery parsed;
    try {
        parsed = query::VqlParser::parse(text);
    } catch (const QueryParseError& e) {
        if (!listed(e.what())) std::abort();
        return 0;
    } catch (...) {
        std::abort();  // nothing but QueryParseError may leave the parser
    }
    try {
        query::QueryResult result = fixture->engine.execute(parsed, query::QueryPriority::INTERACTIVE);
        if (result.command.empty() || (!result.success && result.message.empty())) std::abort();
    } catch (...) {
        std::abort();  // with no collaborator that throws, execute answers every query
    }
    return 0;
}
