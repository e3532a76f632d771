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
#include "support/manual_clock.h"
#include "support/temp_dir.h"
#include "web/web_handler.h"

namespace velmor::web::testing {

using velmor::testing::JournalRecords;

// Central European time: the spring change skips 02:00-03:00 on the last
// Sunday of March, the autumn one repeats 02:00-03:00 on the last Sunday of October.
inline constexpr const char* kZoneWithDst = "CET-1CEST,M3.5.0,M10.5.0/3";

// Sets one environment variable for its lifetime and puts back what was there.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = getenv(name)) old_ = old;
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (old_) {
            setenv(name_, old_->c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

// TZ for its lifetime, in force for the C library's local-time calls.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* zone) : env_(std::in_place, "TZ", zone) { tzset(); }
    ~ScopedTimeZone() {
        env_.reset();
        tzset();
    }
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

private:
    std::optional<ScopedEnv> env_;
};

// Milliseconds of a local wall-clock time in the zone in force.
inline std::uint64_t local_ms(int year, int month, int day, int hour = 0, int minute = 0) {
    struct tm t {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_isdst = -1;
    return static_cast<std::uint64_t>(mktime(&t)) * 1000;
}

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
