// A web handler over a real activity journal on a manual clock, the journal's
// clock and the handler's being one object, and a local time zone with
// daylight saving fixed for the test's duration.
#pragma once

#include <stdlib.h>
#include <time.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/journal_fixture.h"
#include "support/local_time.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"
#include "web/web_handler.h"

namespace velmor::web::testing {

using velmor::testing::JournalRecords;

using velmor::testing::kZoneWithDst;
using velmor::testing::local_ms;
using velmor::testing::ScopedEnv;
using velmor::testing::ScopedTimeZone;

inline constexpr std::uint64_t kMinuteMs = 60'000;
inline constexpr std::uint64_t kHourMs = 3'600'000;

struct JournalRoutes {
    velmor::testing::TempDir dir;
    velmor::testing::ManualClock clock;
    std::unique_ptr<activity::ActivityStore> journal;
    std::unique_ptr<WebHandler> handler;

    void set_now(std::uint64_t now_ms) { clock.set_now_ns(now_ms * 1'000'000); }

    // A handler over a journal holding `records`, read as start-up reads it.
    WebHandler& serve(const JournalRecords& records, std::string token = {}) {
        journal = velmor::testing::load_journal(dir.file("activity.json"), records, clock);
        return attach(journal.get(), std::move(token));
    }
    WebHandler& serve_sessions(std::vector<activity::AppSession> sessions) {
        JournalRecords records;
        records.sessions = std::move(sessions);
        return serve(records);
    }
    WebHandler& attach(activity::ActivityStore* store, std::string token = {}) {
        handler = std::make_unique<WebHandler>(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, store, nullptr,
                                               nullptr, nullptr, dir.path().string(), std::move(token));
        handler->set_clock(clock);
        return *handler;
    }

    static WebRequest get(std::string path, bool local_owner = true) {
        WebRequest r;
        r.method = "GET";
        r.path = std::move(path);
        r.client_ip = local_owner ? "127.0.0.1" : "192.0.2.7";
        r.client_is_owner = local_owner;
        return r;
    }
};

}  // namespace velmor::web::testing
