// A web handler over a real decision history and knowledge store on one
// manual clock, and the requests the decision, knowledge and feedback routes
// are sent.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "intelligence/knowledge/knowledge_store.h"
#include "intelligence/orchestration/decision_replay_engine.h"
#include "support/manual_clock.h"
#include "web/local_request.h"
#include "web/web_handler.h"

namespace velmor::web::testing {

// The clock is declared first because the knowledge store and decision engine are built from it,
// and this declaration order is the order they are constructed in.
struct RecordRoutes {
    velmor::testing::ManualClock clock;
    intelligence::KnowledgeStore knowledge{clock};
    intelligence::DecisionReplayEngine decisions{clock};
    // The handler is built with no services at all; the constructor then attaches the store, the
    // decision engine and the clock.
    WebHandler handler{nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                       nullptr, nullptr, nullptr, "/nonexistent", ""};

    RecordRoutes() {
        // The handler is put on the same manual clock as both stores, so times the routes use
        // agree with what the stores recorded.
        handler.set_clock(clock);
        handler.knowledge_store = &knowledge;
        handler.decision_engine = &decisions;
    }

    WebResponse send(const std::string& method, std::string path, std::string body = {}) {
        return handler.handle_request(velmor::testing::local_request(method, std::move(path), std::move(body)));
    }
    // The body of a 200 JSON reply.
    std::string body_of(const std::string& method, const std::string& path, const std::string& body = {}) {
        // Any non-200 or non-JSON reply becomes "status N", so a failed expectation shows the
        // status; a 200 reply that is not JSON also reads as "status 200".
        WebResponse r = send(method, path, body);
        if (r.status != 200 || r.content_type != "application/json") return "status " + std::to_string(r.status);
        return r.body;
    }
    std::string get(const std::string& path) { return body_of("GET", path); }
    std::string post(const std::string& path, const std::string& body) { return body_of("POST", path, body); }

    // The ids of a list reply's `array` in order; its "count" must agree.
    std::vector<std::uint64_t> listed(const std::string& path, const char* array) {
        const std::string text = get(path);
        // Parsing does not throw, so an unreadable reply becomes a non-object and is reported by
        // ADD_FAILURE rather than by an exception.
        const nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
        std::vector<std::uint64_t> ids;
        if (!doc.is_object() || doc["status"] != "ok") {
            ADD_FAILURE() << path << ": " << text;
            return ids;
        }
        for (const nlohmann::json& d : doc[array]) ids.push_back(d["id"].get<std::uint64_t>());
        EXPECT_EQ(doc["count"], ids.size());
        return ids;
    }

    std::uint64_t item(const std::string& subject, double confidence,
                       intelligence::KnowledgeItem::Type type = intelligence::KnowledgeItem::Type::FACT) {
        // Stores a FACT by default with uncertainty set to 1 - confidence (0.8 gives about 0.2)
        // and returns the id the store assigns.
        intelligence::KnowledgeItem i;
        i.type = type;
        i.subject = subject;
        i.predicate = "is";
        i.object = "known";
        i.confidence = confidence;
        i.uncertainty = 1.0 - confidence;
        return knowledge.store(std::move(i));
    }
};

}  // namespace velmor::web::testing
